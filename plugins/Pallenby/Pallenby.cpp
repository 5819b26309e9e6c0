// The lens model, its inverse, the address map and the frame.
#include "Pallenby.h"

#include <cmath>
#include <cstdint>
#include <new>

#include "kx_heap.h"

namespace {

// Newton stops when both updates are this small (normalised units, about a
// thousandth of a pixel on a 2K frame) or after this many updates.
constexpr double kNewtonTolerance = 1e-6;
// The cap bounds the cost of a pixel whose iteration wanders; InvertNormalised reports reaching it
// as -2.
constexpr int kNewtonMaxUpdates = 50;
// Below this the model's Jacobian counts as singular: the lens folds there.
constexpr double kSingularJacobian = 1e-10;
// Sampling footprint under one pixel: the map never minifies.
constexpr double kFootprint = 0.5;
// Magnifications this close to 1 are left alone.
constexpr double kMagnifyDeadband = 0.01;

}  // namespace

// With address_map null and changed set to 1, the first corrected frame has to build its map
// whatever the last_ values hold. The transform and the line set are allocated without exceptions
// and may be null, which is why ProcessFrame tests transform before using it.
Pallenby::Pallenby()
    : width(0), height(0), last_width(-1), last_height(-1), pixel_aspect(1.0f), second_aspect(1.0f), changed(1),
      pen_x(0.75f), pen_y(0.25f), new_line(1), line_edit_mode(kEditNone), centre_x(0), centre_y(0),
      model_scale(1.0f), squeeze(1.0f), k1(0), k2(0), x_curvature(0), y_curvature(0), sampling(kSharpCubic),
      magnify(1.0f), mode(kModeRemove), last_centre_x(0), last_centre_y(0), last_model_scale(0), last_squeeze(0),
      last_k1(0), last_k2(0), last_x_curvature(0), last_y_curvature(0), last_sampling(0), last_magnify(0),
      last_mode(0), address_map(nullptr), transform(new (std::nothrow) ImageXfmKx()), work_image(nullptr),
      lines(new (std::nothrow) PolyLineSet2DKx()), current_line(nullptr), fit_points(nullptr), fit_point_count(0),
      iteration_total(0), fit_capacity(0), map_add(false), row_iterations(nullptr) {
    line_pen.effect = this;
}

Pallenby::~Pallenby() {
    FreeMap();
    delete transform;
    delete lines;
    FreeFitPoints();
}

// The map, the row counts and the work image are all sized for one frame size, so they are
// released together. Each pointer is nulled, which makes a second call harmless, for example from
// the destructor after a failed allocation.
void Pallenby::FreeMap() {
    if (address_map) kx_image_free(address_map, __FILE__, __LINE__);
    address_map = nullptr;
    if (row_iterations) kx_free(row_iterations, __FILE__, __LINE__);
    row_iterations = nullptr;
    delete work_image;
    work_image = nullptr;
}

// The count and the capacity are cleared with the pointer, so they never describe a buffer that is
// gone.
void Pallenby::FreeFitPoints() {
    if (fit_points) kx_free(fit_points, __FILE__, __LINE__);
    fit_points = nullptr;
    fit_point_count = 0;
    fit_capacity = 0;
}

// ---------------------------------------------------------------------------
// The model

double Pallenby::NormalRadius() const {
    // Half the frame diagonal in pixels, divided by the model scale. At 1920 by 1080 and scale 1
    // it is sqrt(960² + 540²), about 1101.5, so with a centred lens a frame corner lies at radius
    // 1. Dividing by it makes the coefficients independent of the resolution.
    const double s = model_scale;
    const double w = width / s, h = height / s;
    return std::sqrt(w * w / 4.0 + h * h / 4.0);
}

// The forward model in normalised coordinates about the lens centre. Curvature scales only the v²
// term: with k1 = 0.1 and x_curvature = 0.5, u² is weighted by 0.1 and v² by 0.15. Squeeze divides
// the coefficients of the v equation, so it must not be zero. FindInverseDerivativesMatrix holds
// the derivatives of these two lines and has to change with them.
void Pallenby::ModelNormalised(double u, double v, double& du, double& dv) const {
    const double a1 = k1, a2 = k2, q = squeeze;
    const double cx = 1.0 + static_cast<double>(x_curvature), cy = 1.0 + static_cast<double>(y_curvature);
    const double u2 = u * u, v2 = v * v, r2 = u2 + v2;
    du = u + (a1 * u2 + cx * a1 * v2 + a2 * r2 * r2) * u;
    dv = v + ((a1 / q) * u2 + cy * (a1 / q) * v2 + (a2 / q) * r2 * r2) * v;
}

