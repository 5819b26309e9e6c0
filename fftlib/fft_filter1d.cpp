// One-dimensional filtering: a symmetric filter along the rows, the columns
// or both, each line padded to a power of two and filtered through the
// single-precision real FFT whatever the convolver's engine.

#include "FFTConvolver.h"

#include "fft_passes.h"
#include "imagelib.h"
#include "kx_heap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr const char* kSource = "fft_filter1d.cpp";
constexpr int kLineAlignment = 16;
constexpr float kPi = 3.1415927f;

// No filter longer than this can be attached: the padded line holds the
// image's line plus the filter on both sides within 8192 samples.
constexpr double kMaxTaps = fftlib::kMaxSize;

// Smallest power of two not below n; 0 when it lies outside 2..8192.
int line_length(long long n) {
  if (n > fftlib::kMaxSize) return 0;
  int length = 1;
  while (length < n) length <<= 1;
  return length >= fftlib::kMinSize ? length : 0;
}

// The factor that brings the symmetric filter t[0] + 2 (t[1] + ... ) to unit
// sum. A filter summing to zero stays zero (the all-zero filter among them);
// one with a negative sum is brought to unit sum like any other, rather than
// being multiplied by its sum, which would flip and amplify it.
float normalising_factor(const float* taps, int count) {
  float sum = taps[0];
  for (int k = 1; k < count; ++k) sum += 2.0f * taps[k];
  return sum != 0.0f ? 1.0f / sum : 0.0f;
}

float sinc(float t) {
  if (t == 0.0f) return 1.0f;
  const float x = kPi * t;
  return std::sin(x) / x;
}

// Row pass (kRows) or column pass over a band of lines.
enum class LineDirection { kRows, kColumns };

template <LineDirection direction>
void mp_filter_lines(void* self, int first, int last) {
  auto* cv = static_cast<FFTConvolver*>(self);
  constexpr bool rows = direction == LineDirection::kRows;
  const image_data* src = rows ? cv->image_1D : cv->pass_column_image;
  const image_data* dst = rows ? cv->pass_row_image : cv->pass_target;
  const int n_grid = rows ? cv->grid_1D_width : cv->grid_1D_height;
  const int n = rows ? src->width : src->height;
  const int taps = cv->filter_1D_length;
  const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(n_grid);

  auto* line = static_cast<float*>(mem_align_alloc(bytes, kLineAlignment, false));
  auto* filter = static_cast<float*>(mem_align_alloc(bytes, kLineAlignment, false));
  if (line == nullptr || filter == nullptr) {
    if (line != nullptr) mem_align_free(line, false);
    if (filter != nullptr) mem_align_free(filter, false);
    cv->set_error_from_pass(FFT_ERROR_MEMORY);
    return;
  }

  // The filter wrapped around position 0, so that its centre is the origin
  // of the cyclic convolution; the spectrum carries the 1/N the inverse
  // transform leaves out.
  std::memset(filter, 0, bytes);
  const float factor = normalising_factor(cv->filter_1D, taps);
  for (int k = 0; k < taps; ++k) filter[k] = cv->filter_1D[k] * factor;
  for (int k = 1; k < taps; ++k) filter[n_grid - k] = cv->filter_1D[k] * factor;
  cv->djb_real_fft(n_grid, filter);
  cv->djb_real_scale(n_grid, filter);

  const int offset = (n_grid - n) / 2;
  const int channels = std::min(src->channels, dst->channels);
  for (int c = 0; c < channels; ++c) {
    if ((cv->pass_channel_mask & (1 << (c % 32))) == 0) continue;
    for (int l = first; l <= last; ++l) {
      if (cv->abort_requested()) break;
      std::memset(line, 0, bytes);
      if constexpr (rows) {
        const unsigned char* row = fftconv::image_row(src, l);
        for (int i = 0; i < n; ++i)
          line[offset + i] = static_cast<float>(fftconv::raw_sample(src, row, i, c));
      } else {
        for (int i = 0; i < n; ++i)
          line[offset + i] =
              static_cast<float>(fftconv::raw_sample(src, fftconv::image_row(src, i), l, c));
      }
      if (cv->edge_mode == 2) {
        std::fill(line, line + offset, line[offset]);
        std::fill(line + offset + n, line + n_grid, line[offset + n - 1]);
      }
      cv->djb_real_fft(n_grid, line);
      cv->djb_real_multiply(n_grid, line, filter);
      cv->djb_real_inverse(n_grid, line);
      if constexpr (rows) {
        unsigned char* row = fftconv::image_row(dst, l);
        for (int i = 0; i < n; ++i) fftconv::store_clamped(dst, row, i, c, line[offset + i]);
      } else {
        for (int i = 0; i < n; ++i)
          fftconv::store_clamped(dst, fftconv::image_row(dst, i), l, c, line[offset + i]);
      }
    }
  }
  mem_align_free(line, false);
  mem_align_free(filter, false);
}

}  // namespace

bool FFTConvolver::set_filter_1D(float* taps, int count) {
  if (filter_1D != nullptr) mem_align_free(filter_1D, false);
  filter_1D = nullptr;
  if (taps == nullptr || count < 1) {
    error_code = FFT_ERROR_NOTHING_SET;
    return false;
  }
  filter_1D = static_cast<float*>(
      mem_align_alloc(sizeof(float) * static_cast<std::size_t>(count), kLineAlignment, false));
  if (filter_1D == nullptr) {
    error_code = FFT_ERROR_MEMORY;
    return false;
  }
  std::memcpy(filter_1D, taps, sizeof(float) * static_cast<std::size_t>(count));
  filter_1D_length = count;
  return true;
}

