// Spectral colour conversions over the CIE 1931 2-degree standard observer.
#include "CLRKx.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "kx_heap.h"

namespace {

// {wavelength, x-bar, y-bar, z-bar} at 5 nm from 380 to 780 nm, to four
// decimals, converted from colord-data's tabulation at build time.
const double kObserver[][4] = {
#include "cie1931_cmf.inc"
};
constexpr int kObserverStepNm = 5;
constexpr int kObserverRows = sizeof(kObserver) / sizeof(kObserver[0]);
static_assert(kObserverRows ==
              (CLR_TABLE_MAX_WL - CLR_TABLE_MIN_WL) / kObserverStepNm + 1);

// Default primaries and white (x, y); z is always 1 - x - y.
const double kDefaultChroma[4][2] = {
    {0.67, 0.33}, {0.21, 0.71}, {0.14, 0.08}, {0.313, 0.329}};

const CLR_MATRIX kRgbToYiq = {{0.299, 0.587, 0.114},
                              {0.596, -0.275, -0.321},
                              {0.212, -0.528, 0.311}};
const CLR_MATRIX kYiqToRgb = {{1.0, 0.9557, 0.6199},
                              {1.0, -0.2716, -0.6469},
                              {1.0, -1.1082, 1.7051}};

// Four-sample method: point samples of the spectrum at four wavelengths,
// mapped into an opponent space whose inverse gives XYZ.
const CLR_MATRIX kOpponent = {{-0.0177, 1.009, 0.0073},
                              {-1.537, 1.0821, 0.3209},
                              {0.1946, -0.2045, 0.5264}};
const double kSampleToOpponent[3][4] = {{0.0, 0.18892, 0.67493, 0.19253},
                                        {0.0, 0.0, 0.31824, -0.46008},
                                        {0.5464, 0.0, 0.0, 0.0}};
constexpr double kFourSampleScale = 0.945301990900523;
constexpr int kFourSamples = 4;
// 456.4, 490.9, 557.7 and 631.4 nm as a whole nm and a fraction.
const int kFourSampleNm[kFourSamples] = {456, 490, 557, 631};
const double kFourSampleFrac[kFourSamples] = {0.4, 0.9, 0.7, 0.4};

// Planck's law with wavelengths in nm: c1 = 2 pi h c^2, c2 = h c / k.
constexpr double kPlanckC1 = 3.7415e29;
constexpr double kPlanckC2 = 14388000.0;
constexpr double kBlackbodyRefNm = 560.0;

// CIELAB and CIELUV of the old CIE form: one exponent for every cube root.
constexpr double kCubeRoot = 0.33333;

// Material files: lines are read up to this length.
constexpr int kMtlLineChars = 200;

template <typename T>
void release(T*& p) {
    if (p) kx_free(p, __FILE__, __LINE__);
    p = nullptr;
}

void copy_matrix(const CLR_MATRIX from, CLR_MATRIX to) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) to[r][c] = from[r][c];
}

CLR_XYZ apply(const CLR_MATRIX m, CLR_XYZ v) {
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
            m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
}

// Solves a x = b in place by elimination with partial pivoting; false when a
// pivot is exactly zero.
bool solve3(double a[3][3], double b[3], double x[3]) {
    for (int col = 0; col < 3; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 3; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        if (a[pivot][col] == 0.0) return false;
        if (pivot != col) {
            for (int c = 0; c < 3; ++c) std::swap(a[col][c], a[pivot][c]);
            std::swap(b[col], b[pivot]);
        }
        for (int r = col + 1; r < 3; ++r) {
            double f = a[r][col] / a[col][col];
            for (int c = col; c < 3; ++c) a[r][c] -= f * a[col][c];
            b[r] -= f * b[col];
        }
    }
    for (int r = 2; r >= 0; --r) {
        double v = b[r];
        for (int c = r + 1; c < 3; ++c) v -= a[r][c] * x[c];
        x[r] = v / a[r][r];
    }
    return true;
}

