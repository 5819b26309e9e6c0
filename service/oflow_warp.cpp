// Warps and in-between frames.
//
// A frame at position s between the pair is built from both ends: the first
// image splatted forward by s along the forward flow, the second splatted
// back by 1 - s along the backward flow. Where a splat leaves a pixel
// uncovered the image is pulled back along the flow instead; the combined
// mode then fills the holes left by moving content from their surroundings
// and blends the fill over the output.
//
// Every pass runs through kxmp_exec with each thread on its band of output
// rows. Splatting stays race-free because a thread scans every source pixel
// but adds only into destination rows of its own band.
#include "oflow_warp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kx_heap.h"
#include "kx_log.h"
#include "kx_threads.h"
#include "oflow_internal.h"

namespace {

// A source pixel whose squared flow is at most this does not move and is
// not splatted.
constexpr float kSplatMinMotion = 0.001f;
constexpr int kSetFrames = 6;

// Coverage classes of the coverage mask.
enum { COVER_PARTIAL = 1, COVER_HOLE_MOVING = 2, COVER_HOLE_STILL = 3, COVER_FULL = 4 };

struct WarpJob {
  oflow_base_str* base = nullptr;
  int w = 0, h = 0, k = 0;
  bool is16 = false;
  float max = 255.0f;
  float scale = 0.0f, mix = 0.0f;
  const void* p1 = nullptr;
  const void* p2 = nullptr;
  void* out = nullptr;
  // Splat.
  float** set = nullptr;
  const float* fu = nullptr;
  const float* fv = nullptr;
  const void* src = nullptr;
  float factor = 0.0f;
  int mode = 0;
  void (*worker)(const WarpJob& job, int first, int last) = nullptr;
};

void warp_entry(void* job_word, void*, void*, void*, void*, void*) {
  const WarpJob& job = *static_cast<const WarpJob*>(job_word);
  int start = 0;
  int end = 0;
  flow_band(0, job.h, &start, &end);
  if (start < end) job.worker(job, start, end);
}

// Every pass goes to the executor; with one processor it runs inline.
void run_rows(const WarpJob& job) {
  kxmp_exec(reinterpret_cast<kxmp_exec_fn>(warp_entry), const_cast<WarpJob*>(&job), nullptr,
            nullptr, nullptr, nullptr, nullptr);
}

inline float sample(const void* p, size_t index, bool is16) {
  return is16 ? static_cast<float>(static_cast<const uint16_t*>(p)[index])
              : static_cast<float>(static_cast<const uint8_t*>(p)[index]);
}

// R, G, B, A of a pixel: three or four samples; narrower images give their
// first sample to all four, so no pixel is read past its own samples.
inline void pixel_rgba(const void* p, size_t pixel, int k, bool is16, float c[4]) {
  const size_t base = pixel * static_cast<size_t>(k);
  if (k >= 3) {
    c[0] = sample(p, base, is16);
    c[1] = sample(p, base + 1, is16);
    c[2] = sample(p, base + 2, is16);
    c[3] = sample(p, base + (k == 4 ? 3 : 2), is16);
  } else {
    c[0] = c[1] = c[2] = c[3] = sample(p, base, is16);
  }
}

inline void put_sample(void* p, size_t index, bool is16, int v) {
  if (is16)
    static_cast<uint16_t*>(p)[index] = static_cast<uint16_t>(v);
  else
    static_cast<uint8_t*>(p)[index] = static_cast<uint8_t>(v);
}

// Limited to 0..max and rounded, halves up; a value that is not a number
// (flows or a mix sent that way) lands on 0 rather than on undefined
// conversion.
inline int limit_round(float v, float max) {
  if (!(v > 0.0f)) return 0;
  if (v >= max) return static_cast<int>(max);
  return static_cast<int>(std::floor(v + 0.5f));
}

// Truncation toward zero of a value the interpolated mode does not limit;
// the store then keeps the low bits as a plain integer store would.
inline int truncate(float v) {
  if (!(v == v)) return 0;
  if (v > 2.0e9f) return 2000000000;
  if (v < -2.0e9f) return -2000000000;
  return static_cast<int>(v);
}

// Writes the output samples of a pixel: samples 0..2, and the fourth when
// k is 4; an image of one or two samples gets the red value in each.
inline void put_pixel(void* out, size_t pixel, int k, bool is16, const int v[4]) {
  const size_t base = pixel * static_cast<size_t>(k);
  if (k >= 3) {
    put_sample(out, base, is16, v[0]);
    put_sample(out, base + 1, is16, v[1]);
    put_sample(out, base + 2, is16, v[2]);
    if (k == 4) put_sample(out, base + 3, is16, v[3]);
  } else {
    for (int j = 0; j < k; ++j) put_sample(out, base + j, is16, v[0]);
  }
}

inline void get_pixel(const void* out, size_t pixel, int k, bool is16, float v[4]) {
  pixel_rgba(out, pixel, k, is16, v);
  if (k != 4) v[3] = 0.0f;
}

// ---------------------------------------------------------------------------
// Splat

void splat_rows(const WarpJob& j, int first, int last) {
  const int w = j.w;
  const int h = j.h;
  float* R = j.set[WARP_R];
  float* G = j.set[WARP_G];
  float* B = j.set[WARP_B];
  float* A = j.set[WARP_A];
  float* W = j.set[WARP_WEIGHT];
  float* M = j.set[WARP_MAP];
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const float fu = j.fu[i];
      const float fv = j.fv[i];
      const float m = fu * fu + fv * fv;
      if (!(m > kSplatMinMotion)) continue;
      if (y >= first && y < last) M[i] = m;
      const float dx = fu * j.factor + static_cast<float>(x);
      const float dy = fv * j.factor + static_cast<float>(y);
      // The four targets span rows floor(dy) and floor(dy) + 1; anything
      // that cannot touch this band or the picture's columns is dropped
      // before it becomes an integer, so wild flows cannot overflow it.
      if (!(dy >= static_cast<float>(first - 1) && dy < static_cast<float>(last))) continue;
      if (!(dx >= -1.0f && dx < static_cast<float>(w))) continue;
      const int X = static_cast<int>(std::floor(dx));
      const int Y = static_cast<int>(std::floor(dy));
      const float fx = dx - static_cast<float>(X);
      const float fy = dy - static_cast<float>(Y);
      const float gx = static_cast<float>(1.0 - static_cast<double>(fx));
      const float gy = static_cast<float>(1.0 - static_cast<double>(fy));
      float c[4];
      pixel_rgba(j.src, i, j.k, j.is16, c);
      const struct {
        int x, y;
        float a;
      } targets[4] = {{X, Y, gx * gy}, {X + 1, Y, fx * gy}, {X, Y + 1, gx * fy}, {X + 1, Y + 1, fx * fy}};
      for (const auto& t : targets) {
        if (t.x < 0 || t.x >= w || t.y < first || t.y >= last) continue;
        const size_t o = static_cast<size_t>(t.y) * w + t.x;
        R[o] += c[0] * t.a;
        G[o] += c[1] * t.a;
        B[o] += c[2] * t.a;
        A[o] += c[3] * t.a;
        W[o] += t.a;
      }
    }
  }
}

