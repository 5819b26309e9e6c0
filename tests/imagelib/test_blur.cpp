// The three-box Gaussian blur: worked rows, masks, both forms, and scipy's
// uniform filter as the oracle.
#include "resample_test.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace imagetest;

// A single bright sample shows the weights directly. Three boxes of three spread it as 4, 6, 7, 6,
// 4 parts of 27, so 255 gives 37.8, 56.7 and 66.1, stored as 38, 57 and 66. Radius 1.5 averages
// the results for 1 and 2: (37.8 + 51) / 2 = 44.4, stored as 44.
TEST(ImageGaussianBlur, WorkedRows) {
    struct Case {
        int type;
        std::vector<double> row;
        double rx;
        std::vector<double> expect;
        const char* why;
    } cases[] = {
        {IMAGE_TYPE_U8, {0, 0, 255, 0, 0}, 1, {38, 57, 66, 57, 38}, "three boxes of three"},
        {IMAGE_TYPE_U8, {0, 0, 255, 0, 0}, 1.5, {44, 54, 59, 54, 44}, "half radius 1, half radius 2"},
        {IMAGE_TYPE_U8, {0, 0, 255, 0, 0}, 0.005, {0, 0, 255, 0, 0}, "radius 0 and a negligible fraction"},
        {IMAGE_TYPE_U8, {0, 0, 255, 0, 0}, 10, {51, 51, 51, 51, 51}, "radius limited to half the line"},
        {IMAGE_TYPE_U8, {0, 255, 0, 0}, 2, {51, 51, 51, 51}, "windows of five with repeated edges"},
        {IMAGE_TYPE_U16, {0, 0, 65535, 0, 0}, 1, {9709, 14563, 16991, 14563, 9709}, "16-bit"},
        {IMAGE_TYPE_U32, {0, 0, 270000, 0, 0}, 1, {40000, 60000, 70000, 60000, 40000}, "32-bit"},
    };
    for (const Case& c : cases) {
        Image img = make(int(c.row.size()), 1, 1, c.type, c.row);
        // A vertical radius of 0 skips that axis. Mask bits beyond the single channel are
        // harmless.
        ASSERT_TRUE(image_gaussian_blur(img.get(), c.rx, 0, 0xffffffffu)) << c.why;
        EXPECT_EQ(samples(img.get()), c.expect) << c.why;
    }
    Image f = make(5, 1, 1, IMAGE_TYPE_FLOAT, {0, 0, 1, 0, 0});
    ASSERT_TRUE(image_gaussian_blur(f.get(), 1, 0, 1));
    // The weights add up to 27/27, so the blur keeps the overall level. They are compared
    // unrounded, within float precision.
    const double expect[] = {4 / 27.0, 6 / 27.0, 7 / 27.0, 6 / 27.0, 4 / 27.0};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(at(f.get(), i), expect[i], 1e-7) << "float is not rounded";
}

TEST(ImageGaussianBlur, AxesMasksAndConstants) {
    // A vertical line blurred only along columns stays a line.
    std::vector<double> v(7 * 7 * 4, 0);
    // Column 3 is 200 in all four channels, so every column is constant from top to bottom.
    for (int y = 0; y < 7; ++y)
        for (int c = 0; c < 4; ++c) v[(y * 7 + 3) * 4 + c] = 200;
    v[(3 * 7 + 0) * 4 + 1] = 90;  // a dot in channel 1, which the mask leaves out
    Image img = make(7, 7, 4, IMAGE_TYPE_U8, v);
    // Mask 5 selects channels 0 and 2. The dot lies in channel 1, where a column blur that ignored
    // the mask would smear it.
    ASSERT_TRUE(image_gaussian_blur(img.get(), 0, 3, 5));
    EXPECT_EQ(samples(img.get()), v) << "a column blur of vertical lines changes nothing";
    ASSERT_TRUE(image_gaussian_blur(img.get(), 1, 0, 5));
    EXPECT_EQ(at(img.get(), 0, 3, 1), 90) << "channel 1 untouched";
    EXPECT_EQ(at(img.get(), 3, 3, 3), 200) << "channel 3 untouched";
    EXPECT_EQ(at(img.get(), 3, 3, 0), 52) << "channel 0 blurred: 7/27 of 200";
    EXPECT_EQ(at(img.get(), 3, 3, 2), 52) << "channel 2 blurred";

    // Fractional radii on both axes blend two box widths each. The weights must still add up to
    // one, or a flat image would drift from 1234.
    Image flat = make(9, 6, 3, IMAGE_TYPE_U16, std::vector<double>(9 * 6 * 3, 1234));
    ASSERT_TRUE(image_gaussian_blur(flat.get(), 2.7, 1.3, 0xffffffffu));
    EXPECT_EQ(samples(flat.get()), std::vector<double>(9 * 6 * 3, 1234));

    Image untouched = make(3, 3, 1, IMAGE_TYPE_U8, {1, 2, 3, 4, 250, 6, 7, 8, 9});
    auto before = samples(untouched.get());
    // An empty mask, a zero radius and a negative radius all count as success with nothing to do;
    // only the null image fails.
    EXPECT_TRUE(image_gaussian_blur(untouched.get(), 2, 2, 0));
    EXPECT_TRUE(image_gaussian_blur(untouched.get(), 0, -1, 1));
    EXPECT_EQ(samples(untouched.get()), before);
    EXPECT_FALSE(image_gaussian_blur(nullptr, 1, 1, 1));
}

