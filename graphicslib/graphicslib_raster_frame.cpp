// RasterGraphics frame rendering: the store, sorted back to front, is point
// sampled in N = s x s passes, each with the geometry shifted by a
// Poisson-disk sub-pixel offset and weighted by a Gaussian of that offset;
// the weighted passes are averaged into the canvas. The frame is drawn in
// strips of rows, every pass of a strip in turn, and the strips are dealt out
// to bands on the caller's executor; every strip draws the store as a single
// band over the whole frame would and keeps its own rows, so the bytes never
// depend on the band count.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "graphicslib_raster_graphics.h"

namespace {

constexpr int VPV = RasterGraphics::kValuesPerVertex;
// Half-weight distance of the Gaussian reconstruction filter, in pixels.
constexpr double kFilterWidth = 0.707;
constexpr double kMinHomogeneousW = 1e-6;
// Rows a primitive may reach beyond its vertices' rows and the passes'
// offsets: the rounding of a sample to its pixel and the second pixel of an
// anti-aliased step.
constexpr int kBandRowMargin = 2;
// What a point-sampled segment's rows may differ by from the exact rounding
// of its ends: the steps of its walk add up, and its clipped ends are
// interpolated.
constexpr double kWalkSlack = 1e-6;

// The rows a point-sampled segment whose ends lie between rows ylo and yhi
// may give samples in, lo to hi, once moved by up to `reach` rows: a
// sample's row is the rounding of a value between its ends, ceil(y - 0.5).
struct LineRows {
  LineRows(double ylo, double yhi, double reach)
      : lo(std::ceil(ylo - reach - 0.5 - kWalkSlack)), hi(std::ceil(yhi + reach - 0.5 + kWalkSlack)) {}
  // (Not-a-number ends meet every row.)
  bool meet(int first, int last) const { return !(hi < first || lo > last); }
  bool within(int first, int last) const { return lo >= first && hi <= last; }
  double lo, hi;
};

}  // namespace

bool RasterGraphics::begin_filled_graphics_frame() {
  if (!get_canvas()) return false;
  free_store();
  Vector3_Set(bbox_min, 1e6, 1e6, 1e6);
  Vector3_Set(bbox_max, -1, -1, -1);
  return true;
}

int RasterGraphics::compare(const void* a, const void* b) {
  const PrimitiveRecord* ra = *(const PrimitiveRecord* const*)a;
  const PrimitiveRecord* rb = *(const PrimitiveRecord* const*)b;
  if (ra->depth > rb->depth) return -1;
  if (ra->depth < rb->depth) return 1;
  return 0;
}

