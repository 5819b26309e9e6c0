// The convolver's pass workers and the sample helpers they share. Internal to
// fftlib: the PSF set-up, the 2-D convolutions and the raw FFT run these.
//
// A grid is row-major, grid_width cells a row: complex4 (single engine),
// complex8 (double engine) or double (the FFTW engine's real grids). One
// template per pass serves all three; the FFTW-only steps (gamma, the 1/(NxN)
// of the unscaled inverse) are chosen by the cell type.
#ifndef KX_FFTLIB_FFT_PASSES_H
#define KX_FFTLIB_FFT_PASSES_H

#include "FFTConvolver.h"
#include "djbfft.h"
#include "imagelib.h"
#include "kx_heap.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace fftconv {

// ---------------------------------------------------------------------------
// Cells

template <class Cell>
struct GridCell;

template <>
struct GridCell<complex4> {
  using Real = float;
  static float re(const complex4& c) { return c.re; }
  static void set(complex4& c, float v) {
    c.re = v;
    c.im = 0.0f;
  }
};

template <>
struct GridCell<complex8> {
  using Real = double;
  static double re(const complex8& c) { return c.re; }
  static void set(complex8& c, double v) {
    c.re = v;
    c.im = 0.0;
  }
};

template <>
struct GridCell<double> {
  using Real = double;
  static double re(const double& c) { return c; }
  static void set(double& c, double v) { c = v; }
};

// The FFTW engine's real grids are the only grids of plain doubles.
template <class Cell>
constexpr bool kIsFftwGrid = std::is_same_v<Cell, double>;

inline int lowest_bit(int mask) {
  return mask == 0 ? 0 : __builtin_ctz(static_cast<unsigned>(mask));
}

// ---------------------------------------------------------------------------
// Samples

constexpr double kTwoTo32 = 4294967296.0;
constexpr double kU32Max = 4294967295.0;

inline unsigned char* image_row(const image_data* img, int y) {
  return static_cast<unsigned char*>(img->data) + static_cast<std::size_t>(y) * img->row_bytes;
}

// Raw value of sample (x, c) of a row: 0..255, 0..65535, 0..4294967295 or the
// float itself.
inline double raw_sample(const image_data* img, const unsigned char* row, int x, int c) {
  const std::size_t index = static_cast<std::size_t>(x) * img->channels + c;
  switch (img->type) {
    case IMAGE_TYPE_U8: return row[index];
    case IMAGE_TYPE_U16: return reinterpret_cast<const uint16_t*>(row)[index];
    case IMAGE_TYPE_U32: return reinterpret_cast<const uint32_t*>(row)[index];
    case IMAGE_TYPE_FLOAT: return reinterpret_cast<const float*>(row)[index];
    default: return 0.0;
  }
}

// The factor that takes raw samples into 0..1 (u32 by 2^-32, as the
// convolver has always scaled them).
inline double unit_scale(int type) {
  switch (type) {
    case IMAGE_TYPE_U8: return 1.0 / 255.0;
    case IMAGE_TYPE_U16: return 1.0 / 65535.0;
    case IMAGE_TYPE_U32: return 1.0 / kTwoTo32;
    default: return 1.0;
  }
}

// Stores an integer sample value already in the type's range.
inline void put_sample(const image_data* img, unsigned char* row, int x, int c, double v) {
  const std::size_t index = static_cast<std::size_t>(x) * img->channels + c;
  switch (img->type) {
    case IMAGE_TYPE_U8: row[index] = static_cast<uint8_t>(v); break;
    case IMAGE_TYPE_U16: reinterpret_cast<uint16_t*>(row)[index] = static_cast<uint16_t>(v); break;
    case IMAGE_TYPE_U32: reinterpret_cast<uint32_t*>(row)[index] = static_cast<uint32_t>(v); break;
    case IMAGE_TYPE_FLOAT: reinterpret_cast<float*>(row)[index] = static_cast<float>(v); break;
    default: break;
  }
}

