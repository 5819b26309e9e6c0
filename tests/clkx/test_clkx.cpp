// Spectral colour: observer table and its interpolation, chromaticities of
// known spectra against published CIE values, RGB spaces, Planck spectra,
// material files, CIELAB/CIELUV and sampled spectra.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CLRKx.h"
#include "kxtest.h"

namespace {

// Only two of the three chromaticity coordinates are kept, since x + y + z = 1 gives the third as
// 1 - x - y.
struct Chroma {
    double x, y;
};

// Dividing by the sum removes the overall scale, so XYZ (2, 2, 2) and (1, 1, 1) both give (1/3,
// 1/3). The sum must not be 0: NaN would come out, and EXPECT_NEAR fails on it.
Chroma chromaticity(CLR_XYZ v) {
    double sum = v.x + v.y + v.z;
    return {v.x / sum, v.y / sum};
}

// A spectrum over [min, max] with f(wavelength) in every entry.
template <typename F>
std::vector<double> spectrum(int min_wl, int max_wl, F f) {
    // Entry i belongs to min_wl + i and both ends are included, so 380..780 gives 401 entries. The
    // CLRKx calls get a bare pointer and take the length from the range of CLR_init, so the two
    // ranges must match.
    std::vector<double> s;
    for (int wl = min_wl; wl <= max_wl; ++wl) s.push_back(f(wl));
    return s;
}

// One of colord-data's illuminants (IT8 .sp, one set of evenly spaced
// bands), interpolated linearly to every nm of [min, max].
std::vector<double> colord_illuminant(const std::string& name, int min_wl, int max_wl) {
    // A file that can't be opened is not reported here: the loop reads nothing, and the check on
    // the number of bands below fails instead.
    std::ifstream in(std::string(KX_COLORD_DATA_DIR) + "/illuminant/" + name);
    std::string line;
    double start = 0.0, end = 0.0;
    std::vector<double> bands;
    bool in_data = false;
    // The first word of a line decides what it is. Header keys give the range, and numbers count
    // only between BEGIN_DATA and END_DATA, so other header lines are passed over.
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "SPECTRAL_START_NM") words >> start;
        else if (key == "SPECTRAL_END_NM") words >> end;
        else if (key == "BEGIN_DATA") in_data = true;
        else if (key == "END_DATA") in_data = false;
        else if (in_data) {
            // The first number was already taken from the stream as the key, so it is converted
            // here before the rest of the line is read. A blank or non-numeric line inside the
            // data would make std::stod throw.
            bands.push_back(std::stod(key));
            for (double v; words >> v;) bands.push_back(v);
        }
    }
    // Two bands are the least that define a step; with one, the division below would be by 0.
    // EXPECT stands here because ASSERT can't be used in a function that returns a value, hence
    // the separate return.
    EXPECT_GT(bands.size(), 1u) << name;
    if (bands.size() < 2) return {};
    // n bands span n - 1 gaps: 81 bands from 380 to 780 are 400 / 80 = 5 nm apart.
    const double step = (end - start) / (bands.size() - 1);
    std::vector<double> s;
    for (int wl = min_wl; wl <= max_wl; ++wl) {
        // With start 300 and step 5, 382 nm is at position 16.4: band 16 plus 0.4 of the way to
        // band 17. min_wl must not be below start, as a negative position can't be converted to
        // size_t.
        double pos = (wl - start) / step;
        size_t i = static_cast<size_t>(pos);
        double f = pos - i;
        // The last band has no right-hand neighbour and is taken as it is. A wavelength a whole
        // step or more past the end makes at() throw instead of reading beyond the vector.
        s.push_back(i + 1 < bands.size() ? bands[i] + f * (bands[i + 1] - bands[i])
                                         : bands.at(i));
    }
    return s;
}

// Uses EXPECT, so one run reports each entry that differs, with its row and column. A tolerance of
// 0 asks for exact equality.
void expect_matrix_near(const CLR_MATRIX a, const CLR_MATRIX b, double tol,
                        const char* what) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(a[r][c], b[r][c], tol) << what << " [" << r << "][" << c << "]";
}

const CLR_MATRIX kIdentity = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
// sRGB / Rec. 709 primaries with D65.
const CLR_XYZ kSrgb[4] = {
    {0.64, 0.33, 0}, {0.30, 0.60, 0}, {0.15, 0.06, 0}, {0.3127, 0.3290, 0}};

}  // namespace

// ---------------------------------------------------------------------------
// Observer table

TEST(ClkxObserver, Range400To700StartsAtTheObserverAt400) {
    // Both ends belong to the range, so 400..700 has 301 entries and the entry for a wavelength is
    // at wl - 400.
    CLRKx clr;
    ASSERT_EQ(clr.CLR_init(400, 700, nullptr), 1);
    EXPECT_EQ(clr.CLR_get_min_wl(), 400);
    EXPECT_EQ(clr.CLR_get_max_wl(), 700);
    std::vector<double> x(301), y(301), z(301);
    ASSERT_EQ(clr.CLR_get_CIEXYZ_VESKO(x.data(), y.data(), z.data()), 1);
    EXPECT_DOUBLE_EQ(x[0], 0.0143);
    EXPECT_DOUBLE_EQ(y[0], 0.0004);
    EXPECT_DOUBLE_EQ(z[0], 0.0679);
    // 555 nm is a table row; 401 and 404 lie between the 400 and 405 rows
    // (0.0232, 0.0006, 0.1102).
    EXPECT_DOUBLE_EQ(x[155], 0.5121);
    EXPECT_DOUBLE_EQ(y[155], 1.0);
    EXPECT_DOUBLE_EQ(z[155], 0.0057);
    // 401 nm is a fifth of the way through the 5 nm gap, giving 0.0143 + 0.2 * 0.0089 = 0.01608.
    // Interpolated values get a small tolerance, while table rows must come back unchanged.
    EXPECT_NEAR(x[1], 0.0143 + 0.2 * (0.0232 - 0.0143), 1e-15);
    EXPECT_NEAR(z[4], 0.0679 + 0.8 * (0.1102 - 0.0679), 1e-15);
    // ... and 700 nm the last entry (0.0114, 0.0041, 0).
    EXPECT_DOUBLE_EQ(x[300], 0.0114);
    EXPECT_DOUBLE_EQ(y[300], 0.0041);
    EXPECT_DOUBLE_EQ(z[300], 0.0);
}