bool RasterGraphics::end_filled_graphics_frame() {
  image_data* cv = get_canvas();
  if (!cv) return false;
  if (!(bbox_max[0] > bbox_min[0] && bbox_max[1] > bbox_min[1])) return true;
  if (!abuf || !pbuf || !zbuf) return false;

  // The window and clip box of the whole store. The longer side of the box
  // is [min, max) widened by the partly covered pixel under its far edge
  // and the one an offset moves its near edge into, so that no coverage is
  // lost.
  {
    int w = cv->width, h = cv->height;
    double minx = std::fmax(bbox_min[0], 0), miny = std::fmax(bbox_min[1], 0);
    double maxx = std::fmin(bbox_max[0], w), maxy = std::fmin(bbox_max[1], h);
    double dx = maxx - minx, dy = maxy - miny;
    bool split_y = dy > dx;
    double lo = split_y ? miny : minx, span = split_y ? dy : dx;
    int last = (split_y ? h : w) - 1;
    int s = std::max((int)std::floor(lo) - 1, 0);
    int e = std::min((int)std::ceil(lo + span), last);
    frame_x0 = 0;
    frame_y0 = 0;
    frame_x1 = w - 1;
    frame_y1 = h - 1;
    if (split_y) {
      frame_y0 = s;
      frame_y1 = e;
      Vector3_Set(frame_clip_lo, -1, s - 1, 0);
      Vector3_Set(frame_clip_hi, w, e + 2, 0);
    } else {
      frame_x0 = s;
      frame_x1 = e;
      Vector3_Set(frame_clip_lo, s - 1, -1, 0);
      Vector3_Set(frame_clip_hi, e + 2, h, 0);
    }
  }

  // The passes' offsets and weights, drawn from the pattern up front.
  int s = axis_subsamples;
  int passes = s * s;
  pass_jitters.assign((size_t)passes * 4, 0.0);
  double reach = 0;
  if (passes > 1) {
    poisson_disk_pattern(s, passes);
    for (int k = 0; k < passes; k++) {
      double* j = &pass_jitters[(size_t)k * 4];
      j[3] = get_gaussian_weighted_jitter_bipolar(j, kFilterWidth);
      reach = std::fmax(reach, std::fabs(j[1]));
    }
  } else {
    pass_jitters[3] = 1;
  }

  // Back to front; primitives at one depth keep the order they were added
  // in (a stable sort), and a store already in order, as a frame of flat
  // lines is, is left as it stands. Each strip draws only the primitives
  // whose rows, moved by any pass's offset and rounded either way, meet its
  // own; the rows and the order are measured on the workers, a part of the
  // store each.
  store_row_margin = (std::isfinite(reach) ? (int)std::ceil(reach) : cv->height) + kBandRowMargin;
  pass_reach = std::isfinite(reach) ? reach : cv->height;
  // A point-sampled segment reaches from ceil(ylo - reach - 0.5) to
  // ceil(yhi + reach - 0.5), within these of its ends' floor and ceiling.
  const LineRows margins(0, 0, pass_reach);
  line_margin_below = -(int)margins.lo;
  line_margin_above = (int)margins.hi;
  store_order.clear();
  store_order.reserve((size_t)store_count);
  for (PrimitiveRecord* r = store_head; r; r = r->next) store_order.push_back(r);
  store_rows.resize(store_order.size() * 2);
  part_out_of_order.assign((size_t)worker_count, 0);
  mp_exec(measure_part_callback, worker_count);
  if (std::find(part_out_of_order.begin(), part_out_of_order.end(), 1) != part_out_of_order.end()) {
    auto farther = [](const PrimitiveRecord* a, const PrimitiveRecord* b) {
      return compare(&a, &b) < 0;
    };
    std::stable_sort(store_order.begin(), store_order.end(), farther);
    size_t n = store_order.size();
    for (size_t i = 0; i < n; i++) store_order[i]->next = i + 1 < n ? store_order[i + 1] : nullptr;
    store_head = store_order[0];
    store_tail = store_order[n - 1];
    mp_exec(measure_part_callback, worker_count);
  }
  strip_bins.resize((size_t)(cv->height + strip_rows - 1) / strip_rows);
  mp_exec(bin_band_callback, worker_count);
  store_bytes = store_pool.taken_bytes() + store_order.size() * sizeof(PrimitiveRecord*) +
                store_rows.size() * sizeof(int);
  for (const auto& b : line_batches) store_bytes += b->pool.taken_bytes();
  for (const auto& bin : strip_bins) store_bytes += bin.size() * sizeof(int);

  strip_order.resize(strip_bins.size());
  for (size_t i = 0; i < strip_order.size(); i++) strip_order[i] = (int)i;
  std::stable_sort(strip_order.begin(), strip_order.end(),
                   [this](int a, int b) { return strip_bins[(size_t)a].size() > strip_bins[(size_t)b].size(); });
  next_strip = 0;
  mp_exec(filled_graphics_frame_callback, worker_count);
  double sum = 0;
  for (int k = 0; k < passes; k++) sum += pass_jitters[(size_t)k * 4 + 3];
  const double* last_pass = &pass_jitters[(size_t)(passes - 1) * 4];
  Vector3_Set(pass_jitter, last_pass[0], last_pass[1], last_pass[2]);
  pass_weight = last_pass[3];
  imagedev_convert_abuf_to_canvas(sum);
  return true;
}

int RasterGraphics::set_axis_subsamples(int n) {
  axis_subsamples = n < 1 ? 1 : n;
  return axis_subsamples;
}

int RasterGraphics::set_band_count(int n) {
  worker_count = n < 1 ? 1 : n;
  while ((int)band_tools.size() < worker_count) band_tools.push_back(std::make_unique<BandTools>(this));
  return worker_count;
}

