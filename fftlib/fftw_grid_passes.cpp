// The FFTW engine's two-dimensional transforms as row and column passes.
//
// A 2-D plan of FFTW's estimating planner walks a large grid's columns far
// from cache; one-dimensional plans on rows and on small blocks of columns
// keep every transform in cache, let the column blocks carry the PSF product
// between their forward and backward transforms, and skip the rows whose
// spectra are copies of others.

#include "FFTConvolver.h"

#include "fft_passes.h"

#include <algorithm>
#include <cstring>

namespace fftconv {
namespace {

constexpr std::size_t kBlock = kFftwColumnBlock;

// A band's scratch from fftw_malloc, so that it has the alignment the plans
// were made with; freed when the band ends.
template <class T>
struct FftwScratch {
  T* data;
  explicit FftwScratch(std::size_t count) : data(static_cast<T*>(fftw_malloc(count * sizeof(T)))) {}
  ~FftwScratch() { fftw_free(data); }
  FftwScratch(const FftwScratch&) = delete;
  FftwScratch& operator=(const FftwScratch&) = delete;
};

// A band's scratch for the row transforms: one grid row and its half
// spectrum. A band that cannot have it records the failure.
struct RowScratch {
  FftwScratch<double> row;
  FftwScratch<fftw_complex> spectrum;
  RowScratch(FFTConvolver* cv, std::size_t width, std::size_t spectrum_width)
      : row(width), spectrum(spectrum_width) {
    if (!ok()) cv->set_error_from_pass(FFT_ERROR_MEMORY);
  }
  bool ok() const { return row.data != nullptr && spectrum.data != nullptr; }
};

// Where a spectrum row's cells go: kBlock of them into each column block.
struct BlockedRows {
  fftw_complex* spectrum;
  std::size_t width, blocks, block_cells;

  explicit BlockedRows(const FFTConvolver* cv, fftw_complex* s)
      : spectrum(s),
        width(static_cast<std::size_t>(cv->grid_width / 2 + 1)),
        blocks(fftw_column_blocks(cv->grid_width)),
        block_cells(static_cast<std::size_t>(cv->grid_height) * kBlock) {}

  fftw_complex* cells(std::size_t block, std::size_t row) const {
    return spectrum + block * block_cells + row * kBlock;
  }
  std::size_t count(std::size_t block) const { return std::min(kBlock, width - block * kBlock); }