inline double type_max(int type) {
  switch (type) {
    case IMAGE_TYPE_U8: return 255.0;
    case IMAGE_TYPE_U16: return 65535.0;
    default: return kU32Max;
  }
}

// A raw value clamped to the type's range and truncated towards zero; floats
// unchanged. Not-a-number (a spectrum gone wrong) clamps to 0 rather than
// reaching an undefined conversion.
inline void store_clamped(const image_data* img, unsigned char* row, int x, int c, double v) {
  if (img->type == IMAGE_TYPE_FLOAT) {
    put_sample(img, row, x, c, v);
    return;
  }
  if (!(v > 0.0)) v = 0.0;
  v = std::min(v, type_max(img->type));
  put_sample(img, row, x, c, std::trunc(v));
}

// A value in 0..1 (clamped here) stored rounded to the nearest step; u32 is
// scaled by full_u32 and saturates.
template <class Real>
inline void store_unit(const image_data* img, unsigned char* row, int x, int c, Real v,
                       double full_u32) {
  if (!(v > Real(0))) v = Real(0);
  if (v > Real(1)) v = Real(1);
  if (img->type == IMAGE_TYPE_FLOAT) {
    put_sample(img, row, x, c, v);
    return;
  }
  if (img->type == IMAGE_TYPE_U32) {
    put_sample(img, row, x, c, std::min(std::floor(v * full_u32 + 0.5), kU32Max));
    return;
  }
  const Real max = static_cast<Real>(type_max(img->type));
  put_sample(img, row, x, c, static_cast<double>(static_cast<int>(v * max + Real(0.5))));
}

// ---------------------------------------------------------------------------
// Luma/chroma colour transform and the bright emphasis

template <class Real>
struct YcTransform {
  static Real luma(Real r, Real g, Real b) {
    return Real(0.299) * r + Real(0.587) * g + Real(0.114) * b;
  }
  static Real chroma1(Real r, Real g, Real b) {
    return Real(0.5) * r - Real(0.418688) * g - Real(0.081312) * b + Real(0.5);
  }
  static Real chroma2(Real r, Real g, Real b) {
    return Real(-0.213267) * r - Real(0.418688) * g + Real(0.617689) * b + Real(0.5);
  }
  // c1 and c2 without their 0.5 offset.
  static Real red(Real y, Real c1, Real) { return y + Real(1.402) * c1; }
  static Real green(Real y, Real c1, Real c2) {
    return Real(0.996036) * y - Real(0.714136) * c1 - Real(0.277836) * c2;
  }
  static Real blue(Real y, Real, Real c2) { return Real(1.020408) * y + Real(1.430612) * c2; }
};

// Pushes all but the brightest values towards 0 before the blur and undoes it
// after, so that highlights bloom into the PSF's shape. Off below M = 1.001;
// above M = 50 a power step sharpens it further.
template <class Real>
struct Emphasis {
  static constexpr float kMinimumStretch = 1.001f;
  static constexpr float kPowerFrom = 50.0f;
  static constexpr float kPowerCeiling = 500.0f;
  static constexpr float kPowerSlope = 0.03f;

  bool active = false;
  bool power = false;
  Real inv_m = 0, d = 1, p = 1;

  explicit Emphasis(float stretch) {
    active = stretch >= kMinimumStretch;
    if (!active) return;
    const Real m = stretch;
    inv_m = Real(1) / m;
    d = m - inv_m;
    power = stretch > kPowerFrom;
    p = Real(1) + Real(kPowerSlope) * (std::min(m, Real(kPowerCeiling)) - Real(kPowerFrom));
  }

  static Real clamp01(Real v) { return v > Real(1) ? Real(1) : (v > Real(0) ? v : Real(0)); }

  Real forward(Real s) const {
    s = clamp01(s);
    Real e = (Real(1) / ((Real(1) - s) * d + inv_m) - inv_m) / d;
    if (power) e = std::pow(e, p);
    return e;
  }

  Real inverse(Real v) const {
    v = clamp01(v);
    if (power) v = std::pow(v, Real(1) / p);
    return Real(1) - (Real(1) / (v * d + inv_m) - inv_m) / d;
  }
};