int RasterGraphics::set_strip_rows(int n) {
  strip_rows = n < 1 ? 1 : n;
  return strip_rows;
}

bool RasterGraphics::set_mp_exec(void* user, graphics_exec_fn exec) {
  frame_exec_user = user;
  frame_exec_fn = exec;
  imagedev_set_mp_exec(user, exec);
  return true;
}

bool RasterGraphics::set_abort_test(void* user, int (*test)(void*)) {
  frame_abort_test = test;
  imagedev_set_abort_test(user, test);
  return true;
}

void RasterGraphics::mp_exec(graphics_worker_fn worker, int n) {
  if (n <= 0) return;
  if (frame_exec_fn && frame_exec_user && worker_count > 1)
    frame_exec_fn(frame_exec_user, worker, n, this);
  else
    worker(this, 0, n - 1);
}

void RasterGraphics::filled_graphics_frame_callback(void* renderer, int first, int last) {
  RasterGraphics* rg = (RasterGraphics*)renderer;
  for (int b = first; b <= last; b++) rg->render_band(b);
}

void RasterGraphics::bin_band_callback(void* renderer, int first, int last) {
  RasterGraphics* rg = (RasterGraphics*)renderer;
  for (int b = first; b <= last; b++) rg->bin_band(b);
}

void RasterGraphics::measure_part_callback(void* renderer, int first, int last) {
  RasterGraphics* rg = (RasterGraphics*)renderer;
  for (int p = first; p <= last; p++) rg->measure_part(p);
}

void RasterGraphics::measure_part(int part) {
  if (part < 0 || part >= worker_count) return;
  image_data* cv = get_canvas();
  size_t n = store_order.size();
  size_t i0 = n * (size_t)part / (size_t)worker_count;
  size_t i1 = n * (size_t)(part + 1) / (size_t)worker_count;
  bool out_of_order = false;
  for (size_t i = i0; i < i1; i++) {
    const PrimitiveRecord* r = store_order[i];
    if (i > 0 && compare(&r, &store_order[i - 1]) < 0) out_of_order = true;
    double ylo = 0, yhi = 0;
    bool line = r->kind == PRIMITIVE_LINE || r->kind == PRIMITIVE_MADE_LINE;
    if (r->kind == PRIMITIVE_BLOB) {
      ylo = r->blob->y0;
      yhi = r->blob->y1;
    } else if (r->kind == PRIMITIVE_MADE_LINE) {
      ylo = r->made->row_lo;
      yhi = r->made->row_hi;
    } else if (r->vertex_count > 0) {
      size_t stride = r->kind == PRIMITIVE_LINE ? kStoredLineValues : VPV;
      ylo = yhi = r->vertices[1];
      for (int k = 1; k < r->vertex_count; k++) {
        double y = r->vertices[stride * k + 1];
        ylo = std::fmin(ylo, y);
        yhi = std::fmax(yhi, y);
      }
    }
    // Lines are point sampled: they reach only the rows their samples round
    // to. A row past the canvas is no strip's row; a row that is not a
    // number may be any.
    int below = line ? line_margin_below : store_row_margin;
    int above = line ? line_margin_above : store_row_margin;
    if (!(ylo >= -below)) ylo = -below;
    if (!(ylo <= cv->height + below)) ylo = cv->height + below;
    if (!(yhi <= cv->height + above)) yhi = cv->height + above;
    if (!(yhi >= -above)) yhi = -above;
    store_rows[i * 2] = std::max((int)std::floor(ylo) - below, 0);
    store_rows[i * 2 + 1] = std::min((int)std::ceil(yhi) + above, cv->height - 1);
  }
  part_out_of_order[(size_t)part] = out_of_order ? 1 : 0;
}