// The chromaticities with z recomputed from x and y.
void complete_chroma(const CLR_XYZ in[4], CLR_XYZ out[4]) {
    for (int i = 0; i < 4; ++i) out[i] = {in[i].x, in[i].y, 1.0 - in[i].x - in[i].y};
}

}  // namespace

CLRKx::~CLRKx() { CLR_exit(); }

int CLRKx::CLR_init(int min_wl, int max_wl, const CLR_XYZ* rgbw) {
    if (initialised_) return 0;
    // A wavelength of 0 nm or below has no meaning and would divide by zero
    // in the Planck spectrum; starting at 1 nm also keeps the size in range.
    if (min_wl < 1 || max_wl < min_wl) return 0;
    initialised_ = 1;
    min_wl_ = min_wl;
    max_wl_ = max_wl;

    CLR_XYZ given[4];
    for (int i = 0; i < 4; ++i)
        given[i] = rgbw ? rgbw[i]
                        : CLR_XYZ{kDefaultChroma[i][0], kDefaultChroma[i][1], 0.0};
    complete_chroma(given, chroma_);

    if (!clr__cspace_to_xyz(chroma_, rgb_to_xyz_) ||
        !CLR_t_inverse(rgb_to_xyz_, xyz_to_rgb_)) {
        CLR_exit();
        return 0;
    }

    const CLR_XYZ& w = chroma_[CLR_WHITE];
    white_x_ = 100.0 * w.x / w.y;
    white_y_ = 100.0;
    white_z_ = 100.0 * w.z / w.y;
    double d = 1.0 / (white_x_ + 15.0 * white_y_ + 3.0 * white_z_);
    white_u_ = 4.0 * white_x_ * d;
    white_v_ = 9.0 * white_y_ * d;

    size_t bytes = sizeof(double) * static_cast<size_t>(range_size());
    work_ = static_cast<double*>(kx_malloc(bytes, __FILE__, __LINE__));
    xbar_ = static_cast<double*>(kx_malloc(bytes, __FILE__, __LINE__));
    ybar_ = static_cast<double*>(kx_malloc(bytes, __FILE__, __LINE__));
    zbar_ = static_cast<double*>(kx_malloc(bytes, __FILE__, __LINE__));
    if (!work_ || !xbar_ || !ybar_ || !zbar_) {
        CLR_exit();
        return 0;
    }

    for (int wl = min_wl_; wl <= max_wl_; ++wl) {
        int k = wl - min_wl_;
        xbar_[k] = ybar_[k] = zbar_[k] = 0.0;
        if (wl < CLR_TABLE_MIN_WL || wl > CLR_TABLE_MAX_WL) continue;
        int row = (wl - CLR_TABLE_MIN_WL) / kObserverStepNm;
        int m = (wl - CLR_TABLE_MIN_WL) % kObserverStepNm;
        const double* lo = kObserver[row];
        // The top row (780 nm) has no row above it; m is 0 there.
        const double* hi = m ? kObserver[row + 1] : lo;
        double f = m * (1.0 / kObserverStepNm);
        xbar_[k] = lo[1] + f * (hi[1] - lo[1]);
        ybar_[k] = lo[2] + f * (hi[2] - lo[2]);
        zbar_[k] = lo[3] + f * (hi[3] - lo[3]);
    }

    // A range that misses the observer altogether has no luminance to
    // normalise by; its conversions answer zeros rather than infinities.
    double area = CLR_area_spect(ybar_);
    normaliser_ = area > 0.0 ? 1.0 / area : 0.0;
    return 1;
}

int CLRKx::CLR_exit() {
    CLR_exit_samples();
    release(work_);
    release(xbar_);
    release(ybar_);
    release(zbar_);
    initialised_ = 0;
    return 1;
}

int CLRKx::CLR_get_min_wl() const { return initialised_ ? min_wl_ : -1; }
int CLRKx::CLR_get_max_wl() const { return initialised_ ? max_wl_ : -1; }