void zero_rows(const WarpJob& j, int first, int last) {
  const size_t from = static_cast<size_t>(first) * j.w;
  const size_t n = static_cast<size_t>(last - first) * j.w;
  for (int f = 0; f < kSetFrames; ++f) std::fill(j.set[f] + from, j.set[f] + from + n, 0.0f);
}

// ---------------------------------------------------------------------------
// Output

// A set's value at a pixel for one channel: its splat where it covered the
// pixel well, its pull where it left a hole, a ramp between the two below
// the weight threshold.
inline float candidate(float S, float W, float pull, float t1) {
  if (!(W > 0.0f)) return pull;
  if (W < t1) return pull + (S / W - pull) * (W / t1);
  return S / W;
}

inline int coverage_class(float W, float M, float t1, float t2sq) {
  if (!(W > 0.0f)) return M > t2sq ? COVER_HOLE_MOVING : COVER_HOLE_STILL;
  return W < t1 ? COVER_PARTIAL : COVER_FULL;
}

void output_rows(const WarpJob& j, int first, int last) {
  oflow_base_str* b = j.base;
  const int w = j.w;
  const int h = j.h;
  const int k = j.k;
  const float max = j.max;
  const float t1 = b->warp_threshold1;
  const float t2sq = b->warp_threshold2 * b->warp_threshold2;
  const float sF = j.scale;
  const float sB = 1.0f - j.scale;
  float** fs = b->warp_fwd;
  float** bs = b->warp_bwd;
  const int mode = j.mode;
  for (int y = first; y < last; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      int v[4] = {0, 0, 0, 0};
      float pF[4], pB[4];
      switch (mode) {
        case FLOW_WARP_FORWARD | FLOW_WARP_BACKWARD: {
          flow_warp_pull(j.p1, x, y, w, h, k, j.is16, sF, b->fwd_u[0][i], b->fwd_v[0][i], pF);
          flow_warp_pull(j.p2, x, y, w, h, k, j.is16, sB, b->bwd_u[0][i], b->bwd_v[0][i], pB);
          const float Wf = fs[WARP_WEIGHT][i];
          const float Wb = bs[WARP_WEIGHT][i];
          const float Mf = fs[WARP_MAP][i];
          const float Mb = bs[WARP_MAP][i];
          const bool hole_f = !(Wf > 0.0f);
          const bool hole_b = !(Wb > 0.0f);
          // Which pull stands in for a hole, and how much of the hole fill
          // the pixel takes later (t).
          const float* fillF = pF;
          const float* fillB = pB;
          float t = 0.0f;
          if (hole_f && Mf > t2sq) {
            if (Mb < t2sq) {
              fillF = pB;
              t = Mb / t2sq * 0.5f;
            } else {
              t = 1.0f;
            }
          }
          if (hole_b && Mb > t2sq) {
            if (Mf < t2sq) {
              fillB = pF;
              t += Mf / t2sq * 0.5f;
            } else {
              t += 1.0f;
            }
          }
          for (int c = 0; c < 4; ++c) {
            const float F = hole_f ? fillF[c] : candidate(fs[c][i], Wf, pF[c], t1);
            const float B = hole_b ? fillB[c] : candidate(bs[c][i], Wb, pB[c], t1);
            float value = F + (B - F) * j.mix;
            value = value > 0.0f ? (value < max ? value : max) : 0.0f;
            v[c] = limit_round(value, max);
            fs[c][i] = value;
          }
          fs[WARP_MAP][i] = t;
          break;
        }
        case FLOW_WARP_FORWARD:
          flow_warp_pull(j.p1, x, y, w, h, k, j.is16, sF, b->fwd_u[0][i], b->fwd_v[0][i], pF);
          for (int c = 0; c < 4; ++c)
            v[c] = limit_round(candidate(fs[c][i], fs[WARP_WEIGHT][i], pF[c], t1), max);
          break;
        case FLOW_WARP_BACKWARD:
          flow_warp_pull(j.p2, x, y, w, h, k, j.is16, sB, b->bwd_u[0][i], b->bwd_v[0][i], pB);
          for (int c = 0; c < 4; ++c)
            v[c] = limit_round(candidate(bs[c][i], bs[WARP_WEIGHT][i], pB[c], t1), max);
          break;
        case FLOW_WARP_INTERPOLATED:
          flow_warp_pull(j.p1, x, y, w, h, k, j.is16, sF, b->fwd_u[0][i], b->fwd_v[0][i], pF);
          flow_warp_pull(j.p2, x, y, w, h, k, j.is16, sB, b->bwd_u[0][i], b->bwd_v[0][i], pB);
          for (int c = 0; c < 4; ++c) v[c] = truncate(pF[c] + (pB[c] - pF[c]) * j.mix);
          break;
        case FLOW_WARP_MOTION_MASK: {
          const float rf = std::sqrt(fs[WARP_MAP][i]);
          const float rb = std::sqrt(bs[WARP_MAP][i]);
          v[0] = limit_round(rf * max, max);
          v[1] = limit_round(rb * max, max);
          v[2] = limit_round((rf + rb) * max, max);
          v[3] = static_cast<int>(max);
          break;
        }
        case FLOW_WARP_COVERAGE_MASK: {
          const int half = j.is16 ? 32767 : 127;
          const int full = j.is16 ? 65535 : 255;
          const int third = j.is16 ? 21845 : 85;
          const int cf = coverage_class(fs[WARP_WEIGHT][i], fs[WARP_MAP][i], t1, t2sq);
          const int cb = coverage_class(bs[WARP_WEIGHT][i], bs[WARP_MAP][i], t1, t2sq);
          // Forward class picks the row, backward class the column; each
          // component is half or full scale, one cell stands apart.
          static const int kTable[4][4][3] = {
              {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}},
              {{1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {-1, -1, -1}},
              {{1, 1, 1}, {1, 1, 2}, {1, 2, 1}, {1, 2, 2}},
              {{2, 1, 1}, {2, 1, 2}, {2, 2, 1}, {2, 2, 2}}};
          for (int c = 0; c < 3; ++c) {
            const int code = kTable[cf - 1][cb - 1][c];
            v[c] = code < 0 ? third : (code == 0 ? 0 : (code == 1 ? half : full));
          }
          v[3] = full;
          break;
        }
        default:
          break;
      }
      put_pixel(j.out, i, k, j.is16, v);
    }
  }
}

