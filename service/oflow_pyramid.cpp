// Row splitting, whole-frame workers, kernels and the separable convolution,
// the image pyramids, expansion of a level to the next finer one and the
// two point samplers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kx_heap.h"
#include "kx_log.h"
#include "kx_threads.h"
#include "oflow_guard.h"
#include "oflow_internal.h"

namespace {

constexpr float kBinomial3[3] = {0.25f, 0.5f, 0.25f};
constexpr float kSmooth5[5] = {0.0025f, 0.225f, 0.545f, 0.225f, 0.0025f};
constexpr float kHalfBand11[11] = {0.019725f,  0.021012f,  -0.071895f, -0.033373f,
                                   0.300149f,  0.528764f,  0.300149f,  -0.033373f,
                                   -0.071895f, 0.021012f,  0.019725f};

// Luminance weights on the 8-bit scale: R, G and B of a full-scale pixel sum
// to 255 before the scale factor brings them to 0..255.
constexpr float kLumaR = 54.1875f;
constexpr float kLumaG = 182.427f;
constexpr float kLumaB = 18.3855f;
constexpr float kLuma16Scale = 1.5259022e-5f;  // 1/65535
constexpr float kLuma8Scale = 0.0039215689f;   // 1/255
constexpr float kSample16Scale = 255.0f / 65535.0f;

// Gaussian taps below this weight are dropped.
constexpr double kGaussianCut = 1e-5;

void exec_entry(void* job_word, void*, void*, void*, void*, void*) {
  const FlowJob& job = *static_cast<const FlowJob*>(job_word);
  int start = 0;
  int end = 0;
  flow_band(job.first, job.last, &start, &end);
  if (start < end) job.worker(job, start, end);
}

void fill_rows(const FlowJob& j, int start, int end) {
  float* p = j.dst + static_cast<size_t>(start) * j.w;
  std::fill(p, p + static_cast<size_t>(end - start) * j.w, j.value);
}

void copy_rows(const FlowJob& j, int start, int end) {
  size_t offset = static_cast<size_t>(start) * j.w;
  memcpy(j.dst + offset, j.src + offset, static_cast<size_t>(end - start) * j.w * sizeof(float));
}

void scale_rows(const FlowJob& j, int start, int end) {
  const size_t n0 = static_cast<size_t>(start) * j.w;
  const size_t n1 = static_cast<size_t>(end) * j.w;
  const float f = j.value;
  for (size_t i = n0; i < n1; ++i) j.dst[i] = f * j.src[i];
}

// Output rows [start, end) of a frame half the size of the w x h source.
void decimate_rows(const FlowJob& j, int start, int end) {
  const int w = j.w;
  const int ow = w / 2;
  for (int y = start; y < end; ++y) {
    const float* r0 = j.src + static_cast<size_t>(2 * y) * w;
    const float* r1 = r0 + w;
    float* out = j.dst + static_cast<size_t>(y) * ow;
    for (int x = 0; x + 1 < w; x += 2)
      out[x / 2] = 0.25f * (r0[x] + r0[x + 1] + r1[x] + r1[x + 1]);
  }
}

// One row convolved: the row at offset half of buf, its end samples
// repeated on both sides, then the centred kernel summed in tap order. The
// sum runs tap by tap over the whole row, so that every output is the same
// ordered float sum the single-sample loop gives while the row goes through
// the vector unit.
inline void convolve_row(const float* row, float* buf, float* __restrict out, int w, const float* kernel,
                         int taps) {
  const int half = taps / 2;
  memcpy(buf + half, row, static_cast<size_t>(w) * sizeof(float));
  const float first = buf[half];
  const float last = buf[half + w - 1];
  for (int i = 0; i < half; ++i) {
    buf[i] = first;
    buf[half + w + i] = last;
  }
  const float* __restrict in = buf;
  for (int x = 0; x < w; ++x) out[x] = 0.0f;
  for (int k = 0; k < taps; ++k) {
    const float c = kernel[k];
    const float* __restrict b = in + k;
    for (int x = 0; x < w; ++x) out[x] += b[x] * c;
  }
}

// Row pass, each row through the thread's buffer.
FLOW_VECTOR_CLONES void convolve_rows(const FlowJob& j, int start, int end) {
  float* const buf = j.base->conv_rows[flow_thread_slot()];
  for (int y = start; y < end; ++y)
    convolve_row(j.src + static_cast<size_t>(y) * j.w, buf, j.dst + static_cast<size_t>(y) * j.w, j.w, j.kernel,
                 j.taps);
}

// Column pass, in place, on strips of adjacent columns walked row by row so
// that the loads are contiguous. A row is overwritten only after its
// original values have gone into a ring of the last half + 1 original rows,
// which is all that later rows still read above themselves; rows below are
// read from the frame, not yet overwritten. The ends repeat the first and
// last row, as the padded column would.
FLOW_VECTOR_CLONES void convolve_columns(const FlowJob& j, int start, int end) {
  float* const ring = j.base->conv_rows[flow_thread_slot()];
  const int half = j.taps / 2;
  const int depth = half + 1;
  const int w = j.w;
  const int h = j.h;
  const int strip = std::max(1, j.base->conv_capacity / depth);
  for (int x0 = start; x0 < end; x0 += strip) {
    const int n = std::min(strip, end - x0);
    for (int y = 0; y < h; ++y) {
      float* __restrict out = j.dst + static_cast<size_t>(y) * w + x0;
      memcpy(ring + static_cast<size_t>(y % depth) * strip, out, static_cast<size_t>(n) * sizeof(float));
      for (int x = 0; x < n; ++x) out[x] = 0.0f;
      for (int k = 0; k < j.taps; ++k) {
        const int r = std::clamp(y + k - half, 0, h - 1);
        const float* __restrict b = r <= y ? ring + static_cast<size_t>(r % depth) * strip
                                           : j.dst + static_cast<size_t>(r) * w + x0;
        const float c = j.kernel[k];
        for (int x = 0; x < n; ++x) out[x] += b[x] * c;
      }
    }
  }
}

// Convolution and halving in one pass, thread by thread over output rows:
// the rows of the source a band needs are convolved along x into a ring of
// taps + 1 rows, the two source rows of an output row along y from the
// ring, and those two averaged in pairs of columns. Every sum is the one
// flow_convolve and flow_decimate give, in the same order, so the output is
// theirs to the bit, without the full-size intermediate going through
// memory twice.
FLOW_VECTOR_CLONES void convolve_decimate_rows(const FlowJob& j, int start, int end) {
  const int w = j.w;
  const int h = j.h;
  const int taps = j.taps;
  const int half = taps / 2;
  const int slots = taps + 1;
  float* const scratch = j.base->conv_rows[flow_thread_slot()];
  float* const padded = scratch;                        // w + taps
  float* const ring = padded + w + taps;                // slots rows of w
  float* const pair = ring + static_cast<size_t>(slots) * w;  // two rows of w
  int next_row = -1;  // the ring holds clamped rows up to next_row - 1
  auto row_slot = [&](int r) { return ring + static_cast<size_t>(r % slots) * w; };
  const int ow = w / 2;
  for (int y = start; y < end; ++y) {
    const int lo = std::max(0, 2 * y - half);
    const int hi = std::min(h - 1, 2 * y + 1 + half);
    if (next_row < lo) next_row = lo;
    for (; next_row <= hi; ++next_row)
      convolve_row(j.src + static_cast<size_t>(next_row) * w, padded, row_slot(next_row), w, j.kernel, taps);
    for (int s = 0; s < 2; ++s) {
      const int yy = 2 * y + s;
      float* __restrict out = pair + static_cast<size_t>(s) * w;
      for (int x = 0; x < w; ++x) out[x] = 0.0f;
      for (int k = 0; k < taps; ++k) {
        const float* __restrict b = row_slot(std::clamp(yy + k - half, 0, h - 1));
        const float c = j.kernel[k];
        for (int x = 0; x < w; ++x) out[x] += b[x] * c;
      }
    }
    const float* r0 = pair;
    const float* r1 = pair + w;
    float* out = j.dst + static_cast<size_t>(y) * ow;
    const float factor = j.value;
    for (int x = 0; x + 1 < w; x += 2) out[x / 2] = factor * (0.25f * (r0[x] + r0[x + 1] + r1[x] + r1[x + 1]));
    // The copy of the output row's own two source rows.
    if (j.dst2)
      memcpy(j.dst2 + static_cast<size_t>(2 * y) * w, j.src + static_cast<size_t>(2 * y) * w,
             static_cast<size_t>(2) * w * sizeof(float));
  }
}

// Level 0 of every channel of one image, picture rows [start, end): the
// picture goes into the window, and its edge samples are repeated out to
// the padded frame's sides so that the padding holds no false edge.
void level0_rows(const FlowJob& j, int start, int end) {
  oflow_base_str* b = j.base;
  const oflow_level& L = b->levels[0];
  const int w = b->width;
  const int k = j.image_channels;
  const int pw = b->padded_width;
  const bool luminance = b->active_channels == 1 && k > 2;
  const bool second = j.component != 0;
  for (int c = 0; c < b->active_channels; ++c) {
    float* plane = second ? L.img2[c] : L.img1[c];
    for (int y = start; y < end; ++y) {
      float* row = plane + static_cast<size_t>(b->y0 + y) * pw;
      float* out = row + b->x0;
      const size_t base_index = static_cast<size_t>(y) * w * k;
      if (j.is_16bit) {
        const uint16_t* px = static_cast<const uint16_t*>(j.pixels) + base_index;
        if (luminance) {
          for (int x = 0; x < w; ++x, px += k)
            out[x] = (px[0] * kLumaR + px[1] * kLumaG + px[2] * kLumaB) * kLuma16Scale;
        } else {
          for (int x = 0; x < w; ++x, px += k) out[x] = px[c] * kSample16Scale;
        }
      } else {
        const uint8_t* px = static_cast<const uint8_t*>(j.pixels) + base_index;
        if (luminance) {
          for (int x = 0; x < w; ++x, px += k)
            out[x] = (px[0] * kLumaR + px[1] * kLumaG + px[2] * kLumaB) * kLuma8Scale;
        } else {
          for (int x = 0; x < w; ++x, px += k) out[x] = static_cast<float>(px[c]);
        }
      }
      std::fill(row, out, out[0]);
      std::fill(out + w, row + pw, out[w - 1]);
    }
  }
}

inline float bilinear_at(const float* c, int cw, float xs, float ys) {
  const int x0 = static_cast<int>(xs);
  const int y0 = static_cast<int>(ys);
  const float fx = xs - static_cast<float>(x0);
  const float fy = ys - static_cast<float>(y0);
  const float* r0 = c + static_cast<size_t>(y0) * cw + x0;
  const float* r1 = r0 + cw;
  const float left = r0[0] * (1.0f - fy) + r1[0] * fy;
  const float right = r0[1] * (1.0f - fy) + r1[1] * fy;
  return left * (1.0f - fx) + right * fx;
}

// Fine pixel x sits at coarse x/2 - 1/4: the centres of a 2x2 block of the
// finer level straddle the centre of the coarse pixel they were averaged to.
inline float coarse_coord(int x) { return static_cast<float>(x) * 0.5f - 0.25f; }

// Fine pixels 2m + 1 and 2m + 2 sit a quarter and three quarters of the way
// from coarse column m to m + 1, and every fine row at a fixed fraction
// between two coarse rows: each coarse column is interpolated vertically
// once per row and shared by the two fine pixels beside it. Weights and
// order are those of bilinear_at, so the values are the same.
FLOW_VECTOR_CLONES void expand_bilinear_rows(const FlowJob& j, int start, int end) {
  const int w = j.w;
  const int cw = w / 2;
  constexpr int kChunk = 256;
  float col[kChunk + 1];
  for (int y = start; y < end; ++y) {
    float* out = j.dst + static_cast<size_t>(y) * w;
    const float ys = coarse_coord(y);
    const int y0 = static_cast<int>(ys);
    const float fy = ys - static_cast<float>(y0);
    const float gy = 1.0f - fy;
    const float* r0 = j.src + static_cast<size_t>(y0) * cw;
    const float* r1 = r0 + cw;
    // Fine columns 1 .. w - 2 read coarse columns 0 .. (w - 3) / 2 + 1.
    const int m_end = (w - 3) / 2 + 1;
    for (int m0 = 0; m0 < m_end; m0 += kChunk) {
      const int n = std::min(kChunk, m_end - m0);
      for (int i = 0; i <= n; ++i) col[i] = r0[m0 + i] * gy + r1[m0 + i] * fy;
      for (int i = 0; i < n; ++i) {
        const int x = 2 * (m0 + i) + 1;
        out[x] = col[i] * 0.75f + col[i + 1] * 0.25f;
        if (x + 1 <= w - 2) out[x + 1] = col[i] * 0.25f + col[i + 1] * 0.75f;
      }
    }
  }
}

void expand_bspline_rows(const FlowJob& j, int start, int end) {
  const int w = j.w;
  const int cw = w / 2;
  const int ch = j.h / 2;
  for (int y = start; y < end; ++y) {
    float* out = j.dst + static_cast<size_t>(y) * w;
    const float ys = coarse_coord(y);
    for (int x = 1; x <= w - 2; ++x)
      out[x] = flow_sample_bspline(j.src, cw, ch, coarse_coord(x), ys);
  }
}

// Bilinear ring for the bicubic expansion: the pixels whose 4x4 cubic
// neighbourhood would reach outside the coarse frame.
void expand_border(const float* coarse, float* dst, int w, int h) {
  const int cw = w / 2;
  auto put = [&](int x, int y) {
    dst[static_cast<size_t>(y) * w + x] = bilinear_at(coarse, cw, coarse_coord(x), coarse_coord(y));
  };
  const int rows[4] = {1, 2, h - 3, h - 2};
  for (int y : rows) {
    if (y < 1 || y > h - 2) continue;
    for (int x = 1; x <= w - 2; ++x) put(x, y);
  }
  const int cols[4] = {1, 2, w - 3, w - 2};
  for (int y = 3; y <= h - 4; ++y)
    for (int x : cols)
      if (x >= 1 && x <= w - 2) put(x, y);
}

inline float catmull_rom(float p0, float p1, float p2, float p3, float t) {
  return flow_catmull_rom(p0, p1, p2, p3, t);
}

// Fine pixels 3 .. w - 4 of rows [start, end) by bicubic interpolation, as
// flow_sample_bicubic gives them. A fine column has the same coarse
// neighbourhood and fraction in every row, so the horizontal interpolation
// along a coarse row serves all the fine rows that read that row: it is
// done once per coarse row and strip of columns and kept in a ring of four
// rows. Pixels whose neighbourhood would leave the coarse frame (only with
// odd sizes) go to the sampler itself.
void expand_bicubic_rows(const FlowJob& j, int start, int end) {
  const int w = j.w;
  const int cw = w / 2;
  const int ch = j.h / 2;
  constexpr int kStrip = 128;
  float ring[4][kStrip];
  int ring_row[4];
  for (int x_a = 3; x_a <= w - 4; x_a += kStrip) {
    const int x_b = std::min(x_a + kStrip, w - 3);
    // Columns of the strip whose coarse neighbourhood lies inside.
    int inner_end = x_a;
    while (inner_end < x_b && static_cast<int>(coarse_coord(inner_end)) + 2 < cw) ++inner_end;
    for (int& r : ring_row) r = -1;
    for (int y = start; y < end; ++y) {
      float* out = j.dst + static_cast<size_t>(y) * w;
      const float ys = coarse_coord(y);
      const int y0 = static_cast<int>(ys);
      const float fy = ys - static_cast<float>(y0);
      if (y0 < 1 || y0 + 2 >= ch || fy == 0.0f) {
        for (int x = x_a; x < x_b; ++x) out[x] = flow_sample_bicubic(j.src, cw, ch, coarse_coord(x), ys);
        continue;
      }
      const float* rows[4];
      for (int k = 0; k < 4; ++k) {
        const int r = y0 - 1 + k;
        float* cached = ring[r & 3];
        if (ring_row[r & 3] != r) {
          const float* src = j.src + static_cast<size_t>(r) * cw;
          for (int x = x_a; x < inner_end; ++x) {
            const float xs = coarse_coord(x);
            const int x0 = static_cast<int>(xs);
            const float* c = src + (x0 - 1);
            cached[x - x_a] = catmull_rom(c[0], c[1], c[2], c[3], xs - static_cast<float>(x0));
          }
          ring_row[r & 3] = r;
        }
        rows[k] = cached;
      }
      for (int x = x_a; x < inner_end; ++x) {
        const int i = x - x_a;
        out[x] = catmull_rom(rows[0][i], rows[1][i], rows[2][i], rows[3][i], fy);
      }
      for (int x = inner_end; x < x_b; ++x)
        out[x] = flow_sample_bicubic(j.src, cw, ch, coarse_coord(x), ys);
    }
  }
}

inline double bspline_weight(double t) {
  t = std::fabs(t);
  if (t < 1.0) return t * t * t * 0.5 - t * t + 2.0 / 3.0;
  if (t < 2.0) {
    const double s = 2.0 - t;
    return s * s * s / 6.0;
  }
  return 0.0;
}

}  // namespace