void Pallenby::MapUndistortedToDistorted(tagDPT2 p, tagDPT2& out) {
    const double r = NormalRadius();
    double du, dv;
    ModelNormalised((p.x - centre_x) / r, (p.y - centre_y) / r, du, dv);
    out.x = du * r + centre_x;
    out.y = dv * r + centre_y;
}

// Builds the model's 2 by 2 matrix of partial derivatives at (u, v) and inverts it through its
// determinant, giving a, b in the first row and c, d in the second. On false the four outputs are
// not written, so the caller must not read them.
bool Pallenby::FindInverseDerivativesMatrix(double& u, double& v, double& a, double& b, double& c, double& d) {
    const double a1 = k1, a2 = k2, q = squeeze;
    const double cx = 1.0 + static_cast<double>(x_curvature), cy = 1.0 + static_cast<double>(y_curvature);
    const double u2 = u * u, v2 = v * v;
    const double u4 = u2 * u2, v4 = v2 * v2;
    const double e = a1 / q, f = a2 / q;
    const double a11 = 1 + 3 * a1 * u2 + a1 * cx * v2 + 5 * a2 * u4 + a2 * v4 + 6 * a2 * u2 * v2;
    const double a12 = 2 * a1 * cx * u * v + 4 * a2 * u * v2 * v + 4 * a2 * u2 * u * v;
    const double a21 = 2 * e * u * v + 4 * f * u2 * u * v + 4 * f * u * v2 * v;
    const double a22 = 1 + e * u2 + 3 * cy * e * v2 + f * u4 + 5 * f * v4 + 6 * f * u2 * v2;
    const double det = a11 * a22 - a12 * a21;
    if (std::fabs(det) < kSingularJacobian) return false;
    a = a22 / det;
    b = -a12 / det;
    c = -a21 / det;
    d = a11 / det;
    return true;
}

void Pallenby::FindInitialPxPy(double u, double v, double& pu, double& pv) {
    // The series inverse of the model to second order in the coefficients:
    // close enough that Newton settles in a few steps for ordinary lenses.
    const double a1 = k1, a2 = k2, q = squeeze;
    const double cx = 1.0 + static_cast<double>(x_curvature), cy = 1.0 + static_cast<double>(y_curvature);
    const double m = cx * a1, e = a1 / q, h = cy * e;
    const double A = u, B = v, A2 = A * A, B2 = B * B;
    // With k1 = 0.1, k2 = 0, u = 0.5 and v = 0 this gives 0.5 * (1 - 0.025 + 0.001875) = 0.48844.
    // The forward model takes that to about 0.50009, an error of 0.00009 that one Newton update
    // removes.
    pu = A * (1 - a1 * A2 - m * B2 + (3 * a1 * a1 - a2) * A2 * A2 + (4 * a1 * a1 * cx + 2 * m * e - 2 * a2) * A2 * B2 +
              (2 * m * h + m * m - a2) * B2 * B2);
    pv = B * (1 - e * A2 - h * B2 + (3 * h * h - a2 / q) * B2 * B2 + (4 * e * h + 2 * m * e - 2 * a2) * A2 * B2 +
              (2 * a1 * e + e * e - a2 / q) * A2 * A2);
}

// Finds the point that the model sends to (a, b). A result of 0 or more is the number of updates
// made, -1 means a singular matrix, and -2 means the updates ran out, with pu and pv at the last
// estimate.
int Pallenby::InvertNormalised(double a, double b, double& pu, double& pv, int& iterations) {
    FindInitialPxPy(a, b, pu, pv);
    for (int i = 0; i < kNewtonMaxUpdates; ++i) {
        double du, dv, ia, ib, ic, id;
        ModelNormalised(pu, pv, du, dv);
        if (!FindInverseDerivativesMatrix(pu, pv, ia, ib, ic, id)) {
            iterations = i;
            return -1;
        }
        // The error in the model's output, multiplied by the inverse matrix, is the Newton step.
        // It is tested before it is applied, so a good first guess returns 0 updates, as at the
        // lens centre, where a and b are both 0.
        const double eu = du - a, ev = dv - b;
        const double su = ia * eu + ib * ev, sv = ic * eu + id * ev;
        if (std::fabs(su) < kNewtonTolerance && std::fabs(sv) < kNewtonTolerance) {
            iterations = i;
            return i;
        }
        pu -= su;
        pv -= sv;
    }
    iterations = kNewtonMaxUpdates;
    return -2;
}

