// Brisane's helpers that its looks do without, each against an independent
// numpy model (brisane_helpers_reference.py): single points with rounded
// and scaled weights, Catmull-Rom resampling of a poly-line, and the
// emphasis colour space both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Brisane.h"
#include "BrisaneHelpers.h"
#include "imagelib.h"
#include "kxtest.h"

namespace {

const std::string kReference = std::string(KX_SOURCE_DIR) + "/tests/brisane/brisane_helpers_reference.py";

std::string model(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KX_PYTHON, kReference};
    argv.insert(argv.end(), args.begin(), args.end());
    kxtest::CommandResult r = kxtest::run(argv, true);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

template <class T>
std::vector<T> read_raw(const std::string& path) {
    std::string bytes = kxtest::read_file(path);
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

template <class T>
void write_raw(const std::string& path, const T* data, size_t count) {
    ASSERT_TRUE(kxtest::write_file(path, std::string(reinterpret_cast<const char*>(data), count * sizeof(T))));
}

}  // namespace

TEST(BrisaneHelpers, PointsBlendWithRoundedAndScaledWeights) {
    constexpr int W = 6, H = 5, kFirst = 1, kLast = 3;
    ImageKx image(W, H);
    std::mt19937 rng(7);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            PixelKx& p = image.rows[y][x];
            p.r = rng() & 0x7fff, p.g = rng() & 0x7fff, p.b = rng() & 0x7fff, p.a = rng() & 0x7fff;
        }
    kxtest::TempDir dir;
    write_raw(dir / "in.raw", &image.rows[0][0].r, size_t(W) * H * 4);
    struct Case {
        int x, y, r, g, b, alpha;
        const char* scale;  // "-": a plain point
    } cases[] = {
        {1, 1, 0x7fff, 0, 0x1234, 0x7fff, "-"},   // full weight: the colour itself
        {2, 2, 100, 20000, 30000, 0x4000, "-"},   // a half is not raised
        {3, 2, 100, 20000, 30000, 0x4001, "-"},   // just above a half is
        {2, 2, 0x7fff, 0x7fff, 0x7fff, 1000, "-"},  // over an earlier point
        {4, 3, 5000, 6000, 7000, 0x7fff, "0.25"},  // the Soft Point look's weight
        {5, 1, 5000, 6000, 7000, 30000, "0.6"},
        {0, 3, 9000, 9000, 9000, 30000, "1.5"},    // weights beyond full are held at full
        {1, 2, 9000, 9000, 9000, 30000, "-0.5"},   // and below 0 at 0
        {0, 0, 0x7fff, 0x7fff, 0x7fff, 0x7fff, "-"},  // below the band
        {2, 4, 0x7fff, 0x7fff, 0x7fff, 0x7fff, "-"},  // above it
        {-1, 2, 0x7fff, 0x7fff, 0x7fff, 0x7fff, "-"}, {6, 2, 0x7fff, 0x7fff, 0x7fff, 0x7fff, "1"},
    };
    std::ostringstream spec;
    for (const Case& c : cases) {
        if (std::string(c.scale) == "-")
            part_anti_aliased_point(&image, W, H, c.x, c.y, c.r, c.g, c.b, c.alpha, kFirst, kLast);
        else
            part_anti_aliased_point_os(&image, W, H, c.x, c.y, c.r, c.g, c.b, c.alpha, std::stof(c.scale), kFirst,
                                       kLast);
        spec << c.x << "," << c.y << "," << c.r << "," << c.g << "," << c.b << "," << c.alpha << "," << c.scale << ";";
    }
    model({"points", dir / "in.raw", dir / "out.raw", std::to_string(W), std::to_string(H), std::to_string(kFirst),
           std::to_string(kLast), spec.str()});
    std::vector<unsigned short> want = read_raw<unsigned short>(dir / "out.raw");
    ASSERT_EQ(want.size(), size_t(W) * H * 4);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 4; ++c)
                EXPECT_EQ((&image.rows[y][x].r)[c], want[(size_t(y) * W + x) * 4 + c]) << x << "," << y << " " << c;
    EXPECT_EQ(image.rows[1][1].r, 0x7fff);
    EXPECT_EQ(image.rows[1][1].b, 0x1234);
}