const float kFlowCoarseKernel[5] = {0.002f, 0.225f, 0.545f, 0.225f, 0.002f};

// ---------------------------------------------------------------------------
// Splitting.

int flow_nprocs() {
  int n = kxmp_get_nprocs();
  if (n < 1) n = 1;
  return n > kFlowMaxThreads ? kFlowMaxThreads : n;
}

int flow_thread_slot() {
  int t = kxmp_id();
  return (t < 0 || t >= kFlowMaxThreads) ? 0 : t;
}

void flow_band(int first, int last, int* start, int* end) {
  const int n = flow_nprocs();
  const int t = kxmp_id();
  if (n <= 1) {
    *start = first;
    *end = last;
    return;
  }
  if (t < 0 || t >= n) {
    *start = *end = last;
    return;
  }
  const int band = static_cast<int>(static_cast<float>(last - first) / static_cast<float>(n));
  if (band == 0) {
    *start = t == 0 ? first : last;
    *end = last;
    return;
  }
  *start = first + t * band;
  *end = *start + band;
  if (*end > last || t == n - 1) *end = last;
}

bool flow_split(int rows) { return rows > kFlowSplitRows && flow_nprocs() > 1; }

void flow_run(const FlowJob& job, bool split) {
  if (job.first >= job.last) return;
  if (job.base && flow_halted(job.base)) return;
  if (split && flow_nprocs() > 1) {
    kxmp_exec(reinterpret_cast<kxmp_exec_fn>(exec_entry), const_cast<FlowJob*>(&job), nullptr,
              nullptr, nullptr, nullptr, nullptr);
  } else {
    job.worker(job, job.first, job.last);
  }
  // After the run, so that a run whose result decides the analysis's path
  // (the image difference) is never the one skipped.
  if (job.base) flow_halt_between_bands(job.base);
}