// ---------------------------------------------------------------------------
// Refinement of the combined mode

// Fills every pixel whose t > 0 from the nearest pixels with t <= 0 along
// its row and its column. It reads the snapshot of the four frames kept in
// the backward set and the column neighbours found beforehand, so the order
// of filling does not matter. The row neighbours are found as it goes: a
// band worker has no memory to ask for.
void fill_rows(const WarpJob& j, int first, int last) {
  oflow_base_str* b = j.base;
  const int w = j.w;
  const float* t = b->warp_fwd[WARP_MAP];
  const float* above = b->warp_bwd[WARP_WEIGHT];
  const float* below = b->warp_bwd[WARP_MAP];
  for (int y = first; y < last; ++y) {
    const float* trow = t + static_cast<size_t>(y) * w;
    int last_good = -1;  // the nearest pixel with t <= 0 left of x
    int next_good = -1;  // the nearest right of x (w: none), once looked for
    for (int x = 0; x < w; ++x) {
      if (!(trow[x] > 0.0f)) {
        last_good = x;
        continue;
      }
      if (next_good <= x) {
        next_good = x + 1;
        while (next_good < w && trow[next_good] > 0.0f) ++next_good;
      }
      const size_t i = static_cast<size_t>(y) * w + x;
      const int l = last_good < 0 ? 0 : last_good;
      const int r = next_good >= w ? w - 1 : next_good;
      const int a = static_cast<int>(above[i]);
      const int d = static_cast<int>(below[i]);
      const float dh = static_cast<float>(r - l);
      const float dv = static_cast<float>(d - a);
      float bw;
      if (dv < dh)
        bw = 1.0f - dv / dh;
      else
        bw = dv > 0.0f ? dh / dv : 0.0f;
      const size_t rowbase = static_cast<size_t>(y) * w;
      for (int c = 0; c < 4; ++c) {
        const float* snap = b->warp_bwd[c];
        const float lv = snap[rowbase + l];
        const float rv = snap[rowbase + r];
        const float av = snap[static_cast<size_t>(a) * w + x];
        const float dvv = snap[static_cast<size_t>(d) * w + x];
        const float H = dh > 0.0f ? lv + (rv - lv) * static_cast<float>(x - l) / dh : lv;
        const float V = dv > 0.0f ? av + (dvv - av) * static_cast<float>(y - a) / dv : av;
        b->warp_fwd[c][i] = H + (V - H) * bw;
      }
    }
  }
}

