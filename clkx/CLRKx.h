// Spectral colour: spectra sampled once a nanometre over a chosen range,
// turned into CIE 1931 XYZ (2-degree observer) and into the RGB of a chosen
// set of primaries, with the spectral operations that go with it: arithmetic,
// Planck spectra, material files, CIELAB / CIELUV, changes between RGB spaces
// and a reduced "sample" representation of spectra.
//
// A spectrum is an array of max - min + 1 doubles, entry k standing for
// min + k nm. Operations answer 1 for success and 0 for failure (not
// initialised, bad argument, allocation failure); conversions of a spectrum
// answer zeros when the object is not initialised. Nothing here keeps module
// state, so separate objects may be used on separate threads.
#pragma once

// A chromaticity, a tristimulus value, an RGB triple or an L*a*b* / L*u*v*
// triple, by use.
struct CLR_XYZ {
    double x, y, z;
};

// Row-major 3 x 3; an RGB-to-XYZ matrix maps the column (r, g, b) to
// (X, Y, Z).
typedef double CLR_MATRIX[3][3];

// The four chromaticities a colour space is given by.
enum { CLR_RED = 0, CLR_GREEN = 1, CLR_BLUE = 2, CLR_WHITE = 3 };

// Sample modes.
enum { CLR_SAMPLES_NONE = -1, CLR_SAMPLES_FOUR = 0, CLR_SAMPLES_BANDS = 1 };

// Observer table range: outside it the colour-matching functions are 0.
constexpr int CLR_TABLE_MIN_WL = 380;
constexpr int CLR_TABLE_MAX_WL = 780;

// Not virtual: effects hold it as a plain base.
class CLRKx {
public:
    CLRKx() = default;
    ~CLRKx();
    CLRKx(const CLRKx&) = delete;
    CLRKx& operator=(const CLRKx&) = delete;

    // rgbw: red, green, blue and white chromaticities (x and y; z is
    // recomputed), or null for the defaults. 0 when already initialised,
    // for a range that is empty or starts below 1 nm, for primaries that span
    // no colour space, or when memory runs out (the object is then exited).
    int CLR_init(int min_wl, int max_wl, const CLR_XYZ* rgbw);
    int CLR_exit();
    int CLR_get_min_wl() const;
    int CLR_get_max_wl() const;

    int CLR_get_rgb(CLR_XYZ rgbw[4]) const;
    int CLR_get_xyz_rgb(CLR_MATRIX m) const;
    int CLR_get_rgb_xyz(CLR_MATRIX m) const;
    int CLR_get_yiq_rgb(CLR_MATRIX m) const;
    int CLR_get_rgb_yiq(CLR_MATRIX m) const;
    // Copies x-bar, y-bar and z-bar over the range.
    int CLR_get_CIEXYZ_VESKO(double* x, double* y, double* z) const;

    // Element-wise; out may be one of the inputs.
    int CLR_add_spect(const double* a, const double* b, double* out) const;
    int CLR_mult_spect(const double* a, const double* b, double* out) const;
    int CLR_scale_spect(const double* a, double* out, double factor) const;
    double CLR_area_spect(const double* s) const;

    // Y is 1 for a spectrum equal to 1 over the whole range.
    CLR_XYZ CLR_spect_to_xyz(const double* s) const;
    CLR_XYZ CLR_spect_to_rgb(const double* s) const;

    // Planck spectrum scaled to 1 at 560 nm; works on the range whether or
    // not the object is initialised. 0 unless T > 0.
    int CLR_blackbody(double temperature, double* s) const;
    // Material file: "#" comments, "c" / "d" conductor or dielectric,
    // "n VALUE", "k VALUE" and "WAVELENGTH VALUE" points in rising order.
    // Any output may be null.
    int CLR_read_mtl(const char* path, int* conductor, double* n, double* k,
                     double* s) const;

    // Input on the scale where the white has Y = 1.
    CLR_XYZ CLR_xyz_to_lab(CLR_XYZ xyz) const;
    CLR_XYZ CLR_xyz_to_luv(CLR_XYZ xyz) const;

    // out = a x b; out may be a or b.
    static int CLR_t_concat(const CLR_MATRIX a, const CLR_MATRIX b, CLR_MATRIX out);
    // 0 when a pivot is exactly 0; out may be m.
    static int CLR_t_inverse(const CLR_MATRIX m, CLR_MATRIX out);
    // RGB-to-XYZ matrix of the space rgbw, white mapped from (1, 1, 1) with
    // Y = 1; the z of rgbw is used as given.
    static int clr__cspace_to_xyz(const CLR_XYZ rgbw[4], CLR_MATRIX out);
    // to_aux takes this space's RGB to that of rgbw, from_aux back.
    int CLR_rgb_to_aux_rgb(CLR_MATRIX to_aux, CLR_MATRIX from_aux,
                           const CLR_XYZ rgbw[4]) const;

    // Sampled spectra. Mode 0: the four fixed samples (count and bounds
    // unused); mode 1: count bands between count + 1 strictly rising
    // wavelengths, the last band running on to the top of the range.
    int CLR_init_samples(int mode, int count, const int* bounds);
    int CLR_num_samples() const;
    int CLR_spect_to_sample(const double* s, double* samples) const;
    // out holds X of every sample, then Y, then Z (3 x count doubles).
    int CLR_get_sample_xyz(double* out) const;
    int CLR_get_sample_rgb(double* out) const;
    int CLR_reconstruct(const double* samples, double* s) const;
    int CLR_exit_samples();

private:
    int range_size() const { return max_wl_ - min_wl_ + 1; }
    void box_spectrum(int band, double* s) const;

    int sample_mode_ = CLR_SAMPLES_NONE;
    int sample_count_ = 0;
    int* sample_bounds_ = nullptr;      // count + 1 wavelengths, owned
    CLR_MATRIX sample_matrix_ = {};     // mode 0: inverse opponent matrix
    int initialised_ = 0;
    int min_wl_ = CLR_TABLE_MIN_WL;
    int max_wl_ = CLR_TABLE_MAX_WL;
    CLR_MATRIX xyz_to_rgb_ = {};
    CLR_MATRIX rgb_to_xyz_ = {};
    double* xbar_ = nullptr;            // range_size() doubles each, owned
    double* ybar_ = nullptr;
    double* zbar_ = nullptr;
    double* work_ = nullptr;
    double normaliser_ = 1.0;           // 1 / sum of y-bar over the range
    CLR_XYZ chroma_[4] = {};
    double white_x_ = 0.0, white_y_ = 0.0, white_z_ = 0.0;
    [[maybe_unused]] double spare_ = 0.0;
    double white_u_ = 0.0, white_v_ = 0.0;  // u'n, v'n for CIELUV
};
