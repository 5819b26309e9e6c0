// Image difference, block matching and outlier reduction at the current
// level. The difference map tells both whether the frames differ at all and
// where there is anything to match.
#include <algorithm>
#include <cmath>

#include "kx_log.h"
#include "oflow_internal.h"

namespace {

// A 3x3 neighbourhood whose summed difference is at most this is flat and
// identical in both frames: its motion cannot be seen, so it is zero.
constexpr float kFlatDifference = 0.015f;
// A block whose rounded mean difference is below this already matches.
constexpr double kMatchedCost = 0.01;
// About five degrees: a vector turned further from its neighbours' mean
// direction counts as an outlier.
constexpr float kDirectionTolerance = 0.087265f;
// Squared lengths below this are too short to compare.
constexpr float kShortVector = 0.001f;
// About a millisecond of block comparisons on a few processors.
constexpr double kBlockMatchCallCompares = 5.0e6;

const oflow_level& current(const FlowJob& j) { return j.base->levels[j.base->level]; }

float sum3x3(const float* d, int w, int x, int y) {
  const float* r = d + static_cast<size_t>(y - 1) * w + x;
  float s = 0.0f;
  for (int k = 0; k < 3; ++k, r += w) s += r[-1] + r[0] + r[1];
  return s;
}

void absdiff_rows(const FlowJob& j, int start, int end) {
  oflow_base_str* b = j.base;
  const oflow_level& L = current(j);
  kx_notify(KX_DEBUG, "    AbsDiffImag: Find image difference at level %d (integer sum)\n", b->level);
  const size_t n0 = static_cast<size_t>(start) * L.width;
  const size_t n1 = static_cast<size_t>(end) * L.width;
  // Every pixel of the band, its first included: the map must be whole for
  // block matching, which reads it across band edges.
  float sum = 0.0f;
  for (size_t p = n0; p < n1; ++p) {
    const float d = std::fabs(L.first[p] - L.second[p]);
    b->residual[p] = d;
    sum += d;
  }
  b->stats[flow_thread_slot()].diff_sum = sum;
}

inline double block_cost(const float* a, const float* bimg, int w, int h, int ax, int ay, int bx,
                         int by, int g, float inv_area) {
  const float sad = flow_block_sad(a, bimg, w, h, ax, ay, bx, by, g, g);
  return std::floor(static_cast<double>(sad * inv_area + 0.5f));
}

void block_match_rows(const FlowJob& j, int start, int end) {
  oflow_base_str* b = j.base;
  const oflow_level& L = current(j);
  const int w = L.width;
  const int h = L.height;
  const int half = std::max(b->block_size, 1);
  const int g = 2 * half + 1;
  const float inv_area = 1.0f / static_cast<float>(g * g);
  const int range = b->block_range > 0 ? b->block_range : 1;
  // The columns of this call: [first_column, w) of the job when it names
  // them, else all of 1 .. w - 2.
  const int x0 = j.w > 0 ? j.first_column : 1;
  const int x1 = j.w > 0 ? j.w : w - 1;
  oflow_thread_stats& stats = b->stats[flow_thread_slot()];
  float max_u = stats.max_du;
  float max_v = stats.max_dv;
  for (int y = start; y < end; ++y) {
    for (int x = x0; x < x1; ++x) {
      const size_t p = static_cast<size_t>(y) * w + x;
      if (sum3x3(b->residual, w, x, y) <= kFlatDifference) {
        L.u[p] = L.v[p] = 0.0f;
        continue;
      }
      const float px = static_cast<float>(x) + L.u[p];
      const float py = static_cast<float>(y) + L.v[p];
      const double cost0 = block_cost(L.first, L.second, w, h, x - half, y - half,
                                      static_cast<int>(px - half), static_cast<int>(py - half), g,
                                      inv_area);
      float best_x = px;
      float best_y = py;
      if (cost0 > kMatchedCost) {
        double best = cost0;
        float best_d = L.u[p] * L.u[p] + L.v[p] * L.v[p];
        const int cx = static_cast<int>(px);
        const int cy = static_cast<int>(py);
        for (int k = cy - range; k < cy + range; ++k) {
          for (int l = cx - range; l < cx + range; ++l) {
            if (k == cy && l == cx) continue;
            const double cost = block_cost(L.first, L.second, w, h, x - half, y - half, l - half,
                                           k - half, g, inv_area);
            const float dist = static_cast<float>((l - x) * (l - x) + (k - y) * (k - y));
            if (cost < best || (cost == best && dist < best_d)) {
              best = cost;
              best_d = dist;
              best_x = static_cast<float>(l);
              best_y = static_cast<float>(k);
            }
          }
        }
      }
      L.u[p] = best_x - static_cast<float>(x);
      L.v[p] = best_y - static_cast<float>(y);
      max_u = std::max(max_u, std::fabs(L.u[p]));
      max_v = std::max(max_v, std::fabs(L.v[p]));
    }
  }
  stats.max_du = max_u;
  stats.max_dv = max_v;
}

// First phase: the replacement of every vector goes to du, dv and the
// verdict to the outlier map, so that neighbours are read unchanged.
void outlier_rows(const FlowJob& j, int start, int end) {
  oflow_base_str* b = j.base;
  const oflow_level& L = current(j);
  const int w = L.width;
  kx_notify(KX_DEBUG,
            "    Reduce Outliers: At level %d : %dx%d Ref: u,v,err -> Result in u,v (du,dv = temp)\n",
            b->level, w, L.height);
  int outliers = 0;
  int inliers = 0;
  // Neighbour offsets for the mean, in its summing order: above, upper
  // left, upper right, left, right, lower left, below, lower right.
  const long long mean_order[8] = {-w, -w - 1, -w + 1, -1, 1, w - 1, w, w + 1};
  for (int y = start; y < end; ++y) {
    for (int x = 1; x <= w - 2; ++x) {
      const long long p = static_cast<long long>(y) * w + x;
      b->it[p] = 0.0f;
      if (sum3x3(b->residual, w, x, y) <= kFlatDifference) {
        L.du[p] = L.dv[p] = 0.0f;
        continue;
      }
      float lo = 0.0f, hi = 0.0f, sum = 0.0f, centre = 0.0f;
      float q = 0.0f;
      bool first = true;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const long long n = p + static_cast<long long>(dy) * w + dx;
          const float angle = static_cast<float>(std::atan2(static_cast<double>(L.u[n]),
                                                            static_cast<double>(L.v[n])));
          if (dx == 0 && dy == 0) {
            centre = angle;
            continue;
          }
          lo = first ? angle : std::min(lo, angle);
          hi = first ? angle : std::max(hi, angle);
          first = false;
          sum += angle;
          q += L.u[n] * L.u[n] + L.v[n] * L.v[n];
        }
      }
      auto replace_by_mean = [&](float mark) {
        float mu = 0.0f, mv = 0.0f;
        for (long long off : mean_order) {
          mu += L.u[p + off];
          mv += L.v[p + off];
        }
        L.du[p] = mu * 0.125f;
        L.dv[p] = mv * 0.125f;
        b->it[p] = mark;
        ++outliers;
      };
      if (centre < lo || centre > hi || std::fabs(centre - sum * 0.125f) > kDirectionTolerance) {
        replace_by_mean(-1.0f);
        continue;
      }
      L.du[p] = L.u[p];
      L.dv[p] = L.v[p];
      q *= 0.125f;
      const float s = L.u[p] * L.u[p] + L.v[p] * L.v[p];
      float ratio = 0.0f;
      if (s > q && q > kShortVector)
        ratio = s / q;
      else if (s > kShortVector)
        ratio = q / s;
      if (ratio > b->outlier_threshold)
        replace_by_mean(1.0f);
      else
        ++inliers;
    }
  }
  const int total = inliers + outliers;
  const float fraction = total > 0 ? static_cast<float>(outliers) / static_cast<float>(total) : 0.0f;
  kx_notify(KX_DEBUG, "    Reduce Outliers: Percentage outliers: %f%% (%d)\n", fraction, outliers);
}