void RasterGraphics::bin_band(int band) {
  if (band < 0 || band >= worker_count) return;
  int strips = (int)strip_bins.size();
  for (int st = band; st < strips; st += worker_count) strip_bins[(size_t)st].clear();
  int n = (int)store_order.size();
  for (int i = 0; i < n; i++) {
    int s0 = store_rows[(size_t)i * 2] / strip_rows, s1 = store_rows[(size_t)i * 2 + 1] / strip_rows;
    // The band's first strip at or after s0.
    int st = s0 + ((band - s0 % worker_count) + worker_count) % worker_count;
    for (; st <= s1; st += worker_count) strip_bins[(size_t)st].push_back(i);
  }
}

namespace {

// A window written straight into a rasterizer: it may be a single row or
// column, which the window setter (strictly ordered corners) cannot
// express, and an empty one must draw nothing rather than keep the window
// before it.
template <class R>
void set_band_window(R* r, int x0, int y0, int x1, int y1) {
  r->x_min = x0;
  r->y_min = y0;
  r->x_max = x1;
  r->y_max = y1;
  r->window_valid = x0 <= x1 && y0 <= y1;
}

}  // namespace

// (Flattened: the sample chain below runs for every sample of the frame;
// cloned for processors that round in one instruction.)
__attribute__((flatten, target_clones("sse4.1", "default"))) void RasterGraphics::render_strip(BandTools& t, int strip) {
  image_data* cv = imagedev_raster();
  int y0 = strip * strip_rows, y1 = std::min(y0 + strip_rows, (int)cv->height) - 1;
  size_t row_floats = (size_t)cv->width * 4;
  float* a0 = (float*)abuf->data + row_floats * y0;
  float* p0 = (float*)pbuf->data + row_floats * y0;
  float* z0 = (float*)zbuf->data + (size_t)zbuf->width * y0;
  size_t floats = row_floats * (size_t)(y1 - y0 + 1);
  size_t depths = (size_t)zbuf->width * (size_t)(y1 - y0 + 1);
  std::fill(a0, a0 + floats, 0.0f);

  // Every strip clips and walks each primitive exactly as one band over the
  // whole store's box would, and keeps the samples that fall in its own
  // rows: a pixel sees the same samples in the same order, pass by pass, at
  // any band count.
  int wx0 = frame_x0, wy0 = frame_y0, wx1 = frame_x1, wy1 = frame_y1;
  RasterBandRows rows{y0, y1};
  t.polygons.rows = rows;
  t.lines.rows = rows;
  ImageDev* dev = this;
  t.polygons.set_image_device(dev);
  t.lines.set_image_device(dev);
  set_band_window(&t.polygons, wx0, wy0, wx1, wy1);
  set_band_window(&t.lines, wx0, wy0, wx1, wy1);
  t.polygon_clipper.set_polygon_clip_bounds(frame_clip_lo, frame_clip_hi);
  t.line_clipper.set_clip_bounds(frame_clip_lo, frame_clip_hi);
  const std::vector<int>& bin = strip_bins[(size_t)strip];

  // Every primitive is read once and drawn in every pass in turn, each pass
  // into buffers of its own: a pixel of a pass still sees the primitives in
  // the store's order, and the passes join the accumulation in their order.
  // A pixel's passes lie side by side, where a primitive drawn in every
  // pass finds them together. The buffers are clear between strips (pixels
  // 0, depths 1): a strip clears again only the columns it drew in, and
  // the others it takes as drawn in by nothing. A strip that a throw cut
  // short (memory run out while a line was made) left them as it drew
  // them: they are cleared whole.
  int passes = (int)pass_jitters.size() / 4;
  if (!t.passes_clear) {
    std::fill(t.pass_pixels.begin(), t.pass_pixels.end(), 0.0f);
    std::fill(t.pass_depths.begin(), t.pass_depths.end(), 1.0f);
  }
  if (t.pass_depths.size() < depths * (size_t)passes) {
    t.pass_pixels.resize(floats * (size_t)passes, 0.0f);
    t.pass_depths.resize(depths * (size_t)passes, 1.0f);
  }
  t.passes_clear = false;
  const int width = (int)zbuf->width;
  int drawn_x0 = width, drawn_x1 = -1;
  auto drawn_in = [&](int x0, int x1) {
    drawn_x0 = std::min(drawn_x0, x0);
    drawn_x1 = std::max(drawn_x1, x1);
  };
  auto context = [&](PrimitiveRecord* r, int k) {
    return tagSampleContext{this, r, t.pass_pixels.data() + (size_t)4 * k, t.pass_depths.data() + k,
                            y0, (int)zbuf->width, passes};
  };
  // A segment in the stored layout, in every pass: its ends moved by the
  // pass's offset, clipped in place and walked, every value carried on its
  // own, so that the position, depth and colour come out as in the
  // renderer's full vertex record. A pass whose samples cannot reach the
  // strip's rows is passed over; one whose samples all lie in them keeps
  // every sample without asking.
  const LineClipRect& clip = t.line_clipper;
  auto draw_segment = [&](PrimitiveRecord* r, const double* ends) {
    double ylo = std::fmin(ends[1], ends[kStoredLineValues + 1]);
    double yhi = std::fmax(ends[1], ends[kStoredLineValues + 1]);
    const LineRows reached(ylo, yhi, pass_reach);
    if (!reached.meet(y0, y1)) return;
    bool within = reached.within(y0, y1);
    for (int k = 0; k < passes; k++) {
      const double* jitter = &pass_jitters[(size_t)k * 4];
      if (!within && !LineRows(ylo + jitter[1], yhi + jitter[1], 0).meet(y0, y1)) continue;
      double seg[2 * kStoredLineValues];
      std::memcpy(seg, ends, sizeof(double) * 2 * kStoredLineValues);
      seg[0] += jitter[0];
      seg[1] += jitter[1];
      seg[kStoredLineValues] += jitter[0];
      seg[kStoredLineValues + 1] += jitter[1];
      // Ends strictly inside the clip rectangle are what the clipper would
      // leave them.
      const double* a = seg;
      const double* b = seg + kStoredLineValues;
      bool inside = clip.clip_valid && a[0] > clip.clip_min[0] && a[0] < clip.clip_max[0] &&
                    a[1] > clip.clip_min[1] && a[1] < clip.clip_max[1] && b[0] > clip.clip_min[0] &&
                    b[0] < clip.clip_max[0] && b[1] > clip.clip_min[1] && b[1] < clip.clip_max[1];
      if (!inside && !clip.clip_segment(seg, kStoredLineValues - 2, seg)) continue;
      tagSampleContext ctx = context(r, k);
      if (within)
        t.lines.walk_point_sample<kStoredLineValues>(seg, [&](int x, int y, double* values) {
          drawn_in(x, x);
          stored_line_sample(this, x, y, 1.0, values, &ctx);
        });
      else
        t.lines.walk_point_sample<kStoredLineValues>(seg, [&](int x, int y, double* values) {
          if (!rows.owns(y)) return;
          drawn_in(x, x);
          stored_line_sample(this, x, y, 1.0, values, &ctx);
        });
    }
  };
  if (wx0 <= wx1 && wy0 <= wy1) {
    for (int i : bin) {
      PrimitiveRecord* r = store_order[(size_t)i];
      switch (r->kind) {
        case PRIMITIVE_LINE:
          draw_segment(r, r->vertices);
          break;
        case PRIMITIVE_MADE_LINE: {
          // Made again from the maker's bytes, segment by segment as a run
          // of stored lines would be drawn.
          const MadeLine& made = *r->made;
          int n = made.view->maker->make_line(made.data(), t.made_vertices, true);
          int count = device_segments(*made.view, t.made_vertices.data(), n, t.made_records, t.made_segments);
          for (int s = 0; s < count; s++) draw_segment(r, t.made_segments.data() + (size_t)2 * kStoredLineValues * s);
          break;
        }
        case PRIMITIVE_POLYGON:
          drawn_in(0, width - 1);
          for (int k = 0; k < passes; k++) {
            tagSampleContext ctx = context(r, k);
            t.polygon_clipper.clip_polygon_direct_with_jitter(r->vertex_count, r->vertices, &pass_jitters[(size_t)k * 4]);
            int m = 0;
            double* poly = t.polygon_clipper.get_polygon(m);
            if (poly && m > 0) t.polygons.rasterize(m, poly, &ctx);
          }
          break;
        case PRIMITIVE_BLOB:
          drawn_in(0, width - 1);
          for (int k = 0; k < passes; k++) {
            tagSampleContext ctx = context(r, k);
            rasterize_blob_rows(wx0, wy0, wx1, wy1, r->blob, &pass_jitters[(size_t)k * 4], &ctx, rows);
          }
          break;
        default:
          break;
      }
    }
  }
  // The passes into the accumulation, as the image device adds a pass; the
  // device's pass buffers are left holding the last pass, as drawing every
  // pass there would.
  // A column drawn in by nothing adds nothing to the accumulation and
  // leaves the last pass clear.
  std::fill(p0, p0 + floats, 0.0f);
  std::fill(z0, z0 + depths, 1.0f);
  for (int y = y0; y <= y1 && drawn_x0 <= drawn_x1; y++) {
    size_t first = (size_t)(y - y0) * width + drawn_x0;
    float* p = t.pass_pixels.data() + first * 4 * passes;
    float* z = t.pass_depths.data() + first * passes;
    for (size_t i = first; i <= first + (drawn_x1 - drawn_x0); i++, p += (size_t)4 * passes, z += passes) {
      float* a = a0 + 4 * i;
      for (int k = 0; k < passes; k++) {
        double w = pass_jitters[(size_t)k * 4 + 3];
        for (int c = 0; c < 4; c++) a[c] = (float)((double)a[c] + (double)p[4 * k + c] * w);
      }
      std::memcpy(p0 + 4 * i, p + (size_t)4 * (passes - 1), sizeof(float) * 4);
      z0[i] = z[passes - 1];
      std::fill(p, p + (size_t)4 * passes, 0.0f);
      std::fill(z, z + passes, 1.0f);
    }
  }
  t.passes_clear = true;
}

