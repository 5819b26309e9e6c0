// RasterGraphics frame rendering: the store, sorted back to front, is point
// sampled in N = s x s passes, each with the geometry shifted by a
// Poisson-disk sub-pixel offset and weighted by a Gaussian of that offset;
// the weighted passes are averaged into the canvas.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "graphicslib_raster_graphics.h"

namespace {

constexpr int VPV = RasterGraphics::kValuesPerVertex;
constexpr int kBandClipAux = VPV - 2;
// Half-weight distance of the Gaussian reconstruction filter, in pixels.
constexpr double kFilterWidth = 0.707;
constexpr double kMinHomogeneousW = 1e-6;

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
  if (!get_canvas()) return false;
  if (!(bbox_max[0] > bbox_min[0] && bbox_max[1] > bbox_min[1])) return true;
  imagedev_init_azpbuf();

  if (store_count > 0) {
    // Back to front; primitives at one depth keep the order they were added
    // in (a stable sort), and a store already in order, as a frame of flat
    // lines is, is left as it stands.
    store_order.clear();
    store_order.reserve((size_t)store_count);
    for (PrimitiveRecord* r = store_head; r; r = r->next) store_order.push_back(r);
    auto farther = [](const PrimitiveRecord* a, const PrimitiveRecord* b) {
      return compare(&a, &b) < 0;
    };
    if (!std::is_sorted(store_order.begin(), store_order.end(), farther)) {
      std::stable_sort(store_order.begin(), store_order.end(), farther);
      size_t n = store_order.size();
      for (size_t i = 0; i < n; i++) store_order[i]->next = i + 1 < n ? store_order[i + 1] : nullptr;
      store_head = store_order[0];
      store_tail = store_order[n - 1];
    }
  }

  int s = axis_subsamples;
  int passes = s * s;
  double sum = 0;
  if (passes > 1) {
    poisson_disk_pattern(s, passes);
    for (int k = 0; k < passes; k++) {
      double w = get_gaussian_weighted_jitter_bipolar(pass_jitter, kFilterWidth);
      if (k > 0) imagedev_init_zpbuf();
      mp_exec(filled_graphics_frame_callback, worker_count);
      imagedev_add_passbuf_to_abuf(w);
      sum += w;
    }
  } else {
    Vector3_Set(pass_jitter, 0, 0, 0);
    mp_exec(filled_graphics_frame_callback, worker_count);
    imagedev_add_passbuf_to_abuf(1);
    sum = 1;
  }
  imagedev_convert_abuf_to_canvas(sum);
  return true;
}

