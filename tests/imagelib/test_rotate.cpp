// Rotation and transposition: result sizes, quarter turns against numpy's
// rot90, where a point lands after the shears, and the crop form.
#include "resample_test.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace imagetest;

namespace {

// The remainder by 251 fits a byte, and as 251 is prime the pattern does not repeat in step with
// the row lengths used here.
Image numbered(int w, int h, int c, int type) {
    std::vector<double> v;
    for (int i = 0; i < w * h * c; ++i) v.push_back(i % 251);
    return make(w, h, c, type, v);
}

}  // namespace

TEST(ImageRotate, ResultSizes) {
    Image src = numbered(100, 50, 1, IMAGE_TYPE_U8);
    struct Case {
        double angle;
        int w, h;
        const char* why;
    } cases[] = {
        {0, 100, 50, "no turn"},
        {360, 100, 50, "a full turn"},
        {-0.0005, 100, 50, "below the angle tolerance"},
        {0.0004, 101, 51, "a 270-degree turn and shears through 89.9996"},
        {90, 50, 100, "quarter turn"},
        {-30, 112, 94, "shears only: intermediates 114 x 50 and 114 x 94"},
        {30, 112, 94, "a 270-degree turn, then 60 degrees"},
        {45, 107, 107, "diagonal"},
    };
    // Sheared sizes are the bounding box rounded up. For 30 degrees either way the width is 100 x
    // 0.866 + 50 x 0.5 = 111.6, so 112, and the height is 50 + 43.3, so 94. At 0.0004 degrees the
    // box exceeds 100 x 50 by a hair, and rounding up adds a whole row and column.
    for (const Case& c : cases) {
        Image r(image_rotate(src.get(), c.angle, 1, 0));
        ASSERT_TRUE(r) << c.why;
        EXPECT_EQ(r->width, c.w) << c.why;
        EXPECT_EQ(r->height, c.h) << c.why;
        EXPECT_EQ(r->channels, 1);
    }
    // A full turn must hand back the samples themselves, not a resampled picture.
    Image copy(image_rotate(src.get(), 360, 1, 0));
    EXPECT_TRUE(same_samples(copy.get(), src.get()));
}

// Positive angles turn counter-clockwise with row 0 at the bottom, which is
// clockwise in numpy's top-row-first view: angle 90 is rot90(a, -1).
TEST(ImageRotate, QuarterTurnsEqualNumpyRot90) {
    kxtest::TempDir dir;
    Image src = numbered(7, 4, 3, IMAGE_TYPE_U16);
    ASSERT_TRUE(resampletest::save_raw(dir, "src.raw", src.get()));
    struct Case {
        double angle;
        int k;
    } cases[] = {{90, -1}, {-90, 1}, {180, 2}, {270, 1}, {-270, -1}};
    // Turns of 90 and -270 are the same move, as are -90 and 270, so they share a k.
    for (const Case& c : cases) {
        Image r(image_rotate(src.get(), c.angle, 1, 0));
        ASSERT_TRUE(r);
        ASSERT_TRUE(resampletest::save_raw(dir, "ours.raw", r.get()));
        bool ok = false;
        // The raw file carries no shape, so the script restates it as rows, columns, channels: 4,
        // 7, 3. Sizes are compared first, because elementwise comparison needs arrays of equal
        // length.
        std::string out = numpy(dir, "k = " + std::to_string(c.k) + R"(
a = np.fromfile(D + '/src.raw', np.uint16).reshape(4, 7, 3)
ref = np.ascontiguousarray(np.rot90(a, k))
ours = np.fromfile(D + '/ours.raw', np.uint16)
print('same' if ours.size == ref.size and (ours == ref.ravel()).all() else 'differ', ref.shape[1], ref.shape[0])
)", &ok);
        ASSERT_TRUE(ok) << out;
        // The first four letters are either same or diff. The numbers after them are numpy's width
        // and height, shown only when the check fails.
        EXPECT_EQ(out.substr(0, 4), "same") << "angle " << c.angle << ": " << out;
    }
    // The stated moves on a 100 x 50 image.
    Image big = numbered(100, 50, 1, IMAGE_TYPE_FLOAT);
    Image r90(image_rotate(big.get(), 90, 1, 0)), rm90(image_rotate(big.get(), -90, 1, 0)),
        r180(image_rotate(big.get(), 180, 1, 0));
    // Two corners and one inner point. (13, 41) lands on (8, 13) for 90 degrees, on (41, 86) for
    // -90 and on (86, 8) for 180.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{99, 0}, std::pair{13, 41}}) {
        EXPECT_EQ(at(r90.get(), 49 - y, x, 0), at(big.get(), x, y, 0));
        EXPECT_EQ(at(rm90.get(), y, 99 - x, 0), at(big.get(), x, y, 0));
        EXPECT_EQ(at(r180.get(), 99 - x, 49 - y, 0), at(big.get(), x, y, 0));
    }
}