// ---------------------------------------------------------------------------
// Grid helpers on the calling thread

template <class Cell>
void fill_grid(Cell* grid, std::size_t cells, typename GridCell<Cell>::Real value) {
  if (value == 0) {
    std::memset(static_cast<void*>(grid), 0, cells * sizeof(Cell));
    return;
  }
  Cell cell;
  GridCell<Cell>::set(cell, value);
  std::fill(grid, grid + cells, cell);
}

// Edge mode 2 above and below the image: copies of its first and last rows.
template <class Cell>
void replicate_rows(Cell* grid, int grid_width, int grid_height, int offset_y, int height) {
  const std::size_t row_bytes = sizeof(Cell) * grid_width;
  const Cell* first = grid + static_cast<std::size_t>(offset_y) * grid_width;
  const Cell* last = grid + static_cast<std::size_t>(offset_y + height - 1) * grid_width;
  for (int r = 0; r < offset_y; ++r)
    std::memcpy(grid + static_cast<std::size_t>(r) * grid_width, first, row_bytes);
  for (int r = offset_y + height; r < grid_height; ++r)
    std::memcpy(grid + static_cast<std::size_t>(r) * grid_width, last, row_bytes);
}

// Edge mode 2 within a loaded row: the cells left of the image take its first
// pixel, those right of it its last.
template <class Cell>
void pad_row(Cell* row, int grid_width, int offset_x, int width) {
  std::fill(row, row + offset_x, row[offset_x]);
  std::fill(row + offset_x + width, row + grid_width, row[offset_x + width - 1]);
}

// ---------------------------------------------------------------------------
// Load passes over image rows

// A row's bytes as samples of type T, const when the bytes are.
template <class T, class Byte>
auto typed_samples(Byte* row) {
  return reinterpret_cast<std::conditional_t<std::is_const_v<Byte>, const T, T>*>(row);
}

// Calls f with the row's samples typed by the image's sample type; an
// unknown type calls nothing.
template <class Byte, class F>
void with_typed_row(const image_data* img, Byte* row, F f) {
  switch (img->type) {
    case IMAGE_TYPE_U8: f(typed_samples<uint8_t>(row)); break;
    case IMAGE_TYPE_U16: f(typed_samples<uint16_t>(row)); break;
    case IMAGE_TYPE_U32: f(typed_samples<uint32_t>(row)); break;
    case IMAGE_TYPE_FLOAT: f(typed_samples<float>(row)); break;
    default: break;
  }
}

// Image row a of one channel of pass_source into a grid row (the image's
// cells from offset_x, and in edge mode 2 the padding on either side).
template <class Cell>
void load_row(const FFTConvolver* cv, int a, Cell* row) {
  using Real = typename GridCell<Cell>::Real;
  const image_data* src = cv->pass_source;
  const int channel = lowest_bit(cv->pass_channel_mask);
  const int gw = cv->grid_width, ox = cv->offset_x, w = src->width;
  const bool gamma =
      kIsFftwGrid<Cell> && cv->gamma_active && !cv->pass_normalise && channel != 3;
  const double scale = (cv->pass_normalise || gamma) ? unit_scale(src->type) : 1.0;
  const double g = cv->gamma_stretch;
  const std::size_t stride = static_cast<std::size_t>(src->channels);
  Cell* cells = row + ox;
  // The sample type is settled once a row, so the loop below is a plain
  // conversion the compiler can vectorise.
  const unsigned char* bytes = image_row(src, a);
  with_typed_row(src, bytes, [&](const auto* samples) {
    samples += channel;
    for (int x = 0; x < w; ++x) {
      double v = static_cast<double>(samples[x * stride]) * scale;
      // The gamma curve is defined on 0..1; a negative float sample has no
      // real power and counts as black.
      if (gamma) v = std::pow(std::max(v, 0.0), g);
      GridCell<Cell>::set(cells[x], static_cast<Real>(v));
    }
  });
  if (cv->pass_edge_mode == 2) pad_row(row, gw, ox, w);
}