// (After render_strip: a function with clones for other processors is
// defined before its first call.)
void RasterGraphics::render_band(int band) {
  if (!imagedev_raster() || band < 0 || band >= worker_count) return;
  BandTools& t = *band_tools[(size_t)band];
  // Each band takes the next strip still to draw, the busiest first: a
  // frame's primitives bunch in a few strips.
  int strips = (int)strip_order.size();
  for (int i; (i = next_strip.fetch_add(1)) < strips;) render_strip(t, strip_order[(size_t)i]);
}

// ---------------------------------------------------------------------------
// Samples

namespace {

// Where the sample at (x, y) lands: the strip's pass buffers of the context
// when it has them, else the image device's.
inline void sample_target(ImageDev* dev, const void* user, int x, int y, float*& depth,
                          float*& pixel) {
  const tagSampleContext* ctx = (const tagSampleContext*)user;
  if (ctx && ctx->pixels) {
    size_t at = ((size_t)(y - ctx->first_row) * (size_t)ctx->width + (size_t)x) * (size_t)ctx->passes;
    depth = ctx->depths + at;
    pixel = ctx->pixels + at * 4;
    return;
  }
  depth = (float*)dev->zbuf->data + (size_t)dev->zbuf->width * y + x;
  pixel = (float*)dev->pbuf->data + ((size_t)dev->pbuf->width * y + x) * 4;
}

}  // namespace

