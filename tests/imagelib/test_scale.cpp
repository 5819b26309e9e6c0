// Line interpolation, translation, scaling and the general copy.
#include "resample_test.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace imagetest;
using resampletest::BandExecutor;
using resampletest::ScopedExecutor;

namespace {

// Reads one channel of a row as doubles, so that a whole line can be compared with a written-out
// list.
std::vector<double> row_values(const image_data* img, int y, int c = 0) {
    std::vector<double> v;
    for (int x = 0; x < img->width; ++x) v.push_back(at(img, x, y, c));
    return v;
}

// Before rounding down, values run from 0.1 to 0.9 of full. For full = 255 that is 25 to 229, with
// neighbours in a row about 7 apart at most, which is what lets the OpenCV comparison allow for
// small differences in position.
Image smooth(int w, int h, int c, int type, double full) {
    std::vector<double> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < c; ++k)
                v.push_back(std::floor(full * (0.5 + 0.4 * std::sin(0.07 * x + 0.5 * k) * std::cos(0.05 * y))));
    return make(w, h, c, type, v);
}

}  // namespace

TEST(ImageInterpolate1D, TypesAndFootprint) {
    ImagelibKernel tent(IMAGELIB_KERNEL_TENT, IMAGELIB_EDGE_ZERO);
    uint8_t line8[] = {100, 201, 50};
    uint8_t o8[2] = {7, 7};
    // Position 0.5 weights samples 0 and 1 equally: (100 + 201) / 2 = 150.5, stored as 150.
    image_interpolate1D_byte(line8, 3, 1, 0.5, 1.0, o8, 1, &tent);
    EXPECT_EQ(o8[0], 150) << "mean rounded down";
    // At -0.5 half the weight falls on the missing sample -1, which reads 0 and is not left out of
    // the weighting, hence 50 and not 100.
    image_interpolate1D_byte(line8, 3, 1, -0.5, 1.0, o8, 1, &tent);
    EXPECT_EQ(o8[0], 50) << "zero mode halves at the edge";
    // Footprint 2 normalises by the weights, outside taps included.
    image_interpolate1D_byte(line8, 3, 1, 1.0, 2.0, o8, 1, &tent);
    // A footprint of 2 stretches the tent to reach two samples, so neighbours one sample away
    // weigh 512 against 1024 in the centre. The quotient is 282624 / 2048 = 138.
    EXPECT_EQ(o8[0], (100 * 512 + 201 * 1024 + 50 * 512) / 2048);

    uint32_t line32[] = {4000000000u, 4200000000u};
    uint32_t o32 = 0;
    ImagelibKernel box(IMAGELIB_KERNEL_BOX, IMAGELIB_EDGE_CLAMP);
    // The length counts samples and the argument after it is the step in bytes, here 2 samples of
    // 4 bytes. At 0.5 the box gives both samples full weight and a footprint of 1 is not
    // normalised, so the sum is 8200000000 before the limit.
    image_interpolate1D_word32(reinterpret_cast<unsigned char*>(line32), 2, 4, 0.5, 1.0,
                               reinterpret_cast<unsigned char*>(&o32), 1, &box);
    EXPECT_EQ(o32, 4294967295u) << "box sums clamp to the 32-bit maximum";

    float linef[] = {-1.0f, 3.0f, 1e10f, 1e10f};
    float of = 5;
    image_interpolate1D_float(reinterpret_cast<unsigned char*>(linef), 4, 4, 0.25, 1.0,
                              reinterpret_cast<unsigned char*>(&of), 1, &tent);
    EXPECT_FLOAT_EQ(of, 0.0f) << "negative results become 0";
    // Both taps hold 1e10, so the unlimited result would be 1e10 as well.
    image_interpolate1D_float(reinterpret_cast<unsigned char*>(linef), 4, 4, 2.5, 1.0,
                              reinterpret_cast<unsigned char*>(&of), 1, &tent);
    EXPECT_FLOAT_EQ(of, 4294967295.0f) << "zero mode limits to the 32-bit maximum";
    // Position 2.5 reads samples 2 and 3, both inside the line, so nothing actually wraps. The
    // edge mode alone decides whether the upper limit applies.
    ImagelibKernel wrap(IMAGELIB_KERNEL_TENT, IMAGELIB_EDGE_WRAP);
    image_interpolate1D_float(reinterpret_cast<unsigned char*>(linef), 4, 4, 2.5, 1.0,
                              reinterpret_cast<unsigned char*>(&of), 1, &wrap);
    EXPECT_FLOAT_EQ(of, 1e10f) << "wrap mode does not";

    ImagelibKernel odd(IMAGELIB_KERNEL_TENT, 7);
    o8[0] = 7;
    // Any result written at position 1.0 would be 201, so the 7 put in beforehand shows that the
    // output was left alone.
    image_interpolate1D_byte(line8, 3, 1, 1.0, 1.0, o8, 1, &odd);
    EXPECT_EQ(o8[0], 7) << "an unknown edge mode writes nothing";
}

