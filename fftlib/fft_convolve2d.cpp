// Two-dimensional convolution: the attached image, convolve_2D channel by
// channel and convolve_2D_YC through luma and chroma planes, on the djbfft
// engines (single and double precision) and on FFTW.

#include "FFTConvolver.h"

#include "fft_passes.h"
#include "imagelib.h"
#include "kx_heap.h"

#include <algorithm>
#include <cstring>

namespace {

using fftconv::FftOp;

// Channels below the smaller channel count; the luma/chroma loader knows the
// planes 0..3 (R, G, B and alpha) only.
int channels_of(const image_data* a, const image_data* b) { return std::min(a->channels, b->channels); }
constexpr int kYcPlanes = 4;

// The planes a luma/chroma convolution works on, or 0 with the error code
// set: float images are refused, and R, G and B must all be there and asked
// for.
int yc_channels(FFTConvolver* cv, image_data* target, int mask) {
  if (cv->image_2D->type == IMAGE_TYPE_FLOAT) {
    cv->error_code = FFT_ERROR_FLOAT_IMAGE;
    return 0;
  }
  const int channels = std::min(channels_of(cv->image_2D, target), kYcPlanes);
  if (channels < 3 || (mask & 7) != 7) {
    cv->error_code = FFT_ERROR_NEED_RGB;
    return 0;
  }
  return channels;
}

// Neutral padding of edge mode 1: black for luma and alpha, no colour for
// the chroma planes.
double neutral_value(int plane, bool yc) { return yc && (plane == 1 || plane == 2) ? 0.5 : 0.0; }

// The pass members of loading one channel (or plane) of image_2D.
void set_load_pass(FFTConvolver* cv, int channel) {
  cv->pass_source = cv->image_2D;
  cv->pass_channel_mask = 1 << channel;
  cv->pass_normalise = false;
  cv->pass_edge_mode = cv->edge_mode;
}

// Loads one channel (or plane) of image_2D into the grid in pass_buffer with
// the current edge mode: mode 1 starts from the neutral value everywhere,
// mode 2 fills the row padding in the load and then the rows above and below.
template <class Cell>
void load_channel(FFTConvolver* cv, Cell* grid, int channel, bool yc) {
  const std::size_t cells = static_cast<std::size_t>(cv->grid_width) * cv->grid_height;
  if (cv->edge_mode == 1)
    fftconv::fill_grid(grid, cells,
                       static_cast<typename fftconv::GridCell<Cell>::Real>(neutral_value(channel, yc)));
  cv->pass_buffer = grid;
  set_load_pass(cv, channel);
  cv->mp_exec(yc ? fftconv::mp_load_yc_rows<Cell> : fftconv::mp_load_rows<Cell>, cv->image_2D->height);
  if (cv->edge_mode == 2)
    fftconv::replicate_rows(grid, cv->grid_width, cv->grid_height, cv->offset_y, cv->image_2D->height);
}

// Forward transform, product with the PSF spectrum, inverse transform of the
// djbfft work grid.
template <class Cell>
bool filter_djb(FFTConvolver* cv) {
  cv->pass_buffer = cv->work_grid;
  if (!fftconv::fft_grid<Cell, FftOp::kForward>(cv)) return false;
  cv->mp_exec(fftconv::mp_multiply_rows<Cell>, cv->grid_height);
  if (cv->error_code != 0) return false;
  return fftconv::fft_grid<Cell, FftOp::kInverse>(cv);
}

}  // namespace

bool FFTConvolver::set_image_2D(image_data* image) {
  if (image == nullptr || image->data == nullptr || image->width != image_width ||
      image->height != image_height) {
    error_code = FFT_ERROR_IMAGE_SIZE;
    image_2D = nullptr;
    return false;
  }
  image_2D = image;
  return true;
}

// Errors 4 and 5, found before any work.
bool FFTConvolver::check_2D_call(image_data* target) {
  if (psf_image == nullptr || image_2D == nullptr) {
    error_code = FFT_ERROR_NOTHING_SET;
    return false;
  }
  if (target == nullptr || target->data == nullptr || target->width != image_2D->width ||
      target->height != image_2D->height || target->type != image_2D->type) {
    error_code = FFT_ERROR_MISMATCH;
    return false;
  }
  return true;
}

bool FFTConvolver::convolve_2D(image_data* target, int mask) {
  switch (engine) {
    case FFT_ENGINE_DJB_DOUBLE: return convolve_2D_djb(target, mask, true);
    case FFT_ENGINE_NONE: return convolve_2D_intel(target, mask);
    case FFT_ENGINE_FFTW: return convolve_2D_fftw(target, mask);
    default: return convolve_2D_djb(target, mask, false);
  }
}

bool FFTConvolver::convolve_2D_YC(image_data* target, int mask) {
  switch (engine) {
    case FFT_ENGINE_DJB_DOUBLE: return convolve_2D_YC_djb(target, mask, true);
    case FFT_ENGINE_NONE: return convolve_2D_YC_intel(target, mask);
    case FFT_ENGINE_FFTW: return convolve_2D_YC_fftw(target, mask);
    default: return convolve_2D_YC_djb(target, mask, false);
  }
}

bool FFTConvolver::convolve_2D_intel(image_data*, int) { return false; }
bool FFTConvolver::convolve_2D_YC_intel(image_data*, int) { return false; }