void flow_fill(float* dst, float value, int w, int h) {
  FlowJob j;
  j.worker = fill_rows;
  j.dst = dst;
  j.value = value;
  j.w = w;
  j.last = h;
  flow_run(j, true);
}

void flow_copy(float* dst, const float* src, int w, int h) {
  if (dst == src) return;
  if (flow_nprocs() <= 1) {
    memcpy(dst, src, static_cast<size_t>(w) * h * sizeof(float));
    return;
  }
  FlowJob j;
  j.worker = copy_rows;
  j.dst = dst;
  j.src = src;
  j.w = w;
  j.last = h;
  flow_run(j, true);
}

void flow_scale(float* dst, const float* src, float factor, int w, int h) {
  FlowJob j;
  j.worker = scale_rows;
  j.dst = dst;
  j.src = src ? src : dst;
  j.value = factor;
  j.w = w;
  j.last = h;
  flow_run(j, flow_split(h));
}

void flow_decimate(const float* src, float* dst, int w, int h) {
  FlowJob j;
  j.worker = decimate_rows;
  j.dst = dst;
  j.src = src;
  j.w = w;
  j.h = h;
  j.last = h / 2;
  flow_run(j, flow_split(h / 2));
}

bool flow_poll_halt(oflow_base_str* base) {
  // Work that ran out of memory stops as if halted; flow_analyze then fails.
  if (base->status == FLOW_STATUS_ABORTED || base->out_of_memory) return true;
  const unsigned char answer = analyze_progress_poll(base->socket, false);
  // A client that has gone away takes no result: its analysis stops as if
  // halted, so that its slot comes free now rather than when the work is
  // done.
  return answer == POLL_HALT || (answer == POLL_FAILED && analyze_client_gone(base->socket));
}