void blend_rows(const WarpJob& j, int first, int last) {
  oflow_base_str* b = j.base;
  const int w = j.w;
  const float* t = b->warp_fwd[WARP_MAP];
  for (int y = first; y < last; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      if (!(t[i] > 0.0f)) continue;
      const float e = std::min(t[i], 1.0f);
      float o[4];
      get_pixel(j.out, i, j.k, j.is16, o);
      int v[4];
      for (int c = 0; c < 4; ++c) v[c] = limit_round(o[c] + (b->warp_fwd[c][i] - o[c]) * e, j.max);
      put_pixel(j.out, i, j.k, j.is16, v);
    }
  }
}

// Nearest rows above (lower index) and below with t <= 0 for every pixel,
// row 0 and the last row when there is none; kept as floats in the
// backward set's weight and map frames, which the combined output no
// longer needs.
void find_column_neighbours(oflow_base_str* b, int w, int h) {
  const float* t = b->warp_fwd[WARP_MAP];
  float* above = b->warp_bwd[WARP_WEIGHT];
  float* below = b->warp_bwd[WARP_MAP];
  for (int x = 0; x < w; ++x) {
    int last_good = -1;
    for (int y = 0; y < h; ++y) {
      const size_t i = static_cast<size_t>(y) * w + x;
      above[i] = static_cast<float>(last_good < 0 ? 0 : last_good);
      if (!(t[i] > 0.0f)) last_good = y;
    }
    last_good = -1;
    for (int y = h - 1; y >= 0; --y) {
      const size_t i = static_cast<size_t>(y) * w + x;
      below[i] = static_cast<float>(last_good < 0 ? h - 1 : last_good);
      if (!(t[i] > 0.0f)) last_good = y;
    }
  }
}