// The standard's own checks: y-bar peaks at 555 nm with 1, and the three
// functions have equal areas (equal-energy white is x = y = 1/3).
TEST(ClkxObserver, KnownSumsAndPeak) {
    CLRKx clr;
    ASSERT_EQ(clr.CLR_init(380, 780, nullptr), 1);
    std::vector<double> x(401), y(401), z(401);
    ASSERT_EQ(clr.CLR_get_CIEXYZ_VESKO(x.data(), y.data(), z.data()), 1);
    size_t peak = 0;
    // The strict comparison keeps the first of equal maxima, so a plateau starting before 555 nm
    // would be noticed.
    for (size_t i = 0; i < y.size(); ++i)
        if (y[i] > y[peak]) peak = i;
    EXPECT_EQ(380 + static_cast<int>(peak), 555);
    EXPECT_DOUBLE_EQ(y[peak], 1.0);
    double sx = 0, sy = 0, sz = 0;
    // Steps of 5 from 380 visit 81 entries, the spacing to which the reference sum belongs.
    // Summing each nm would give about five times as much.
    for (size_t i = 0; i < y.size(); i += 5) {
        sx += x[i];
        sy += y[i];
        sz += z[i];
    }
    EXPECT_NEAR(sy, 21.3714, 0.005);  // the 5-nm sum of y-bar, 380..780
    EXPECT_NEAR(sx / sy, 1.0, 1e-3);
    EXPECT_NEAR(sz / sy, 1.0, 1e-3);
}

// A range wider than the observer table is accepted, not refused or cut down: 300..900 still has
// 601 entries, and indices count from 300.
TEST(ClkxObserver, RangeBeyondTheTablePadsWithZeros) {
    CLRKx clr;
    ASSERT_EQ(clr.CLR_init(300, 900, nullptr), 1);
    std::vector<double> x(601), y(601), z(601);
    ASSERT_EQ(clr.CLR_get_CIEXYZ_VESKO(x.data(), y.data(), z.data()), 1);
    // 379 and 781 are the first entries outside the table and 300 and 900 the ends of the range,
    // so both a value held past the table's edge and an unfilled end would show.
    for (int wl : {300, 379, 781, 900}) {
        SCOPED_TRACE(wl);
        EXPECT_EQ(x[wl - 300], 0.0);
        EXPECT_EQ(y[wl - 300], 0.0);
        EXPECT_EQ(z[wl - 300], 0.0);
    }
    EXPECT_DOUBLE_EQ(x[380 - 300], 0.0014);
    EXPECT_DOUBLE_EQ(z[380 - 300], 0.0065);
    // Padding adds nothing: a flat spectrum still has Y = 1.
    std::vector<double> flat(601, 1.0);
    // Y is normalised by the sum of y-bar over the range. The zeros leave that sum alone, whereas
    // dividing by the number of entries would make Y depend on the padding.
    EXPECT_NEAR(clr.CLR_spect_to_xyz(flat.data()).y, 1.0, 1e-12);
}

// ---------------------------------------------------------------------------
// Chromaticities against published CIE 1931 values