// Works in pixels. On -1 out is left untouched, while on -2 it receives the last estimate, so
// callers have to check the result. It adds to the shared iteration_total; MapRows calls
// InvertNormalised directly and keeps its counts by row.
int Pallenby::MapDistortedToUndistorted(tagDPT2 p, tagDPT2& out) {
    const double r = NormalRadius();
    double pu, pv;
    int iterations = 0;
    int result = InvertNormalised((p.x - centre_x) / r, (p.y - centre_y) / r, pu, pv, iterations);
    iteration_total += iterations;
    if (result == -1) return -1;
    out.x = pu * r + centre_x;
    out.y = pv * r + centre_y;
    return result;
}

// ---------------------------------------------------------------------------
// The address map

void Pallenby::MapRows(int first, int last) {
    const double r = NormalRadius();
    for (int i = first; i <= last; ++i) {
        // Two floats per pixel, x then y: at a width of 1920, row 2 starts at float 7680. The
        // size_t casts keep the product from overflowing int.
        float* row = address_map + static_cast<size_t>(i) * static_cast<size_t>(width) * 2;
        double total = 0;
        for (int j = 0; j < width; ++j) {
            tagDPT2 out{0, 0};
            // The map stores, for each result pixel, the input position to read. Adding evaluates
            // the model forwards, in closed form; removing needs a Newton solve for every pixel.
            if (map_add) {
                MapUndistortedToDistorted(tagDPT2{static_cast<double>(j), static_cast<double>(i)}, out);
            } else {
                double pu, pv;
                int iterations = 0;
                int result = InvertNormalised((j - static_cast<double>(centre_x)) / r,
                                              (i - static_cast<double>(centre_y)) / r, pu, pv, iterations);
                total += iterations;
                // A pixel whose inverse fails reads the input's corner pixel.
                if (result >= 0) out = tagDPT2{pu * r + centre_x, pv * r + centre_y};
            }
            row[2 * j] = static_cast<float>(out.x);
            row[2 * j + 1] = static_cast<float>(out.y);
        }
        row_iterations[i] = total;
    }
}

void Pallenby::ComputeAddressMap(bool add) {
    // last_width and last_height still describe the buffers in hand, so this test has to come
    // before they are updated below.
    if (address_map && (width != last_width || height != last_height)) FreeMap();
    if (width <= 0 || height <= 0) return;
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (!address_map) {
        address_map = static_cast<float*>(kx_image_malloc(pixels * 2 * sizeof(float), __FILE__, __LINE__));
        row_iterations =
            static_cast<double*>(kx_malloc(static_cast<size_t>(height) * sizeof(double), __FILE__, __LINE__));
        // Keeps the two buffers as a pair: if either is missing both are released, so a non-null
        // address_map implies that row_iterations exists too.
        if (!address_map || !row_iterations) {
            FreeMap();
            return;
        }
    }
    if (!work_image) {
        work_image = new (std::nothrow) ImageKx(width, height);
        // Without it the frame cannot be sampled: it fails for memory, as
        // the image's own rows note when they cannot be had.
        if (!work_image) kx_note_out_of_memory(sizeof(ImageKx));
        if (work_image && !work_image->rows) {
            delete work_image;
            work_image = nullptr;
        }
    }
    last_width = width;
    last_height = height;

    iteration_total = 0;
    map_add = add;
    // Rows are independent; each band writes its own rows and its own
    // iteration counts, summed here in row order.
    MultiProcess(&Pallenby::MapRows, height);
    if (!add)
        for (int i = 0; i < height; ++i) iteration_total += row_iterations[i];
    // Turns the sum into an average per pixel: 15000 updates on a 100 by 50 frame give 3. The
    // early return for an empty frame keeps the divisor above zero.
    iteration_total /= static_cast<double>(pixels);
}