TEST(ImageGaussianBlur, TwoImageForm) {
    Image src = make(5, 1, 1, IMAGE_TYPE_U8, {0, 0, 255, 0, 0});
    Image dst = make(5, 1, 1, IMAGE_TYPE_U8);
    ASSERT_TRUE(image_gaussian_blur(src.get(), dst.get(), 1, 0, 1));
    EXPECT_EQ(samples(dst.get()), (std::vector<double>{38, 57, 66, 57, 38}));
    EXPECT_EQ(samples(src.get()), (std::vector<double>{0, 0, 255, 0, 0})) << "source kept";
    // The two images must have the same channel count. On refusal the destination keeps its old
    // samples.
    Image other = make(5, 1, 2, IMAGE_TYPE_U8, std::vector<double>(10, 7));
    EXPECT_FALSE(image_gaussian_blur(src.get(), other.get(), 1, 0, 1));
    EXPECT_EQ(samples(other.get()), std::vector<double>(10, 7));
    EXPECT_FALSE(image_gaussian_blur(src.get(), nullptr, 1, 0, 1));
}

// scipy's uniform_filter1d three times along each axis, with the fraction
// blended as our blur does, agrees within one level; the executor's bands
// give the inline result exactly.
TEST(ImageGaussianBlur, AgreesWithScipyUniformFilter) {
    kxtest::TempDir dir;
    struct Case {
        int type;
        double rx, ry;
    } cases[] = {{IMAGE_TYPE_U8, 2, 3}, {IMAGE_TYPE_U16, 1.5, 2.7}, {IMAGE_TYPE_U8, 4.25, 0}};
    for (const Case& c : cases) {
        const double full = c.type == IMAGE_TYPE_U8 ? 255 : 65535;
        std::vector<double> v;
        // The formula gives repeatable whole numbers from 0 to full, with large jumps between
        // neighbours.
        for (int i = 0; i < 61 * 47 * 3; ++i) v.push_back(std::fmod(i * 7919.0 + (i % 13) * 104729.0, full + 1));
        Image img = make(61, 47, 3, c.type, v);
        // The blur works in place, so the input file and the copy for the banded run must both be
        // made before it.
        ASSERT_TRUE(resampletest::save_raw(dir, "in.raw", img.get()));
        Image banded(image_data_copy(img.get()));
        ASSERT_TRUE(image_gaussian_blur(img.get(), c.rx, c.ry, 0xffffffffu));
        resampletest::BandExecutor exec;
        exec.bands = 5;
        {
            // The first blur ran with no executor installed. This scope limits the five-band
            // executor to the second one, and exec is declared outside it because the library
            // holds a pointer to it meanwhile.
            resampletest::ScopedExecutor scoped(&exec);
            ASSERT_TRUE(image_gaussian_blur(banded.get(), c.rx, c.ry, 0xffffffffu));
        }
        EXPECT_TRUE(same_samples(img.get(), banded.get()));
        ASSERT_TRUE(resampletest::save_raw(dir, "out.raw", img.get()));
        char args[160];
        // 17 significant digits carry a double through text unchanged, so the script uses exactly
        // the same radii.
        std::snprintf(args, sizeof args, "dt, rx, ry = %s, %.17g, %.17g\n", resampletest::dtype(c.type), c.rx, c.ry);
        bool ok = false;
        // The array is rows, columns, channels, so axis 1 is horizontal. Rows are blurred first
        // and rounded before the columns, which makes the order matter. The radius is limited to
        // half the length of its axis, and mode 'nearest' repeats the edge samples. A radius of
        // 2.7 blends 0.3 of radius 2 with 0.7 of radius 3.
        std::string out = numpy(dir, std::string(args) + R"(
from scipy.ndimage import uniform_filter1d
a = np.fromfile(D + '/in.raw', dt).reshape(47, 61, 3).astype(np.float64)
ours = np.fromfile(D + '/out.raw', dt).reshape(47, 61, 3).astype(np.float64)
def boxes(a, r, axis):
    for _ in range(3):
        a = uniform_filter1d(a, 2 * r + 1, axis=axis, mode='nearest')
    return a
def blur(a, r, axis):
    if r <= 0:
        return a
    r = min(r, a.shape[axis] // 2)
    ri = int(np.floor(r)); f = r - ri
    out = boxes(a, ri, axis)
    if f > 0.01:
        out = (1 - f) * out + f * boxes(a, ri + 1, axis)
    return np.floor(out + 0.5)
ref = blur(blur(a, rx, 1), ry, 0)
print(np.abs(ours - ref).max())
)",
                                &ok);
        // The status has to be checked first: atof turns text that is not a number into 0, which
        // would pass the limit below.
        ASSERT_TRUE(ok) << out;
        EXPECT_LE(std::atof(out.c_str()), 1.0) << "rx " << c.rx << " ry " << c.ry << ": " << out;
    }
}