void RasterGraphics::line_sample(ImageDev* dev, int x, int y, double coverage, double* values,
                                 void* user) {
  polygon_sample(dev, x, y, coverage, values, VPV, user);
}

void RasterGraphics::depth_tested_sample(ImageDev* dev, int x, int y, double z, double coverage,
                                         const double* colour, const double* model_point,
                                         const double* uv, const double* normal, void* user) {
  float *depth, *pixel;
  sample_target(dev, user, x, y, depth, pixel);
  if (z > *depth) return;
  tagSamplePos pos;
  pos.x = x;
  pos.y = y;
  pos.old_depth = *depth;
  pos.pass_pixel = pixel;
  tagSampleInfo info;
  info.coverage = coverage;
  // (Copied in place: a frame draws this for every sample.)
  std::memcpy(info.model_point, model_point, sizeof(double) * 3);
  std::memcpy(info.uv, uv, sizeof(double) * 3);
  std::memcpy(info.normal, normal, sizeof(double) * 3);
  std::memcpy(info.colour, colour, sizeof(double) * 4);
  info.user = user;
  shader(&pos, &info);
  *depth = (float)z;
}

void RasterGraphics::stored_line_sample(ImageDev* dev, int x, int y, double coverage,
                                        const double* values, void* user) {
  const double none[3] = {0, 0, 0};
  depth_tested_sample(dev, x, y, values[2], coverage, values + 3, none, none, none, user);
}