int CLRKx::CLR_get_rgb(CLR_XYZ rgbw[4]) const {
    if (!initialised_ || !rgbw) return 0;
    for (int i = 0; i < 4; ++i) rgbw[i] = chroma_[i];
    return 1;
}

int CLRKx::CLR_get_xyz_rgb(CLR_MATRIX m) const {
    if (!initialised_ || !m) return 0;
    copy_matrix(xyz_to_rgb_, m);
    return 1;
}

int CLRKx::CLR_get_rgb_xyz(CLR_MATRIX m) const {
    if (!initialised_ || !m) return 0;
    copy_matrix(rgb_to_xyz_, m);
    return 1;
}

int CLRKx::CLR_get_yiq_rgb(CLR_MATRIX m) const {
    if (!m) return 0;
    copy_matrix(kYiqToRgb, m);
    return 1;
}

int CLRKx::CLR_get_rgb_yiq(CLR_MATRIX m) const {
    if (!m) return 0;
    copy_matrix(kRgbToYiq, m);
    return 1;
}

int CLRKx::CLR_get_CIEXYZ_VESKO(double* x, double* y, double* z) const {
    if (!initialised_ || !x || !y || !z) return 0;
    size_t bytes = sizeof(double) * static_cast<size_t>(range_size());
    std::memcpy(x, xbar_, bytes);
    std::memcpy(y, ybar_, bytes);
    std::memcpy(z, zbar_, bytes);
    return 1;
}

int CLRKx::CLR_add_spect(const double* a, const double* b, double* out) const {
    if (!initialised_ || !a || !b || !out) return 0;
    for (int k = 0, n = range_size(); k < n; ++k) out[k] = a[k] + b[k];
    return 1;
}

int CLRKx::CLR_mult_spect(const double* a, const double* b, double* out) const {
    if (!initialised_ || !a || !b || !out) return 0;
    for (int k = 0, n = range_size(); k < n; ++k) out[k] = a[k] * b[k];
    return 1;
}

int CLRKx::CLR_scale_spect(const double* a, double* out, double factor) const {
    if (!initialised_ || !a || !out) return 0;
    for (int k = 0, n = range_size(); k < n; ++k) out[k] = a[k] * factor;
    return 1;
}

double CLRKx::CLR_area_spect(const double* s) const {
    if (!initialised_ || !s) return 0.0;
    double sum = 0.0;
    for (int k = 0, n = range_size(); k < n; ++k) sum += s[k];
    return sum;
}

CLR_XYZ CLRKx::CLR_spect_to_xyz(const double* s) const {
    CLR_XYZ xyz{0.0, 0.0, 0.0};
    if (!initialised_ || !s) return xyz;
    for (int k = 0, n = range_size(); k < n; ++k) {
        xyz.x += s[k] * xbar_[k];
        xyz.y += s[k] * ybar_[k];
        xyz.z += s[k] * zbar_[k];
    }
    return {xyz.x * normaliser_, xyz.y * normaliser_, xyz.z * normaliser_};
}

CLR_XYZ CLRKx::CLR_spect_to_rgb(const double* s) const {
    if (!initialised_ || !s) return {0.0, 0.0, 0.0};
    return apply(xyz_to_rgb_, CLR_spect_to_xyz(s));
}

int CLRKx::CLR_blackbody(double temperature, double* s) const {
    // At 0 K (and for a NaN) Planck's law has no finite shape to scale.
    if (!(temperature > 0.0) || !s) return 0;
    // s(L) = (560 / L)^5 (e^a560 - 1) / (e^aL - 1) with a = c2 / (L T): the
    // same ratio as c1 norm / (L^5 (e^aL - 1)), written so that cold bodies,
    // whose exponentials overflow, still give exactly 1 at 560 nm.
    double a_ref = kPlanckC2 / (kBlackbodyRefNm * temperature);
    for (int wl = min_wl_; wl <= max_wl_; ++wl) {
        double a = kPlanckC2 / (wl * temperature);
        double ratio = std::exp(a_ref - a) * std::expm1(-a_ref) / std::expm1(-a);
        s[wl - min_wl_] = std::pow(kBlackbodyRefNm / wl, 5.0) * ratio;
    }
    return 1;
}