  void put(std::size_t row, const fftw_complex* from) const {
    for (std::size_t b = 0; b < blocks; ++b)
      std::memcpy(cells(b, row), from + b * kBlock, count(b) * sizeof(fftw_complex));
  }
  void get(std::size_t row, fftw_complex* to) const {
    for (std::size_t b = 0; b < blocks; ++b)
      std::memcpy(to + b * kBlock, cells(b, row), count(b) * sizeof(fftw_complex));
  }
};

// Runs each(cv, rows, i, row, spectrum) for the lines first..last of a row
// pass with the band's scratch, until an abort.
template <class Each>
void row_pass(void* self, int first, int last, Each each) {
  auto* cv = static_cast<FFTConvolver*>(self);
  const BlockedRows rows(cv, cv->fftw_pass.spectrum);
  RowScratch scratch(cv, static_cast<std::size_t>(cv->grid_width), rows.width);
  if (!scratch.ok()) return;
  for (int i = first; i <= last; ++i) {
    if (cv->abort_requested()) return;
    each(*cv, rows, i, scratch.row.data, scratch.spectrum.data);
  }
}

// Rows first_row + first .. first_row + last of the real grid, or loaded
// from the image, into their half spectra.
void mp_fftw_rows_forward(void* self, int first, int last) {
  row_pass(self, first, last,
           [](const FFTConvolver& cv, const BlockedRows& rows, int i, double* row, fftw_complex* spectrum) {
             const FFTConvolver::FftwPass& pass = cv.fftw_pass;
             const std::size_t gw = static_cast<std::size_t>(cv.grid_width);
             const std::size_t r = static_cast<std::size_t>(pass.first_row + i);
             if (pass.load == nullptr) {
               std::memcpy(row, pass.real + r * gw, gw * sizeof(double));
             } else {
               // Edge mode 2 loads only the image's rows, padding included.
               const int a = static_cast<int>(r) - cv.offset_y;
               if (!pass.clamp_rows) std::fill(row, row + gw, pass.neutral);
               if (a >= 0 && a < cv.image_height) pass.load(&cv, a, row);
             }
             fftw_execute_dft_r2c(cv.fftw_forward_plan, row, spectrum);
             rows.put(r, spectrum);
           });
}

// Column blocks first..last, in place: forward; with `filter`, the PSF
// product and backward too. Rows outside the transformed ones take their
// nearest transformed row's cells first when clamp_rows is set.
void mp_fftw_columns(void* self, int first, int last) {
  auto* cv = static_cast<FFTConvolver*>(self);
  const FFTConvolver::FftwPass& pass = cv->fftw_pass;
  const BlockedRows rows(cv, pass.spectrum);
  const std::size_t top = static_cast<std::size_t>(pass.first_row);
  const std::size_t bottom = top + static_cast<std::size_t>(pass.rows) - 1;
  const std::size_t gh = static_cast<std::size_t>(cv->grid_height);
  for (int b = first; b <= last; ++b) {
    if (cv->abort_requested()) return;
    fftw_complex* block = rows.cells(static_cast<std::size_t>(b), 0);
    if (pass.clamp_rows) {
      for (std::size_t r = 0; r < top; ++r)
        std::memcpy(block + r * kBlock, block + top * kBlock, sizeof(fftw_complex) * kBlock);
      for (std::size_t r = bottom + 1; r < gh; ++r)
        std::memcpy(block + r * kBlock, block + bottom * kBlock, sizeof(fftw_complex) * kBlock);
    }
    fftw_execute_dft(cv->fftw_column_plans[0], block, block);
    if (!pass.filter) continue;
    multiply_spectrum(block, cv->fftw_psf_spectrum + (block - pass.spectrum), rows.block_cells);
    fftw_execute_dft(cv->fftw_column_plans[1], block, block);
  }
}

// The image's rows of the spectrum back to real values, into the image's
// cells of the real grid, or stored into the target image.
void mp_fftw_rows_inverse(void* self, int first, int last) {
  row_pass(self, first, last,
           [](const FFTConvolver& cv, const BlockedRows& rows, int i, double* row, fftw_complex* spectrum) {
             const std::size_t r = static_cast<std::size_t>(cv.offset_y + i);
             rows.get(r, spectrum);
             fftw_execute_dft_c2r(cv.fftw_inverse_plan, spectrum, row);
             if (cv.fftw_pass.real == nullptr) {
               store_row(&cv, i, row);
             } else {
               const std::size_t ox = static_cast<std::size_t>(cv.offset_x);
               std::memcpy(cv.fftw_pass.real + r * static_cast<std::size_t>(cv.grid_width) + ox, row + ox,
                           static_cast<std::size_t>(cv.image_width) * sizeof(double));
             }
           });
}

}  // namespace

bool fftw_transform_psf(FFTConvolver* cv) {
  cv->fftw_pass = {cv->fftw_psf_real, nullptr, 0.0, cv->fftw_psf_spectrum, 0, cv->grid_height, false, false};
  cv->mp_exec(mp_fftw_rows_forward, cv->grid_height);
  if (cv->error_code != 0) return false;
  cv->mp_exec(mp_fftw_columns, static_cast<int>(fftw_column_blocks(cv->grid_width)));
  return cv->error_code == 0;
}

bool fftw_filter_image(FFTConvolver* cv, void (*load)(const FFTConvolver*, int, double*), double neutral,
                       double* out) {
  const bool replicated = cv->pass_edge_mode == 2;
  cv->fftw_pass = {nullptr,
                   load,
                   neutral,
                   cv->fftw_work_spectrum,
                   replicated ? cv->offset_y : 0,
                   replicated ? cv->image_height : cv->grid_height,
                   replicated,
                   true};
  cv->mp_exec(mp_fftw_rows_forward, cv->fftw_pass.rows);
  if (cv->error_code != 0) return false;
  cv->mp_exec(mp_fftw_columns, static_cast<int>(fftw_column_blocks(cv->grid_width)));
  if (cv->error_code != 0) return false;
  cv->fftw_pass.real = out;
  cv->mp_exec(mp_fftw_rows_inverse, cv->image_height);
  return cv->error_code == 0;
}

}  // namespace fftconv