int RasterGraphics::set_axis_subsamples(int n) {
  axis_subsamples = n < 1 ? 1 : n;
  return axis_subsamples;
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

namespace {

// A band window written straight into a rasterizer: a band may be a single
// row or column, which the window setter (strictly ordered corners) cannot
// express, and an empty band must draw nothing rather than keep the window
// of the band before it.
template <class R>
void set_band_window(R* r, int x0, int y0, int x1, int y1) {
  r->x_min = x0;
  r->y_min = y0;
  r->x_max = x1;
  r->y_max = y1;
  r->window_valid = x0 <= x1 && y0 <= y1;
}

}  // namespace

void RasterGraphics::render_band(int band) {
  image_data* cv = imagedev_raster();
  if (!cv || band < 0 || band >= worker_count) return;
  int w = cv->width, h = cv->height, n = worker_count;
  double minx = std::fmax(bbox_min[0], 0), miny = std::fmax(bbox_min[1], 0);
  double maxx = std::fmin(bbox_max[0], w), maxy = std::fmin(bbox_max[1], h);
  double dx = maxx - minx, dy = maxy - miny;
  // The bands split [min, max) of the longer side; the first and last also
  // take the partly covered pixel under the box's far edge and the one that
  // an offset moves its near edge into, so that no coverage is lost.
  bool split_y = dy > dx;
  double lo = split_y ? miny : minx, span = split_y ? dy : dx;
  int last = (split_y ? h : w) - 1;
  int s = (int)(band * span / n + lo);
  int e = (int)((band + 1) * span / n + lo) - 1;
  if (band == 0) s = std::max((int)std::floor(lo) - 1, 0);
  if (band == n - 1) e = std::min((int)std::ceil(lo + span), last);
  int wx0 = 0, wy0 = 0, wx1 = w - 1, wy1 = h - 1;
  double clo[3], chi[3];
  if (split_y) {
    wy0 = s;
    wy1 = e;
    Vector3_Set(clo, -1, s - 1, 0);
    Vector3_Set(chi, w, e + 2, 0);
  } else {
    wx0 = s;
    wx1 = e;
    Vector3_Set(clo, s - 1, -1, 0);
    Vector3_Set(chi, e + 2, h, 0);
  }
  if (wx0 > wx1 || wy0 > wy1) return;

  RasterGraphicsPolygonRasterizer* pr = worker_polygon_rasterizers[band];
  RasterGraphicsLineRasterizer* lr = worker_line_rasterizers[band];
  PolygonClipRect* pc = worker_polygon_clippers[band];
  LineClipRect* lc = worker_line_clippers[band];
  ImageDev* dev = this;
  pr->set_image_device(dev);
  lr->set_image_device(dev);
  set_band_window(pr, wx0, wy0, wx1, wy1);
  set_band_window(lr, wx0, wy0, wx1, wy1);
  pc->set_polygon_clip_bounds(clo, chi);
  lc->set_clip_bounds(clo, chi);

  double seg[2 * VPV];
  for (PrimitiveRecord* r = store_head; r; r = r->next) {
    tagSampleContext ctx = {this, r};
    switch (r->kind) {
      case PRIMITIVE_LINE:
        if (lc->clip_segment_with_jitter(r->vertices, kBandClipAux, seg, pass_jitter))
          lr->rasterize(seg, &ctx);
        break;
      case PRIMITIVE_POLYGON: {
        pc->clip_polygon_direct_with_jitter(r->vertex_count, r->vertices, pass_jitter);
        int m = 0;
        double* poly = pc->get_polygon(m);
        if (poly && m > 0) pr->rasterize(m, poly, &ctx);
        break;
      }
      case PRIMITIVE_BLOB:
        rasterize_blob_with_jitter(wx0, wy0, wx1, wy1, &r->blob, pass_jitter, &ctx);
        break;
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Samples

void RasterGraphics::line_sample(ImageDev* dev, int x, int y, double coverage, double* values,
                                 void* user) {
  polygon_sample(dev, x, y, coverage, values, VPV, user);
}

void RasterGraphics::polygon_sample(ImageDev* dev, int x, int y, double coverage, double* values,
                                    int, void* user) {
  image_data* zb = dev->zbuf;
  float* depth = (float*)zb->data + (size_t)zb->width * y + x;
  double z = values[2];
  if (z > *depth) return;
  tagSamplePos pos;
  pos.x = x;
  pos.y = y;
  pos.old_depth = *depth;
  pos.pass_pixel = (float*)dev->pbuf->data + ((size_t)dev->pbuf->width * y + x) * 4;
  tagSampleInfo info;
  info.coverage = coverage;
  Vector3_Copy(info.model_point, values + 4);
  double q = values[9] > kMinHomogeneousW ? 1 / values[9] : values[9];
  Vector3_Set(info.uv, values[7] * q, values[8] * q, 0);
  Vector3_Copy(info.normal, values + 14);
  Vector4_Copy(info.colour, values + 10);
  info.user = user;
  shader(&pos, &info);
  *depth = (float)z;
}

void RasterGraphics::blob_sample(ImageDev* dev, int x, int y, double z, double* colour,
                                 double* model_point, double* normal, double* uv, void* user) {
  image_data* zb = dev->zbuf;
  float* depth = (float*)zb->data + (size_t)zb->width * y + x;
  if (std::isnan(z) || z > *depth) return;
  tagSamplePos pos;
  pos.x = x;
  pos.y = y;
  pos.old_depth = *depth;
  pos.pass_pixel = (float*)dev->pbuf->data + ((size_t)dev->pbuf->width * y + x) * 4;
  tagSampleInfo info;
  info.coverage = 1;
  Vector3_Copy(info.model_point, model_point);
  Vector3_Copy(info.uv, uv);
  Vector3_Copy(info.normal, normal);
  Vector4_Copy(info.colour, colour);
  info.user = user;
  shader(&pos, &info);
  *depth = (float)z;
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
  if (b->x1 < x0 || x1 < b->x0 || b->y1 < y0 || y1 < b->y0) return true;
  if (!(b->z >= -1 && b->z <= 1) || b->y1 < b->y0) return true;
  // Only the part of the blob's box inside the window can give samples.
  int kx0 = b->x0 > x0 ? b->x0 : x0, kx1 = b->x1 < x1 ? b->x1 : x1;
  int ky0 = b->y0 > y0 ? b->y0 : y0, ky1 = b->y1 < y1 ? b->y1 : y1;
  for (int k = ky0; k <= ky1; k++) {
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
