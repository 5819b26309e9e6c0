// Point-spread functions: the padded grid and the PSF spectrum (set_PSF_2D on
// every engine), the PSF cut out of a picture (set_image_PSF), the standard
// shapes (set_standard_PSF) and their anti-aliased polygon fill.

#include "FFTConvolver.h"

#include "fft_passes.h"
#include "fftw_runtime.h"
#include "imagelib.h"
#include "kx_heap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

using fftconv::GridCell;

// Larger radii cannot give a grid side within the FFT sizes; they are capped
// here so that the int conversion of a wild float stays defined.
constexpr double kRadiusCap = 1 << 20;

int capped_radius(double r) {
  if (!(r < kRadiusCap)) return static_cast<int>(kRadiusCap);  // also not a number
  return static_cast<int>(r);
}

// Smallest power of two not below n, or 0 when n > 8192 or below 2 (every
// side outside the FFT sizes fails the same way).
int grid_side(long long n) {
  if (n > fftlib::kMaxSize) return 0;
  int side = 1;
  while (side < n) side <<= 1;
  return side >= fftlib::kMinSize ? side : 0;
}

// FFTW transforms any size quickly when its prime factors are small: the
// smallest even 7-smooth side of at least n (the same bounds as the
// power-of-two sides), so that a 1080p frame with a 61-pixel disc plans
// 2000 x 1152 rather than 2048 x 2048, and a 2K frame does not jump to 4096.
int fftw_grid_side(long long n) {
  if (n > fftlib::kMaxSize) return 0;
  for (long long m = std::max<long long>(n + (n & 1), fftlib::kMinSize); m <= fftlib::kMaxSize; m += 2) {
    long long r = m;
    for (int p : {2, 3, 5, 7})
      while (r % p == 0) r /= p;
    if (r == 1) return static_cast<int>(m);
  }
  return grid_side(n);
}

// Moves the grid cell (cx, cy) to the origin and scales every cell by 1/sum.
template <class Cell>
void centre_on_origin(Cell* grid, int gw, int gh, int cx, int cy,
                      typename GridCell<Cell>::Real inv_sum) {
  for (int r = 0; r < gh; ++r) {
    Cell* row = grid + static_cast<std::size_t>(r) * gw;
    std::rotate(row, row + cx, row + gw);
    for (int c = 0; c < gw; ++c) {
      if constexpr (fftconv::kIsFftwGrid<Cell>) {
        row[c] *= inv_sum;
      } else {
        row[c].re *= inv_sum;
        row[c].im *= inv_sum;
      }
    }
  }
  std::rotate(grid, grid + static_cast<std::size_t>(cy) * gw, grid + static_cast<std::size_t>(gh) * gw);
}

// The PSF's centre pixel (w/2, h/2), the one that becomes the origin of the
// convolution, is the raster centre the builders draw around: the exact
// centre along an odd side, the pixel just past the middle along an even
// one. A single point there gives every image back where it was.
template <class Cell>
void centre_psf_on_origin(const FFTConvolver* cv, Cell* grid, const image_data* psf,
                          typename GridCell<Cell>::Real inv_sum) {
  centre_on_origin(grid, cv->grid_width, cv->grid_height, cv->offset_x + psf->width / 2,
                   cv->offset_y + psf->height / 2, inv_sum);
}

// The sum the PSF is normalised by: single precision on the djbfft engines,
// double on FFTW.
template <class Cell, class Sum>
Sum sum_grid(const Cell* grid, std::size_t cells) {
  Sum sum = 0;
  for (std::size_t k = 0; k < cells; ++k) sum += static_cast<Sum>(GridCell<Cell>::re(grid[k]));
  return sum;
}

template <class Cell>
void load_psf(FFTConvolver* cv, Cell* grid, image_data* psf) {
  cv->pass_channel_mask = 1;
  cv->pass_normalise = true;
  cv->pass_edge_mode = 1;
  cv->pass_buffer = grid;
  cv->pass_source = psf;
  cv->mp_exec(fftconv::mp_load_rows<Cell>, psf->height);
}