// A small blob lands where the three shears send its centre, and the
// corners the picture leaves uncovered are zero in every channel.
TEST(ImageRotate, ShearsMovePointsAndZeroTheCorners) {
    const int w = 100, h = 50, x0 = 30, y0 = 20;
    std::vector<double> v(w * h * 4, 0.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The blob falls off with a standard deviation of 2 samples and sits 20 samples from
            // the nearest edge, so practically none of it is cut off. Channel 3 is 1 over the
            // whole picture and marks what the picture covers.
            double g = std::exp(-((x - x0) * (x - x0) + (y - y0) * (y - y0)) / 8.0);
            for (int c = 0; c < 3; ++c) v[(y * w + x) * 4 + c] = g;
            v[(y * w + x) * 4 + 3] = 1.0;
        }
    Image src = make(w, h, 4, IMAGE_TYPE_FLOAT, v);
    Image r(image_rotate(src.get(), -30, 1, 0));
    ASSERT_TRUE(r);
    // The offset o lifts the corner (99, 0), which would land at y = -49.5, to 0. The blob's
    // centre (30, 20) is then expected at about (35.98, 51.82).
    const double th = 30 * M_PI / 180, s = std::sin(th), c = std::cos(th), o = (w - 1) * s;
    double sx = 0, sy = 0, sum = 0;
    for (int y = 0; y < r->height; ++y)
        for (int x = 0; x < r->width; ++x) {
            double g = at(r.get(), x, y, 0);
            // The centre is found as a mean of positions weighted by brightness, which gives a
            // fraction of a sample; the brightest pixel would give whole samples only.
            sx += g * x;
            sy += g * y;
            sum += g;
        }
    EXPECT_NEAR(sx / sum, x0 * c + y0 * s, 0.2);
    EXPECT_NEAR(sy / sum, y0 * c - x0 * s + o, 0.2);
    // The source's channel 3 is 1 up to its edges, so a zero there shows that the corner was left
    // uncovered and not just dark.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{r->width - 1, 0}, std::pair{0, r->height - 1},
                        std::pair{r->width - 1, r->height - 1}})
        for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(at(r.get(), x, y, ch), 0.0) << x << "," << y << " ch " << ch;
    EXPECT_NEAR(at(r.get(), r->width / 2, r->height / 2, 3), 1.0, 0.02) << "alpha inside the picture (table weights sum to 1 within 1/512 a tap)";

    Image many = make(4, 4, 65, IMAGE_TYPE_U8);
    EXPECT_EQ(image_rotate(many.get(), 10, 1, 0), nullptr) << "shears hold 64 channels";
    Image turned(image_rotate(many.get(), 90, 1, 0));
    EXPECT_TRUE(turned) << "quarter turns take any channel count";
}

TEST(ImageRotate, CropFormCentresTheRotatedPicture) {
    Image src = numbered(40, 30, 1, IMAGE_TYPE_U8);
    Image full(image_rotate(src.get(), 180, 1, 0));
    Image dst = make(40, 30, 1, IMAGE_TYPE_U8);
    // The crop is centred on (w / 2, h / 2) of the rotated picture, half a
    // sample off its middle, so the tent averages each 2 x 2 neighbourhood
    // (one pass a direction, each rounding down; beyond the edge reads 0).
    ASSERT_TRUE(image_rotate(src.get(), dst.get(), 180, IMAGELIB_KERNEL_TENT, 0));
    // Integer division rounds down after each pass, and that shows: the pairs 1, 2 and 2, 3
    // average to 1 and 2, then to 1, while one mean of the four would be 2. In the last column and
    // row f supplies the 0 from beyond the edge.
    auto f = [&](int x, int y) { return x < 40 && y < 30 ? int(at(full.get(), x, y, 0)) : 0; };
    auto m = [&](int x, int y) { return (f(x, y) + f(x + 1, y)) / 2; };
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) ASSERT_EQ(at(dst.get(), x, y, 0), (m(x, y) + m(x, y + 1)) / 2) << x << "," << y;
    Image other = make(40, 30, 2, IMAGE_TYPE_U8);
    EXPECT_FALSE(image_rotate(src.get(), other.get(), 10, 1, 0)) << "channel counts differ";
}

TEST(ImageTranspose, ShapesAndBlocks) {
    Image a = numbered(3, 2, 2, IMAGE_TYPE_U8);
    Image wrong = make(3, 2, 2, IMAGE_TYPE_U8);
    Image wrong_type = make(2, 3, 2, IMAGE_TYPE_U16);
    // A 3 x 2 source needs a 2 x 3 destination. The first one has the source's own shape, the
    // second the right shape but another sample type.
    EXPECT_FALSE(image_transpose(a.get(), wrong.get()));
    EXPECT_FALSE(image_transpose(a.get(), wrong_type.get()));

    // Sizes that take both block limits and uneven halves, with and without
    // the executor.
    for (auto [w, h] : {std::pair{2000, 10}, std::pair{37, 1100}, std::pair{1030, 33}}) {
        Image src = numbered(w, h, 3, IMAGE_TYPE_U16);
        Image t(image_transpose(src.get()));
        ASSERT_TRUE(t);
        ASSERT_EQ(t->width, h);
        ASSERT_EQ(t->height, w);
        // Stops at the first mismatch, so a broken transpose reports one failure a size and not
        // thousands.
        bool all = true;
        for (int y = 0; y < h && all; ++y)
            for (int x = 0; x < w && all; ++x)
                for (int c = 0; c < 3; ++c) all = all && at(t.get(), y, x, c) == at(src.get(), x, y, c);
        EXPECT_TRUE(all) << w << " x " << h;
        resampletest::BandExecutor exec;
        exec.bands = 3;
        Image banded = make(h, w, 3, IMAGE_TYPE_U16);
        {
            resampletest::ScopedExecutor scoped(&exec);
            ASSERT_TRUE(image_transpose(src.get(), banded.get()));
        }
        EXPECT_TRUE(same_samples(t.get(), banded.get()));
        // Sources 1024 or more wide must be handed out at most 16 at a time, narrower ones at most
        // 1024.
        for (int count : exec.counts) EXPECT_LE(count, w < 1024 ? 1024 : 16) << "block rows";
    }
}