// ---------------------------------------------------------------------------
// Kernels and convolution.

float* flow_make_gaussian_kernel(int* taps, float radius) {
  float r = std::max(radius, 0.01f);
  const int a = static_cast<int>(std::ceil(r));
  const int candidates = 2 * a + 1;
  float* kernel = static_cast<float*>(
      kx_malloc(static_cast<size_t>(candidates) * sizeof(float), __FILE__, __LINE__));
  if (!kernel) {
    kx_notify(KX_ERROR, "FLOW ALLOCATION ERROR: Not enough (%d) memory.\n", 4 * candidates);
    if (taps) *taps = 0;
    return nullptr;
  }
  const double sigma = r / 3.0;
  const double d = 2.0 * sigma * sigma;
  double sum = 0.0;
  int n = 0;
  for (int k = -a; k <= a; ++k) {
    const float weight = expf(static_cast<float>(-static_cast<double>(k) * k / d));
    if (weight > kGaussianCut) {
      kernel[n++] = weight;
      sum += weight;
    }
  }
  for (int i = 0; i < n; ++i) kernel[i] = static_cast<float>(kernel[i] / sum);
  if (taps) *taps = n;
  kx_notify(KX_DEBUG, "Create Gaussian blur kernel, radius: %f pixels.\n", r);
  return kernel;
}