// A PSF that sums to zero (or to no number) cannot be normalised: its
// spectrum would be infinities that turn every convolved sample into noise.
bool usable_sum(double sum) { return sum != 0.0 && std::isfinite(sum); }

// The common start of set_PSF_2D: the PSF checked and recorded, and the
// grid sides it needs (the image grown by the radius on every side, up to a
// power of two). On failure the PSF is dropped and the error code set.
bool start_psf(FFTConvolver* cv, image_data* psf, int radius, int& gw, int& gh) {
  cv->error_code = FFT_ERROR_NONE;
  if (psf == nullptr || psf->data == nullptr) {
    cv->psf_image = nullptr;
    cv->error_code = FFT_ERROR_NOTHING_SET;
    return false;
  }
  cv->psf_radius = radius;
  cv->image_width = psf->width;
  cv->image_height = psf->height;
  // A negative radius would make the grid smaller than the image.
  gw = radius < 0 ? 0 : grid_side(static_cast<long long>(psf->width) + 2LL * radius);
  gh = radius < 0 ? 0 : grid_side(static_cast<long long>(psf->height) + 2LL * radius);
  if (gw == 0 || gh == 0) {
    cv->error_code = FFT_ERROR_SIZE;
    cv->psf_image = nullptr;
    return false;
  }
  return true;
}

// The djbfft engines' PSF spectrum: loaded, normalised by its single-
// precision sum, centred on the origin and transformed in place.
template <class Cell>
bool djb_psf_spectrum(FFTConvolver* cv, image_data* psf, int gw, int gh) {
  using Real = typename GridCell<Cell>::Real;
  auto* grid = static_cast<Cell*>(cv->psf_spectrum);
  load_psf(cv, grid, psf);
  const float sum = sum_grid<Cell, float>(grid, static_cast<std::size_t>(gw) * gh);
  if (!usable_sum(sum)) return false;
  centre_psf_on_origin(cv, grid, psf, Real(1) / static_cast<Real>(sum));
  cv->pass_buffer = grid;
  return fftconv::fft_grid<Cell, fftconv::FftOp::kForward>(cv) && fftconv::fft_grid<Cell, fftconv::FftOp::kScale>(cv);
}

}  // namespace

bool FFTConvolver::set_PSF_2D(image_data* psf, int radius) {
  switch (engine) {
    case FFT_ENGINE_DJB_DOUBLE: return set_PSF_2D_djb(psf, radius, true);
    case FFT_ENGINE_NONE: return set_PSF_2D_intel(psf, radius);
    case FFT_ENGINE_FFTW: return set_PSF_2D_fftw(psf, radius);
    default: return set_PSF_2D_djb(psf, radius, false);
  }
}

bool FFTConvolver::set_PSF_2D_intel(image_data*, int) { return false; }

bool FFTConvolver::set_PSF_2D_djb(image_data* psf, int radius, bool double_precision) {
  int gw, gh;
  if (!start_psf(this, psf, radius, gw, gh)) return false;
  if (gw != grid_width || gh != grid_height) {
    free_djb_grids();
    grid_width = gw;
    grid_height = gh;
  }
  offset_x = (gw - psf->width) / 2;
  offset_y = (gh - psf->height) / 2;

  const std::size_t cells = static_cast<std::size_t>(gw) * gh;
  const std::size_t bytes = cells * (double_precision ? sizeof(complex8) : sizeof(complex4));
  for (void** grid : {&psf_spectrum, &work_grid}) {
    if (*grid != nullptr) continue;
    *grid = mem_align_alloc(bytes, 0, true);
    if (*grid == nullptr) {
      error_code = FFT_ERROR_MEMORY;
      psf_image = nullptr;
      return false;
    }
    std::memset(*grid, 0, bytes);
  }
  std::memset(psf_spectrum, 0, bytes);

  const bool ok = double_precision ? djb_psf_spectrum<complex8>(this, psf, gw, gh)
                                  : djb_psf_spectrum<complex4>(this, psf, gw, gh);
  if (!ok) {
    if (error_code == FFT_ERROR_NONE) error_code = FFT_ERROR_NOTHING_SET;
    psf_image = nullptr;
    return false;
  }
  psf_image = psf;
  return true;
}

