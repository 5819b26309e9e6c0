// RasterGraphics: canvas, attributes, building and storing deferred
// primitives (polygons, thin and wide lines, blobs), the pen hooks and the
// pixel maps.
#include "graphicslib_raster_graphics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "graphicslib_geometry.h"
#include "kx_heap.h"
#include "kx_threads.h"

namespace {

// As add_vertex fills it, a vertex record holds the projected x, y, z, w at 0 to 3, the model
// point at 4, the texture coordinates at 7, the colour at 10 and the normal at 14. Code below
// reaches into records with these bare offsets, so the layout can't shift without changing them
// too.
constexpr int VPV = RasterGraphics::kValuesPerVertex;
// Extra values a clipped vertex carries beyond x, y, z, w.
constexpr int kClipAux = VPV - 4;
// Extra values beyond x, y in the 2-D band clippers.
constexpr int kBandClipAux = VPV - 2;
constexpr int kFirstVertexCapacity = 16;
constexpr int kFirstContlineCapacity = 4;
// Line widths from this fraction of the mean canvas side up are drawn as
// polygons; thinner ones as single-sample lines.
constexpr double kWideLineWidth = 0.001;
// Two wide segments join when they meet closer than this in device pixels.
constexpr double kContlineJoinGap = 0.001;
// Turn classification threshold of the wide-line joints (squared pixels).
constexpr double kTurnThreshold = 0.1;
constexpr double kBlobRadiusScale = 1.414;
constexpr double kTwoPi = 6.283185307179586;

// Limits the result to plus or minus 2^30 so that the cast to int can't overflow. The first test
// is negated so that a NaN fails it too and comes out as -1073741824 instead of reaching the cast.
inline int floor_int(double v) {
  double f = std::floor(v);
  if (!(f > -1073741824.0)) return -1073741824;
  if (f > 1073741824.0) return 1073741824;
  return (int)f;
}

// Rounds up by flooring the negated value, for example 2.3 gives -floor_int(-2.3) = 3. It inherits
// the limits of floor_int with the sign turned, so a NaN gives +1073741824.
inline int ceil_int(double v) { return -floor_int(-v); }

// Projects a clipped vertex's x, y, z (w at 3) to the device; returns 1/w.
inline double project_position(double* v, double sx, double sy, double cx, double cy) {
  double w = v[3];
  // A clipped vertex has w >= 0; w = 0 only for a point at the eye.
  double d = w != 0 ? 1 / w : 0;
  // The divide by w comes before the scale and the centre offset. With w = 0 the factor d is 0,
  // which puts the point at the canvas centre with depth 0 instead of at infinity.
  v[0] = sx * (v[0] * d) + cx;
  v[1] = sy * (v[1] * d) + cy;
  v[2] *= d;
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rasterizer forwarding

void RasterGraphicsLineRasterizer::line_sample(ImageDev* device, int x, int y, double coverage,
                                               double* values, void* user) {
  // Samples on a row this rasterizer doesn't own are dropped before the owner sees them. For the
  // rest, segment_values tells which of the owner's two line sample methods understands the value
  // layout.
  if (!rows.owns(y)) return;
  if (segment_values == kStoredLineValues)
    owner->stored_line_sample(device, x, y, coverage, values, user);
  else
    owner->line_sample(device, x, y, coverage, values, user);
}

void RasterGraphicsPolygonRasterizer::polygon_sample(ImageDev* device, int x, int y,
                                                     double coverage, double* values,
                                                     int nvalues, void* user) {
  if (!rows.owns(y)) return;
  owner->polygon_sample(device, x, y, coverage, values, nvalues, user);
}

// ---------------------------------------------------------------------------
// Construction

RasterGraphics::BandTools::BandTools(RasterGraphics* owner)
    : polygons(owner), lines(owner), polygon_clipper(kBandClipAux) {
  polygons.set_naux(kClipAux);
  // The frame render hands its lines over as they are stored.
  lines.set_segment_values(kStoredLineValues);
}

RasterGraphics::RasterGraphics(bool single_thread) : StochasticSamplingPattern(kSeed) {
  // Copies primitive_colour into the pending colour, so that member must already have its starting
  // value here.
  reset_vertex_info();
  polygon_clipper = new PolygonClipBox(kClipAux);
  line_clipper = new LineClipBox();
  segment_buffer = (double*)kx_malloc(sizeof(double) * 2 * VPV, __FILE__, __LINE__);
  // Six vertices is the most a wide-line outline needs: the longest vertex lists in
  // process_contline have six entries before the closing -1.
  outline_buffer = (double*)kx_malloc(sizeof(double) * 6 * VPV, __FILE__, __LINE__);
  worker_count = 1;
  if (!single_thread) {
    int n = kxmp_get_raw_cpu_count();
    worker_count = n < 1 ? 1 : n;
  }
  axis_subsamples = 4;
  set_band_count(worker_count);
  store_mutex = kxmp_new_mutex(0);
}

RasterGraphics::~RasterGraphics() {
  if (vertex_list) kx_free(vertex_list, __FILE__, __LINE__);
  delete polygon_clipper;
  delete line_clipper;
  if (segment_buffer) kx_free(segment_buffer, __FILE__, __LINE__);
  if (outline_buffer) kx_free(outline_buffer, __FILE__, __LINE__);
  if (contline_points) kx_free(contline_points, __FILE__, __LINE__);
  // This only rewinds the pools and drops the links. The memory itself goes when the pools are
  // destroyed as members, after this body has run.
  free_store();
  if (store_mutex) kxmp_delete_mutex(store_mutex);
}

// ---------------------------------------------------------------------------
// Canvas

bool RasterGraphics::create_canvas(int w, int h, double aspect, int type) {
  if (!imagedev_ready(w, h, aspect, type, true)) return false;
  canvas_ready = true;
  return true;
}

bool RasterGraphics::set_canvas(image_data* image, double aspect) {
  if (!imagedev_ready(image, aspect)) return false;
  canvas_ready = true;
  return true;
}

bool RasterGraphics::fill_canvas() {
  if (!canvas_ready) return false;
  imagedev_fill_background();
  return true;
}

image_data* RasterGraphics::get_canvas() { return canvas_ready ? imagedev_raster() : nullptr; }

bool RasterGraphics::set_aspect_mode(int mode) {
  if (!canvas_ready) return false;
  imagedev_set_aspect_mode(mode);
  return true;
}

// ---------------------------------------------------------------------------
// Attributes

bool RasterGraphics::set_material(int m) {
  // The upper limit is the largest value the 16-bit field can hold, so the cast below never
  // changes the number.
  if (m < 0 || m > 32767) return false;
  material = (int16_t)m;
  return true;
}

// Ids 1 to 255 fit the byte array, which takes eight different ones at most. Adding an id that is
// already there succeeds without a second entry, even when the array is full.
bool RasterGraphics::add_texture(int t) {
  if (t < 1 || t > 255) return false;
  for (int i = 0; i < texture_count; i++)
    if (texture_ids[i] == t) return true;
  if (texture_count >= 8) return false;
  texture_ids[texture_count++] = (uint8_t)t;
  return true;
}

bool RasterGraphics::remove_texture(int t) {
  if (t < 1 || t > 255) return false;
  for (int i = 0; i < texture_count; i++) {
    if (texture_ids[i] != t) continue;
    // Closes the gap and keeps the order of the remaining ids. With {3, 7, 9} and 7 removed, i is
    // 1 and one byte moves down, leaving {3, 9}.
    memmove(texture_ids + i, texture_ids + i + 1, (size_t)(texture_count - i - 1));
    texture_count--;
    return true;
  }
  return false;
}

void RasterGraphics::clear_textures() { texture_count = 0; }

// Each light is one bit of a 16-bit mask, so light 3 sets 0x0008; bit 0 can't be set through this
// method. Adding a light twice, or removing one that isn't set, still returns true.
bool RasterGraphics::add_light(int l) {
  if (l < 1 || l > 15) return false;
  light_mask |= (uint16_t)(1u << l);
  return true;
}

bool RasterGraphics::remove_light(int l) {
  if (l < 1 || l > 15) return false;
  light_mask &= (uint16_t)~(1u << l);
  return true;
}

void RasterGraphics::clear_lights() { light_mask = 0; }

// ---------------------------------------------------------------------------
// Building primitives

void RasterGraphics::reset_vertex_info() {
  // These are the values a vertex gets when the caller sets nothing after the begin call. The
  // colour falls back to the one last given to device_colour.
  Vector4_Set(pending_position, 0, 0, 0, 1);
  Vector3_Set(pending_uv, 0, 0, 0);
  Vector4_Copy(pending_colour, primitive_colour);
  Vector3_Set(pending_normal, 1, 0, 0);
}

// Takes store_mutex and returns with it held; the matching end_polygon or end_line releases it.
// Each begin therefore needs exactly one end, and no second begin may come in between. The vertex
// list keeps its capacity from earlier primitives, only the count restarts.
void RasterGraphics::begin_polygon() {
  kxmp_get_mutex(store_mutex);
  reset_vertex_info();
  vertex_count = 0;
}

void RasterGraphics::begin_line() { begin_polygon(); }

void RasterGraphics::vertex_uv(double* uvw) { vertex_uv(uvw[0], uvw[1], uvw[2]); }

// The third coordinate is ignored. Its slot in the vertex record is filled with 1/w later by
// project_to_device, so a value stored here would not survive.
void RasterGraphics::vertex_uv(double u, double v, double) { Vector3_Set(pending_uv, u, v, 0); }

void RasterGraphics::vertex_colour(double* rgba) {
  // The vertex keeps a colour limited to 0..1, while the device call below gets the values as they
  // were passed.
  Vector4_Clamp(pending_colour, rgba, 0, 1);
  imagedev_colour_alpha(rgba);
}

void RasterGraphics::vertex_colour(double r, double g, double b, double a) {
  double c[4] = {r, g, b, a};
  vertex_colour(c);
}

void RasterGraphics::vertex_colour(double r, double g, double b) { vertex_colour(r, g, b, 1); }

// The normal is converted when it is set, so the matrices in force at this call count, not those
// at the end of the primitive.
void RasterGraphics::vertex_normal(double* n) { normal_model_to_view(n, pending_normal); }

void RasterGraphics::vertex_normal(double x, double y, double z) {
  double n[3] = {x, y, z};
  vertex_normal(n);
}

// Freezes the pending texture coordinates, colour and normal into a new record, so they must be
// set before the vertex they belong to. They stay pending afterwards and carry over to the next
// vertex unless changed.
void RasterGraphics::add_vertex(double* p) {
  model_to_proj4(p, pending_position);
  // Capacity starts at 16 and doubles, so pointers into vertex_list don't survive another
  // add_vertex. When growing fails, the old list is freed and the vertices gathered so far are
  // dropped; the next call starts again from an empty list.
  if (vertex_count >= vertex_capacity) {
    int cap = vertex_capacity ? vertex_capacity * 2 : kFirstVertexCapacity;
    void* q = kx_realloc(vertex_list, sizeof(double) * VPV * (size_t)cap, __FILE__, __LINE__);
    if (!q) {
      if (vertex_list) kx_free(vertex_list, __FILE__, __LINE__);
      vertex_list = nullptr;
      vertex_count = vertex_capacity = 0;
      return;
    }
    vertex_list = (double*)q;
    vertex_capacity = cap;
  }
  double* r = vertex_list + (size_t)VPV * vertex_count;
  Vector4_Copy(r, pending_position);
  Vector3_Copy(r + 4, p);
  Vector3_Copy(r + 7, pending_uv);
  Vector4_Copy(r + 10, pending_colour);
  Vector3_Copy(r + 14, pending_normal);
  vertex_count++;
}

void RasterGraphics::add_vertex(double x, double y, double z) {
  double p[3] = {x, y, z};
  add_vertex(p);
}

// The aspect is handed on only when it has changed, so whatever projects or scales to the device
// calls this first.
void RasterGraphics::update_projection_aspect() {
  if (!proj_aspect_changed) return;
  imagedev_set_proj_asp(proj_aspect);
  proj_aspect_changed = false;
}

void RasterGraphics::project_to_device(double* v) const {
  double d = project_position(v, scale_x, scale_y, centre_x, centre_y);
  // Texture coordinates are stored divided by w, with 1/w beside them, because those quantities
  // vary linearly across the screen and u itself doesn't. A sample gets u back as v[7] / v[9]:
  // with w = 2 and u = 0.5 the record holds 0.25 and 0.5. Colour and normal are left undivided.
  v[7] *= d;
  v[8] *= d;
  v[9] = d;
}

// Clips the gathered vertices, projects what is left and copies it into the store. Fewer than
// three vertices, or a polygon clipped away completely, store nothing and still return true. All
// paths meet at the mutex release, so an early return added here would leave the store locked.
bool RasterGraphics::end_polygon() {
  bool result = true;
  if (!polygon_clipper) {
    result = false;
  } else if (vertex_count >= 3) {
    update_projection_aspect();
    if (!polygon_clipper->clip_polygon_direct(vertex_count, vertex_list)) {
      result = false;
    } else {
      int m = 0;
      double* poly = polygon_clipper->get_polygon(m);
      if (poly && m > 0) {
        // The result lies in the clipper's own buffer and is projected in place. That is fine
        // because add_poly_to_store copies it before the clipper is used again.
        for (int i = 0; i < m; i++) project_to_device(poly + (size_t)VPV * i);
        result = add_poly_to_store(m, poly);
      }
    }
  }
  kxmp_release_mutex(store_mutex);
  return result;
}

// Chooses by width only. The method called is the one that releases the mutex taken by begin_line.
bool RasterGraphics::end_line(bool closed) {
  if (stroke_width >= kWideLineWidth) return end_wide_line(closed);
  return end_thin_line(closed);
}

bool RasterGraphics::clip_segment_to_device(const double* a, const double* b, double* out) const {
  // The clipper takes both ends as one contiguous block, and the two inputs needn't be neighbours,
  // as with the closing segment of a polyline. The copy also leaves the caller's vertices
  // unprojected for the next segment that shares them.
  double seg[2 * VPV];
  memcpy(seg, a, sizeof(double) * VPV);
  memcpy(seg + VPV, b, sizeof(double) * VPV);
  if (!line_clipper->clip_segment(seg, kClipAux, out)) return false;
  project_to_device(out);
  project_to_device(out + VPV);
  return true;
}

bool RasterGraphics::clip_and_store_segment(double* a, double* b) {
  // A segment lying wholly outside counts as success. False is kept for a store that ran out of
  // memory, which makes end_thin_line stop.
  if (!clip_segment_to_device(a, b, segment_buffer)) return true;
  return add_line_to_store(segment_buffer);
}

// Empties the list without touching the pool, since the records may already be linked into the
// store. The box starts inverted, with its minimum above its maximum, so the first on-canvas point
// sets both corners.
void LineBatch::forget_lines() {
  head = tail = nullptr;
  count = 0;
  Vector3_Set(box_min, 1e6, 1e6, 1e6);
  Vector3_Set(box_max, -1, -1, -1);
}

void RasterGraphics::begin_line_batches(int n, const LineMaker* maker) {
  if (n < 1) n = 1;
  while ((int)line_batches.size() < n) line_batches.push_back(std::make_unique<LineBatch>());
  // Batches left from an earlier, larger call stay allocated for reuse, but line_batch hands out
  // only the first n.
  line_batches_open = n;
  // What end_thin_line sets up before its segments, done once for every
  // batch line.
  update_projection_aspect();
  if (!line_clipper) return;
  line_clipper->set_clip_against(true, true, true, true, true, true);
  // The view keeps the scale and centre of this moment, and records of made lines point to it. It
  // lives behind a unique_ptr so that its address holds when batch_views grows; free_store ends
  // its life together with the records.
  auto view = std::make_unique<LineBatchView>(*this, *line_clipper);
  view->scale_x = scale_x;
  view->scale_y = scale_y;
  view->centre_x = centre_x;
  view->centre_y = centre_y;
  view->maker = maker;
  batch_views.push_back(std::move(view));
}

LineBatch* RasterGraphics::line_batch(int i) {
  return i >= 0 && i < line_batches_open ? line_batches[(size_t)i].get() : nullptr;
}

namespace {

// What a batch line's vertex keeps for its segments: the projected
// position x, y, z, w and the colour. The clipper interpolates every value
// on its own, so these come out of it as they would in the renderer's full
// vertex record.
constexpr int kBatchRecordValues = 8;

}  // namespace

// Turns n input vertices of seven values, colour first and then the model point, into separate
// device segments ready for the store. It returns how many survive clipping. Both vectors are the
// caller's scratch space, resized here, so a batch reusing its own avoids allocating for each
// line.
int RasterGraphics::device_segments(const LineBatchView& view, const double* in, int n,
                                    std::vector<double>& records, std::vector<double>& segments) {
  if (n < 2 || !view.clipper.clip_valid) {
    segments.clear();
    return 0;
  }
  // The vertex records add_vertex makes after begin_line and vertex_colour,
  // and each vertex as it stands on the device when the clipper leaves it
  // as it is: every segment between two such vertices is those two.
  records.resize((size_t)2 * kBatchRecordValues * n);
  // The first half of records keeps the vertices before projection, which the clipper needs, and
  // the second half the projected ones. Three vertices take 2 * 8 * 3 = 48 values, with the
  // projected half starting at 24.
  double* projected = records.data() + (size_t)kBatchRecordValues * n;
  for (int i = 0; i < n; i++, in += 7) {
    double* r = records.data() + (size_t)kBatchRecordValues * i;
    view.transform.model_to_proj4(in + 4, r);
    Vector4_Clamp(r + 4, in, 0, 1);
    double* p = projected + (size_t)kBatchRecordValues * i;
    std::memcpy(p, r, sizeof(double) * kBatchRecordValues);
    // (A vertex outside the box is marked by a w of not-a-number, which no
    // projected inside vertex has.)
    if (view.clipper.outside_planes(r) == 0)
      project_position(p, view.scale_x, view.scale_y, view.centre_x, view.centre_y);
    else
      p[3] = std::numeric_limits<double>::quiet_NaN();
  }
  // Room for every segment is made up front, so the out pointers below stay valid while the loop
  // runs. The final resize cuts off what clipping left unused.
  segments.resize((size_t)2 * kStoredLineValues * (n - 1));
  double seg[2 * kBatchRecordValues];
  int count = 0;
  for (int i = 0; i + 1 < n; i++) {
    const double* a = projected + (size_t)kBatchRecordValues * i;
    const double* b = a + kBatchRecordValues;
    // One outside end is enough to send the segment to the clipper, since part of it may still be
    // visible. The clipper gets the unprojected records, because clipping has to come before the
    // divide by w.
    if (std::isnan(a[3]) || std::isnan(b[3])) {
      // Two consecutive records are a segment as the clipper takes it.
      if (!view.clipper.clip_segment(records.data() + (size_t)kBatchRecordValues * i,
                                     kBatchRecordValues - 4, seg))
        continue;
      project_position(seg, view.scale_x, view.scale_y, view.centre_x, view.centre_y);
      project_position(seg + kBatchRecordValues, view.scale_x, view.scale_y, view.centre_x,
                       view.centre_y);
      a = seg;
      b = seg + kBatchRecordValues;
    }
    double* out = segments.data() + (size_t)2 * kStoredLineValues * count++;
    std::memcpy(out, a, sizeof(double) * 3);
    // The colour moves from offset 4 to offset 3: a stored line end has no w, just x, y, depth and
    // the four colour values.
    std::memcpy(out + 3, a + 4, sizeof(double) * 4);
    std::memcpy(out + kStoredLineValues, b, sizeof(double) * 3);
    std::memcpy(out + kStoredLineValues + 3, b + 4, sizeof(double) * 4);
  }
  segments.resize((size_t)2 * kStoredLineValues * count);
  return count;
}

namespace {

// Only x and y are widened. A NaN fails both comparisons and leaves the box as it is.
void widen(Vector3 lo, Vector3 hi, const double* v) {
  for (int c = 0; c < 2; c++) {
    if (v[c] < lo[c]) lo[c] = v[c];
    if (v[c] > hi[c]) hi[c] = v[c];
  }
}

// Relies on r->next being null already, which the zeroing in init_record ensures; otherwise the
// list would have no proper end.
void append_to_batch(LineBatch& batch, PrimitiveRecord* r) {
  if (batch.tail)
    batch.tail->next = r;
  else
    batch.head = r;
  batch.tail = r;
  batch.count++;
}

}  // namespace

// Takes no mutex: records, scratch vectors and box all belong to the batch passed in, so a batch
// must have one user at a time. The material, textures and lights are read from the shared object
// and have to stay unchanged meanwhile. If memory runs out, the segments appended before that
// remain in the batch.
bool RasterGraphics::batch_thin_line(LineBatch& batch, int n, const double* in) const {
  if (!line_clipper || batch_views.empty()) return false;
  int count = device_segments(*batch_views.back(), in, n, batch.records, batch.segments);
  for (int i = 0; i < count; i++) {
    const double* seg = batch.segments.data() + (size_t)2 * kStoredLineValues * i;
    PrimitiveRecord* r = new_line_record(batch.pool, seg);
    if (!r) return false;
    append_to_batch(batch, r);
    widen(batch.box_min, batch.box_max, seg);
    widen(batch.box_min, batch.box_max, seg + kStoredLineValues);
  }
  return true;
}

// Stores the maker's input bytes instead of the finished segments. The line is made once here,
// just to find its depth, its row range and its box; the segments themselves are overwritten by
// the next line of the batch. A line clipped away entirely returns true and leaves no record.
bool RasterGraphics::batch_made_line(LineBatch& batch, const void* data, size_t bytes) const {
  if (!line_clipper || batch_views.empty() || !batch_views.back()->maker) return false;
  const LineBatchView& view = *batch_views.back();
  int n = view.maker->make_line(data, batch.vertices, false);
  int count = device_segments(view, batch.vertices.data(), n, batch.records, batch.segments);
  if (count == 0) return true;
  // The record, its made line and the maker's bytes in one piece.
  unsigned char* piece =
      (unsigned char*)batch.pool.take(sizeof(PrimitiveRecord) + sizeof(MadeLine) + bytes);
  if (!piece) return false;
  PrimitiveRecord* r = (PrimitiveRecord*)piece;
  init_record(r, PRIMITIVE_MADE_LINE);
  MadeLine* made = (MadeLine*)(piece + sizeof(PrimitiveRecord));
  // The bytes go directly behind the MadeLine header and are copied, so the caller may reuse its
  // data as soon as this returns.
  std::memcpy(made + 1, data, bytes);
  made->view = &view;
  const double* seg = batch.segments.data();
  double depth = seg[2], ylo = seg[1], yhi = seg[1];
  for (int i = 0; i < 2 * count; i++) {
    const double* v = seg + (size_t)kStoredLineValues * i;
    depth = std::fmax(depth, v[2]);
    ylo = std::fmin(ylo, v[1]);
    yhi = std::fmax(yhi, v[1]);
    widen(batch.box_min, batch.box_max, v);
  }
  // The range is rounded outwards: y values from 10.4 to 12.2 give rows 10 to 13.
  made->row_lo = floor_int(ylo);
  made->row_hi = ceil_int(yhi);
  r->made = made;
  // Derived from the segments that survived clipping, so it can differ from the number of vertices
  // the maker produced.
  r->vertex_count = count + 1;
  r->depth = depth;
  append_to_batch(batch, r);
  return true;
}

// Links whole lists into the store in index order, so the drawing order doesn't depend on which
// batch was filled first. The records stay in the batch pools and are not copied, hence those
// pools must not be cleared before free_store.
void RasterGraphics::end_line_batches() {
  for (int i = 0; i < line_batches_open; i++) {
    LineBatch& b = *line_batches[(size_t)i];
    // An empty batch still has its inverted box, and passing those corners on would stretch the
    // store's box to 1e6.
    if (!b.head) continue;
    if (store_tail)
      store_tail->next = b.head;
    else
      store_head = b.head;
    store_tail = b.tail;
    store_count += b.count;
    widen_box(b.box_min[0], b.box_min[1]);
    widen_box(b.box_max[0], b.box_max[1]);
    b.forget_lines();
  }
  line_batches_open = 0;
}

bool RasterGraphics::end_thin_line(bool closed) {
  bool result = true;
  if (!polygon_clipper || !line_clipper || !segment_buffer || !outline_buffer) {
    result = false;
  } else {
    update_projection_aspect();
    if (vertex_count >= 2) {
      line_clipper->set_clip_against(true, true, true, true, true, true);
      // Each pair of neighbours becomes an independent stored segment: four vertices give three
      // segments, or four when the line is closed. The loop ends at the first segment that can't
      // be stored.
      for (int i = 0; i + 1 < vertex_count && result; i++)
        result = clip_and_store_segment(vertex_list + (size_t)VPV * i,
                                        vertex_list + (size_t)VPV * (i + 1));
      if (closed && result)
        result = clip_and_store_segment(vertex_list + (size_t)VPV * (vertex_count - 1),
                                        vertex_list);
    }
  }
  kxmp_release_mutex(store_mutex);
  return result;
}

bool RasterGraphics::end_wide_line(bool closed) {
  bool result = true;
  if (!polygon_clipper || !line_clipper || !segment_buffer || !outline_buffer) {
    result = false;
  } else {
    update_projection_aspect();
    if (vertex_count >= 2) {
      // Only the near plane clips the centre line; the polygons made from it
      // are clipped to the bands when the frame is rendered.
      line_clipper->set_clip_against(false, false, false, false, true, false);
      contline_count = 0;
      for (int i = 0; i + 1 < vertex_count; i++) {
        double seg[2 * VPV];
        memcpy(seg, vertex_list + (size_t)VPV * i, sizeof(double) * 2 * VPV);
        // A segment wholly beyond the near plane is skipped. The hole it leaves is noticed in
        // add_segment_to_contline, because the next segment no longer starts where the previous
        // one ended.
        if (!line_clipper->clip_segment(seg, kClipAux, segment_buffer)) continue;
        project_to_device(segment_buffer);
        project_to_device(segment_buffer + VPV);
        if (!add_segment_to_contline(i == vertex_count - 2, closed)) {
          result = false;
          break;
        }
      }
      // A last segment clipped away leaves the polyline gathered so far
      // pending; it is drawn as an open line rather than lost.
      if (result && contline_count > 0) process_contline(false);
      // Puts all six planes back, since the clipper is shared and the near-only setting is meant
      // for centre lines alone.
      line_clipper->set_clip_against(true, true, true, true, true, true);
    }
  }
  kxmp_release_mutex(store_mutex);
  return result;
}

bool RasterGraphics::add_segment_to_contline(bool last, bool closed) {
  // Room for two more points at most.
  while (contline_count + 2 > contline_capacity) {
    int cap = contline_capacity ? contline_capacity * 2 : kFirstContlineCapacity;
    void* p = kx_realloc(contline_points, sizeof(double) * VPV * (size_t)cap, __FILE__, __LINE__);
    if (!p) return false;
    contline_points = (double*)p;
    contline_capacity = cap;
  }
  double* a = segment_buffer;
  double* b = segment_buffer + VPV;
  if (contline_count == 0) {
    memcpy(contline_points, a, sizeof(double) * VPV);
    memcpy(contline_points + VPV, b, sizeof(double) * VPV);
    contline_count = 2;
  } else {
    double* lastp = contline_points + (size_t)VPV * (contline_count - 1);
    // Both x and y must agree to within the gap for the segment to continue the polyline, and then
    // only its far end is added. Otherwise the points so far are drawn as an open line and this
    // segment starts a new one.
    if (std::fabs(a[0] - lastp[0]) >= kContlineJoinGap ||
        std::fabs(a[1] - lastp[1]) >= kContlineJoinGap) {
      process_contline(false);
      memcpy(contline_points, a, sizeof(double) * VPV);
      memcpy(contline_points + VPV, b, sizeof(double) * VPV);
      contline_count = 2;
    } else {
      memcpy(contline_points + (size_t)VPV * contline_count, b, sizeof(double) * VPV);
      contline_count++;
    }
  }
  if (last) process_contline(closed);
  return true;
}

namespace {

enum Turn { kNone = 0, kLeft = 1, kRight = 2 };

Turn classify_turn(const double* p, const double* q, const double* r) {
  // This is the cross product of the two directions, twice the signed area of the triangle p, q,
  // r. For (0,0), (10,0), (10,5) it is 10 * 5 - 0 * 0 = 50, a left turn.
  double c = (q[0] - p[0]) * (r[1] - q[1]) - (q[1] - p[1]) * (r[0] - q[0]);
  if (c > kTurnThreshold) return kLeft;
  if (c < kTurnThreshold) return kRight;
  return kNone;
}

// The crossing of two offset lines; when they run parallel (a straight
// joint) the offset corner itself is the mitre point.
void mitre(double* out, const double* p0, const double* d0, const double* p1, const double* d1,
           const double* fallback) {
  if (!Geom_2D_Intersection_Point_Of_Lines(out, p0, d0, p1, d1)) Vector3_Copy(out, fallback);
}

}  // namespace

void RasterGraphics::process_contline(bool closed) {
  int n = contline_count;
  // The count is cleared first so that the caller can start a new polyline whatever happens below.
  // The points remain in the buffer and are read through n.
  contline_count = 0;
  if (n < 2) return;
  double half = (dc_width + dc_height) * stroke_width * 0.5 * 0.5;
  // With two points the closing segment would run back over the only one there is.
  if (closed && n == 2) closed = false;
  int segs = closed ? n : n - 1;
  // Indices wrap both ways, so neighbours across the seam of a closed line need no special case:
  // with n = 4, P(-1) is point 3 and P(4) is point 0.
  auto P = [&](int i) { return contline_points + (size_t)VPV * (((i % n) + n) % n); };
  for (int i = 0; i < segs; i++) {
    double* A = P(i);
    double* B = P(i + 1);
    bool has_prev = closed || i > 0;
    bool has_next = closed || i < segs - 1;
    double* Prev = has_prev ? P(i - 1) : nullptr;
    double* Next = has_next ? P(i + 2) : nullptr;
    Vector3 nA, nP = {0, 0, 0}, nN = {0, 0, 0};
    Geom_2D_Normal_To_Line_Segment(nA, A, B);
    Vector3_X_Scalar(nA, half);
    if (Prev) {
      Geom_2D_Normal_To_Line_Segment(nP, Prev, A);
      Vector3_X_Scalar(nP, half);
    }
    if (Next) {
      Geom_2D_Normal_To_Line_Segment(nN, B, Next);
      Vector3_X_Scalar(nN, half);
    }
    Turn ta = Prev ? classify_turn(Prev, A, B) : kNone;
    Turn tb = Next ? classify_turn(A, B, Next) : kNone;

    Vector3 dAB, dPA, dBN;
    Vector3_Subtract(dAB, B, A);
    // Entries 3 and 7, the mitre points, are filled only when there is a turn at A or at B. The
    // order table keeps to this: its first row never names 3 and its first column never names 7.
    Vector3 pts[8];  // A, A+nA, A-nA, MA, B, B+nA, B-nA, MB
    Vector3_Copy(pts[0], A);
    Vector3_Add(pts[1], A, nA);
    Vector3_Subtract(pts[2], A, nA);
    Vector3_Copy(pts[4], B);
    Vector3_Add(pts[5], B, nA);
    Vector3_Subtract(pts[6], B, nA);
    if (ta != kNone) {
      Vector3_Subtract(dPA, A, Prev);
      Vector3 p0, p1;
      if (ta == kLeft) {
        Vector3_Add(p0, Prev, nP);
        Vector3_Add(p1, A, nA);
        mitre(pts[3], p0, dPA, p1, dAB, pts[1]);
      } else {
        Vector3_Subtract(p0, Prev, nP);
        Vector3_Subtract(p1, B, nA);
        mitre(pts[3], p0, dPA, p1, dAB, pts[2]);
      }
    }
    if (tb != kNone) {
      Vector3_Subtract(dBN, Next, B);
      Vector3 p0, p1;
      if (tb == kLeft) {
        Vector3_Add(p0, A, nA);
        Vector3_Add(p1, B, nN);
        mitre(pts[7], p0, dAB, p1, dBN, pts[5]);
      } else {
        Vector3_Subtract(p0, B, nA);
        Vector3_Subtract(p1, B, nN);
        mitre(pts[7], p0, dAB, p1, dBN, pts[6]);
      }
    }
    // Vertex order by (turn at A, turn at B).
    static const int kOrder[3][3][7] = {
        {{1, 5, 6, 2, -1}, {1, 7, 4, 6, 2, -1}, {1, 5, 4, 7, 2, -1}},
        {{0, 3, 5, 6, 2, -1}, {0, 3, 7, 4, 6, 2, -1}, {0, 3, 5, 4, 7, 2, -1}},
        {{0, 1, 5, 6, 3, -1}, {0, 1, 7, 4, 6, 3, -1}, {0, 1, 5, 4, 7, 3, -1}}};
    // With no turn at A and a left turn at B the list is 1, 7, 4, 6, 2: a square start, then the
    // mitre point, B itself and the corner on the other side. Going through B keeps the outline
    // meeting the joint triangle along the line from B to that corner.
    const int* order = kOrder[ta][tb];
    outline_count = 0;
    for (int k = 0; order[k] >= 0; k++) {
      int id = order[k];
      double* out = outline_buffer + (size_t)VPV * outline_count++;
      // Depth, colour and the other values come from the nearer end of the segment, A for ids 0 to
      // 3 and B for 4 to 7. The corner position then replaces the first three values.
      memcpy(out, id < 4 ? A : B, sizeof(double) * VPV);
      Vector3_Copy(out, pts[id]);
    }
    add_poly_to_store(outline_count, outline_buffer);
    // Fills the wedge left open on the side opposite the mitre, between this segment's corner and
    // the next one's. Only the joint at B is handled, so each joint gets its triangle once, from
    // the segment that arrives at it.
    if (tb != kNone) {
      Vector3 tri[3];
      if (tb == kLeft) {
        Vector3_Copy(tri[0], pts[6]);
        Vector3_Copy(tri[1], B);
        Vector3_Subtract(tri[2], B, nN);
      } else {
        Vector3_Copy(tri[0], B);
        Vector3_Copy(tri[1], pts[5]);
        Vector3_Add(tri[2], B, nN);
      }
      outline_count = 3;
      for (int k = 0; k < 3; k++) {
        double* out = outline_buffer + (size_t)VPV * k;
        memcpy(out, B, sizeof(double) * VPV);
        Vector3_Copy(out, tri[k]);
      }
      add_poly_to_store(3, outline_buffer);
    }
  }
}

bool RasterGraphics::blob(double* centre, double radius) {
  if (!polygon_clipper) return false;
  update_projection_aspect();
  Vector3 p, q, off;
  model_to_proj(centre, p);
  // A centre outside the depth range is skipped and counts as success. Written as a negated range
  // test, it also turns away a NaN depth.
  if (!(p[2] >= -1 && p[2] <= 1)) return true;
  // The size comes from projecting a second point, one radius away along model x, and measuring
  // its distance. A projected distance of 0.1 becomes 0.1414 after scaling, and with scale_x = 400
  // the blob reaches 56.56 pixels to each side.
  Vector3_Set(off, centre[0] + radius, centre[1], centre[2]);
  model_to_proj(off, q);
  Vector3 d;
  Vector3_Subtract(d, q, p);
  double r = Vector3_Length(d) * kBlobRadiusScale;
  double lox = scale_x * (p[0] - r) + centre_x, loy = scale_y * (p[1] - r) + centre_y;
  double hix = scale_x * (p[0] + r) + centre_x, hiy = scale_y * (p[1] + r) + centre_y;
  double cx = scale_x * p[0] + centre_x, cy = scale_y * p[1] + centre_y;
  // The colour is the pending one, so it follows vertex_colour or the last reset; device_colour
  // alone doesn't change it. The integer box is rounded outwards to cover the whole blob.
  add_blob_to_store(pending_colour, floor_int(lox), floor_int(loy), ceil_int(hix), ceil_int(hiy),
                    cx, cy, p[2], (hix - lox) / 2);
  return true;
}

bool RasterGraphics::rectangle_fill(double x, double y, double z, double w, double h,
                                    bool centred) {
  if (centred) {
    x -= w / 2;
    y -= h / 2;
  }
  // This must come before the attributes, since it resets them. The normal then holds for all four
  // corners, and the colour is the current primitive colour.
  begin_polygon();
  vertex_normal(0, 0, 1);
  const double corners[4][5] = {
      {x, y, z, 0, 0}, {x + w, y, z, 1, 0}, {x + w, y + h, z, 1, 1}, {x, y + h, z, 0, 1}};
  for (const auto& c : corners) {
    vertex_uv(c[3], c[4], 0);
    add_vertex(c[0], c[1], c[2]);
  }
  return end_polygon();
}

bool RasterGraphics::rectangle_fill(double* p, double w, double h, bool centred) {
  return rectangle_fill(p[0], p[1], p[2], w, h, centred);
}

void RasterGraphics::ellipse_fill(double cx, double cy, double cz, double rx, double ry) {
  double c[3] = {cx, cy, cz};
  double lo[3], hi[3];
  proj_box(c, std::fmax(rx, ry), lo, hi);
  // The number of rim points grows with the projected size: a box side of 0.5 gives 0.5 * 6.283 *
  // 50, about 157. The next line keeps it between 20 and 1000, and its negated test sends a NaN to
  // 20 as well.
  double k = std::fmax(hi[0] - lo[0], hi[1] - lo[1]) * kTwoPi * 50;
  int n = !(k >= 20) ? 20 : (k > 1000 ? 1000 : (int)k);
  // The last rim point falls on the first again, so n points make n - 1 slices. Each slice is a
  // polygon of its own with its own begin and end.
  double step = kTwoPi / (n - 1);
  double prev[5] = {cx + rx, cy, cz, 1, 0.5};
  for (int i = 1; i < n; i++) {
    double th = i * step;
    double rim[5] = {cx + rx * std::cos(th), cy + ry * std::sin(th), cz, 0.5 + 0.5 * std::cos(th),
                     0.5 + 0.5 * std::sin(th)};
    begin_polygon();
    vertex_normal(0, 0, 1);
    vertex_uv(0.5, 0.5, 0);
    add_vertex(cx, cy, cz);
    vertex_uv(prev[3], prev[4], 0);
    add_vertex(prev[0], prev[1], prev[2]);
    vertex_uv(rim[3], rim[4], 0);
    add_vertex(rim[0], rim[1], rim[2]);
    end_polygon();
    // The next slice starts from exactly the numbers this one ended with, so no crack opens
    // between the two.
    memcpy(prev, rim, sizeof prev);
  }
}

void RasterGraphics::ellipse_fill(double* c, double rx, double ry) {
  ellipse_fill(c[0], c[1], c[2], rx, ry);
}

// ---------------------------------------------------------------------------
// Store

void RasterGraphics::widen_box(double x, double y) {
  if (x < bbox_min[0]) bbox_min[0] = x;
  if (x > bbox_max[0]) bbox_max[0] = x;
  if (y < bbox_min[1]) bbox_min[1] = y;
  if (y > bbox_max[1]) bbox_max[1] = y;
}

PrimitivePool::~PrimitivePool() {
  for (Block& b : blocks) kx_free(b.data, __FILE__, __LINE__);
}

void* PrimitivePool::take(size_t bytes) {
  constexpr size_t kAlign = 16;
  // Sizes are rounded up to a multiple of 16, so 20 bytes take 32, and every piece starts at a
  // multiple of 16 within its block.
  bytes = (bytes + kAlign - 1) / kAlign * kAlign;
  // Pieces are cut in order, block after block; a block too small for the
  // piece is passed over for this frame (only an outsized polygon does that).
  while (current < blocks.size() && used + bytes > blocks[current].size) {
    current++;
    used = 0;
  }
  if (current == blocks.size()) {
    // A request above the standard block size gets a block of just its own size. Failure returns
    // null and leaves the pool as usable as before.
    size_t size = bytes > kBlockBytes ? bytes : kBlockBytes;
    unsigned char* data = (unsigned char*)kx_malloc(size, __FILE__, __LINE__);
    if (!data) return nullptr;
    blocks.push_back({data, size});
    used = 0;
  }
  void* piece = blocks[current].data + used;
  used += bytes;
  taken += bytes;
  return piece;
}

void PrimitivePool::clear() {
  // The blocks are kept for the next frame. Earlier pieces will be handed out again, so nothing
  // may still point at them.
  current = 0;
  used = 0;
  taken = 0;
}

PrimitiveRecord* RasterGraphics::new_record(PrimitivePool& pool, int kind) const {
  PrimitiveRecord* r = (PrimitiveRecord*)pool.take(sizeof(PrimitiveRecord));
  if (r) init_record(r, kind);
  return r;
}

void RasterGraphics::init_record(PrimitiveRecord* r, int kind) const {
  // Zeroing also clears the next link and the data pointers. The attributes are copied into the
  // record, so later changes to material, textures or lights affect only records made after them.
  memset(r, 0, sizeof *r);
  r->material = material;
  memcpy(r->texture_ids, texture_ids, sizeof r->texture_ids);
  r->texture_count = texture_count;
  r->light_mask = light_mask;
  r->kind = (uint8_t)kind;
}

void RasterGraphics::append_record(PrimitiveRecord* r) {
  r->next = nullptr;
  if (store_tail)
    store_tail->next = r;
  else
    store_head = r;
  store_tail = r;
  store_count++;
}

bool RasterGraphics::add_poly_to_store(int n, double* vertices) {
  if (n <= 0 || !vertices) return false;
  PrimitiveRecord* r = new_record(store_pool, PRIMITIVE_POLYGON);
  if (!r) return false;
  r->vertices = (double*)store_pool.take(sizeof(double) * VPV * (size_t)n);
  // The record isn't linked yet at this point, so a failure never puts a half-filled one into the
  // list; the memory it took comes back when the pool is cleared.
  if (!r->vertices) return false;
  memcpy(r->vertices, vertices, sizeof(double) * VPV * (size_t)n);
  r->vertex_count = n;
  // The depth of a polygon is the largest z among its vertices. Starting from the first vertex
  // needs no artificial minimum.
  r->depth = vertices[2];
  for (int i = 0; i < n; i++) {
    double* v = vertices + (size_t)VPV * i;
    if (v[2] > r->depth) r->depth = v[2];
    widen_box(v[0], v[1]);
  }
  append_record(r);
  return true;
}

PrimitiveRecord* RasterGraphics::new_line_record(PrimitivePool& pool, const double* ends) const {
  PrimitiveRecord* r = new_record(pool, PRIMITIVE_LINE);
  if (!r) return nullptr;
  r->vertices = (double*)pool.take(sizeof(double) * 2 * kStoredLineValues);
  if (!r->vertices) return nullptr;
  std::memcpy(r->vertices, ends, sizeof(double) * 2 * kStoredLineValues);
  r->vertex_count = 2;
  // As with polygons, the larger z of the two ends stands for the whole line.
  r->depth = std::fmax(ends[2], ends[kStoredLineValues + 2]);
  return r;
}

bool RasterGraphics::add_line_to_store(double* segment) {
  // What the frame draws a segment with: x, y, depth and the colour of each end.
  double ends[2 * kStoredLineValues];
  for (int k = 0; k < 2; k++) {
    const double* in = segment + (size_t)VPV * k;
    double* out = ends + (size_t)kStoredLineValues * k;
    std::memcpy(out, in, sizeof(double) * 3);
    // The colour sits at offset 10 of the full vertex record and at 3 in the stored one. Texture
    // coordinates and normal are left behind.
    std::memcpy(out + 3, in + 10, sizeof(double) * 4);
  }
  PrimitiveRecord* r = new_line_record(store_pool, ends);
  if (!r) return false;
  widen_box(segment[0], segment[1]);
  widen_box(segment[VPV], segment[VPV + 1]);
  append_record(r);
  return true;
}

bool RasterGraphics::add_blob_to_store(double* colour, int x0, int y0, int x1, int y1, double cx,
                                       double cy, double z, double radius) {
  PrimitiveRecord* r = new_record(store_pool, PRIMITIVE_BLOB);
  if (!r) return false;
  r->blob = (tagBLOB_STORE*)store_pool.take(sizeof(tagBLOB_STORE));
  if (!r->blob) return false;
  tagBLOB_STORE& b = *r->blob;
  Vector4_Copy(b.colour, colour);
  b.x0 = x0;
  b.y0 = y0;
  b.x1 = x1;
  b.y1 = y1;
  b.cx = cx;
  b.cy = cy;
  b.z = z;
  b.radius = radius;
  r->depth = z;
  widen_box(x0, y0);
  widen_box(x1, y1);
  append_record(r);
  return true;
}

// All records lose their memory here, so the list heads and the views that made lines point to are
// dropped in the same call. Nothing may be walking the store while this runs.
void RasterGraphics::free_store() {
  store_pool.clear();
  batch_views.clear();
  for (auto& b : line_batches) {
    b->pool.clear();
    b->forget_lines();
  }
  store_head = store_tail = nullptr;
  store_count = 0;
}

// ---------------------------------------------------------------------------
// Device hooks and maps

void RasterGraphics::device_move_to(double* p) {
  update_projection_aspect();
  imagedev_move_to(p);
}

void RasterGraphics::device_draw_to(double* p) {
  update_projection_aspect();
  imagedev_draw_to(p);
}

void RasterGraphics::device_colour(double* rgba) {
  // A primitive already begun keeps its pending colour; this one is picked up at the next
  // reset_vertex_info.
  Vector4_Copy(primitive_colour, rgba);
  imagedev_colour_alpha(rgba);
}

// The width is a fraction of the mean canvas side, not pixels, and is read when end_line runs, so
// it can still be changed after begin_line.
void RasterGraphics::device_line_width(double w) { stroke_width = w; }

void RasterGraphics::device_line_join(int j) { stroke_join = j; }

bool RasterGraphics::set_NDC_clipping_box(double* lo, double* hi) {
  if (!LineGraphics::set_NDC_clipping_box(lo, hi)) return false;
  // The box is set before the renderer's own clippers exist when the pen
  // base is constructed.
  if (!polygon_clipper) return true;
  return polygon_clipper->set_polygon_clip_bounds(lo, hi);
}

// Switches to pixel coordinates until end_DC_2D_map. On false nothing has been pushed, so the end
// call belongs only after a true return. Pairs can't be nested, because a single member holds the
// saved aspect mode.
bool RasterGraphics::begin_DC_2D_map(bool stretch) {
  image_data* cv = get_canvas();
  if (!cv) return false;
  saved_aspect_mode = aspect_mode;
  if (stretch) set_aspect_mode(5);
  double w = cv->width, h = cv->height;
  projection();
  push();
  set_identity();
  // Pixel centres map to whole numbers: a 640 by 480 canvas gets x from 0 to 639, y from 0 to 479
  // and a depth range of 800, its diagonal.
  orthographic(0, w - 1, 0, h - 1, 0, std::sqrt(w * w + h * h));
  modelview();
  push();
  set_identity();
  set_text_scale(0.64);
  return true;
}

void RasterGraphics::end_DC_2D_map() {
  set_aspect_mode(saved_aspect_mode);
  // The stacks are popped in the reverse of the order in which they were pushed, each after its
  // matrix mode has been selected.
  modelview();
  pop();
  projection();
  pop();
}