void outlier_copy_rows(const FlowJob& j, int start, int end) {
  oflow_base_str* b = j.base;
  const oflow_level& L = current(j);
  const int w = L.width;
  for (int y = start; y < end; ++y) {
    for (int x = 1; x <= w - 2; ++x) {
      const size_t p = static_cast<size_t>(y) * w + x;
      L.u[p] = L.du[p];
      L.v[p] = L.dv[p];
      b->residual[p] = b->it[p];
    }
  }
}

FlowJob level_job(oflow_base_str* b, flow_worker worker, int first, int last) {
  FlowJob j;
  j.base = b;
  j.worker = worker;
  j.first = first;
  j.last = last;
  return j;
}

}  // namespace

float flow_block_sad(const float* a, const float* b, int w, int h, int ax, int ay, int bx, int by,
                     int bw, int bh) {
  float sum = 0.0f;
  const bool inside = ax >= 0 && ay >= 0 && bx >= 0 && by >= 0 && ax + bw < w && bx + bw < w &&
                      ay + bh < h && by + bh < h;
  if (inside) {
    for (int r = 0; r < bh; ++r) {
      const float* pa = a + static_cast<size_t>(ay + r) * w + ax;
      const float* pb = b + static_cast<size_t>(by + r) * w + bx;
      for (int c = 0; c < bw; ++c) sum += std::fabs(pa[c] - pb[c]);
    }
    return sum;
  }
  for (int r = 0; r < bh; ++r) {
    const int ya = std::clamp(ay + r, 0, h - 1);
    const int yb = std::clamp(by + r, 0, h - 1);
    for (int c = 0; c < bw; ++c) {
      const int xa = std::clamp(ax + c, 0, w - 1);
      const int xb = std::clamp(bx + c, 0, w - 1);
      sum += std::fabs(a[static_cast<size_t>(ya) * w + xa] - b[static_cast<size_t>(yb) * w + xb]);
    }
  }
  return sum;
}