bool FFTConvolver::convolve_2D_djb(image_data* target, int mask, bool double_precision) {
  if (!check_2D_call(target)) return false;
  if (psf_spectrum == nullptr || work_grid == nullptr) {
    error_code = FFT_ERROR_NOTHING_SET;
    return false;
  }
  error_code = FFT_ERROR_NONE;
  const int channels = channels_of(image_2D, target);
  for (int i = 0; i < channels; ++i) {
    if ((mask & (1 << (i % 32))) == 0) continue;
    bool ok;
    if (double_precision) {
      load_channel(this, static_cast<complex8*>(work_grid), i, false);
      ok = error_code == 0 && filter_djb<complex8>(this);
    } else {
      load_channel(this, static_cast<complex4*>(work_grid), i, false);
      ok = error_code == 0 && filter_djb<complex4>(this);
    }
    if (!ok) return false;
    pass_buffer = work_grid;
    pass_target = target;
    pass_channel_mask = 1 << i;
    mp_exec(double_precision ? fftconv::mp_store_rows<complex8> : fftconv::mp_store_rows<complex4>,
            target->height);
    if (error_code != 0) return false;
  }
  return true;
}

// The work arrays, made on the first convolution after a PSF of a new grid
// size and kept, and the plans.
bool FFTConvolver::ensure_fftw_work() {
  const std::size_t cells = static_cast<std::size_t>(grid_width) * grid_height;
  const std::size_t spectrum_cells = fftconv::fftw_spectrum_cells(grid_width, grid_height);
  if (!fftconv::alloc_fftw_grids(fftw_work_real, fftw_work_spectrum, cells, spectrum_cells)) {
    error_code = FFT_ERROR_MEMORY;
    return false;
  }
  return ensure_fftw_plans();
}

bool FFTConvolver::convolve_2D_fftw(image_data* target, int mask) {
  if (!check_2D_call(target)) return false;
  if (fftw_psf_real == nullptr || fftw_psf_spectrum == nullptr) {
    error_code = FFT_ERROR_NOTHING_SET;
    return false;
  }
  error_code = FFT_ERROR_NONE;
  if (!ensure_fftw_work()) return false;
  const int channels = channels_of(image_2D, target);
  for (int i = 0; i < channels; ++i) {
    if ((mask & (1 << (i % 32))) == 0) continue;
    set_load_pass(this, i);
    pass_target = target;
    if (!fftconv::fftw_filter_image(this, fftconv::load_row<double>, neutral_value(i, false), nullptr))
      return false;
  }
  return true;
}

bool FFTConvolver::convolve_2D_YC_djb(image_data* target, int mask, bool double_precision) {
  if (!check_2D_call(target)) return false;
  if (psf_spectrum == nullptr || work_grid == nullptr) {
    error_code = FFT_ERROR_NOTHING_SET;
    return false;
  }
  const int channels = yc_channels(this, target, mask);
  if (channels == 0) return false;
  error_code = FFT_ERROR_NONE;
  int handled = 0;
  for (int i = 0; i < channels; ++i) {
    if ((mask & (1 << i)) == 0) continue;
    bool ok;
    if (double_precision) {
      load_channel(this, static_cast<complex8*>(work_grid), i, true);
      ok = error_code == 0 && filter_djb<complex8>(this);
    } else {
      load_channel(this, static_cast<complex4*>(work_grid), i, true);
      ok = error_code == 0 && filter_djb<complex4>(this);
    }
    if (!ok) return false;
    if (i < 3) {
      ok = double_precision ? save_complex_data_double(&yc_planes[i])
                            : save_complex_data_single(&yc_planes[i]);
      if (!ok) return false;
    }
    handled |= 1 << i;
  }
  pass_buffer = work_grid;
  pass_target = target;
  pass_channel_mask = handled;
  mp_exec(double_precision ? fftconv::mp_store_yc_rows<complex8> : fftconv::mp_store_yc_rows<complex4>,
          target->height);
  return error_code == 0;
}

// Float images are refused here as on the djbfft engines: the luma/chroma
// path works on samples in 0..1 and clamps its output to that range.
bool FFTConvolver::convolve_2D_YC_fftw(image_data* target, int mask) {
  if (!check_2D_call(target)) return false;
  if (fftw_psf_real == nullptr || fftw_psf_spectrum == nullptr) {
    error_code = FFT_ERROR_NOTHING_SET;
    return false;
  }
  const int channels = yc_channels(this, target, mask);
  if (channels == 0) return false;
  error_code = FFT_ERROR_NONE;
  if (!ensure_fftw_work()) return false;
  int handled = 0;
  for (int i = 0; i < channels; ++i) {
    if ((mask & (1 << i)) == 0) continue;
    // A kept plane takes the result directly and needs no copy of its own.
    if (i < 3 && !ensure_fftw_plane(&fftw_yc_planes[i])) return false;
    set_load_pass(this, i);
    if (!fftconv::fftw_filter_image(this, fftconv::load_yc_row<double>, neutral_value(i, true),
                                    i < 3 ? fftw_yc_planes[i] : fftw_work_real))
      return false;
    handled |= 1 << i;
  }
  pass_buffer = fftw_work_real;
  pass_target = target;
  pass_channel_mask = handled;
  mp_exec(fftconv::mp_store_yc_rows<double>, target->height);
  return error_code == 0;
}