TEST(ImageTranslate, HalfSampleShifts) {
    Image src = make(4, 2, 1, IMAGE_TYPE_U8, {100, 201, 50, 10, 1, 2, 3, 4});
    Image dst = make(4, 2, 1, IMAGE_TYPE_U8);
    // Output x reads input x - 0.5. With a 0 before the line the pairs are 0 and 100, 100 and 201,
    // 201 and 50, 50 and 10, with means 50, 150.5, 125.5 and 30 rounded down.
    ASSERT_TRUE(image_translate(src.get(), dst.get(), 0.5f, 0.0f, IMAGELIB_KERNEL_TENT, IMAGELIB_EDGE_ZERO));
    EXPECT_EQ(row_values(dst.get(), 0), (std::vector<double>{50, 150, 125, 30}));
    // The box adds the same pairs at full weight without dividing: 100, 301 limited to 255, 251
    // and 60.
    ASSERT_TRUE(image_translate(src.get(), dst.get(), 0.5f, 0.0f, IMAGELIB_KERNEL_BOX, IMAGELIB_EDGE_ZERO));
    EXPECT_EQ(row_values(dst.get(), 0), (std::vector<double>{100, 255, 251, 60}));
    // An unknown edge mode keeps the zero mode.
    Image dst7 = make(4, 2, 1, IMAGE_TYPE_U8);
    // dst still holds the box result from above, so this call has to use the box too. Where the
    // line functions write nothing for mode 7, the translation goes ahead.
    ASSERT_TRUE(image_translate(src.get(), dst7.get(), 0.5f, 0.0f, IMAGELIB_KERNEL_BOX, 7));
    EXPECT_TRUE(same_samples(dst.get(), dst7.get()));
    // A whole-row shift up: row 1 becomes row 0 shifted, row 1 reads beyond.
    ASSERT_TRUE(image_translate(src.get(), dst.get(), 0.0f, -1.0f, IMAGELIB_KERNEL_TENT, IMAGELIB_EDGE_ZERO));
    EXPECT_EQ(row_values(dst.get(), 0), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(row_values(dst.get(), 1), (std::vector<double>{0, 0, 0, 0}));

    Image other = make(4, 2, 2, IMAGE_TYPE_U8);
    EXPECT_FALSE(image_translate(src.get(), other.get(), 1, 0, 1, 0)) << "channel counts differ";
    Image many_src = make(2, 2, 65, IMAGE_TYPE_U8), many_dst = make(2, 2, 65, IMAGE_TYPE_U8);
    EXPECT_FALSE(image_translate(many_src.get(), many_dst.get(), 1, 0, 1, 0)) << "beyond 64 channels";
}

TEST(ImageScale, LineCases) {
    // Doubling with the tent: taps past the end repeat the end sample, for
    // integers (truncated) as for floats.
    Image s8 = make(3, 1, 1, IMAGE_TYPE_U8, {10, 21, 40});
    Image d8 = make(6, 1, 1, IMAGE_TYPE_U8);
    // Output i sits on input i / 2. Output 1 is the mean of 10 and 21, 15.5, stored as 15. Output
    // 5 sits at 2.5, where the repeated last sample makes both taps 40.
    ASSERT_TRUE(image_scale(s8.get(), d8.get(), IMAGELIB_KERNEL_TENT, false));
    EXPECT_EQ(row_values(d8.get(), 0), (std::vector<double>{10, 15, 21, 30, 40, 40}));
    Image sf = make(3, 1, 1, IMAGE_TYPE_FLOAT, {10, 21, 40});
    Image df = make(6, 1, 1, IMAGE_TYPE_FLOAT);
    ASSERT_TRUE(image_scale(sf.get(), df.get(), IMAGELIB_KERNEL_TENT, false));
    EXPECT_EQ(row_values(df.get(), 0), (std::vector<double>{10, 15.5, 21, 30.5, 40, 40}));

    // Halving with the box: the mean of inputs 2i - 1 .. 2i + 1, the first
    // sample counted twice for output 0.
    Image s16 = make(6, 1, 1, IMAGE_TYPE_U16, {300, 600, 900, 1200, 1500, 1800});
    Image d16 = make(3, 1, 1, IMAGE_TYPE_U16);
    // The ratio is 2, so output i is centred on input 2i. Output 0 is (300 + 300 + 600) / 3 = 400
    // and output 1 is (600 + 900 + 1200) / 3 = 900.
    ASSERT_TRUE(image_scale(s16.get(), d16.get(), IMAGELIB_KERNEL_BOX, false));
    EXPECT_EQ(row_values(d16.get(), 0), (std::vector<double>{400, 900, 1500}));
    Image s32 = make(6, 1, 1, IMAGE_TYPE_U32, {300, 600, 900, 1200, 1500, 1800});
    Image d32 = make(3, 1, 1, IMAGE_TYPE_U32);
    ASSERT_TRUE(image_scale(s32.get(), d32.get(), IMAGELIB_KERNEL_BOX, false));
    EXPECT_EQ(row_values(d32.get(), 0), (std::vector<double>{400, 900, 1500}));

    // Float clamping is the caller's choice.
    Image hot = make(2, 1, 1, IMAGE_TYPE_FLOAT, {-0.5, 3.0});
    Image up = make(4, 1, 1, IMAGE_TYPE_FLOAT);
    ASSERT_TRUE(image_scale(hot.get(), up.get(), IMAGELIB_KERNEL_TENT, false));
    EXPECT_EQ(row_values(up.get(), 0), (std::vector<double>{-0.5, 1.25, 3, 3}));
    // The interpolated 1.25 becomes 1, which shows that the limits 0 and 1 apply to the result.
    // Limiting the inputs first would give (0 + 1) / 2 = 0.5 there.
    ASSERT_TRUE(image_scale(hot.get(), up.get(), IMAGELIB_KERNEL_TENT, true));
    EXPECT_EQ(row_values(up.get(), 0), (std::vector<double>{0, 1, 1, 1}));
}

TEST(ImageScale, SameSizeAndRefusals) {
    Image src = smooth(9, 7, 3, IMAGE_TYPE_U16, 65535);
    Image same = make(9, 7, 3, IMAGE_TYPE_U16);
    // The B-spline blurs even at whole sample positions, so equal samples mean that an unchanged
    // size is copied and not filtered.
    ASSERT_TRUE(image_scale(src.get(), same.get(), IMAGELIB_KERNEL_BSPLINE, false));
    EXPECT_TRUE(same_samples(src.get(), same.get()));
    Image other_type = make(4, 4, 3, IMAGE_TYPE_U8);
    Image other_channels = make(4, 4, 2, IMAGE_TYPE_U16);
    EXPECT_FALSE(image_scale(src.get(), other_type.get(), 1, false));
    EXPECT_FALSE(image_scale(src.get(), other_channels.get(), 1, false));
    Image small = make(4, 4, 3, IMAGE_TYPE_U16);
    EXPECT_FALSE(image_scale(src.get(), small.get(), 6, false)) << "unknown kernel";
    // Only the height changes: columns are scaled, rows keep their samples.
    Image tall = make(9, 14, 3, IMAGE_TYPE_U16);
    ASSERT_TRUE(image_scale(src.get(), tall.get(), IMAGELIB_KERNEL_TENT, false));
    // The ratio is 7 / 14, so output row 4 sits exactly on input row 2, where the tent has weight
    // for that row alone.
    for (int x = 0; x < 9; ++x) EXPECT_EQ(at(tall.get(), x, 4, 1), at(src.get(), x, 2, 1));
}

// The passes go through the executor: the first pass's line count tells
// which axis went first.
TEST(ImageScale, AxisOrder) {
    BandExecutor exec;
    ScopedExecutor scoped(&exec);
    // Whichever pass goes first fixes the size of the picture between the passes: source width x
    // new height when columns go first, new width x source height when rows do. The smaller one is
    // chosen. counts lists the lines handled by each pass in order.
    struct Case {
        int sw, sh, dw, dh;
        std::vector<int> counts;
        const char* why;
    } cases[] = {
        {100, 10, 50, 20, {10, 50}, "2000 < 500 is false: rows first, over 10 rows, then 50 columns"},
        {10, 100, 20, 50, {10, 50}, "200 < 1000: columns first, then 50 rows"},
        {10, 10, 20, 20, {10, 20}, "a tie goes rows first"},
        {10, 10, 10, 20, {10}, "width kept: one pass"},
    };
    for (const Case& c : cases) {
        Image src = smooth(c.sw, c.sh, 1, IMAGE_TYPE_U8, 255);
        Image dst = make(c.dw, c.dh, 1, IMAGE_TYPE_U8);
        // The executor is shared by the cases and its counts pile up, so they are cleared before
        // each one.
        exec.counts.clear();
        ASSERT_TRUE(image_scale(src.get(), dst.get(), IMAGELIB_KERNEL_TENT, false)) << c.why;
        EXPECT_EQ(exec.counts, c.counts) << c.why;
    }
}

// More bands than the thread limit allows for would make the shared scratch
// slices of neighbouring bands overlap; the result must not depend on how
// the executor cuts the rows.
TEST(ImageScale, ExecutorBandsGiveTheInlineResult) {
    for (int type : {IMAGE_TYPE_U16, IMAGE_TYPE_FLOAT}) {
        Image src = smooth(301, 203, 4, type, type == IMAGE_TYPE_FLOAT ? 1.0 : 65535);
        Image inline_dst = make(97, 450, 4, type);
        Image banded = make(97, 450, 4, type);
        // Runs before an executor is installed, which makes this the reference for the banded
        // result.
        ASSERT_TRUE(image_scale(src.get(), inline_dst.get(), IMAGELIB_KERNEL_LANCZOS2, true));
        BandExecutor exec;
        // 301 x 450 is not below 97 x 203, so the passes run over 203 rows and then 97 columns.
        // Neither divides by 37, so the bands cannot all be of equal size.
        exec.bands = 37;
        {
            ScopedExecutor scoped(&exec);
            ASSERT_TRUE(image_scale(src.get(), banded.get(), IMAGELIB_KERNEL_LANCZOS2, true));
        }
        EXPECT_TRUE(same_samples(inline_dst.get(), banded.get())) << "type " << type;
    }
}

TEST(ImageGeneralCopy, ConvertsThenScales) {
    Image src = smooth(40, 30, 4, IMAGE_TYPE_U16, 65535);
    Image dst = make(20, 15, 3, IMAGE_TYPE_U8);
    // The order of the steps shows in the result: scaling after the conversion works on samples
    // already cut to 8 bits, which can round differently from scaling the 16-bit source.
    ASSERT_TRUE(image_general_copy(src.get(), dst.get(), 1, IMAGELIB_KERNEL_TENT, false));
    // The same two steps by hand.
    Image converted = make(40, 30, 3, IMAGE_TYPE_U8);
    ASSERT_TRUE(image_convert(src.get(), converted.get(), true, 1, 0.0f, 1.0f));
    Image expect = make(20, 15, 3, IMAGE_TYPE_U8);
    ASSERT_TRUE(image_scale(converted.get(), expect.get(), IMAGELIB_KERNEL_TENT, false));
    EXPECT_TRUE(same_samples(dst.get(), expect.get()));

    Image same_size = make(40, 30, 3, IMAGE_TYPE_U8);
    // With equal sizes only the conversion is left to do, so the result is the converted picture
    // itself.
    ASSERT_TRUE(image_general_copy(src.get(), same_size.get(), 1, IMAGELIB_KERNEL_TENT, false));
    EXPECT_TRUE(same_samples(same_size.get(), converted.get()));
}

// OpenCV as the oracle. Growing with the tent is OpenCV's bilinear warp
// through the same map (output i on input i x ratio); shrinking is compared
// loosely with OpenCV's resize of a smooth picture, since our tent widens
// with the ratio and puts output 0 on input 0.
TEST(ImageScale, AgreesWithOpenCv) {
    kxtest::TempDir dir;
    Image src = smooth(64, 48, 3, IMAGE_TYPE_U8, 255);
    Image up = make(128, 96, 3, IMAGE_TYPE_U8);
    Image down = make(32, 24, 3, IMAGE_TYPE_U8);
    ASSERT_TRUE(image_scale(src.get(), up.get(), IMAGELIB_KERNEL_TENT, false));
    ASSERT_TRUE(image_scale(src.get(), down.get(), IMAGELIB_KERNEL_TENT, false));
    ASSERT_TRUE(resampletest::save_raw(dir, "src.raw", src.get()));
    ASSERT_TRUE(resampletest::save_raw(dir, "up.raw", up.get()));
    ASSERT_TRUE(resampletest::save_raw(dir, "down.raw", down.get()));
    bool ok = false;
    // The matrix maps output i to input i / 2, as the scaler does. cv2.resize aligns pixel centres
    // instead and would read output 3 at 1.25, not at 1.5. The arrays become int before they are
    // subtracted, because uint8 differences wrap: 3 - 5 would be 254.
    std::string out = numpy(dir, R"(
import cv2
src = np.fromfile(D + '/src.raw', np.uint8).reshape(48, 64, 3)
up = np.fromfile(D + '/up.raw', np.uint8).reshape(96, 128, 3).astype(int)
down = np.fromfile(D + '/down.raw', np.uint8).reshape(24, 32, 3).astype(int)
m = np.float32([[0.5, 0, 0], [0, 0.5, 0]])
ref = cv2.warpAffine(src, m, (128, 96), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                     borderMode=cv2.BORDER_REPLICATE).astype(int)
# Our integer path leaves out samples beyond the last one: skip the last
# output row and column, which lie past the input.
up_err = np.abs(up - ref)[:-1, :-1].max()
ref_down = cv2.resize(src, (32, 24), interpolation=cv2.INTER_AREA).astype(int)
down_err = np.abs(down - ref_down)
print(up_err, down_err.max(), down_err.mean())
)", &ok);
    ASSERT_TRUE(ok) << out;
    int up_err = 0, down_max = 0;
    double down_mean = 0;
    // Three numbers must be read back; anything else the script printed fails here and is shown.
    ASSERT_EQ(std::sscanf(out.c_str(), "%d %d %lf", &up_err, &down_max, &down_mean), 3) << out;
    EXPECT_LE(up_err, 2) << "bilinear growth matches OpenCV's up to the rounding of two passes";
    // INTER_AREA averages inputs 2i and 2i + 1, centred half a sample after our 2i. At a slope of
    // up to 7 levels a sample this alone can shift a value by 3 or 4 along a row, so the bounds
    // are wide.
    EXPECT_LE(down_max, 12) << out;
    EXPECT_LE(down_mean, 4.0) << out;
}

namespace {

// The scaler written plainly: every line and channel gathered on its own,
// every tap's position, table index and edge worked out where it is used.
template <class T>
void reference_pass(const image_data* in, image_data* out, bool horizontal, const ImagelibKernel& k, bool clamp) {
    // One routine serves both directions: a line is a row in the horizontal pass and a column in
    // the vertical one. n_in and n_out are the line's lengths, and ratio is the distance in input
    // samples between two outputs.
    const int n_in = horizontal ? in->width : in->height;
    const int n_out = horizontal ? out->width : out->height;
    const int lines = horizontal ? in->height : in->width;
    const double ratio = double(n_in) / n_out;
    // The weight tables hold 512 steps a sample, so r * 512 is the index of the kernel's far end
    // and the last one used.
    const int r = k.radius, last = r * 512;
    // Samples of 8 and 16 bits are summed in integers with the fixed table; 32-bit integers and
    // floats are summed in doubles with the other table.
    constexpr bool kFixed = sizeof(T) <= 2 && !std::is_floating_point_v<T>;
    const double top = kFixed ? (sizeof(T) == 1 ? 255.0 : 65535.0) : (std::is_floating_point_v<T> ? 1.0 : 4294967295.0);
    auto sample = [](const image_data* img, int x, int y, int c) -> T* {
        return static_cast<T*>(img->data) + (size_t(y) * img->width + x) * img->channels + c;
    };
    // Turns a distance into a table index, cut to a whole step: 0.3 x 512 = 153.6 reads entry 153.
    // The cap keeps a tap at the very end of the reach inside the table when rounding carries it
    // past.
    auto index = [&](double d, double step) { return std::min(int(std::fabs(d * step)), last); };
    for (int line = 0; line < lines; ++line)
        for (int c = 0; c < in->channels; ++c) {
            std::vector<double> v(n_in);
            for (int j = 0; j < n_in; ++j) v[j] = *sample(in, horizontal ? j : line, horizontal ? line : j, c);
            // Taps before the first or past the last sample read the nearest end, so v is never
            // indexed out of range.
            auto input = [&](int j) { return v[std::clamp(j, 0, n_in - 1)]; };
            // x is built by repeated addition. i * ratio can differ from it in the last bit, which
            // is enough to move a tap over ceil or floor or to pick another table entry, and the
            // results are compared for exact equality.
            double x = 0.0;
            for (int i = 0; i < n_out; ++i, x += ratio) {
                T* o = sample(out, horizontal ? i : line, horizontal ? line : i, c);
                const bool up = n_in < n_out;
                // When shrinking, the kernel is widened by the ratio so that it covers the inputs
                // being skipped, and the table step shrinks to match. At a ratio of 2 and radius 1
                // it reaches 2 samples, and a tap 1 sample away reads entry 256.
                const double reach = up ? r : r * ratio, step = up ? 512.0 : 512.0 / ratio;
                if (kFixed && up) {
                    // Position in units of 1/512 sample. The step is cut to a whole number before
                    // it is multiplied, so positions fall slightly behind: from 37 to 80 samples
                    // the step is 236 and not 236.8, and output 79 sits at 36.41 instead of 36.54.
                    const int64_t p = i * int64_t(512 * ratio);
                    int64_t sum = 0, wsum = 0;
                    // The bounds keep |512 * j - p| within 512 * r, so the table lookups below
                    // need no cap.
                    for (int64_t j = int64_t(std::ceil((p - 512.0 * r) / 512)); 512 * j <= p + 512 * r; ++j) {
                        sum += int64_t(input(int(j))) * k.fixed_table[std::llabs(512 * j - p)];
                        // The sum of weights actually used is the divisor. If it is 0 the output
                        // is 0. Negative lobes can push the quotient below 0 or above the type's
                        // maximum, so it is limited before the cast, which would otherwise wrap.
                        wsum += k.fixed_table[std::llabs(512 * j - p)];
                    }
                    *o = T(std::clamp<int64_t>(wsum ? sum / wsum : 0, 0, int64_t(top)));
                } else if (kFixed) {
                    // 64 bits are needed: shrinking 3000 samples to 2 puts about 3000 taps under a
                    // kernel of radius 1, and 65535 x 512 x 3000 is about 1e11, far above the
                    // 32-bit range.
                    int64_t sum = 0, wsum = 0;
                    for (int j = int(std::ceil(x - reach)); j <= int(std::floor(x + reach)); ++j) {
                        sum += int64_t(input(j)) * k.fixed_table[index(j - x, step)];
                        wsum += k.fixed_table[index(j - x, step)];
                    }
                    *o = T(std::clamp<int64_t>(wsum ? sum / wsum : 0, 0, int64_t(top)));
                } else {
                    double sum = 0.0, wsum = 0.0;
                    for (int j = int(std::ceil(x - reach)); j <= int(std::floor(x + reach)); ++j) {
                        sum += input(j) * k.table[index(j - x, step)];
                        wsum += k.table[index(j - x, step)];
                    }
                    // As in the integer branches, a weight sum of 0 gives 0 and not a NaN.
                    sum = wsum != 0.0 ? sum / wsum : 0.0;
                    if (clamp) sum = std::clamp(sum, 0.0, top);
                    // Floats are stored as they are, beyond 0 to 1 too unless clamp is set. For
                    // 32-bit integers the limits come before the cast, since converting an
                    // out-of-range double to an integer is undefined; fractions are dropped.
                    if constexpr (std::is_floating_point_v<T>) *o = T(sum);
                    else *o = sum > 0.0 ? (sum >= 4294967295.0 ? 4294967295u : uint32_t(sum)) : 0u;
                }
            }
        }
}

template <class T>
void reference_scale(const image_data* src, image_data* dst, int kernel_type, bool clamp) {
    ImagelibKernel k(kernel_type, IMAGELIB_EDGE_CLAMP);
    // For 20 x 31 to 55 x 9 this compares 20 x 9 = 180 with 55 x 31 = 1705 and takes columns
    // first, through a 20 x 9 picture. A tie goes rows first. The 64-bit product keeps large sizes
    // from overflowing int.
    const bool vertical_first = int64_t(src->width) * dst->height < int64_t(dst->width) * src->height;
    Image mid = vertical_first ? make(src->width, dst->height, src->channels, src->type)
                               : make(dst->width, src->height, src->channels, src->type);
    auto pass = [&](const image_data* in, image_data* out, bool horizontal) {
        // An axis that keeps its length is copied, because a smoothing kernel would alter it.
        // Otherwise integer types are always clamped, and floats only on request.
        if ((horizontal ? in->width : in->height) == (horizontal ? out->width : out->height))
            std::memcpy(out->data, in->data, block_bytes(in));
        else reference_pass<T>(in, out, horizontal, k, clamp || !std::is_floating_point_v<T>);
    };
    // The passes take opposite directions. mid has the source's sample type, so the first pass is
    // rounded and limited to that type before the second reads it; holding it in doubles would
    // give other results.
    pass(src, mid.get(), !vertical_first);
    pass(mid.get(), dst, vertical_first);
}

// Noise over the whole range, beyond it for floats, so that negative lobes,
// clamping and the 32-bit limit all come into play.
Image noise(int w, int h, int c, int type, uint32_t seed) {
    std::vector<double> v(size_t(w) * h * c);
    for (double& s : v) {
        // A linear congruential step that wraps at 32 bits. The same seed gives the same picture,
        // so a failure can be repeated.
        seed = seed * 1664525u + 1013904223u;
        // Drops the low 8 bits, which repeat with short periods in such a generator, and divides
        // the remaining 24 by 2^24, so u is at least 0 and below 1.
        const double u = (seed >> 8) / 16777216.0;
        switch (type) {
        case IMAGE_TYPE_U8: s = std::floor(u * 256); break;
        case IMAGE_TYPE_U16: s = std::floor(u * 65536); break;
        case IMAGE_TYPE_U32: s = std::floor(u * 4294967295.0); break;
        // Floats run from -1 up to 2, a whole unit beyond the clamped range on both sides.
        default: s = u * 3.0 - 1.0; break;
        }
    }
    return make(w, h, c, type, v);
}

}  // namespace

// Sizes cover growing and shrinking on each axis, one axis only, lines of
// one sample, integer and uneven ratios, shrinks wide enough that 16-bit
// sums pass 32 bits, and channel counts beyond the common ones.
TEST(ImageScale, MatchesPlainResampler) {
    // Source width and height, channels, then the new width and height. 64 x 5 to 64 x 17 and 41 x
    // 40 to 40 x 41 show the extremes: one axis left alone, and ratios just off 1.
    struct Case {
        int sw, sh, c, dw, dh;
    } cases[] = {
        {37, 23, 4, 18, 11},  {37, 23, 3, 80, 51},  {20, 31, 1, 55, 9},   {64, 5, 2, 64, 17},
        {1, 9, 3, 7, 4},      {9, 1, 5, 2, 3},      {3000, 2, 1, 2, 3},   {2, 2500, 2, 3, 1},
        {13, 11, 18, 29, 6},  {41, 40, 4, 40, 41},
    };
    BandExecutor exec;
    exec.bands = 7;
    for (int type : {IMAGE_TYPE_U8, IMAGE_TYPE_U16, IMAGE_TYPE_U32, IMAGE_TYPE_FLOAT})
        for (const Case& k : cases)
            for (int kernel = IMAGELIB_KERNEL_BOX; kernel <= IMAGELIB_KERNEL_LANCZOS2; ++kernel) {
                // Alternating by kernel number tries both settings without doubling the run. It
                // matters for floats only, as the reference clamps integer types regardless.
                const bool clamp = kernel % 2 == 0;
                Image src = noise(k.sw, k.sh, k.c, type, uint32_t(kernel * 7919 + k.sw));
                Image expect = make(k.dw, k.dh, k.c, type);
                switch (type) {
                case IMAGE_TYPE_U8: reference_scale<uint8_t>(src.get(), expect.get(), kernel, clamp); break;
                case IMAGE_TYPE_U16: reference_scale<uint16_t>(src.get(), expect.get(), kernel, clamp); break;
                case IMAGE_TYPE_U32: reference_scale<uint32_t>(src.get(), expect.get(), kernel, clamp); break;
                default: reference_scale<float>(src.get(), expect.get(), kernel, clamp); break;
                }
                Image got = make(k.dw, k.dh, k.c, type), banded = make(k.dw, k.dh, k.c, type);
                // This call runs without the executor and the next one with 7 bands; both must
                // equal the reference sample for sample, with no tolerance even for floats.
                ASSERT_TRUE(image_scale(src.get(), got.get(), kernel, clamp));
                {
                    ScopedExecutor scoped(&exec);
                    ASSERT_TRUE(image_scale(src.get(), banded.get(), kernel, clamp));
                }
                const std::string what = "type " + std::to_string(type) + " kernel " + std::to_string(kernel) + " " +
                                         std::to_string(k.sw) + "x" + std::to_string(k.sh) + "x" +
                                         std::to_string(k.c) + " -> " + std::to_string(k.dw) + "x" +
                                         std::to_string(k.dh);
                EXPECT_TRUE(same_samples(got.get(), expect.get())) << what;
                EXPECT_TRUE(same_samples(banded.get(), expect.get())) << what << " in bands";
            }
}

// A flat picture stays flat through every kernel, growing and shrinking, at
// 8 and 16 bits and in floats, up to its last row and column: taps past the
// ends repeat the edge sample, and every output is divided by its own weight
// sum, so neither the ends nor the table's steps between samples (nor the
// box's two taps at an exact half-sample phase) show. (32-bit samples are
// stored truncated, so a quotient a hair under the value loses one.)
TEST(ImageScale, FlatPicturesStayFlat) {
    struct Depth {
        // 51234 does not fit a signed 16-bit integer, and 0.75 is exact in binary, so a difference
        // comes from the scaler and not from storing the value.
        int type;
        double value;
    } depths[] = {{IMAGE_TYPE_U8, 200}, {IMAGE_TYPE_U16, 51234}, {IMAGE_TYPE_FLOAT, 0.75}};
    // Source width and height, then the new width and height. The set includes growing by whole
    // and uneven ratios, shrinking, and a change of one sample.
    const int sizes[][4] = {{4, 4, 16, 16}, {2, 9, 4, 18}, {7, 5, 5, 3}, {16, 12, 3, 4}, {3, 2, 7, 5}, {5, 4, 6, 9}};
    for (const Depth& d : depths)
        for (int kernel = IMAGELIB_KERNEL_BOX; kernel <= IMAGELIB_KERNEL_LANCZOS2; ++kernel)
            for (const auto& s : sizes) {
                Image src = make(s[0], s[1], 2, d.type, std::vector<double>(size_t(s[0]) * s[1] * 2, d.value));
                Image dst = make(s[2], s[3], 2, d.type);
                // With equal samples the sum is value x weight sum, so the integer division is
                // exact: 200 x wsum / wsum is 200 whatever the weights add up to.
                ASSERT_TRUE(image_scale(src.get(), dst.get(), kernel, false));
                std::vector<double> got = samples(dst.get());
                int off = 0;
                // Counts the samples that are off, so a failure gives one message for the picture.
                // Integers must match exactly; floats may differ by 1e-6 from rounding in the
                // division.
                for (double v : got) off += std::fabs(v - d.value) > (d.type == IMAGE_TYPE_FLOAT ? 1e-6 : 0.0);
                EXPECT_EQ(off, 0) << "type " << d.type << " kernel " << kernel << " " << s[0] << "x" << s[1] << " to "
                                  << s[2] << "x" << s[3] << ": " << ::testing::PrintToString(got);
            }
}