bool FFTConvolver::set_PSF_2D_fftw(image_data* psf, int radius) {
  int gw, gh;
  if (!start_psf(this, psf, radius, gw, gh)) return false;
  gw = fftw_grid_side(static_cast<long long>(psf->width) + 2LL * radius);
  gh = fftw_grid_side(static_cast<long long>(psf->height) + 2LL * radius);
  if (gw != grid_width || gh != grid_height) {
    free_fftw_grids();
    grid_width = gw;
    grid_height = gh;
  }
  offset_x = (gw - psf->width) / 2;
  offset_y = (gh - psf->height) / 2;

  const std::size_t cells = static_cast<std::size_t>(gw) * gh;
  const std::size_t spectrum_cells = fftconv::fftw_spectrum_cells(gw, gh);
  if (!fftconv::alloc_fftw_grids(fftw_psf_real, fftw_psf_spectrum, cells, spectrum_cells)) {
    error_code = FFT_ERROR_MEMORY;
    psf_image = nullptr;
    return false;
  }
  if (!ensure_fftw_plans()) {
    psf_image = nullptr;
    return false;
  }

  std::memset(fftw_psf_real, 0, cells * sizeof(double));
  load_psf(this, fftw_psf_real, psf);
  const double sum = sum_grid<double, double>(fftw_psf_real, cells);
  if (error_code != FFT_ERROR_NONE || !usable_sum(sum)) {
    if (error_code == FFT_ERROR_NONE) error_code = FFT_ERROR_NOTHING_SET;
    psf_image = nullptr;
    return false;
  }
  centre_psf_on_origin(this, fftw_psf_real, psf, 1.0 / sum);
  if (!fftconv::fftw_transform_psf(this)) {
    psf_image = nullptr;
    return false;
  }
  psf_image = psf;
  return true;
}

// ---------------------------------------------------------------------------
// PSF builders

bool FFTConvolver::ensure_psf_raster(int width, int height) {
  if (psf_raster != nullptr && (psf_raster->width != width || psf_raster->height != height)) {
    image_data_delete(psf_raster);
    psf_raster = nullptr;
  }
  if (psf_raster == nullptr) psf_raster = image_data_create(width, height, 1, IMAGE_TYPE_U8, 1);
  if (psf_raster == nullptr) {
    error_code = FFT_ERROR_MEMORY;
    return false;
  }
  image_data_zero(psf_raster);
  return true;
}

bool FFTConvolver::set_image_PSF(image_data* picture, int centre_x, int centre_y, float radius,
                                 float softness) {
  if (picture == nullptr || picture->data == nullptr) {
    error_code = FFT_ERROR_NOTHING_SET;
    return false;
  }
  if (picture->type == IMAGE_TYPE_FLOAT) {
    error_code = FFT_ERROR_FLOAT_IMAGE;
    return false;
  }
  if (!(softness >= 1.0f)) softness = 1.0f;
  const int r = capped_radius(std::ceil(static_cast<double>(radius) + softness)) + 1;
  const int w = picture->width, h = picture->height;
  if (!ensure_psf_raster(w, h)) return false;

  auto* raster = static_cast<uint8_t*>(psf_raster->data);
  // Only the top byte of a sample counts: the raster is 8-bit.
  const int shift = picture->type == IMAGE_TYPE_U8 ? 0 : (picture->type == IMAGE_TYPE_U16 ? 8 : 24);
  for (int y = 0; y < h; ++y) {
    const int ry = h / 2 + (y - centre_y);
    if (ry < 0 || ry >= h) continue;
    const unsigned char* row = fftconv::image_row(picture, y);
    for (int x = 0; x < w; ++x) {
      const int rx = w / 2 + (x - centre_x);
      if (rx < 0 || rx >= w) continue;
      const float dx = static_cast<float>(x - centre_x);
      const float dy = static_cast<float>(y - centre_y);
      const float d = std::sqrt(dx * dx + dy * dy);
      const float fall = std::clamp((d - radius) / softness, 0.0f, 1.0f);
      const float weight = 1.0f - (std::isnan(fall) ? 1.0f : fall);
      const auto s = static_cast<uint32_t>(fftconv::raw_sample(picture, row, x, 0)) >> shift;
      raster[static_cast<std::size_t>(ry) * psf_raster->row_bytes + rx] =
          static_cast<uint8_t>(static_cast<int>(static_cast<float>(s) * weight));
    }
  }

  // An empty disc or a flat picture would blur everything alike: the single
  // point at the centre leaves the image as it is instead.
  const std::size_t count = static_cast<std::size_t>(w) * h;
  bool flat = true;
  for (std::size_t k = 1; k < count && flat; ++k) flat = raster[k] == raster[0];
  if (flat) {
    image_data_zero(psf_raster);
    raster[static_cast<std::size_t>(h / 2) * psf_raster->row_bytes + w / 2] = 255;
  }
  return set_PSF_2D(psf_raster, r);
}