void flow_set_pyramid_filter(oflow_base_str* base, int type, float radius) {
  if (base->pyramid_filter) kx_free(base->pyramid_filter, __FILE__, __LINE__);
  base->pyramid_filter = nullptr;
  base->pyramid_filter_taps = 0;
  const float* fixed = nullptr;
  int taps = 0;
  switch (type) {
    case FLOW_FILTER_BINOMIAL3:
      fixed = kBinomial3;
      taps = 3;
      break;
    case FLOW_FILTER_SMOOTH5:
      fixed = kSmooth5;
      taps = 5;
      break;
    case FLOW_FILTER_HALFBAND11:
      fixed = kHalfBand11;
      taps = 11;
      break;
    case FLOW_FILTER_GAUSSIAN:
      if (radius > 0.0f) {
        base->pyramid_filter = flow_make_gaussian_kernel(&base->pyramid_filter_taps, radius);
        if (!base->pyramid_filter) base->out_of_memory = true;
      }
      return;
    default:
      return;
  }
  float* copy = static_cast<float*>(kx_malloc(taps * sizeof(float), __FILE__, __LINE__));
  if (!copy) {
    kx_notify(KX_ERROR, "FLOW ALLOCATION ERROR: Not enough (%d) memory.\n",
              static_cast<int>(taps * sizeof(float)));
    base->out_of_memory = true;
    return;
  }
  memcpy(copy, fixed, taps * sizeof(float));
  base->pyramid_filter = copy;
  base->pyramid_filter_taps = taps;
}