// Blurs a picture-size frame in place through the backward set's red frame.
// Without the memory for its kernel or rows the record is marked out of
// memory (the convolution marks it for its rows).
void blur_frame(oflow_base_str* b, float* frame, float* scratch, int w, int h, float radius) {
  int taps = 0;
  float* kernel = flow_make_gaussian_kernel(&taps, radius);
  if (!kernel) b->out_of_memory = true;
  if (kernel && taps >= 2 && flow_convolve(b, frame, scratch, w, h, kernel, taps) == 0)
    memcpy(frame, scratch, static_cast<size_t>(w) * h * sizeof(float));
  if (kernel) kx_free(kernel, __FILE__, __LINE__);
}

// A blur radius from the request: wider than the picture gains nothing and
// would only size a kernel from a number the client chose.
float blur_radius(float r, int w, int h) {
  if (!(r > 0.0f)) return 0.0f;
  return std::min(r, static_cast<float>(std::max(w, h)));
}

void refine_combined(const WarpJob& job) {
  oflow_base_str* b = job.base;
  const int w = job.w;
  const int h = job.h;
  const size_t n = static_cast<size_t>(w) * h;
  for (int c = 0; c < 4; ++c) memcpy(b->warp_bwd[c], b->warp_fwd[c], n * sizeof(float));
  find_column_neighbours(b, w, h);
  WarpJob j = job;
  j.worker = fill_rows;
  run_rows(j);
  const float r1 = blur_radius(b->warp_blur1, w, h);
  if (r1 > 0.0f)
    for (int c = 0; c < 4; ++c) blur_frame(b, b->warp_fwd[c], b->warp_bwd[0], w, h, r1);
  const float r2 = blur_radius(b->warp_blur2, w, h);
  if (r2 > 0.0f) blur_frame(b, b->warp_fwd[WARP_MAP], b->warp_bwd[0], w, h, r2);
  j.worker = blend_rows;
  run_rows(j);
}

// The six frames of a set from the registry at the warp index, registered
// on first use and reused by every later call.
bool take_set(oflow_base_str* b, float* set[6]) {
  for (int f = 0; f < kSetFrames; ++f) {
    const int index = b->warp_index + f;
    if (index < b->nbuffers) {
      set[f] = static_cast<float*>(b->buffers[index]);
    } else if (index == b->nbuffers) {
      set[f] = static_cast<float*>(flow_alloc_buffer(b, 0));
    } else {
      set[f] = nullptr;
    }
    if (!set[f]) return false;
  }
  b->warp_index += kSetFrames;
  return true;
}

void copy_nearer(const oflow_base_str* b, void* out, const void* p1, const void* p2, int k,
                 bool is16, float mix) {
  const size_t bytes =
      static_cast<size_t>(b->width) * b->height * static_cast<size_t>(k) * (is16 ? 2 : 1);
  memcpy(out, mix <= 0.5f ? p1 : p2, bytes);
}

}  // namespace

void flow_warp_pull(const void* p, int x, int y, int w, int h, int k, bool is16, float s, float fu,
                    float fv, float out[4]) {
  const float sx = static_cast<float>(x) - fu * s;
  const float sy = static_cast<float>(y) - fv * s;
  const int n = k == 4 ? 4 : 3;
  if (sx >= 0.0f && sx < static_cast<float>(w - 1) && sy >= 0.0f &&
      sy < static_cast<float>(h - 1)) {
    const int X = static_cast<int>(std::floor(sx));
    const int Y = static_cast<int>(std::floor(sy));
    const float fx = sx - static_cast<float>(X);
    const float fy = sy - static_cast<float>(Y);
    float c00[4], c10[4], c01[4], c11[4];
    const size_t i = static_cast<size_t>(Y) * w + X;
    pixel_rgba(p, i, k, is16, c00);
    pixel_rgba(p, i + 1, k, is16, c10);
    pixel_rgba(p, i + w, k, is16, c01);
    pixel_rgba(p, i + w + 1, k, is16, c11);
    for (int c = 0; c < n; ++c) {
      const float a = c00[c] + (c10[c] - c00[c]) * fx;
      const float d = c01[c] + (c11[c] - c01[c]) * fx;
      out[c] = a + (d - a) * fy;
    }
  } else {
    float c0[4];
    pixel_rgba(p, static_cast<size_t>(y) * w + x, k, is16, c0);
    for (int c = 0; c < n; ++c) out[c] = c0[c];
  }
  if (k != 4) out[3] = 0.0f;
}