namespace {

constexpr float kDegreesToRadians = 0.017453294f;
constexpr float kEllipseStep = 0.12566371f;  // 2 pi / 50
constexpr float kTwoPi = 6.2831855f;
constexpr int kEllipseVertices = 50;

void add_vertex(psf_polygon& polygon, float x, float y) {
  if (polygon.count >= kPsfPolygonCapacity) return;
  polygon.xy[2 * polygon.count] = x;
  polygon.xy[2 * polygon.count + 1] = y;
  ++polygon.count;
}

}  // namespace

bool FFTConvolver::set_standard_PSF(int width, int height, int shape, float radius_x,
                                    float radius_y, float angle, int sides) {
  const int r = capped_radius(std::ceil(static_cast<double>(std::max(radius_x, radius_y)))) + 1;
  if (!ensure_psf_raster(width, height)) return false;
  // A shape too large for any grid fails in set_PSF_2D with error 1; it is
  // not drawn first, which could take a very long time for a wild radius.
  if (static_cast<long long>(std::max(width, height)) + 2LL * r > fftlib::kMaxSize)
    return set_PSF_2D(psf_raster, r);

  // The middle of the centre pixel (width/2, height/2), the convolution's
  // origin: a symmetric shape drawn around a pixel corner would move the
  // blurred picture by half a pixel.
  float cx = static_cast<float>(width / 2) + 0.5f;
  float cy = static_cast<float>(height / 2) + 0.5f;
  const float rx = std::max(radius_x, 1.0f);
  const float ry = std::max(radius_y, 1.0f);
  const float a = angle * kDegreesToRadians;
  const float ca = std::cos(a), sa = std::sin(a);

  psf_polygon polygon;
  polygon.count = 0;
  auto turned = [&](float X, float Y) {
    add_vertex(polygon, cx + (X * ca - Y * sa) / aspect_x, cy + (X * sa + Y * ca) / aspect_y);
  };
  switch (shape) {
    case FFT_PSF_ELLIPSE:
      for (int i = 0; i < kEllipseVertices; ++i) {
        const float t = static_cast<float>(i) * kEllipseStep;
        turned(rx * std::cos(t), ry * std::sin(t));
      }
      break;
    case FFT_PSF_POLYGON: {
      // The vertex list holds 50 corners; more are not told apart from a
      // circle at any size the PSF can have.
      const int n = std::clamp(sides, 3, kPsfPolygonCapacity);
      for (int i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) * (kTwoPi / static_cast<float>(n));
        turned(rx * std::cos(t), ry * std::sin(t));
      }
      break;
    }
    case FFT_PSF_BAR:
    case FFT_PSF_CENTRED_BAR: {
      // The bar turns the other way from the ellipse.
      const float c = std::cos(-a), s = std::sin(-a);
      const float length = rx, half = ry * 0.5f;
      if (shape == FFT_PSF_CENTRED_BAR) {
        cx -= 0.5f * length * c;
        cy -= 0.5f * length * s;
      }
      add_vertex(polygon, cx + half * s / aspect_x, cy - half * c / aspect_y);
      add_vertex(polygon, cx + (length * c + half * s) / aspect_x,
                 cy + (length * s - half * c) / aspect_y);
      add_vertex(polygon, cx + (length * c - half * s) / aspect_x,
                 cy + (length * s + half * c) / aspect_y);
      add_vertex(polygon, cx - half * s / aspect_x, cy + half * c / aspect_y);
      break;
    }
    default: break;
  }
  if (polygon.count > 0) fill_polygon_coverage(psf_raster, polygon);
  return set_PSF_2D(psf_raster, r);
}