float AbsDiffImag(oflow_base_str* b, bool split) {
  const int h = b->levels[b->level].height;
  for (oflow_thread_stats& s : b->stats) s.diff_sum = 0.0f;
  flow_run(level_job(b, absdiff_rows, 0, h), split);
  float total = 0.0f;
  for (int t = 0; t < flow_nprocs(); ++t) total += b->stats[t].diff_sum;
  return total;
}

void flow_block_match(oflow_base_str* b) {
  const oflow_level& L = b->levels[b->level];
  const int w = L.width;
  const int h = L.height;
  const int half = std::max(b->block_size, 1);
  const int range = b->block_range > 0 ? b->block_range : 1;
  kx_notify(KX_DEBUG,
            "    Block Match: Block search at level %d : %dx%d Ref: img0, img1,err -> Result in u,v\n",
            b->level, w, h);
  kx_notify(KX_DEBUG, "    Block Match: Block Match %d: image %dx%d  block %d window %d\n", b->level,
            w, h, half, 2 * range + 1);
  for (oflow_thread_stats& s : b->stats) s.max_du = s.max_dv = 0.0f;
  // Pixels match independently, so they go in pieces of about
  // kBlockMatchCallCompares block comparisons an executor call (every
  // thread a row, whole rows when they are cheap enough): other
  // connections' band runs get their turn and a halt is seen between calls.
  const int n = flow_nprocs();
  const int inner = std::max(w - 2, 1);
  const double per_pixel = 4.0 * range * range * (2.0 * half + 1.0) * (2.0 * half + 1.0);
  int rows = n;
  int span = inner;
  if (per_pixel * inner * n <= kBlockMatchCallCompares)
    rows = static_cast<int>(std::min(kBlockMatchCallCompares / (per_pixel * inner), 1e9));
  else
    span = static_cast<int>(std::clamp(kBlockMatchCallCompares / (per_pixel * n), 1.0, 1.0 * inner));
  for (int y = 1; y < h - 1; y += rows) {
    for (int x = 1; x < w - 1; x += span) {
      FlowJob j = level_job(b, block_match_rows, y, std::min(y + rows, h - 1));
      j.first_column = x;
      j.w = std::min(x + span, w - 1);
      flow_run(j, n > 1);
    }
  }
  float max_u = 0.0f;
  float max_v = 0.0f;
  for (int t = 0; t < n; ++t) {
    max_u = std::max(max_u, b->stats[t].max_du);
    max_v = std::max(max_v, b->stats[t].max_dv);
  }
  kx_notify(KX_DEBUG, "    Block Match: Max vectors: %f,%f\n", max_v, max_u);
}

void flow_reduce_outliers(oflow_base_str* b) {
  const int h = b->levels[b->level].height;
  const bool split = flow_nprocs() > 1;
  flow_run(level_job(b, outlier_rows, 1, h - 1), split);
  flow_run(level_job(b, outlier_copy_rows, 1, h - 1), split);
}