namespace {

// Per-thread rows of at least `need` floats each; false (none kept, and the
// record marked out of memory) when they cannot be allocated.
bool ensure_conv_rows(oflow_base_str* base, int need) {
  if (need <= base->conv_capacity) return true;
  // Twice what this call needs, so that the next few sizes fit as well.
  const int n = flow_nprocs();
  const int capacity = 2 * need;
  bool ok = true;
  for (int i = kFlowMaxThreads - 1; i >= 0; --i) {
    if (base->conv_rows[i]) kx_free(base->conv_rows[i], __FILE__, __LINE__);
    base->conv_rows[i] = nullptr;
  }
  for (int i = 0; i < n && ok; ++i) {
    base->conv_rows[i] = static_cast<float*>(
        kx_malloc(static_cast<size_t>(capacity) * sizeof(float), __FILE__, __LINE__));
    ok = base->conv_rows[i] != nullptr;
  }
  if (!ok) {
    for (int i = 0; i < n; ++i) {
      if (base->conv_rows[i]) kx_free(base->conv_rows[i], __FILE__, __LINE__);
      base->conv_rows[i] = nullptr;
    }
    base->f_nbuffers = 0;
    base->conv_capacity = 0;
    kx_notify(KX_ERROR, "FLOW ALLOCATION ERROR: Not enough (%lld) memory for convolution rows.\n",
              static_cast<long long>(capacity) * static_cast<long long>(sizeof(float)) * n);
    base->out_of_memory = true;
    return false;
  }
  base->f_nbuffers = n;
  base->conv_capacity = capacity;
  return true;
}

}  // namespace