bool flow_warp_splat(oflow_base_str* b, float* set[6], int direction, const void* pixels, int k,
                     bool is16, float factor) {
  if (!take_set(b, set)) {
    kx_notify(KX_ERROR, "flow_warp_splat(): no work frames for the %s set.\n",
              direction > 0 ? "forward" : "backward");
    return false;
  }
  WarpJob j;
  j.base = b;
  j.w = b->width;
  j.h = b->height;
  j.k = k;
  j.is16 = is16;
  j.set = set;
  j.worker = zero_rows;
  run_rows(j);
  j.fu = direction > 0 ? b->fwd_u[0] : b->bwd_u[0];
  j.fv = direction > 0 ? b->fwd_v[0] : b->bwd_v[0];
  j.src = pixels;
  j.factor = factor;
  j.worker = splat_rows;
  run_rows(j);
  return true;
}

bool flow_warp_generate(oflow_base_str* b, void* out, const void* p1, const void* p2, int k,
                        bool is16, float scale, float mix) {
  if (!b || !out || !p1 || !p2 || k < 1) return true;
  b->out_of_memory = false;
  const int saved_index = b->warp_index;
  flow_nprocs();
  kx_notify(KX_DEBUG, "flow_warp_generate(): scale = %f, mix = %f, mode = %d\n", scale, mix,
            b->warp_mode);
  if (scale <= 0.0f || scale >= 1.0f) {
    copy_nearer(b, out, p1, p2, k, is16, mix);
    b->warp_index = saved_index;
    return true;
  }
  const int wm = b->warp_mode;
  bool ok = true;
  if (wm & (FLOW_WARP_FORWARD | FLOW_WARP_MOTION_MASK | FLOW_WARP_COVERAGE_MASK))
    ok = flow_warp_splat(b, b->warp_fwd, 1, p1, k, is16, scale) && ok;
  if (ok && (wm & (FLOW_WARP_BACKWARD | FLOW_WARP_MOTION_MASK | FLOW_WARP_COVERAGE_MASK)))
    ok = flow_warp_splat(b, b->warp_bwd, -1, p2, k, is16, 1.0f - scale) && ok;
  if (!ok) {
    // Without its work frames the warp has nothing to build from; the
    // nearer image stands in, and the caller hears of it.
    copy_nearer(b, out, p1, p2, k, is16, mix);
    b->warp_index = saved_index;
    b->out_of_memory = true;
    return false;
  }

  WarpJob j;
  j.base = b;
  j.w = b->width;
  j.h = b->height;
  j.k = k;
  j.is16 = is16;
  j.max = is16 ? 65535.0f : 255.0f;
  j.scale = scale;
  j.mix = mix;
  j.p1 = p1;
  j.p2 = p2;
  j.out = out;
  const bool both = (wm & FLOW_WARP_FORWARD) && (wm & FLOW_WARP_BACKWARD);
  if (both)
    j.mode = FLOW_WARP_FORWARD | FLOW_WARP_BACKWARD;
  else if (wm & FLOW_WARP_FORWARD)
    j.mode = FLOW_WARP_FORWARD;
  else if (wm & FLOW_WARP_BACKWARD)
    j.mode = FLOW_WARP_BACKWARD;
  else if (wm & FLOW_WARP_INTERPOLATED)
    j.mode = FLOW_WARP_INTERPOLATED;
  else if (wm & FLOW_WARP_MOTION_MASK)
    j.mode = FLOW_WARP_MOTION_MASK;
  else if (wm & FLOW_WARP_COVERAGE_MASK)
    j.mode = FLOW_WARP_COVERAGE_MASK;
  else
    j.mode = 0;
  if (j.mode) {
    j.worker = output_rows;
    run_rows(j);
  }
  if (both) refine_combined(j);
  b->warp_index = saved_index;
  return !b->out_of_memory;
}