// One plane of the luma/chroma path: plane 0 luma (emphasised), 1 and 2
// chroma, 3 alpha (emphasised on request); otherwise as load_row.
template <class Cell>
void load_yc_row(const FFTConvolver* cv, int a, Cell* row) {
  using Real = typename GridCell<Cell>::Real;
  using Yc = YcTransform<Real>;
  const image_data* src = cv->pass_source;
  const int plane = lowest_bit(cv->pass_channel_mask);
  const int gw = cv->grid_width, ox = cv->offset_x, w = src->width;
  const Emphasis<Real> emphasis(cv->yc_stretch);
  const bool emphasise_alpha = cv->yc_emph_alpha && emphasis.active;
  const Real scale = static_cast<Real>(unit_scale(src->type));
  const unsigned char* src_row = image_row(src, a);
  for (int x = 0; x < w; ++x) {
    Real v;
    if (plane == 3) {
      v = static_cast<Real>(raw_sample(src, src_row, x, 3)) * scale;
      if (emphasise_alpha) v = emphasis.forward(v);
    } else {
      const Real r = static_cast<Real>(raw_sample(src, src_row, x, 0)) * scale;
      const Real g = static_cast<Real>(raw_sample(src, src_row, x, 1)) * scale;
      const Real b = static_cast<Real>(raw_sample(src, src_row, x, 2)) * scale;
      if (plane == 0) {
        v = Yc::luma(r, g, b);
        if (emphasis.active) v = emphasis.forward(v);
      } else if (plane == 1) {
        v = Yc::chroma1(r, g, b);
      } else {
        v = Yc::chroma2(r, g, b);
      }
    }
    GridCell<Cell>::set(row[ox + x], v);
  }
  if (cv->pass_edge_mode == 2) pad_row(row, gw, ox, w);
}

// The load passes over image rows into the grid in pass_buffer.
template <class Cell, void (*Load)(const FFTConvolver*, int, Cell*)>
void mp_load_rows_with(void* self, int first, int last) {
  auto* cv = static_cast<FFTConvolver*>(self);
  Cell* grid = static_cast<Cell*>(cv->pass_buffer);
  for (int a = first; a <= last; ++a) {
    if (cv->abort_requested()) return;
    Load(cv, a, grid + static_cast<std::size_t>(cv->offset_y + a) * cv->grid_width);
  }
}

template <class Cell>
void mp_load_rows(void* self, int first, int last) {
  mp_load_rows_with<Cell, load_row<Cell>>(self, first, last);
}

template <class Cell>
void mp_load_yc_rows(void* self, int first, int last) {
  mp_load_rows_with<Cell, load_yc_row<Cell>>(self, first, last);
}

// ---------------------------------------------------------------------------
// Store passes over image rows

// The grids of the FFTW engine come back from an unscaled inverse; the
// djbfft PSF spectrum already carries 1/(grid_width x grid_height).
template <class Cell>
double inverse_norm(const FFTConvolver* cv) {
  if constexpr (kIsFftwGrid<Cell>)
    return 1.0 / (static_cast<double>(cv->grid_width) * cv->grid_height);
  else
    return 1.0;
}