int CLRKx::CLR_read_mtl(const char* path, int* conductor, double* n, double* k,
                        double* s) const {
    if (!initialised_ || !path) return 0;
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    if (conductor) *conductor = 0;
    if (n) *n = 0.0;
    if (k) *k = 0.0;
    const int size = range_size();
    if (s)
        for (int i = 0; i < size; ++i) s[i] = 0.0;

    // Points arrive in rising order; each fills the wavelengths from the
    // previous point up to itself, so the spectrum is written in one pass.
    bool have_point = false;
    int prev_wl = 0;
    double prev_v = 0.0;
    int next = min_wl_;  // first wavelength not yet written

    char line[kMtlLineChars + 2];
    bool ok = true;
    while (std::fgets(line, sizeof line, f)) {
        size_t len = std::strlen(line);
        if (len > 0 && line[len - 1] != '\n' && !std::feof(f)) {
            // An over-long line: its tail is not a line of its own.
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {}
        }
        if (line[0] == '#') continue;
        if (line[0] == 'c') {
            if (conductor) *conductor = 1;
            continue;
        }
        if (line[0] == 'd') {
            if (conductor) *conductor = 0;
            continue;
        }
        double v;
        if (line[0] == 'n') {
            if (n && std::sscanf(line, "n %lf", &v) == 1) *n = v;
            continue;
        }
        if (line[0] == 'k') {
            if (k && std::sscanf(line, "k %lf", &v) == 1) *k = v;
            continue;
        }
        int wl;
        if (!s || std::sscanf(line, "%d %lf", &wl, &v) != 2) continue;
        if (!have_point) {
            for (; next <= max_wl_ && next <= wl; ++next) s[next - min_wl_] = v;
            have_point = true;
        } else {
            if (wl < prev_wl) {
                ok = false;
                break;
            }
            // next > prev_wl here, so wl > prev_wl whenever the loop runs.
            for (; next <= max_wl_ && next <= wl; ++next)
                s[next - min_wl_] =
                    prev_v + (v - prev_v) * (next - prev_wl) / double(wl - prev_wl);
        }
        prev_wl = wl;
        prev_v = v;
    }
    std::fclose(f);
    if (!ok) return 0;
    if (s && have_point)
        for (; next <= max_wl_; ++next) s[next - min_wl_] = prev_v;
    return 1;
}