TEST(BrisaneHelpers, CatmullRomResamplesAPolyLine) {
    struct Case {
        std::vector<float> xy;
        int m;
    } cases[] = {
        {{0, 0, 10, 5, 20, -3, 25, 12, 40, 7}, 17},  // a bent line, more points out than in
        {{3, 4, 9, -2, 1, 1}, 2},                   // fewer
        {{0, 0, 8, 8}, 5},                          // a straight segment stays on it
        {{5, 6}, 3},                                // one point: copies of it
        {{1, 2, 3, 4, 5, 1}, 1},                    // one point out: the first
    };
    for (const Case& c : cases) {
        int n = int(c.xy.size() / 2);
        std::vector<float> xs(n), ys(n), ox(c.m), oy(c.m);
        std::vector<std::string> args = {"catrom", std::to_string(n), std::to_string(c.m)};
        for (int i = 0; i < n; ++i) {
            xs[i] = c.xy[2 * i], ys[i] = c.xy[2 * i + 1];
            args.push_back(std::to_string(xs[i]));
            args.push_back(std::to_string(ys[i]));
        }
        ASSERT_EQ(catrom(xs.data(), ys.data(), n, ox.data(), oy.data(), c.m), c.m);
        std::istringstream want(model(args));
        for (int i = 0; i < c.m; ++i) {
            double wx = NAN, wy = NAN;
            want >> wx >> wy;
            EXPECT_NEAR(ox[i], wx, 1e-4) << "n " << n << " point " << i;
            EXPECT_NEAR(oy[i], wy, 1e-4) << "n " << n << " point " << i;
        }
        // It starts on the first point and ends within a hair of the last.
        EXPECT_NEAR(ox[0], xs[0], 1e-5);
        EXPECT_NEAR(ox[c.m - 1], c.m > 1 ? xs[n - 1] : xs[0], 1e-3);
    }
    float x = 1, y = 1, out = 0;
    EXPECT_EQ(catrom(&x, &y, 0, &out, &out, 4), 0);
    EXPECT_EQ(catrom(&x, &y, 1, &out, &out, 0), 0);
}

TEST(BrisaneHelpers, EmphasisColourSpaceBothWays) {
    constexpr int W = 7, H = 5;
    image_data* rgb = image_data_create(W, H, 4, IMAGE_TYPE_FLOAT, 1);
    image_data* yuv = image_data_create(W, H, 4, IMAGE_TYPE_FLOAT, 1);
    image_data* back = image_data_create(W, H, 4, IMAGE_TYPE_FLOAT, 1);
    ASSERT_TRUE(rgb && yuv && back);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0, 1);
    float* px = static_cast<float*>(rgb->data);
    for (int i = 0; i < W * H * 4; ++i) px[i] = unit(rng);
    px[0] = px[1] = px[2] = 0;  // black, white and a grey: the curve's ends and middle
    px[4] = px[5] = px[6] = 1;
    px[8] = px[9] = px[10] = 0.5f;
    kxtest::TempDir dir;
    write_raw(dir / "rgb.raw", px, size_t(W) * H * 4);
    for (double emphasis : {1.0, 30.0, 50.0, 80.0, 100.0}) {
        Brisane::convert_float_to_yuv(rgb, yuv, emphasis);
        const float* y = static_cast<const float*>(yuv->data);
        model({"yuv", dir / "rgb.raw", dir / "yuv.raw", std::to_string(emphasis), "forward"});
        std::vector<float> want = read_raw<float>(dir / "yuv.raw");
        ASSERT_EQ(want.size(), size_t(W) * H * 4);
        for (int i = 0; i < W * H * 4; ++i)
            EXPECT_NEAR(y[i], want[i], 2e-6 + 1e-5 * std::fabs(want[i])) << "emphasis " << emphasis << " sample " << i;

        // Back from the model's own values, so that each direction is
        // checked on its own.
        write_raw(dir / "yuv_in.raw", want.data(), want.size());
        std::memcpy(yuv->data, want.data(), want.size() * sizeof(float));
        Brisane::convert_yuv_to_float(yuv, back, emphasis);
        model({"yuv", dir / "yuv_in.raw", dir / "back.raw", std::to_string(emphasis), "inverse"});
        std::vector<float> want_back = read_raw<float>(dir / "back.raw");
        const float* b = static_cast<const float*>(back->data);
        for (int i = 0; i < W * H * 4; ++i) {
            EXPECT_NEAR(b[i], want_back[i], 2e-6) << "emphasis " << emphasis << " sample " << i;
            // The round trip gives the colour back where the curve is not too steep to keep it.
            if (emphasis <= 50) {
                EXPECT_NEAR(b[i], px[i], 2e-3) << "emphasis " << emphasis << " sample " << i;
            }
        }
    }
    image_data_delete(rgb);
    image_data_delete(yuv);
    image_data_delete(back);
}