// ---------------------------------------------------------------------------
// Polygon coverage

namespace {

// Clip lists: a convex polygon gains at most one vertex per clip side; the
// room beyond that only matters for odd shapes, which are cut off safely.
constexpr int kClipCapacity = 2 * kPsfPolygonCapacity + 8;

struct ClipList {
  int count = 0;
  float x[kClipCapacity];
  float y[kClipCapacity];
  void add(float px, float py) {
    if (count >= kClipCapacity) return;
    x[count] = px;
    y[count] = py;
    ++count;
  }
};

enum class Side { kLeft, kRight, kBottom, kTop };

bool inside(Side side, float bound, float x, float y) {
  switch (side) {
    case Side::kLeft: return x >= bound;
    case Side::kRight: return x <= bound;
    case Side::kBottom: return y >= bound;
    default: return y <= bound;
  }
}

// Sutherland-Hodgman against one side: vertices on the inner side or on the
// boundary stay, every edge that crosses the boundary adds its crossing.
void clip_polygon_half_plane(const ClipList& in, ClipList& out, Side side, float bound) {
  out.count = 0;
  for (int i = 0; i < in.count; ++i) {
    const int j = (i + in.count - 1) % in.count;
    const float x0 = in.x[j], y0 = in.y[j], x1 = in.x[i], y1 = in.y[i];
    const bool in0 = inside(side, bound, x0, y0), in1 = inside(side, bound, x1, y1);
    if (in0 != in1) {
      if (side == Side::kLeft || side == Side::kRight) {
        const float t = (bound - x0) / (x1 - x0);
        out.add(bound, y0 + t * (y1 - y0));
      } else {
        const float t = (bound - y0) / (y1 - y0);
        out.add(x0 + t * (x1 - x0), bound);
      }
    }
    if (in1) out.add(x1, y1);
  }
}

}  // namespace

float clip_polygon_to_box(const psf_polygon& polygon, float left, float bottom, float right,
                          float top) {
  const int n = std::clamp(polygon.count, 0, kPsfPolygonCapacity);
  if (n == 0) return 0.0f;
  int beyond[4] = {0, 0, 0, 0};
  for (int i = 0; i < n; ++i) {
    const float x = polygon.xy[2 * i], y = polygon.xy[2 * i + 1];
    if (x < left) ++beyond[0];
    if (x > right) ++beyond[1];
    if (y < bottom) ++beyond[2];
    if (y > top) ++beyond[3];
  }
  if (beyond[0] + beyond[1] + beyond[2] + beyond[3] == 0) return 1.0f;
  for (int s = 0; s < 4; ++s)
    if (beyond[s] == n) return 0.0f;

  ClipList a, b;
  for (int i = 0; i < n; ++i) a.add(polygon.xy[2 * i], polygon.xy[2 * i + 1]);
  const Side sides[4] = {Side::kLeft, Side::kRight, Side::kBottom, Side::kTop};
  const float bounds[4] = {left, right, bottom, top};
  ClipList* current = &a;
  ClipList* next = &b;
  for (int s = 0; s < 4; ++s) {
    if (beyond[s] == 0) continue;
    clip_polygon_half_plane(*current, *next, sides[s], bounds[s]);
    std::swap(current, next);
    if (current->count == 0) return 0.0f;
  }
  double area = 0.0;
  for (int i = 0; i < current->count; ++i) {
    const int j = (i + 1) % current->count;
    area += static_cast<double>(current->x[i]) * current->y[j] -
            static_cast<double>(current->x[j]) * current->y[i];
  }
  return static_cast<float>(std::fabs(area) * 0.5);
}