bool FFTConvolver::set_standard_filter(int type, float size, float a, float) {
  float s;  // size'
  double count;
  switch (type) {
    case FFT_FILTER_BOX:
      s = std::max(size, 1.0f);
      count = std::trunc(static_cast<double>(s)) + 1;
      break;
    case FFT_FILTER_TRIANGLE:
      s = std::max(size, 0.01f);
      count = std::trunc(static_cast<double>(s)) + 1;
      break;
    case FFT_FILTER_GAUSSIAN:
    case FFT_FILTER_KEYS_CUBIC:
    case FFT_FILTER_BSPLINE:
    case FFT_FILTER_WINDOWED_SINC:
    case FFT_FILTER_LANCZOS2:
      s = static_cast<double>(size) < 0.01 ? 0.01f : size;
      count = 2 * std::ceil(static_cast<double>(s)) + 1;
      break;
    default: return false;
  }
  // A filter that could never be attached (or a size that is no number) is
  // refused like a block that cannot be allocated.
  if (!(count <= kMaxTaps)) return false;
  const int taps = static_cast<int>(count);
  auto* t = static_cast<float*>(kx_malloc(sizeof(float) * taps, kSource, __LINE__));
  if (t == nullptr) return false;

  const float keys_a = a == 0.0f ? -0.75f : a;
  const float sigma = static_cast<float>(static_cast<double>(s) * (1.0 / 3.0));
  const float two_sigma2 = static_cast<float>(2.0 * static_cast<double>(sigma) * sigma);
  for (int k = 0; k < taps; ++k) {
    const float kf = static_cast<float>(k);
    const float x = kf / s;
    float v = 0.0f;
    switch (type) {
      case FFT_FILTER_BOX: v = kf < s ? 1.0f : 0.0f; break;
      case FFT_FILTER_TRIANGLE: v = std::max(0.0f, 1.0f - x); break;
      case FFT_FILTER_GAUSSIAN:
        v = static_cast<float>(
            std::exp(-static_cast<long double>(k) * k * (1.0L / static_cast<long double>(two_sigma2))));
        break;
      case FFT_FILTER_KEYS_CUBIC: {
        const float A = keys_a;
        if (x < 1.0f)
          v = 1.0f + x * x * ((A + 2.0f) * x - (A + 3.0f));
        else if (x < 2.0f)
          v = A * x * x * x - 5.0f * A * x * x + 8.0f * A * x - 4.0f * A;
        break;
      }
      case FFT_FILTER_BSPLINE:
        if (x < 1.0f)
          v = (4.0f + x * x * (3.0f * x - 6.0f)) / 6.0f;
        else if (x < 2.0f)
          v = (8.0f + x * (-12.0f + x * (6.0f - x))) / 6.0f;
        break;
      case FFT_FILTER_WINDOWED_SINC:
        if (x < 2.0f) v = sinc(x) * (0.5f + 0.5f * std::cos(kPi * x / 4.0f));
        break;
      case FFT_FILTER_LANCZOS2:
        if (x < 2.0f) v = sinc(x) * sinc(x / 2.0f);
        break;
      default: break;
    }
    t[k] = v;
  }
  set_filter_1D(t, taps);
  kx_free(t, kSource, __LINE__);
  return true;
}

bool FFTConvolver::set_image_1D(image_data* image) {
  image_1D = nullptr;
  if (image == nullptr || image->data == nullptr) {
    error_code = FFT_ERROR_NOTHING_SET;
    return false;
  }
  image_1D_width = image->width;
  image_1D_height = image->height;
  const long long pad = 2LL * std::max(filter_1D_length, 0);
  grid_1D_width = line_length(image_1D_width + pad);
  grid_1D_height = line_length(image_1D_height + pad);
  if (grid_1D_width == 0 || grid_1D_height == 0) {
    error_code = FFT_ERROR_SIZE;
    return false;
  }
  if (image_1D_copy != nullptr) image_data_delete(image_1D_copy);
  image_1D_copy = image_data_copy(image);
  if (image_1D_copy == nullptr) {
    error_code = FFT_ERROR_MEMORY;
    return false;
  }
  image_1D = image;
  return true;
}

bool FFTConvolver::convolve_1D(image_data* out, int channel_mask, int flags) {
  if (filter_1D == nullptr || image_1D == nullptr || image_1D_copy == nullptr) {
    error_code = FFT_ERROR_NOTHING_SET;
    return false;
  }
  if (out == nullptr || out->data == nullptr || out->width != image_1D_width ||
      out->height != image_1D_height || out->type != image_1D->type) {
    error_code = FFT_ERROR_MISMATCH;
    return false;
  }
  // A filter replaced after the image was attached may be longer than the
  // padded lines were made for: the lengths follow the current filter.
  const long long pad = 2LL * filter_1D_length;
  grid_1D_width = line_length(image_1D_width + pad);
  grid_1D_height = line_length(image_1D_height + pad);
  if (grid_1D_width == 0 || grid_1D_height == 0) {
    error_code = FFT_ERROR_SIZE;
    return false;
  }

  pass_channel_mask = channel_mask;
  const bool along_rows = (flags & 1) != 0;
  const bool along_columns = (flags & 2) != 0;
  if (along_rows) {
    error_code = FFT_ERROR_NONE;
    pass_row_image = along_columns ? image_1D_copy : out;
    mp_exec(mp_filter_lines<LineDirection::kRows>, image_1D_height);
    if (error_code != FFT_ERROR_NONE) return false;
  }
  if (!along_columns) return true;
  error_code = FFT_ERROR_NONE;
  pass_column_image = along_rows ? image_1D_copy : image_1D;
  pass_target = out;
  mp_exec(mp_filter_lines<LineDirection::kColumns>, image_1D_width);
  return error_code == FFT_ERROR_NONE;
}