bool flow_convolve_decimate(oflow_base_str* base, const float* src, float* dst, float* copy, int w, int h,
                            const float* kernel, int taps, float factor) {
  if (!kernel || taps <= 0 || w < 2 || h < 2) return false;
  // The padded row, the ring of taps + 1 rows and the two rows of a pair.
  const long long need = static_cast<long long>(w) * (taps + 3) + w + taps;
  if (need > 0x7fffffff / 2 || !ensure_conv_rows(base, static_cast<int>(need))) return false;
  FlowJob j;
  j.base = base;
  j.worker = convolve_decimate_rows;
  j.src = src;
  j.dst = dst;
  j.dst2 = copy;
  j.w = w;
  j.h = h;
  j.kernel = kernel;
  j.taps = taps;
  j.value = factor;
  j.last = h / 2;
  flow_run(j, flow_split(h));
  return true;
}

int flow_convolve(oflow_base_str* base, const float* src, float* dst, int w, int h,
                  const float* kernel, int taps) {
  if (!kernel || taps <= 0 || w <= 0 || h <= 0) return -1;
  if (!ensure_conv_rows(base, std::max(w, h) + taps)) return -1;
  FlowJob j;
  j.base = base;
  j.src = src;
  j.dst = dst;
  j.w = w;
  j.h = h;
  j.kernel = kernel;
  j.taps = taps;
  j.worker = convolve_rows;
  j.last = h;
  flow_run(j, flow_split(h));
  j.worker = convolve_columns;
  j.last = w;
  flow_run(j, flow_split(w));
  return 0;
}

// ---------------------------------------------------------------------------
// Pyramids.

void flow_fix_brightness(float* img1, float* img2, int w, int h) {
  const size_t n = static_cast<size_t>(w) * h;
  if (n == 0) return;
  float s1 = 0.0f;
  float s2 = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    s1 += img1[i];
    s2 += img2[i];
  }
  const float m1 = s1 / static_cast<float>(n);
  const float m2 = s2 / static_cast<float>(n);
  const float half = (m2 - m1) * 0.5f;
  for (size_t i = 0; i < n; ++i) {
    img1[i] += half;
    img2[i] -= half;
  }
}

void flow_build_pyramid(oflow_base_str* base, const void* pixels1, const void* pixels2,
                        int image_channels, bool is_16bit) {
  base->status = FLOW_STATUS_PYRAMID;
  if (!pixels1 || !pixels2 || image_channels < 1 || base->out_of_memory) {
    base->active_channels = 0;
    return;
  }
  // An estimator set up for more channels than this pair carries estimates
  // the ones it has; reading a sample the pixels do not hold would overrun.
  base->active_channels = std::min(base->channels, image_channels);
  for (int i = 0; i < kFlowMaxLevels; ++i) {
    base->levels[i].first = base->levels[i].img1[0];
    base->levels[i].second = base->levels[i].img2[0];
  }
  const int pw = base->padded_width;
  for (int i = 0; i < base->levels_used; ++i) {
    if (flow_poll_halt(base)) {
      base->status = FLOW_STATUS_ABORTED;
      return;
    }
    if (i == 0) {
      FlowJob j;
      j.worker = level0_rows;
      j.base = base;
      j.image_channels = image_channels;
      j.is_16bit = is_16bit;
      j.last = base->height;
      for (int img = 0; img < 2; ++img) {
        j.component = img;
        j.pixels = img == 0 ? pixels1 : pixels2;
        flow_run(j, flow_nprocs() > 1);
        for (int c = 0; c < base->active_channels; ++c) {
          float* plane = img == 0 ? base->levels[0].img1[c] : base->levels[0].img2[c];
          const float* top_row = plane + static_cast<size_t>(base->y0) * pw;
          const float* bottom_row = plane + static_cast<size_t>(base->y1 - 1) * pw;
          for (int y = 0; y < base->y0; ++y)
            memcpy(plane + static_cast<size_t>(y) * pw, top_row, pw * sizeof(float));
          for (int y = base->y1; y < base->padded_height; ++y)
            memcpy(plane + static_cast<size_t>(y) * pw, bottom_row, pw * sizeof(float));
        }
      }
      if (base->fix_brightness)
        flow_fix_brightness(base->levels[0].img1[0], base->levels[0].img2[0], pw,
                            base->padded_height);
      continue;
    }
    if (i >= base->depth) continue;
    const oflow_level& fine = base->levels[i - 1];
    const oflow_level& coarse = base->levels[i];
    const bool own = i <= 2 && base->pyramid_filter_taps > 0;
    const float* kernel = own ? base->pyramid_filter : kFlowCoarseKernel;
    const int taps = own ? base->pyramid_filter_taps : kFlowCoarseKernelTaps;
    for (int c = 0; c < base->active_channels; ++c) {
      if (flow_convolve(base, fine.img1[c], base->residual, fine.width, fine.height, kernel, taps) != 0)
        return;
      flow_decimate(base->residual, coarse.img1[c], fine.width, fine.height);
      if (flow_convolve(base, fine.img2[c], base->residual, fine.width, fine.height, kernel, taps) != 0)
        return;
      flow_decimate(base->residual, coarse.img2[c], fine.width, fine.height);
    }
  }
}