bool Pallenby::ControlsChanged() {
    return !address_map || changed || width != last_width || height != last_height || centre_x != last_centre_x ||
           centre_y != last_centre_y || model_scale != last_model_scale || squeeze != last_squeeze || k1 != last_k1 ||
           k2 != last_k2 || x_curvature != last_x_curvature || y_curvature != last_y_curvature ||
           sampling != last_sampling || magnify != last_magnify || mode != last_mode;
}

// Called once the frame is done. The early returns in ProcessFrame skip it, so a change made while
// the input is being viewed still counts as a change at the next corrected frame.
void Pallenby::SaveControlValues() {
    last_width = width;
    last_height = height;
    last_centre_x = centre_x;
    last_centre_y = centre_y;
    last_model_scale = model_scale;
    last_squeeze = squeeze;
    last_k1 = k1;
    last_k2 = k2;
    last_x_curvature = x_curvature;
    last_y_curvature = y_curvature;
    last_sampling = sampling;
    last_magnify = magnify;
    last_mode = mode;
    changed = 0;
}

// ---------------------------------------------------------------------------
// The frame

void Pallenby::SampleRows(int first, int last) {
    ImageKx* in = source.image;
    ImageKx* out = result.image;
    for (int i = first; i <= last; ++i) {
        // Must use the same row layout as MapRows. ProcessFrame has checked that the input and the
        // result both match the map's size.
        const float* row = address_map + static_cast<size_t>(i) * static_cast<size_t>(width) * 2;
        PixelKx* dst = out->rows[i];
        for (int j = 0; j < width; ++j)
            dst[j] = transform->sample_image(in, row[2 * j], row[2 * j + 1], kFootprint, kFootprint);
    }
}

// Reads the finished result and writes to work_image, since bands that overwrote the picture they
// were sampling would read each other's output. ProcessFrame copies it back afterwards.
void Pallenby::MagnifyRows(int first, int last) { transform->apply(result.image, work_image, first, last); }

int Pallenby::ProcessFrame() {
    ImageKx* out = result.image;
    ImageKx* in = source.image;
    if (!out || !in) return 0;
    sampling = sampling_ctl.value;
    // An item off the list would pick no filter at all (a black frame).
    if (sampling < kNearest || sampling > kBSpline) sampling = kSharpCubic;
    width = out->width;
    height = out->height;
    // The centre control is a fraction of the frame: 0.5 on a width of 1920 gives 960 pixels, the
    // unit the mapping functions subtract in.
    centre_x = static_cast<float>(width * centre_ctl.x);
    centre_y = static_cast<float>(height * centre_ctl.y);
    pixel_aspect = static_cast<float>(out->aspect);
    second_aspect = static_cast<float>(out->aspect2);
    model_scale = 1.0f;
    squeeze = static_cast<float>(squeeze_ctl.value);
    k1 = static_cast<float>(radial1_ctl.value);
    k2 = static_cast<float>(radial2_ctl.value);
    x_curvature = static_cast<float>(xcurvature_ctl.value);
    y_curvature = static_cast<float>(ycurvature_ctl.value);
    magnify = static_cast<float>(magnify_ctl.value);
    mode = mode_ctl.value;

    if (view_ctl.value == kViewInput) {
        // The map is left as it is, out of date or not.
        out->CopyValues(in, 1.0f, 1.0f, 1.0f, 1.0f);
        return 0;
    }
    // The input and the result come from the same host frame size; a
    // mismatch would send the map's rows past one of them.
    if (in->width != width || in->height != height) return 0;

    if (!address_map || ControlsChanged()) ComputeAddressMap(mode == kModeAdd);

    if (address_map && transform && work_image) {
        transform->reset();
        transform->sampleMode(sampling);
        MultiProcess(&Pallenby::SampleRows, height);
        // 1.005 is within the deadband and skips the second resampling; 1.02 goes through it.
        if (std::fabs(magnify - 1.0) > kMagnifyDeadband) {
            transform->reset();
            transform->sampleMode(sampling);
            // The half-frame shifts around the scale make the zoom turn on the middle of the
            // frame, (960, 540) at 1920 by 1080, and not on pixel (0, 0) or the lens centre.
            transform->translate(width / 2.0, height / 2.0);
            transform->scale(magnify, magnify);
            transform->translate(-width / 2.0, -height / 2.0);
            transform->set_transform(1);
            MultiProcess(&Pallenby::MagnifyRows, height);
            out->CopyValues(work_image, 1.0f, 1.0f, 1.0f, 1.0f);
        }
    }
    SaveControlValues();
    return 0;
}