namespace {

// One side of the polygon from the lowest vertex to the highest, walked band
// by band.
struct Chain {
  const float* xy;
  int n;
  int step;  // -1 backwards through the list, +1 forwards
  int highest;
  int current;
  bool done;
  float entry_x;  // where the chain entered the current band

  float vx(int i) const { return xy[2 * i]; }
  float vy(int i) const { return xy[2 * i + 1]; }
  int after(int i) const { return (i + step + n) % n; }

  // The chain's x range within the band below y = top.
  void band(float top, float& lo, float& hi) {
    lo = hi = entry_x;
    while (!done && vy(after(current)) < top) {
      current = after(current);
      lo = std::min(lo, vx(current));
      hi = std::max(hi, vx(current));
      entry_x = vx(current);
      if (current == highest) done = true;
    }
    if (done) return;
    const int next = after(current);
    const float t = (top - vy(current)) / (vy(next) - vy(current));
    const float x = vx(current) + t * (vx(next) - vx(current));
    lo = std::min(lo, x);
    hi = std::max(hi, x);
    entry_x = x;
  }
};

// floor() of a coordinate as a column index, kept within -1..limit so that
// wild coordinates convert safely.
int column_floor(float v, int limit) {
  const double f = std::floor(static_cast<double>(v));
  if (!(f > -1.0)) return -1;
  if (f > limit) return limit;
  return static_cast<int>(f);
}

}  // namespace

void fill_polygon_coverage(image_data* raster, const psf_polygon& polygon) {
  if (raster == nullptr || raster->data == nullptr || raster->channels != 1 ||
      raster->type != IMAGE_TYPE_U8)
    return;
  const int n = std::clamp(polygon.count, 0, kPsfPolygonCapacity);
  if (n == 0) return;
  const float* xy = polygon.xy;
  int lowest = 0, highest = 0;
  for (int i = 1; i < n; ++i) {
    if (xy[2 * i + 1] < xy[2 * lowest + 1]) lowest = i;
    if (xy[2 * i + 1] > xy[2 * highest + 1]) highest = i;
  }
  const float ymin = xy[2 * lowest + 1], ymax = xy[2 * highest + 1];
  if (!std::isfinite(ymin) || !std::isfinite(ymax)) return;

  const int w = raster->width, h = raster->height;
  auto* pixels = static_cast<uint8_t*>(raster->data);
  Chain left{xy, n, -1, highest, lowest, lowest == highest, xy[2 * lowest]};
  Chain right{xy, n, +1, highest, lowest, lowest == highest, xy[2 * lowest]};

  double top = std::ceil(static_cast<double>(ymin));
  if (top == ymin) top += 1.0;
  for (;; top += 1.0) {
    float l0, l1, r0, r1;
    left.band(static_cast<float>(top), l0, l1);
    right.band(static_cast<float>(top), r0, r1);
    if (r0 < l0) {
      std::swap(l0, r0);
      std::swap(l1, r1);
    }
    const double row = top - 1.0;
    if (row >= h) break;  // nothing above the raster to write
    if (row >= 0.0) {
      const int y = static_cast<int>(row);
      uint8_t* out = pixels + static_cast<std::size_t>(y) * raster->row_bytes;
      auto edge_pixel = [&](int c) {
        const float cover = clip_polygon_to_box(polygon, static_cast<float>(c), static_cast<float>(y),
                                                static_cast<float>(c + 1), static_cast<float>(y + 1));
        out[c] = static_cast<uint8_t>(static_cast<int>(255.0f * cover + 0.5f));
      };
      int e = column_floor(std::min(l1, r0), w);
      if (e == column_floor(r0, w)) e -= 1;
      for (int c = std::max(0, column_floor(l0, w)); c <= std::min(w - 1, e); ++c) edge_pixel(c);
      const int b = std::min(w, std::max(0, column_floor(r0, w)));
      for (int c = std::max(e, -1) + 1; c < b; ++c) out[c] = 255;
      for (int c = b; c <= std::min(w - 1, column_floor(r1, w)); ++c) edge_pixel(c);
    }
    if (top > ymax) break;
  }
}