TEST(ClkxChromaticity, KnownSpectra) {
    CLRKx clr;
    ASSERT_EQ(clr.CLR_init(380, 780, nullptr), 1);
    // Each case has its own tolerance because the reference values and the table's digits limit
    // the agreement differently from one spectrum to the next.
    struct Case {
        const char* what;
        std::vector<double> s;
        double x, y, tol;
    };
    // A single 1 in one entry makes XYZ proportional to the observer at that wavelength. At 700
    // nm, x is 0.0114 / (0.0114 + 0.0041) = 0.7355, which is 0.0008 from the published 0.7347 and
    // within that case's 1e-3.
    auto line = [](int at) {
        return spectrum(380, 780, [at](int wl) { return wl == at ? 1.0 : 0.0; });
    };
    const Case cases[] = {
        {"equal-energy white", spectrum(380, 780, [](int) { return 1.0; }), 1.0 / 3,
         1.0 / 3, 2e-4},
        // Spectrum locus; the table's four decimals allow about 1e-4, and
        // up to 1e-3 at 700 nm, where x-bar and y-bar have only 2 digits.
        {"450 nm", line(450), 0.1566, 0.0177, 3e-4},
        {"520 nm", line(520), 0.0743, 0.8338, 3e-4},
        {"600 nm", line(600), 0.6270, 0.3725, 3e-4},
        {"700 nm", line(700), 0.7347, 0.2653, 1e-3},
        {"D65", colord_illuminant("CIE-D65.sp", 380, 780), 0.3127, 0.3290, 5e-4},
        {"illuminant A", colord_illuminant("CIE-A.sp", 380, 780), 0.4476, 0.4074, 5e-4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The conversion can't see the length of the vector. This stops an illuminant that failed
        // to load, and so came back empty, from being read out of bounds.
        ASSERT_EQ(c.s.size(), 401u);
        Chroma xy = chromaticity(clr.CLR_spect_to_xyz(c.s.data()));
        EXPECT_NEAR(xy.x, c.x, c.tol);
        EXPECT_NEAR(xy.y, c.y, c.tol);
    }
}

// The normalisation must follow the range given to CLR_init. A constant computed for the full
// table would fail on 550..560, which has only 11 entries.
TEST(ClkxChromaticity, FlatSpectrumHasUnitLuminanceOnAnyRange) {
    for (auto [lo, hi] : {std::pair{400, 700}, {380, 780}, {550, 560}}) {
        CLRKx clr;
        ASSERT_EQ(clr.CLR_init(lo, hi, nullptr), 1);
        std::vector<double> flat(hi - lo + 1, 1.0);
        EXPECT_NEAR(clr.CLR_spect_to_xyz(flat.data()).y, 1.0, 1e-12) << lo << ".." << hi;
        // The area is the plain sum of entries at 1 nm spacing, so 400..700 gives 301 and not the
        // 300 nm between its ends.
        EXPECT_NEAR(clr.CLR_area_spect(flat.data()), hi - lo + 1, 1e-12);
    }
}

// ---------------------------------------------------------------------------
// RGB spaces

TEST(ClkxRgb, SrgbPrimariesGiveThePublishedMatrix) {
    CLR_MATRIX m;
    CLR_XYZ c[4];
    // The static helper is given all three coordinates, so z is worked out here: red gets 1 - 0.64
    // - 0.33 = 0.03.
    for (int i = 0; i < 4; ++i) c[i] = {kSrgb[i].x, kSrgb[i].y, 1 - kSrgb[i].x - kSrgb[i].y};
    ASSERT_EQ(CLRKx::clr__cspace_to_xyz(c, m), 1);
    const CLR_MATRIX published = {{0.4124, 0.3576, 0.1805},
                                  {0.2126, 0.7152, 0.0722},
                                  {0.0193, 0.1192, 0.9505}};
    expect_matrix_near(m, published, 2e-4, "sRGB to XYZ");

    // CLR_init recomputes z from x and y, so the z given does not matter.
    CLRKx clr;
    ASSERT_EQ(clr.CLR_init(400, 700, kSrgb), 1);
    CLR_MATRIX got, inv, prod;
    ASSERT_EQ(clr.CLR_get_rgb_xyz(got), 1);
    // The tolerance is near rounding level because both matrices come from the same coordinates;
    // the published one has only four decimals and needs 2e-4.
    expect_matrix_near(got, m, 1e-15, "CLR_init's matrix");
    ASSERT_EQ(clr.CLR_get_xyz_rgb(inv), 1);
    CLRKx::CLR_t_concat(got, inv, prod);
    expect_matrix_near(prod, kIdentity, 1e-12, "RGB-to-XYZ x XYZ-to-RGB");
    CLR_XYZ rgbw[4];
    ASSERT_EQ(clr.CLR_get_rgb(rgbw), 1);
    // kSrgb gives z as 0, so reading back 0.3583 shows that the stored white holds the recomputed
    // value.
    EXPECT_DOUBLE_EQ(rgbw[CLR_WHITE].z, 1 - 0.3127 - 0.3290);
}

TEST(ClkxRgb, DefaultSpaceMapsWhiteAndPrimaries) {
    CLRKx clr;
    ASSERT_EQ(clr.CLR_init(380, 780, nullptr), 1);
    CLR_MATRIX m;
    ASSERT_EQ(clr.CLR_get_rgb_xyz(m), 1);
    // (1, 1, 1) is the white (0.313, 0.329) with Y = 1.
    double X = m[0][0] + m[0][1] + m[0][2], Y = m[1][0] + m[1][1] + m[1][2],
           Z = m[2][0] + m[2][1] + m[2][2];
    // Multiplying by (1, 1, 1) adds up each row. With Y = 1, a chromaticity becomes X = x / y and
    // Z = z / y, here about 0.9514 and 1.0881.
    EXPECT_NEAR(Y, 1.0, 1e-12);
    EXPECT_NEAR(X, 0.313 / 0.329, 1e-12);
    EXPECT_NEAR(Z, (1 - 0.313 - 0.329) / 0.329, 1e-12);
    // Each column has its primary's chromaticity.
    const Chroma primaries[3] = {{0.67, 0.33}, {0.21, 0.71}, {0.14, 0.08}};
    // Column i is the XYZ of primary i at full strength. Fitting the white scales whole columns,
    // which changes their brightness but not their chromaticity.
    for (int i = 0; i < 3; ++i) {
        Chroma xy = chromaticity({m[0][i], m[1][i], m[2][i]});
        EXPECT_NEAR(xy.x, primaries[i].x, 1e-12) << i;
        EXPECT_NEAR(xy.y, primaries[i].y, 1e-12) << i;
    }
    // D65 lies within 0.001 of the default white, so its RGB is near grey.
    std::vector<double> d65 = colord_illuminant("CIE-D65.sp", 380, 780);
    CLR_XYZ rgb = clr.CLR_spect_to_rgb(d65.data());
    // Ratios are compared because the illuminant file has a scale of its own, which multiplies the
    // three channels alike.
    EXPECT_NEAR(rgb.x / rgb.y, 1.0, 0.02);
    EXPECT_NEAR(rgb.z / rgb.y, 1.0, 0.02);
    // A pure 520 nm line lies outside the gamut: green with negative red.
    std::vector<double> green = spectrum(380, 780, [](int wl) { return wl == 520 ? 1.0 : 0.0; });
    rgb = clr.CLR_spect_to_rgb(green.data());
    // The negative red must come through: clamping it to 0 in the conversion would lose the
    // information that the colour is out of gamut.
    EXPECT_GT(rgb.y, 0.0);
    EXPECT_LT(rgb.x, 0.0);
}

TEST(ClkxRgb, AuxiliarySpaceRoundTrips) {
    CLRKx clr;
    ASSERT_EQ(clr.CLR_init(400, 700, nullptr), 1);
    CLR_MATRIX to_aux, from_aux, prod, own, aux;
    // The object's own space is the source and kSrgb the target. to_aux takes own RGB to auxiliary
    // RGB, and from_aux goes back.
    ASSERT_EQ(clr.CLR_rgb_to_aux_rgb(to_aux, from_aux, kSrgb), 1);
    CLRKx::CLR_t_concat(from_aux, to_aux, prod);
    expect_matrix_near(prod, kIdentity, 1e-12, "from_aux x to_aux");
    // Both sides of the change describe the same XYZ.
    ASSERT_EQ(clr.CLR_get_rgb_xyz(own), 1);
    // The auxiliary matrix is rebuilt without the object, so the next check doesn't rest on the
    // pair just returned. Two matrices that were merely inverse to each other would pass the
    // identity check above.
    CLR_XYZ c[4];
    for (int i = 0; i < 4; ++i) c[i] = {kSrgb[i].x, kSrgb[i].y, 1 - kSrgb[i].x - kSrgb[i].y};
    ASSERT_EQ(CLRKx::clr__cspace_to_xyz(c, aux), 1);
    // Vectors are columns, so the right-hand matrix applies first: own RGB to auxiliary RGB, then
    // to XYZ. That must equal the direct way from own RGB to XYZ.
    CLRKx::CLR_t_concat(aux, to_aux, prod);
    expect_matrix_near(prod, own, 1e-12, "aux x to_aux");

    // Three equal primaries give a matrix with three proportional columns, which has no inverse,
    // so no change of space exists.
    const CLR_XYZ degenerate[4] = {{0.5, 0.25, 0}, {0.5, 0.25, 0}, {0.5, 0.25, 0}, {0.3, 0.3, 0}};
    EXPECT_EQ(clr.CLR_rgb_to_aux_rgb(to_aux, from_aux, degenerate), 0);
    // Without CLR_init the object has no space of its own to convert from, so even a good
    // auxiliary space is refused.
    CLRKx idle;
    EXPECT_EQ(idle.CLR_rgb_to_aux_rgb(to_aux, from_aux, kSrgb), 0);
}

TEST(ClkxRgb, MatrixHelpers) {
    // Needs a row swap: the first pivot is 0.
    const CLR_MATRIX m = {{0, 2, 1}, {1, 0, 0}, {3, 1, 4}};
    CLR_MATRIX inv, prod;
    ASSERT_EQ(CLRKx::CLR_t_inverse(m, inv), 1);
    CLRKx::CLR_t_concat(m, inv, prod);
    expect_matrix_near(prod, kIdentity, 1e-14, "m x m^-1");
    // In place.
    CLR_MATRIX same = {{0, 2, 1}, {1, 0, 0}, {3, 1, 4}};
    // Input and output are the same array. A tolerance of 0 against the separate result shows that
    // no entry is overwritten while it is still needed.
    ASSERT_EQ(CLRKx::CLR_t_inverse(same, same), 1);
    expect_matrix_near(same, inv, 0, "in place");
    // The output is also the left factor here, so writing entries straight into it would spoil the
    // rest of the product.
    CLRKx::CLR_t_concat(same, m, same);
    expect_matrix_near(same, kIdentity, 1e-14, "in-place product");

    // The second row is twice the first. These small integers are eliminated without rounding, so
    // the pivot becomes exactly 0 rather than a tiny number that might be accepted.
    const CLR_MATRIX singular = {{1, 2, 3}, {2, 4, 6}, {0, 0, 1}};
    EXPECT_EQ(CLRKx::CLR_t_inverse(singular, inv), 0);

    CLRKx clr;  // the YIQ pair needs no initialisation
    CLR_MATRIX yiq, rgb;
    ASSERT_EQ(clr.CLR_get_rgb_yiq(yiq), 1);
    ASSERT_EQ(clr.CLR_get_yiq_rgb(rgb), 1);
    EXPECT_DOUBLE_EQ(yiq[0][1], 0.587);
    EXPECT_DOUBLE_EQ(rgb[2][2], 1.7051);
    CLRKx::CLR_t_concat(rgb, yiq, prod);
    // The classic three-digit YIQ pair inverts each other only roughly.
    expect_matrix_near(prod, kIdentity, 1e-2, "YIQ round trip");
}

// ---------------------------------------------------------------------------
// Lifecycle and failures

TEST(ClkxLifecycle, InitExitAndRefusals) {
    CLRKx clr;
    // -1 is the answer for a range that isn't set; the refusal tests use it to tell that an object
    // is not initialised.
    EXPECT_EQ(clr.CLR_get_min_wl(), -1);
    EXPECT_EQ(clr.CLR_exit(), 1);  // harmless when not initialised
    ASSERT_EQ(clr.CLR_init(400, 700, nullptr), 1);
    // A second init changes nothing.
    EXPECT_EQ(clr.CLR_init(380, 780, kSrgb), 0);
    // The refused call asked for another range and another space, so a change to either would
    // show: the range is still 400..700, and red x is 0.67, not sRGB's 0.64.
    EXPECT_EQ(clr.CLR_get_min_wl(), 400);
    EXPECT_EQ(clr.CLR_get_max_wl(), 700);
    CLR_XYZ rgbw[4];
    ASSERT_EQ(clr.CLR_get_rgb(rgbw), 1);
    EXPECT_DOUBLE_EQ(rgbw[CLR_RED].x, 0.67);
    EXPECT_DOUBLE_EQ(rgbw[CLR_WHITE].z, 1 - 0.313 - 0.329);
    // Exit, then a new range.
    EXPECT_EQ(clr.CLR_exit(), 1);
    EXPECT_EQ(clr.CLR_get_max_wl(), -1);
    // The new range is short and starts elsewhere. Entry 0 must now be 500 nm, which fails if
    // tables of the first range survive CLR_exit.
    ASSERT_EQ(clr.CLR_init(500, 510, nullptr), 1);
    std::vector<double> x(11), y(11), z(11);
    ASSERT_EQ(clr.CLR_get_CIEXYZ_VESKO(x.data(), y.data(), z.data()), 1);
    EXPECT_DOUBLE_EQ(y[0], 0.3230);
    EXPECT_DOUBLE_EQ(y[10], 0.5030);
}

TEST(ClkxLifecycle, FailedInitLeavesTheObjectExited) {
    // Scaling the white to Y = 1 divides by its y, so a white with y = 0 can't define a space even
    // when the primaries are good.
    const CLR_XYZ flat_white[4] = {{0.67, 0.33, 0}, {0.21, 0.71, 0}, {0.14, 0.08, 0}, {0.3, 0.0, 0}};
    // Dyadic values keep the elimination exact, so the pivot is exactly 0.
    const CLR_XYZ same[4] = {{0.5, 0.25, 0}, {0.5, 0.25, 0}, {0.5, 0.25, 0}, {0.3, 0.3, 0}};
    // A null space selects the default one, so the last two cases can fail only because of their
    // range.
    struct Case {
        const char* what;
        int lo, hi;
        const CLR_XYZ* c;
    } cases[] = {
        {"white with y = 0", 400, 700, flat_white},
        {"three equal primaries", 400, 700, same},
        {"empty range", 700, 400, nullptr},
        {"range from 0 nm", 0, 700, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each case keeps a refusal from being caused by an earlier
        // initialisation, since a second CLR_init is refused as well.
        CLRKx clr;
        EXPECT_EQ(clr.CLR_init(c.lo, c.hi, c.c), 0);
        EXPECT_EQ(clr.CLR_get_min_wl(), -1);
        // ... and may be initialised again.
        EXPECT_EQ(clr.CLR_init(400, 700, nullptr), 1);
    }
}

TEST(ClkxLifecycle, UninitialisedConversionsAnswerZeros) {
    CLRKx clr;
    // The output starts at 7 so that a refused call that still wrote zeros, or results, would be
    // noticed below.
    std::vector<double> s(401, 1.0), out(401, 7.0);
    CLR_XYZ v = clr.CLR_spect_to_xyz(s.data());
    EXPECT_EQ(v.x + v.y + v.z, 0.0);
    v = clr.CLR_spect_to_rgb(s.data());
    EXPECT_EQ(v.x + v.y + v.z, 0.0);
    v = clr.CLR_xyz_to_lab({0.5, 0.5, 0.5});
    EXPECT_EQ(v.x + v.y + v.z, 0.0);
    v = clr.CLR_xyz_to_luv({0.5, 0.5, 0.5});
    EXPECT_EQ(v.x + v.y + v.z, 0.0);
    EXPECT_EQ(clr.CLR_area_spect(s.data()), 0.0);
    // Calls that return a struct can only answer with zeros, while those with an output array
    // report the refusal by returning 0.
    EXPECT_EQ(clr.CLR_add_spect(s.data(), s.data(), out.data()), 0);
    EXPECT_EQ(clr.CLR_scale_spect(s.data(), out.data(), 2.0), 0);
    EXPECT_EQ(out[0], 7.0);
    CLR_MATRIX m;
    EXPECT_EQ(clr.CLR_get_xyz_rgb(m), 0);
    EXPECT_EQ(clr.CLR_get_CIEXYZ_VESKO(out.data(), out.data(), out.data()), 0);
}

TEST(ClkxSpectra, ElementWiseArithmetic) {
    CLRKx clr;
    // 500..503 sets the length to four entries, which is the size of the arrays that follow.
    ASSERT_EQ(clr.CLR_init(500, 503, nullptr), 1);
    double a[4] = {1, 2, 3, 4}, b[4] = {0.5, -1, 2, 0}, out[4];
    ASSERT_EQ(clr.CLR_add_spect(a, b, out), 1);
    // Whole arrays are compared. Negative entries are ordinary values and are not clamped: 2 + -1
    // = 1 here, and 2 * -1 = -2 in the product.
    EXPECT_EQ(std::vector<double>(out, out + 4), (std::vector<double>{1.5, 1, 5, 4}));
    ASSERT_EQ(clr.CLR_mult_spect(a, b, out), 1);
    EXPECT_EQ(std::vector<double>(out, out + 4), (std::vector<double>{0.5, -2, 6, 0}));
    ASSERT_EQ(clr.CLR_scale_spect(a, a, 0.5), 1);  // in place
    EXPECT_EQ(std::vector<double>(a, a + 4), (std::vector<double>{0.5, 1, 1.5, 2}));
    EXPECT_DOUBLE_EQ(clr.CLR_area_spect(a), 5.0);
}

// ---------------------------------------------------------------------------
// Planck spectra

TEST(ClkxBlackbody, UnitAt560AndPlanckShape) {
    CLRKx clr;
    ASSERT_EQ(clr.CLR_init(400, 700, nullptr), 1);
    std::vector<double> s(301);
    // At 20 K the exponent at 560 nm is 14388000 / (560 * 20), about 1285, far beyond what exp can
    // hold in a double. The plain formula would give 0 / 0 there, so the low temperature tests
    // that the ratio is formed another way.
    for (double t : {20.0, 1000.0, 2856.0, 6500.0, 1e6}) {
        SCOPED_TRACE(t);
        ASSERT_EQ(clr.CLR_blackbody(t, s.data()), 1);
        // Index 160 is 560 nm, the wavelength at which the spectrum is scaled to 1.
        EXPECT_DOUBLE_EQ(s[160], 1.0);
        for (double v : s) ASSERT_TRUE(std::isfinite(v));
        // Planck's law as written with c1 and c2, where doubles can hold it.
        if (t >= 1000.0) {
            const double c1 = 3.7415e29, c2 = 14388000.0;
            // Wavelengths are in nm, and c2 is in nm times kelvin to match. c1 cancels in the
            // ratio to 560 nm, so only the shape is compared, with a tolerance relative to the
            // expected value.
            auto planck = [&](double l) { return c1 / (std::pow(l, 5) * (std::exp(c2 / (l * t)) - 1)); };
            for (int wl : {400, 450, 630, 700})
                EXPECT_NEAR(s[wl - 400], planck(wl) / planck(560), 1e-12 * planck(wl) / planck(560))
                    << wl;
        }
    }
    // NaN needs its own case: it compares false with everything, so a test for t <= 0 alone would
    // let it through.
    for (double t : {-1.0, 0.0, std::nan("")}) EXPECT_EQ(clr.CLR_blackbody(t, s.data()), 0) << t;
}

TEST(ClkxBlackbody, WorksUninitialisedAndFollowsThePlanckianLocus) {
    // A blackbody spectrum needs only a range, so it works before CLR_init. The buffer must hold
    // the default range's 401 entries.
    CLRKx idle;  // the default range, 380..780
    std::vector<double> s(401);
    ASSERT_EQ(idle.CLR_blackbody(2856.0, s.data()), 1);
    EXPECT_DOUBLE_EQ(s[560 - 380], 1.0);
    // 2856 K is illuminant A.
    CLRKx clr;
    // The second object is set to the range the spectrum was made for, so that entry i means the
    // same wavelength in both.
    ASSERT_EQ(clr.CLR_init(380, 780, nullptr), 1);
    Chroma xy = chromaticity(clr.CLR_spect_to_xyz(s.data()));
    EXPECT_NEAR(xy.x, 0.4476, 5e-4);
    EXPECT_NEAR(xy.y, 0.4074, 5e-4);
}

// ---------------------------------------------------------------------------
// Material files

TEST(ClkxMaterial, ReadsPropertiesAndFillsTheSpectrum) {
    kxtest::TempDir dir;
    const std::string path = dir / "gold.mtl";
    kxtest::write_file(path,
                       "# a conductor\n"
                       "d\n"
                       "c\n"
                       "n 0.47\n"
                       "k 2.83\n"
                       "500 2.0\n"
                       "not a point\n"
                       "600 4.0\n");
    CLRKx clr;
    ASSERT_EQ(clr.CLR_init(400, 700, nullptr), 1);
    // The outputs start at -1, which the file can't produce, so a value left unwritten would fail
    // the checks.
    int conductor = -1;
    double n = -1, k = -1;
    std::vector<double> s(301, -1.0);
    ASSERT_EQ(clr.CLR_read_mtl(path.c_str(), &conductor, &n, &k, s.data()), 1);
    EXPECT_EQ(conductor, 1);
    EXPECT_DOUBLE_EQ(n, 0.47);
    EXPECT_DOUBLE_EQ(k, 2.83);
    // Below the first point its value is held rather than extrapolated, and above the last point
    // likewise; a continued slope would reach 0 at 400 nm.
    for (int wl = 400; wl <= 500; ++wl) ASSERT_DOUBLE_EQ(s[wl - 400], 2.0) << wl;
    EXPECT_DOUBLE_EQ(s[550 - 400], 3.0);
    // Between the points the value rises by 2 over 100 nm, so 501 nm is 2 + 0.01 * 2 = 2.02. The
    // unreadable line between them is skipped without breaking the interpolation.
    EXPECT_DOUBLE_EQ(s[501 - 400], 2.02);
    for (int wl = 600; wl <= 700; ++wl) ASSERT_DOUBLE_EQ(s[wl - 400], 4.0) << wl;

    // Every output is optional.
    EXPECT_EQ(clr.CLR_read_mtl(path.c_str(), nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(clr.CLR_read_mtl(path.c_str(), &conductor, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(conductor, 1);
}

TEST(ClkxMaterial, PointsOutsideTheRangeStillShapeIt) {
    kxtest::TempDir dir;
    const std::string path = dir / "m.mtl";
    // 300 -> 0 and 800 -> 5: the range 400..700 lies on the line between.
    kxtest::write_file(path, "300 0\n800 5\n");
    CLRKx clr;
    ASSERT_EQ(clr.CLR_init(400, 700, nullptr), 1);
    std::vector<double> s(301);
    ASSERT_EQ(clr.CLR_read_mtl(path.c_str(), nullptr, nullptr, nullptr, s.data()), 1);
    // The line rises by 0.01 per nm from 0 at 300 nm, giving 1 at 400 and 4 at 700. Dropping the
    // points outside the range would leave nothing to interpolate.
    EXPECT_DOUBLE_EQ(s[0], 1.0);
    EXPECT_DOUBLE_EQ(s[300], 4.0);
    // No points at all: the spectrum stays 0, and so do n, k and conductor.
    kxtest::write_file(path, "# nothing\n");
    // The variables start at 5, and s still holds the previous ramp, so the zeros below show that
    // a successful read resets its outputs.
    int conductor = 5;
    double n = 5, k = 5;
    ASSERT_EQ(clr.CLR_read_mtl(path.c_str(), &conductor, &n, &k, s.data()), 1);
    EXPECT_EQ(conductor, 0);
    EXPECT_EQ(n + k, 0.0);
    for (double v : s) ASSERT_EQ(v, 0.0);
}

TEST(ClkxMaterial, Refusals) {
    kxtest::TempDir dir;
    CLRKx clr;
    ASSERT_EQ(clr.CLR_init(400, 700, nullptr), 1);
    std::vector<double> s(301);
    // Wavelengths may repeat but not fall: 550 after 600 makes the whole read fail, rather than
    // being sorted or skipped.
    const std::string falling = dir / "falling.mtl";
    kxtest::write_file(falling, "500 1\n600 2\n550 3\n");
    EXPECT_EQ(clr.CLR_read_mtl(falling.c_str(), nullptr, nullptr, nullptr, s.data()), 0);
    EXPECT_EQ(clr.CLR_read_mtl((dir / "missing.mtl").c_str(), nullptr, nullptr, nullptr,
                               s.data()), 0);
    // Unlike the blackbody spectrum, a material spectrum has no default range to fall back on, so
    // a valid file is refused too.
    CLRKx idle;
    const std::string ok = dir / "ok.mtl";
    kxtest::write_file(ok, "500 1\n");
    EXPECT_EQ(idle.CLR_read_mtl(ok.c_str(), nullptr, nullptr, nullptr, s.data()), 0);
}

TEST(ClkxMaterial, RepeatedWavelengthAndLongLines) {
    kxtest::TempDir dir;
    const std::string path = dir / "m.mtl";
    // A repeated wavelength is a step, not a division by zero; the tail of an
    // over-long comment ("650 9") is not read as a point of its own.
    std::string comment = "#" + std::string(199, 'x') + "650 9";
    // The comment is 205 characters long, with the false point starting at offset 200. Reading
    // lines in shorter pieces could take that tail as a new line and put 9 at 650 nm.
    kxtest::write_file(path, "500 2\n500 6\n" + comment + "\n600 6\n");
    CLRKx clr;
    ASSERT_EQ(clr.CLR_init(400, 700, nullptr), 1);
    std::vector<double> s(301);
    ASSERT_EQ(clr.CLR_read_mtl(path.c_str(), nullptr, nullptr, nullptr, s.data()), 1);
    // At the repeated wavelength the first value stands, and the second applies from the next nm
    // on: 2 at 500, 6 at 501.
    EXPECT_DOUBLE_EQ(s[500 - 400], 2.0);
    EXPECT_DOUBLE_EQ(s[501 - 400], 6.0);
    EXPECT_DOUBLE_EQ(s[650 - 400], 6.0);
    for (double v : s) ASSERT_TRUE(std::isfinite(v));
}

// ---------------------------------------------------------------------------
// CIELAB and CIELUV: the old cube-root form against the modern CIE formulas,
// which agree above the linear segment to within about 0.05 in L*.

TEST(ClkxLab, AgreesWithTheModernFormulas) {
    CLRKx clr;
    ASSERT_EQ(clr.CLR_init(380, 780, nullptr), 1);
    // The reference white is that of the default space, as XYZ with Y = 1, because the object was
    // initialised without a space.
    const double xn = 0.313 / 0.329, zn = (1 - 0.313 - 0.329) / 0.329;
    const double un = 4 * xn / (xn + 15 + 3 * zn), vn = 9 / (xn + 15 + 3 * zn);
    // White, an 18 % grey and three colours. Their ratios to the white are all at least 0.03, well
    // above the modern formula's linear segment near 0.009, so the plain cube root is the right
    // model.
    const CLR_XYZ samples[] = {
        {xn, 1.0, zn}, {0.18 * xn, 0.18, 0.18 * zn}, {0.4, 0.3, 0.1},
        {0.2, 0.5, 0.6}, {0.05, 0.03, 0.3}};
    for (const CLR_XYZ& c : samples) {
        SCOPED_TRACE(testing::Message() << c.x << " " << c.y << " " << c.z);
        double fx = std::cbrt(c.x / xn), fy = std::cbrt(c.y), fz = std::cbrt(c.z / zn);
        // For the 18 % grey the cube root is about 0.5646, which gives L* = 116 * 0.5646 - 16,
        // about 49.5.
        double l = 116 * fy - 16;
        // The result reuses CLR_XYZ as a plain triple: x holds L*, y holds a* and z holds b*. The
        // Luv call below returns L*, u* and v* in the same way.
        CLR_XYZ lab = clr.CLR_xyz_to_lab(c);
        EXPECT_NEAR(lab.x, l, 0.1);
        EXPECT_NEAR(lab.y, 500 * (fx - fy), 0.1);
        EXPECT_NEAR(lab.z, 200 * (fy - fz), 0.1);
        double d = c.x + 15 * c.y + 3 * c.z;
        CLR_XYZ luv = clr.CLR_xyz_to_luv(c);
        EXPECT_NEAR(luv.x, l, 0.1);
        EXPECT_NEAR(luv.y, 13 * l * (4 * c.x / d - un), 0.2);
        EXPECT_NEAR(luv.z, 13 * l * (9 * c.y / d - vn), 0.2);
    }
    // White: no chroma at all.
    CLR_XYZ lab = clr.CLR_xyz_to_lab({xn, 1.0, zn});
    EXPECT_NEAR(lab.y, 0.0, 1e-12);
    EXPECT_NEAR(lab.z, 0.0, 1e-12);
}

TEST(ClkxLab, BlackHasNoChromaInLuv) {
    CLRKx clr;
    ASSERT_EQ(clr.CLR_init(380, 780, nullptr), 1);
    // For black the denominator X + 15Y + 3Z is 0, so u and v need a special case or they would be
    // NaN. The cube root is 0 too, which leaves only the -16 of L*.
    CLR_XYZ luv = clr.CLR_xyz_to_luv({0, 0, 0});
    EXPECT_DOUBLE_EQ(luv.x, -16.0);  // the old form's offset, kept
    EXPECT_EQ(luv.y, 0.0);
    EXPECT_EQ(luv.z, 0.0);
}

// ---------------------------------------------------------------------------
// Sampled spectra

TEST(ClkxSamples, FourFixedSamples) {
    CLRKx clr;
    ASSERT_EQ(clr.CLR_init(400, 700, nullptr), 1);
    // This mode has fixed wavelengths, so a count of 0 and null bounds are accepted, unlike in the
    // band mode.
    ASSERT_EQ(clr.CLR_init_samples(CLR_SAMPLES_FOUR, 0, nullptr), 1);
    EXPECT_EQ(clr.CLR_num_samples(), 4);
    // A spectrum equal to its wavelength samples at the wavelengths.
    std::vector<double> ramp = spectrum(400, 700, [](int wl) { return double(wl); });
    double got[4];
    // The sample wavelengths are not whole numbers, so each is interpolated between two entries:
    // 456.4 takes 0.6 of 456 nm and 0.4 of 457 nm.
    ASSERT_EQ(clr.CLR_spect_to_sample(ramp.data(), got), 1);
    const double want[4] = {456.4, 490.9, 557.7, 631.4};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;

    // The sample XYZ, taken back through the opponent matrix, is the
    // sample-to-opponent table's column times the scale.
    double xyz[12];
    ASSERT_EQ(clr.CLR_get_sample_xyz(xyz), 1);
    const double opp[3][3] = {{-0.0177, 1.009, 0.0073}, {-1.537, 1.0821, 0.3209},
                              {0.1946, -0.2045, 0.5264}};
    const double table[3][4] = {{0.0, 0.18892, 0.67493, 0.19253},
                                {0.0, 0.0, 0.31824, -0.46008},
                                {0.5464, 0.0, 0.0, 0.0}};
    for (int i = 0; i < 4; ++i)
        for (int r = 0; r < 3; ++r) {
            // The twelve values are stored by component: four X, then four Y, then four Z. For
            // sample 0 the third row must give 0.5464 * 0.9453, about 0.5165, and the other two
            // rows 0.
            double v = opp[r][0] * xyz[i] + opp[r][1] * xyz[4 + i] + opp[r][2] * xyz[8 + i];
            EXPECT_NEAR(v, table[r][i] * 0.945301990900523, 1e-12) << r << "," << i;
        }
    // Mode 0 has no reconstruction.
    std::vector<double> s(301);
    EXPECT_EQ(clr.CLR_reconstruct(got, s.data()), 0);

    // Samples whose two wavelengths are not both in range are 0.
    CLRKx narrow;
    // The range cuts just inside two samples: 490.9 needs 490 nm and 631.4 needs 632 nm, each one
    // entry outside. Only 557.7 has both neighbours. got still holds the earlier results, so the
    // zeros must be written.
    ASSERT_EQ(narrow.CLR_init(491, 631, nullptr), 1);
    ASSERT_EQ(narrow.CLR_init_samples(CLR_SAMPLES_FOUR, 0, nullptr), 1);
    std::vector<double> r2 = spectrum(491, 631, [](int wl) { return double(wl); });
    ASSERT_EQ(narrow.CLR_spect_to_sample(r2.data(), got), 1);
    EXPECT_EQ(got[0], 0.0);
    EXPECT_EQ(got[1], 0.0);
    EXPECT_NEAR(got[2], 557.7, 1e-12);
    EXPECT_EQ(got[3], 0.0);
}

TEST(ClkxSamples, BandsAverageReconstructAndPartitionTheRange) {
    CLRKx clr;
    ASSERT_EQ(clr.CLR_init(400, 700, nullptr), 1);
    // The first band starts above min; the last ends at max, past 650.
    const int bounds[4] = {450, 500, 600, 650};
    // Three bands take four bounds. A band runs from its bound up to, but not including, the next
    // one; only the last goes on to the end of the range.
    ASSERT_EQ(clr.CLR_init_samples(CLR_SAMPLES_BANDS, 3, bounds), 1);
    EXPECT_EQ(clr.CLR_num_samples(), 3);
    std::vector<double> ramp = spectrum(400, 700, [](int wl) { return double(wl); });
    double got[3];
    ASSERT_EQ(clr.CLR_spect_to_sample(ramp.data(), got), 1);
    EXPECT_DOUBLE_EQ(got[0], 474.5);  // 450..499
    EXPECT_DOUBLE_EQ(got[1], 549.5);  // 500..599
    // With both ends included the mean of 600..700 is 650; stopping at the last bound of 650 would
    // give about 625.
    EXPECT_DOUBLE_EQ(got[2], 650.0);  // 600..700

    const double values[3] = {1, 2, 3};
    std::vector<double> s(301, -1);
    ASSERT_EQ(clr.CLR_reconstruct(values, s.data()), 1);
    // Wavelengths below the first bound take the first band's value, so 400..449 become 1 although
    // averaging leaves them out. No entry keeps the initial -1.
    for (int wl = 400; wl <= 700; ++wl)
        ASSERT_EQ(s[wl - 400], wl < 500 ? 1 : wl < 600 ? 2 : 3) << wl;

    // The boxes cover the range once: their XYZ (and RGB) add up to those of
    // a flat spectrum.
    std::vector<double> flat(301, 1.0);
    CLR_XYZ white = clr.CLR_spect_to_xyz(flat.data());
    CLR_XYZ white_rgb = clr.CLR_spect_to_rgb(flat.data());
    // Three bands by three components, stored by component: index 4 is the middle band's Y, with
    // its X at 1 and its Z at 7.
    double xyz[9], rgb[9];
    ASSERT_EQ(clr.CLR_get_sample_xyz(xyz), 1);
    ASSERT_EQ(clr.CLR_get_sample_rgb(rgb), 1);
    EXPECT_NEAR(xyz[0] + xyz[1] + xyz[2], white.x, 1e-12);
    EXPECT_NEAR(xyz[3] + xyz[4] + xyz[5], 1.0, 1e-12);
    EXPECT_NEAR(xyz[6] + xyz[7] + xyz[8], white.z, 1e-12);
    EXPECT_NEAR(rgb[0] + rgb[1] + rgb[2], white_rgb.x, 1e-12);
    EXPECT_NEAR(rgb[3] + rgb[4] + rgb[5], white_rgb.y, 1e-12);
    EXPECT_NEAR(rgb[6] + rgb[7] + rgb[8], white_rgb.z, 1e-12);
    // The middle band (500..599) is green-yellow: Y dominates.
    EXPECT_GT(xyz[4], xyz[1]);
    EXPECT_GT(xyz[4], xyz[7]);

    // A band outside the range averages to 0.
    const int outside[3] = {300, 350, 400};
    // Samples may be set up again without CLR_exit, and the new bands replace the old ones,
    // whereas a second CLR_init is refused.
    ASSERT_EQ(clr.CLR_init_samples(CLR_SAMPLES_BANDS, 2, outside), 1);
    ASSERT_EQ(clr.CLR_spect_to_sample(ramp.data(), got), 1);
    // The band 300..349 has no entry in the range, so its mean is defined as 0 instead of being 0
    // / 0.
    EXPECT_EQ(got[0], 0.0);
    EXPECT_DOUBLE_EQ(got[1], 550.0);  // the last band runs on to 700
}

TEST(ClkxSamples, RefusalsClearTheRepresentation) {
    CLRKx clr;
    ASSERT_EQ(clr.CLR_init(400, 700, nullptr), 1);
    const int good[3] = {400, 500, 600};
    // With equal bounds the second band would contain no wavelength, so bounds must rise strictly.
    const int equal[3] = {400, 500, 500};
    const int falling[3] = {500, 400, 600};
    struct Case {
        const char* what;
        int mode, count;
        const int* bounds;
    } cases[] = {
        {"equal bounds", 1, 2, equal},
        {"falling bounds", 1, 2, falling},
        {"no bands", 1, 0, good},
        {"no bounds", 1, 2, nullptr},
        {"unknown mode", 2, 2, good},
    };
    std::vector<double> s(301, 1.0);
    double out[9];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A valid set-up comes first in each case, so that the checks below show a refusal
        // removing it. This is the opposite of CLR_init, where a refused second call keeps the
        // earlier state.
        ASSERT_EQ(clr.CLR_init_samples(1, 2, good), 1);
        EXPECT_EQ(clr.CLR_init_samples(c.mode, c.count, c.bounds), 0);
        EXPECT_EQ(clr.CLR_num_samples(), 0);
        EXPECT_EQ(clr.CLR_spect_to_sample(s.data(), out), 0);
        EXPECT_EQ(clr.CLR_get_sample_xyz(out), 0);
        EXPECT_EQ(clr.CLR_reconstruct(out, s.data()), 0);
    }
    // CLR_exit clears the samples too.
    ASSERT_EQ(clr.CLR_init_samples(1, 2, good), 1);
    clr.CLR_exit();
    EXPECT_EQ(clr.CLR_num_samples(), 0);
    // Without an initialised range the bands convert nothing.
    ASSERT_EQ(clr.CLR_init_samples(1, 2, good), 1);
    EXPECT_EQ(clr.CLR_spect_to_sample(s.data(), out), 0);
    EXPECT_EQ(clr.CLR_get_sample_xyz(out), 0);
}