void RasterGraphics::polygon_sample(ImageDev* dev, int x, int y, double coverage, double* values,
                                    int, void* user) {
  double q = values[9] > kMinHomogeneousW ? 1 / values[9] : values[9];
  double uv[3] = {values[7] * q, values[8] * q, 0};
  depth_tested_sample(dev, x, y, values[2], coverage, values + 10, values + 4, uv, values + 14,
                      user);
}

void RasterGraphics::blob_sample(ImageDev* dev, int x, int y, double z, double* colour,
                                 double* model_point, double* normal, double* uv, void* user) {
  if (std::isnan(z)) return;
  depth_tested_sample(dev, x, y, z, 1, colour, model_point, uv, normal, user);
}

void RasterGraphics::shader(tagSamplePos* pos, tagSampleInfo* info) {
  double a = info->colour[3] * info->coverage;
  double s[4] = {info->colour[0] * a, info->colour[1] * a, info->colour[2] * a, a};
  set_result_sample(pos, s);
}

void RasterGraphics::set_result_sample(tagSamplePos* pos, double* s) {
  float* p = pos->pass_pixel;
  for (int c = 0; c < 4; c++) p[c] = (float)((double)p[c] * (1 - s[3]) + s[c]);
}

bool RasterGraphics::rasterize_blob_with_jitter(int x0, int y0, int x1, int y1,
                                                tagBLOB_STORE* b, double* j, void* user) {
  return rasterize_blob_rows(x0, y0, x1, y1, b, j, user, RasterBandRows{});
}

bool RasterGraphics::rasterize_blob_rows(int x0, int y0, int x1, int y1, tagBLOB_STORE* b,
                                         double* j, void* user, const RasterBandRows& rows) {
  if (b->x1 < x0 || x1 < b->x0 || b->y1 < y0 || y1 < b->y0) return true;
  if (!(b->z >= -1 && b->z <= 1) || b->y1 < b->y0) return true;
  // Only the part of the blob's box inside the window can give samples.
  int kx0 = b->x0 > x0 ? b->x0 : x0, kx1 = b->x1 < x1 ? b->x1 : x1;
  int ky0 = b->y0 > y0 ? b->y0 : y0, ky1 = b->y1 < y1 ? b->y1 : y1;
  for (int k = ky0; k <= ky1; k++) {
    if (!rows.owns(k)) continue;
    for (int i = kx0; i <= kx1; i++) {
      double dx = i + j[0] - b->cx, dy = k + j[1] - b->cy;
      double f = 1 - std::sqrt(dx * dx + dy * dy) / b->radius;
      if (!(f > 0)) continue;
      double m = f < 1 ? f : 1;
      double colour[4];
      Vector4_X_Scalar(colour, b->colour, m);
      double ndc[3] = {(i - centre_x) / scale_x, (k - centre_y) / scale_y, b->z};
      Vector3 model, normal, uv;
      proj_to_model(ndc, model);
      Vector3_Set(normal, dx / b->radius, dy / b->radius, m);
      Vector3_Norm(normal);
      Vector3_Set(uv, dx / b->radius + 0.5, dy / b->radius + 0.5, 0);
      blob_sample(this, i, k, b->z, colour, model, normal, uv, user);
    }
  }
  return true;
}

void RasterGraphics::add_jitter(double* jitter, int count, double* vertices) {
  for (int i = 0; i < count; i++) {
    vertices[(size_t)VPV * i] += jitter[0];
    vertices[(size_t)VPV * i + 1] += jitter[1];
  }
}

void RasterGraphics::remove_jitter(double* jitter, int count, double* vertices) {
  for (int i = 0; i < count; i++) {
    vertices[(size_t)VPV * i] -= jitter[0];
    vertices[(size_t)VPV * i + 1] -= jitter[1];
  }
}