// Grid row oy + a (`row`, from its first cell) into image row a of one
// channel of pass_target: clamped and truncated as store_clamped does,
// floats unchanged.
template <class Cell>
void store_row(const FFTConvolver* cv, int a, const Cell* row) {
  const image_data* dst = cv->pass_target;
  const int channel = lowest_bit(cv->pass_channel_mask);
  const int ox = cv->offset_x, w = dst->width;
  const double norm = inverse_norm<Cell>(cv);
  const bool gamma = kIsFftwGrid<Cell> && cv->gamma_active && channel != 3;
  const double inv_gamma = 1.0 / cv->gamma_stretch;
  // With gamma the 0..1 result goes back to the sample's scale; u32 by 2^32,
  // the same factor that took it into 0..1.
  const double full = dst->type == IMAGE_TYPE_U32 ? kTwoTo32 : type_max(dst->type);
  const double max = type_max(dst->type);
  const std::size_t stride = static_cast<std::size_t>(dst->channels);
  const Cell* cells = row + ox;
  with_typed_row(dst, image_row(dst, a), [&](auto* samples) {
    using Sample = std::remove_pointer_t<decltype(samples)>;
    samples += channel;
    for (int x = 0; x < w; ++x) {
      double v = GridCell<Cell>::re(cells[x]) * norm;
      if (gamma) {
        // Ringing can leave slightly negative values, which have no real
        // root: they count as black.
        v = std::pow(std::max(v, 0.0), inv_gamma);
        if constexpr (!std::is_same_v<Sample, float>) v *= full;
      }
      if constexpr (std::is_same_v<Sample, float>) {
        samples[x * stride] = static_cast<float>(v);
      } else {
        if (!(v > 0.0)) v = 0.0;
        v = std::min(v, max);
        samples[x * stride] = static_cast<Sample>(std::trunc(v));
      }
    }
  });
}

template <class Cell>
void mp_store_rows(void* self, int first, int last) {
  auto* cv = static_cast<FFTConvolver*>(self);
  const Cell* grid = static_cast<const Cell*>(cv->pass_buffer);
  for (int a = first; a <= last; ++a) {
    if (cv->abort_requested()) return;
    store_row(cv, a, grid + static_cast<std::size_t>(cv->offset_y + a) * cv->grid_width);
  }
}