CLR_XYZ CLRKx::CLR_xyz_to_lab(CLR_XYZ xyz) const {
    if (!initialised_) return {0.0, 0.0, 0.0};
    double fx = std::pow(100.0 * xyz.x / white_x_, kCubeRoot);
    double fy = std::pow(100.0 * xyz.y / white_y_, kCubeRoot);
    double fz = std::pow(100.0 * xyz.z / white_z_, kCubeRoot);
    double l = 25.0 * std::pow(100.0 * 100.0 * xyz.y / white_y_, kCubeRoot) - 16.0;
    return {l, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

CLR_XYZ CLRKx::CLR_xyz_to_luv(CLR_XYZ xyz) const {
    if (!initialised_) return {0.0, 0.0, 0.0};
    double l = 25.0 * std::pow(100.0 * 100.0 * xyz.y / white_y_, kCubeRoot) - 16.0;
    double denom = 100.0 * xyz.x + 1500.0 * xyz.y + 300.0 * xyz.z;
    // Black has no chromaticity; taking the white's keeps u and v at 0
    // instead of NaN.
    if (denom == 0.0) return {l, 0.0, 0.0};
    double d = 1.0 / denom;
    return {l, 13.0 * l * (400.0 * xyz.x * d - white_u_),
            13.0 * l * (900.0 * xyz.y * d - white_v_)};
}

int CLRKx::CLR_t_concat(const CLR_MATRIX a, const CLR_MATRIX b, CLR_MATRIX out) {
    if (!a || !b || !out) return 0;
    CLR_MATRIX r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    copy_matrix(r, out);
    return 1;
}

int CLRKx::CLR_t_inverse(const CLR_MATRIX m, CLR_MATRIX out) {
    if (!m || !out) return 0;
    // Gauss-Jordan on [m | I].
    double a[3][6];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            a[r][c] = m[r][c];
            a[r][c + 3] = r == c ? 1.0 : 0.0;
        }
    for (int col = 0; col < 3; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 3; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        if (a[pivot][col] == 0.0) return 0;
        if (pivot != col)
            for (int c = 0; c < 6; ++c) std::swap(a[col][c], a[pivot][c]);
        double p = a[col][col];
        for (int c = 0; c < 6; ++c) a[col][c] /= p;
        for (int r = 0; r < 3; ++r) {
            if (r == col) continue;
            double f = a[r][col];
            for (int c = 0; c < 6; ++c) a[r][c] -= f * a[col][c];
        }
    }
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[r][c] = a[r][c + 3];
    return 1;
}

int CLRKx::clr__cspace_to_xyz(const CLR_XYZ rgbw[4], CLR_MATRIX out) {
    if (!rgbw || !out) return 0;
    const CLR_XYZ& w = rgbw[CLR_WHITE];
    if (!(w.y > 0.0)) return 0;
    // Columns are the primaries; the factors scale each so that RGB
    // (1, 1, 1) lands on the white with Y = 1.
    double a[3][3];
    for (int i = 0; i < 3; ++i) {
        a[0][i] = rgbw[i].x;
        a[1][i] = rgbw[i].y;
        a[2][i] = rgbw[i].z;
    }
    double b[3] = {w.x / w.y, 1.0, w.z / w.y};
    double kf[3];
    if (!solve3(a, b, kf)) return 0;
    for (int i = 0; i < 3; ++i) {
        out[0][i] = kf[i] * rgbw[i].x;
        out[1][i] = kf[i] * rgbw[i].y;
        out[2][i] = kf[i] * rgbw[i].z;
    }
    return 1;
}

int CLRKx::CLR_rgb_to_aux_rgb(CLR_MATRIX to_aux, CLR_MATRIX from_aux,
                              const CLR_XYZ rgbw[4]) const {
    if (!initialised_ || !to_aux || !from_aux || !rgbw) return 0;
    CLR_XYZ c[4];
    complete_chroma(rgbw, c);
    CLR_MATRIX aux_to_xyz, xyz_to_aux;
    if (!clr__cspace_to_xyz(c, aux_to_xyz) || !CLR_t_inverse(aux_to_xyz, xyz_to_aux))
        return 0;
    CLR_t_concat(xyz_to_aux, rgb_to_xyz_, to_aux);
    CLR_t_concat(xyz_to_rgb_, aux_to_xyz, from_aux);
    return 1;
}

int CLRKx::CLR_init_samples(int mode, int count, const int* bounds) {
    CLR_exit_samples();
    if (mode == CLR_SAMPLES_FOUR) {
        if (!CLR_t_inverse(kOpponent, sample_matrix_)) return 0;
        sample_mode_ = CLR_SAMPLES_FOUR;
        sample_count_ = kFourSamples;
        return 1;
    }
    if (mode != CLR_SAMPLES_BANDS || count <= 0 || !bounds) return 0;
    for (int i = 0; i < count; ++i)
        if (bounds[i + 1] <= bounds[i]) return 0;
    size_t bytes = sizeof(int) * (static_cast<size_t>(count) + 1);
    sample_bounds_ = static_cast<int*>(kx_malloc(bytes, __FILE__, __LINE__));
    if (!sample_bounds_) return 0;
    std::memcpy(sample_bounds_, bounds, bytes);
    sample_mode_ = CLR_SAMPLES_BANDS;
    sample_count_ = count;
    return 1;
}

int CLRKx::CLR_num_samples() const { return sample_count_; }

int CLRKx::CLR_spect_to_sample(const double* s, double* samples) const {
    if (sample_count_ <= 0 || !initialised_ || !s || !samples) return 0;
    if (sample_mode_ == CLR_SAMPLES_FOUR) {
        for (int j = 0; j < kFourSamples; ++j) {
            int wl = kFourSampleNm[j];
            if (wl < min_wl_ || wl + 1 > max_wl_) {
                samples[j] = 0.0;
                continue;
            }
            const double* p = s + (wl - min_wl_);
            samples[j] = p[0] + kFourSampleFrac[j] * (p[1] - p[0]);
        }
        return 1;
    }
    for (int j = 0; j < sample_count_; ++j) {
        int lo = sample_bounds_[j] > min_wl_ ? sample_bounds_[j] : min_wl_;
        int hi = j == sample_count_ - 1 ? max_wl_ : sample_bounds_[j + 1] - 1;
        if (hi > max_wl_) hi = max_wl_;
        double sum = 0.0;
        for (int wl = lo; wl <= hi; ++wl) sum += s[wl - min_wl_];
        samples[j] = hi >= lo ? sum / (hi - lo + 1) : 0.0;
    }
    return 1;
}

// 1 over band `band` (the first band reaching down to min, the last up to
// max), 0 elsewhere.
void CLRKx::box_spectrum(int band, double* s) const {
    int lo = band == 0 ? min_wl_ : sample_bounds_[band];
    int hi = band == sample_count_ - 1 ? max_wl_ : sample_bounds_[band + 1] - 1;
    for (int wl = min_wl_; wl <= max_wl_; ++wl)
        s[wl - min_wl_] = (wl >= lo && wl <= hi) ? 1.0 : 0.0;
}

int CLRKx::CLR_get_sample_xyz(double* out) const {
    if (sample_count_ < 1 || !out) return 0;
    const int count = sample_count_;
    if (sample_mode_ == CLR_SAMPLES_FOUR) {
        for (int i = 0; i < count; ++i)
            for (int r = 0; r < 3; ++r) {
                double v = 0.0;
                for (int c = 0; c < 3; ++c)
                    v += sample_matrix_[r][c] * kSampleToOpponent[c][i];
                out[r * count + i] = v * kFourSampleScale;
            }
        return 1;
    }
    if (!initialised_) return 0;
    // The work array holds the box; it is the object's scratch spectrum.
    for (int i = 0; i < count; ++i) {
        box_spectrum(i, work_);
        CLR_XYZ xyz = CLR_spect_to_xyz(work_);
        out[i] = xyz.x;
        out[count + i] = xyz.y;
        out[2 * count + i] = xyz.z;
    }
    return 1;
}

int CLRKx::CLR_get_sample_rgb(double* out) const {
    if (!initialised_ || !CLR_get_sample_xyz(out)) return 0;
    const int count = sample_count_;
    for (int i = 0; i < count; ++i) {
        CLR_XYZ rgb = apply(xyz_to_rgb_, {out[i], out[count + i], out[2 * count + i]});
        out[i] = rgb.x;
        out[count + i] = rgb.y;
        out[2 * count + i] = rgb.z;
    }
    return 1;
}

int CLRKx::CLR_reconstruct(const double* samples, double* s) const {
    if (sample_count_ <= 0 || sample_mode_ != CLR_SAMPLES_BANDS || !initialised_ ||
        !samples || !s)
        return 0;
    int band = 0;
    for (int wl = min_wl_; wl <= max_wl_; ++wl) {
        while (band < sample_count_ - 1 && wl >= sample_bounds_[band + 1]) ++band;
        s[wl - min_wl_] = samples[band];
    }
    return 1;
}

int CLRKx::CLR_exit_samples() {
    release(sample_bounds_);
    sample_mode_ = CLR_SAMPLES_NONE;
    sample_count_ = 0;
    return 1;
}