// ---------------------------------------------------------------------------
// Expansion and samplers.

void flow_expand(oflow_base_str* base, const float* coarse, float* dst, int w, int h,
                 int interpolator) {
  (void)base;
  FlowJob j;
  j.src = coarse;
  j.dst = dst;
  j.w = w;
  j.h = h;
  if (interpolator == FLOW_INTERP_BICUBIC) {
    expand_border(coarse, dst, w, h);
    j.worker = expand_bicubic_rows;
    j.first = 3;
    j.last = h - 3;
  } else {
    j.worker = interpolator == FLOW_INTERP_BSPLINE ? expand_bspline_rows : expand_bilinear_rows;
    j.first = 1;
    j.last = h - 1;
  }
  flow_run(j, flow_split(h));
  for (int y = 0; y < h; ++y) {
    float* row = dst + static_cast<size_t>(y) * w;
    row[0] = row[1];
    row[w - 1] = row[w - 2];
  }
  memcpy(dst, dst + w, w * sizeof(float));
  memcpy(dst + static_cast<size_t>(h - 1) * w, dst + static_cast<size_t>(h - 2) * w,
         w * sizeof(float));
}

float flow_sample_bicubic(const float* src, int w, int h, float x, float y) {
  const int x0 = static_cast<int>(x);
  const int y0 = static_cast<int>(y);
  const float fx = x - static_cast<float>(x0);
  const float fy = y - static_cast<float>(y0);
  auto at = [&](int xx, int yy) {
    xx = std::clamp(xx, 0, w - 1);
    yy = std::clamp(yy, 0, h - 1);
    return src[static_cast<size_t>(yy) * w + xx];
  };
  // On a sample position in both directions nothing is interpolated; on a
  // grid line in one direction the cubic still runs along the other, so a
  // position half-way between two rows never snaps to one of them.
  if (fx == 0.0f && fy == 0.0f) return at(x0, y0);
  if (x0 >= 1 && y0 >= 1 && x0 + 2 < w && y0 + 2 < h) return flow_bicubic_inside(src, w, x, y);
  float rows[4];
  for (int k = 0; k < 4; ++k) {
    const int yy = y0 - 1 + k;
    rows[k] = catmull_rom(at(x0 - 1, yy), at(x0, yy), at(x0 + 1, yy), at(x0 + 2, yy), fx);
  }
  return catmull_rom(rows[0], rows[1], rows[2], rows[3], fy);
}

float flow_sample_bspline(const float* src, int w, int h, float x, float y) {
  const int i0 = static_cast<int>(std::ceil(y - 2.0f));
  const int i1 = static_cast<int>(std::floor(y + 2.0f));
  const int j0 = static_cast<int>(std::ceil(x - 2.0f));
  const int j1 = static_cast<int>(std::floor(x + 2.0f));
  float result = 0.0f;
  float row_weights = 0.0f;
  for (int i = i0; i <= i1; ++i) {
    const float wy = static_cast<float>(bspline_weight(i - static_cast<double>(y)));
    row_weights += wy;
    if (i < 0 || i >= h) continue;
    const float* row = src + static_cast<size_t>(i) * w;
    float value = 0.0f;
    float col_weights = 0.0f;
    for (int j = j0; j <= j1; ++j) {
      const float wx = static_cast<float>(bspline_weight(j - static_cast<double>(x)));
      col_weights += wx;
      if (j >= 0 && j < w) value += wx * row[j];
    }
    if (col_weights > 1.0f) value /= col_weights;
    result += wy * value;
  }
  if (row_weights > 1.0f) result /= row_weights;
  return result;
}