// Rebuilds R, G, B (and alpha when plane 3 was convolved, bit 3 of the pass
// mask) from the three convolved planes and the work grid.
template <class Cell>
void mp_store_yc_rows(void* self, int first, int last) {
  auto* cv = static_cast<FFTConvolver*>(self);
  using Real = typename GridCell<Cell>::Real;
  using Yc = YcTransform<Real>;
  const Cell* planes[3];
  for (int i = 0; i < 3; ++i) {
    if constexpr (kIsFftwGrid<Cell>)
      planes[i] = cv->fftw_yc_planes[i];
    else
      planes[i] = static_cast<const Cell*>(cv->yc_planes[i]);
  }
  const Cell* alpha_grid = static_cast<const Cell*>(cv->pass_buffer);
  const image_data* dst = cv->pass_target;
  const bool alpha = (cv->pass_channel_mask & 8) != 0;
  const int gw = cv->grid_width, ox = cv->offset_x, oy = cv->offset_y, w = dst->width;
  const Real norm = static_cast<Real>(inverse_norm<Cell>(cv));
  const Emphasis<Real> emphasis(cv->yc_stretch);
  const bool emphasise_alpha = cv->yc_emph_alpha && emphasis.active;
  const double full_u32 = kIsFftwGrid<Cell> ? kU32Max : kTwoTo32;
  const Real half = Real(0.5);
  for (int a = first; a <= last; ++a) {
    if (cv->abort_requested()) return;
    const std::size_t base = static_cast<std::size_t>(oy + a) * gw + ox;
    unsigned char* dst_row = image_row(dst, a);
    for (int x = 0; x < w; ++x) {
      const std::size_t k = base + x;
      Real y = GridCell<Cell>::re(planes[0][k]) * norm;
      if (emphasis.active) y = emphasis.inverse(y);
      const Real c1 = GridCell<Cell>::re(planes[1][k]) * norm - half;
      const Real c2 = GridCell<Cell>::re(planes[2][k]) * norm - half;
      store_unit<Real>(dst, dst_row, x, 0, Yc::red(y, c1, c2), full_u32);
      store_unit<Real>(dst, dst_row, x, 1, Yc::green(y, c1, c2), full_u32);
      store_unit<Real>(dst, dst_row, x, 2, Yc::blue(y, c1, c2), full_u32);
      if (alpha) {
        Real v = GridCell<Cell>::re(alpha_grid[k]) * norm;
        if (emphasise_alpha) v = emphasis.inverse(v);
        store_unit<Real>(dst, dst_row, x, 3, v, full_u32);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// FFT passes over the complex grids (djbfft engines and the raw FFT)

enum class FftOp { kForward, kInverse, kScale };

inline bool run_fft(FftOp op, int n, complex4* a) {
  switch (op) {
    case FftOp::kForward: return fftlib::c4_forward(n, a);
    case FftOp::kInverse: return fftlib::c4_inverse(n, a);
    default: return fftlib::c4_scale(n, a);
  }
}

inline bool run_fft(FftOp op, int n, complex8* a) {
  switch (op) {
    case FftOp::kForward: return fftlib::c8_forward(n, a);
    case FftOp::kInverse: return fftlib::c8_inverse(n, a);
    default: return fftlib::c8_scale(n, a);
  }
}

inline bool run_multiply(int n, complex4* a, const complex4* b) {
  return fftlib::c4_multiply(n, a, b);
}
inline bool run_multiply(int n, complex8* a, const complex8* b) {
  return fftlib::c8_multiply(n, a, b);
}

template <class Cell, FftOp op>
void mp_fft_rows_pass(void* self, int first, int last) {
  auto* cv = static_cast<FFTConvolver*>(self);
  Cell* grid = static_cast<Cell*>(cv->pass_buffer);
  const int gw = cv->grid_width;
  for (int r = first; r <= last; ++r) {
    if (cv->abort_requested()) return;
    if (!run_fft(op, gw, grid + static_cast<std::size_t>(r) * gw)) {
      cv->set_error_from_pass(FFT_ERROR_MEMORY);
      return;
    }
  }
}

// Columns go through a scratch block a few columns wide: gathering several
// neighbouring cells of each row at once keeps the strided reads of a tall
// grid from touching one cache line per cell.
constexpr int kColumnBlock = 8;

template <class Cell, FftOp op>
void mp_fft_columns_pass(void* self, int first, int last) {
  auto* cv = static_cast<FFTConvolver*>(self);
  Cell* grid = static_cast<Cell*>(cv->pass_buffer);
  const int gw = cv->grid_width, gh = cv->grid_height;
  Cell* scratch = static_cast<Cell*>(
      mem_align_alloc(sizeof(Cell) * static_cast<std::size_t>(gh) * kColumnBlock, 0, false));
  if (scratch == nullptr) {
    cv->set_error_from_pass(FFT_ERROR_MEMORY);
    return;
  }
  for (int c0 = first; c0 <= last; c0 += kColumnBlock) {
    const int columns = std::min(kColumnBlock, last - c0 + 1);
    for (int k = 0; k < columns; ++k) {
      if (cv->abort_requested()) {
        mem_align_free(scratch, false);
        return;
      }
    }
    for (int r = 0; r < gh; ++r) {
      const Cell* row = grid + static_cast<std::size_t>(r) * gw + c0;
      for (int k = 0; k < columns; ++k) scratch[static_cast<std::size_t>(k) * gh + r] = row[k];
    }
    bool ok = true;
    for (int k = 0; k < columns; ++k) ok = run_fft(op, gh, scratch + static_cast<std::size_t>(k) * gh) && ok;
    if (!ok) {
      cv->set_error_from_pass(FFT_ERROR_MEMORY);
      break;
    }
    for (int r = 0; r < gh; ++r) {
      Cell* row = grid + static_cast<std::size_t>(r) * gw + c0;
      for (int k = 0; k < columns; ++k) row[k] = scratch[static_cast<std::size_t>(k) * gh + r];
    }
  }
  mem_align_free(scratch, false);
}

template <class Cell>
void mp_multiply_rows(void* self, int first, int last) {
  auto* cv = static_cast<FFTConvolver*>(self);
  Cell* grid = static_cast<Cell*>(cv->pass_buffer);
  const Cell* psf = static_cast<const Cell*>(cv->psf_spectrum);
  const int gw = cv->grid_width;
  for (int r = first; r <= last; ++r) {
    if (cv->abort_requested()) return;
    const std::size_t k = static_cast<std::size_t>(r) * gw;
    run_multiply(gw, grid + k, psf + k);
  }
}

// The FFTW spectra hold N/2+1 cells a row; FFTW's own transforms cannot be
// interrupted, and neither is this product between them.
void mp_multiply_rows_fftw(void* self, int first, int last);

// Transforms of the whole complex grid in pass_buffer, rows then columns.
template <class Cell, FftOp op>
bool fft_grid(FFTConvolver* cv) {
  cv->mp_exec(mp_fft_rows_pass<Cell, op>, cv->grid_height);
  if (cv->error_code != 0) return false;
  cv->mp_exec(mp_fft_columns_pass<Cell, op>, cv->grid_width);
  return cv->error_code == 0;
}

// FFTW's 2-D transforms as passes over the executor's bands: rows to their
// half spectra, the spectrum's columns kFftwColumnBlock at a time, rows back.
// The spectra (fftw_psf_spectrum, fftw_work_spectrum) are kept in column
// blocks: block b holds the grid_width/2+1 spectrum columns b*kFftwColumnBlock
// and on, row after row, kFftwColumnBlock cells a row (the last block's
// cells past the spectrum's width stay zero). A column block is then one
// contiguous array that its transforms and the PSF product run through in
// place, and a row pass writes a few neighbouring cells at a time. Each pass
// runs the same one-dimensional plans on the same rows and blocks whatever
// the bands, so the result does not depend on how the work was split.
constexpr int kFftwColumnBlock = 8;

inline std::size_t fftw_column_blocks(int grid_width) {
  return (static_cast<std::size_t>(grid_width / 2 + 1) + kFftwColumnBlock - 1) / kFftwColumnBlock;
}

// a[k] *= p[k] for `cells` complex cells.
inline void multiply_spectrum(fftw_complex* a, const fftw_complex* p, std::size_t cells) {
  for (std::size_t k = 0; k < cells; ++k) {
    const double re = a[k][0] * p[k][0] - a[k][1] * p[k][1];
    const double im = a[k][0] * p[k][1] + a[k][1] * p[k][0];
    a[k][0] = re;
    a[k][1] = im;
  }
}

// Cells of a spectrum in column blocks.
inline std::size_t fftw_spectrum_cells(int grid_width, int grid_height) {
  return fftw_column_blocks(grid_width) * kFftwColumnBlock * static_cast<std::size_t>(grid_height);
}

// The PSF grid (fftw_psf_real, centred and normalised) into its spectrum.
bool fftw_transform_psf(FFTConvolver* cv);
// One channel or plane of image_2D, loaded row by row with `load` (the pass
// members set as for the load passes), into its spectrum, times the PSF
// spectrum, and back: into the image's cells of `out` (a grid of the work
// grid's shape, unscaled like every FFTW inverse), or with out null stored
// straight into pass_target. In edge mode 2 the rows above and below the
// image are copies of its first and last rows, and so are their spectra:
// only the image's rows are transformed. In edge mode 1 the padding holds
// `neutral`.
bool fftw_filter_image(FFTConvolver* cv, void (*load)(const FFTConvolver*, int, double*),
                       double neutral, double* out);

// An FFTW engine's pair of grids, real and spectrum, each made zeroed when
// it is missing; false when either could not be made.
inline bool alloc_fftw_grids(double*& real, fftw_complex*& spectrum, std::size_t cells,
                             std::size_t spectrum_cells) {
  if (real == nullptr) {
    real = fftw_alloc_real(cells);
    if (real != nullptr) std::memset(real, 0, cells * sizeof(double));
  }
  if (spectrum == nullptr) {
    spectrum = fftw_alloc_complex(spectrum_cells);
    if (spectrum != nullptr) std::memset(spectrum, 0, spectrum_cells * sizeof(fftw_complex));
  }
  return real != nullptr && spectrum != nullptr;
}

}  // namespace fftconv

#endif  // KX_FFTLIB_FFT_PASSES_H
