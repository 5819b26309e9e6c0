// Line and polygon clippers in homogeneous (box) and 2-D (rectangle) form.
// Comparisons are strict, so a point exactly on a boundary is inside.
#include "graphicslib_polygon_clip.h"

#include <cstring>

#include "kx_heap.h"

namespace {

// An extent below this leaves no box to clip against.
constexpr double kMinExtent = 1e-6;

// Distance of a point outside plane `bit` (positive when outside), with the
// bounds scaled by w (w = 1 in 2-D).
inline double plane_distance(int plane, const double* p, double w, const double* lo,
                             const double* hi) {
  // Planes are numbered xmin, xmax, ymin, ymax, zmin, zmax from 0, so the upper bits give the axis
  // and the low bit picks the upper bound. Scaling the bound by w avoids a division: x = 3 with w
  // = 2 against an upper bound of 1 gives 3 - 2 = 1, outside, just as 3 / 2 exceeds 1.
  int axis = plane >> 1;
  return (plane & 1) ? p[axis] - hi[axis] * w : lo[axis] * w - p[axis];
}

int outcode_of(const double* p, double w, const double* lo, const double* hi, int planes,
               int nplanes) {
  // In a box from -1 to 1 with w = 1, the point x = 2, y = -3, z = 0 is outside planes 1 and 2 and
  // gets code 2 | 4 = 6. The final mask drops planes that are switched off, so those can neither
  // reject nor cut anything.
  int code = 0;
  for (int k = 0; k < nplanes; ++k)
    if (plane_distance(k, p, w, lo, hi) > 0.0) code |= 1 << k;
  return code & planes;
}

// Liang-Barsky over the planes set in c0 | c1. wpos is the index of w in a
// vertex, or -1 for w = 1.
bool parametric_clip(const double* p0, const double* p1, int wpos, int c0, int c1,
                     const double* lo, const double* hi, int nplanes, double& t_in,
                     double& t_out) {
  t_in = 0.0;
  t_out = 1.0;
  int both = c0 | c1;
  double w0 = wpos < 0 ? 1.0 : p0[wpos];
  double w1 = wpos < 0 ? 1.0 : p1[wpos];
  for (int k = 0; k < nplanes; ++k) {
    int bit = 1 << k;
    if (!(both & bit)) continue;
    double d0 = plane_distance(k, p0, w0, lo, hi);
    double d1 = plane_distance(k, p1, w1, lo, hi);
    // Callers have already rejected c0 & c1, so exactly one end is outside this plane. One
    // distance is positive and the other is not, hence the divisor is never zero. For x from -3 to
    // 5 in bounds -1 to 1, xmin gives 2 / (2 + 6) = 0.25 and xmax gives -4 / (-4 - 4) = 0.5, which
    // are the points x = -1 and x = 1.
    double t = d0 / (d0 - d1);
    // A start outside the plane means the segment enters there, and the latest entry counts;
    // otherwise it leaves there, and the earliest exit counts.
    if (c0 & bit) {
      if (t > t_in) t_in = t;
    } else {
      if (t < t_out) t_out = t;
    }
    // Leaving before entering means the segment passes by a corner of the box. Equal values are
    // kept, so a segment that just touches a corner yields a single point.
    if (t_out < t_in) return false;
  }
  return true;
}

inline void lerp_values(double* out, const double* a, const double* b, double t, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] + (b[i] - a[i]) * t;
}

bool clip_segment_common(const double* seg, int nvalues, int wpos, const double* lo,
                         const double* hi, int planes, int nplanes, double* out) {
  const double* v0 = seg;
  const double* v1 = seg + nvalues;
  double w0 = wpos < 0 ? 1.0 : v0[wpos];
  double w1 = wpos < 0 ? 1.0 : v1[wpos];
  int c0 = outcode_of(v0, w0, lo, hi, planes, nplanes);
  int c1 = outcode_of(v1, w1, lo, hi, planes, nplanes);
  // Both ends are outside the same plane, so no part can be visible. Like the later rejection,
  // this leaves out unwritten.
  if (c0 & c1) return false;
  if ((c0 | c1) == 0) {
    if (out != seg) std::memmove(out, seg, 2 * nvalues * sizeof(double));
    return true;
  }
  double t_in, t_out;
  if (!parametric_clip(v0, v1, wpos, c0, c1, lo, hi, nplanes, t_in, t_out)) return false;
  // Each value of both output vertices is read from the sources before either
  // is written, so out may be the caller's segment itself.
  for (int i = 0; i < nvalues; ++i) {
    double a = v0[i], b = v1[i];
    // An end that was inside is copied rather than interpolated, so it keeps its exact values.
    out[i] = c0 ? a + (b - a) * t_in : a;
    out[nvalues + i] = c1 ? a + (b - a) * t_out : b;
  }
  return true;
}

// Sorts two opposite corners, given in either order, into lo and hi. The bounds are written even
// when the result is false, and with two dims the z range becomes 0 to 0.
bool order_bounds(const double* a, const double* b, double* lo, double* hi, int dims) {
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    if (i < dims) {
      lo[i] = a[i] < b[i] ? a[i] : b[i];
      hi[i] = a[i] < b[i] ? b[i] : a[i];
      // The negated comparison also refuses an extent that is not a number.
      if (!(hi[i] - lo[i] >= kMinExtent)) ok = false;
    } else {
      lo[i] = hi[i] = 0.0;
    }
  }
  return ok;
}

// ---- shared polygon clipping over the two tables. The clipper classes hand
// in their fields; the vertex is `stride` doubles with w at `wpos` (or -1).

struct PolyTables {
  int stride;
  int wpos;
  int nplanes;
  const double* lo;
  const double* hi;
  // The members from here on refer to the clipper's own fields, so functions taking PolyTables by
  // value still update the clipper. Their order has to match KX_POLY_TABLES, which fills them by
  // position.
  int& capacity;
  int& count;
  double*& input;
  double*& work;
  double*& pass_input;
  int& pass_count;
  double*& result;
  int& result_count;
};

bool poly_alloc(PolyTables t, int n) {
  // Capacity counts vertices, not doubles. Each plane adds at most one vertex to a convex polygon,
  // so six planes need at most n + 6 slots, and 3n covers that from n = 3 on (9 slots for a
  // triangle). The 64-bit product keeps the size test itself from overflowing.
  long long need = 3LL * n;
  if (n <= 0 || need * t.stride > (1LL << 31) / static_cast<long long>(sizeof(double))) return false;
  if (t.input && t.work && t.capacity >= need) {
    t.count = n;
    return true;
  }
  size_t bytes = static_cast<size_t>(need) * t.stride * sizeof(double);
  double* a = static_cast<double*>(kx_realloc(t.input, bytes, __FILE__, __LINE__));
  // Stored at once, because a successful realloc invalidates the old pointer even if the second
  // table then fails.
  if (a) t.input = a;
  double* b = a ? static_cast<double*>(kx_realloc(t.work, bytes, __FILE__, __LINE__)) : nullptr;
  if (b) t.work = b;
  if (!a || !b) {
    kx_free(t.input, __FILE__, __LINE__);
    kx_free(t.work, __FILE__, __LINE__);
    t.input = t.work = nullptr;
    // These may point into the tables just freed, so they are cleared along with them.
    t.pass_input = t.result = nullptr;
    t.capacity = 0;
    t.count = 0;
    return false;
  }
  t.capacity = static_cast<int>(need);
  t.count = n;
  return true;
}

// One Sutherland-Hodgman step. The output is bounded by the table: a
// non-convex outline that would need more slots is cut short rather than
// written past the end.
void poly_halfspace(PolyTables t, int axis, double sign, double bound) {
  double* in = t.pass_input;
  int n = t.pass_count;
  // The two tables swap roles on each pass. After a second pass the input table no longer holds
  // the vertices that were loaded, so a further clip needs them loaded again.
  double* out = (in == t.input) ? t.work : t.input;
  int m = 0;
  if (n > 0) {
    // Starting from the last vertex makes the closing edge the first one handled.
    const double* prev = in + (n - 1) * t.stride;
    auto value = [&](const double* v) {
      return sign * v[axis] - bound * (t.wpos < 0 ? 1.0 : v[t.wpos]);
    };
    double f = value(prev);
    for (int i = 0; i < n; ++i) {
      const double* cur = in + i * t.stride;
      double g = value(cur);
      bool prev_out = f > 0.0, cur_out = g > 0.0;
      // The crossing is written before the current vertex to keep the outline in order. With f and
      // g on opposite sides f - g cannot be zero: from x = 0 to x = 4 against bound 1, f = -1 and
      // g = 3 give t = 0.25, so x = 1. An edge leaving from a vertex exactly on the plane gives t
      // = 0 and repeats that vertex.
      if (prev_out != cur_out && m < t.capacity) {
        lerp_values(out + m * t.stride, prev, cur, f / (f - g), t.stride);
        ++m;
      }
      if (!cur_out && m < t.capacity) {
        std::memcpy(out + m * t.stride, cur, t.stride * sizeof(double));
        ++m;
      }
      prev = cur;
      f = g;
    }
  }
  t.pass_input = out;
  t.pass_count = m;
}

void poly_clip(PolyTables t) {
  int n = t.count;
  // Counting the outside vertices per plane first settles the two cheap cases, all outside one
  // plane or none outside at all, without a pass. An empty table also ends as an empty result,
  // since 0 equals n.
  int outside[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < n; ++i) {
    const double* v = t.input + i * t.stride;
    double w = t.wpos < 0 ? 1.0 : v[t.wpos];
    for (int k = 0; k < t.nplanes; ++k)
      if (plane_distance(k, v, w, t.lo, t.hi) > 0.0) ++outside[k];
  }
  bool any = false;
  for (int k = 0; k < t.nplanes; ++k) {
    if (outside[k] == n) {
      t.result = nullptr;
      t.result_count = 0;
      return;
    }
    if (outside[k]) any = true;
  }
  if (!any) {
    // Nothing is cut, so the result is the input table itself and not a copy.
    t.result = t.input;
    t.result_count = n;
    return;
  }
  t.pass_input = t.input;
  t.pass_count = n;
  for (int k = 0; k < t.nplanes; ++k) {
    // A plane with no vertex outside can be skipped even after other cuts, because new vertices
    // lie on existing edges and so stay on its inner side.
    if (!outside[k]) continue;
    // A lower bound is turned into an upper one by negating both sides: x = -3 against -1 with w =
    // 1 gives 3 - 1 = 2, the same distance plane_distance() finds.
    int axis = k >> 1;
    if (k & 1)
      poly_halfspace(t, axis, 1.0, t.hi[axis]);
    else
      poly_halfspace(t, axis, -1.0, -t.lo[axis]);
  }
  // The passes can still leave nothing although no single plane rejected the polygon, as when it
  // passes by a corner.
  t.result = t.pass_count > 0 ? t.pass_input : nullptr;
  t.result_count = t.pass_count;
}

bool poly_request(PolyTables t, bool& ready, int n, const int* index, const void* vertices,
                  const double* jitter) {
  // Cleared first so that a refused request cannot leave the previous polygon readable.
  ready = false;
  if (n <= 2 || !vertices) return false;
  if (!poly_alloc(t, n)) return false;
  const double* src = static_cast<const double*>(vertices);
  for (int i = 0; i < n; ++i) {
    // Source vertices are packed at the clipper's stride. They are copied, so jitter and clipping
    // never alter the caller's data, and an index may repeat or reorder them.
    const double* v = src + static_cast<long long>(index ? index[i] : i) * t.stride;
    double* d = t.input + i * t.stride;
    std::memcpy(d, v, t.stride * sizeof(double));
    if (jitter) {
      d[0] += jitter[0];
      d[1] += jitter[1];
    }
  }
  poly_clip(t);
  // Ready means the request was carried out; the polygon may still be empty, which get_polygon()
  // reports as null with count 0.
  ready = true;
  return true;
}

}  // namespace

// ================================================================ LineClipBox

LineClipBox::LineClipBox()
    : clip_valid(true), last_outcode(0), outcode(0), no_last_point(true), clip_planes(63) {
  // The default box runs from -1 to 1 on each axis with all six planes on, 63 being bits 0 to 5.
  Vector3_Set(clip_min, -1.0, -1.0, -1.0);
  Vector3_Set(clip_max, 1.0, 1.0, 1.0);
  Vector4_Set(last_point, 0.0, 0.0, 0.0, 0.0);
}

LineClipBox::~LineClipBox() = default;

// The base class discards the output; a subclass overrides move() and draw() to receive the
// visible pieces.
void LineClipBox::move(double*) {}
void LineClipBox::draw(double*) {}

bool LineClipBox::set_clip_bounds(const double* a, const double* b) {
  // Refused bounds are stored all the same, but clip_valid then makes point() and clip_segment()
  // return false until a usable box is set.
  clip_valid = order_bounds(a, b, clip_min, clip_max, 3);
  return clip_valid;
}

void LineClipBox::get_clip_bounds(double* lo, double* hi) const {
  Vector3_Copy(lo, clip_min);
  Vector3_Copy(hi, clip_max);
}

void LineClipBox::set_clip_against(bool xmin, bool xmax, bool ymin, bool ymax, bool zmin,
                                   bool zmax) {
  // The bits follow the plane numbering of plane_distance(). last_outcode is not recomputed, so a
  // change of planes or bounds belongs before a point that starts a new line.
  clip_planes = (xmin ? 1 : 0) | (xmax ? 2 : 0) | (ymin ? 4 : 0) | (ymax ? 8 : 0) |
                (zmin ? 16 : 0) | (zmax ? 32 : 0);
}

int LineClipBox::point_outcode(const double* p) const {
  return outcode_of(p, p[3], clip_min, clip_max, clip_planes, 6);
}

bool LineClipBox::point(double* p, bool draw_flag) {
  bool visible;
  return point(p, draw_flag, visible);
}

bool LineClipBox::point(double* p, bool draw_flag, bool& visible) {
  visible = false;
  if (!clip_valid) return false;
  // A draw needs a start point. The return value tells whether the point was accepted, not whether
  // anything was visible.
  if (no_last_point && draw_flag) return false;
  no_last_point = false;
  outcode = point_outcode(p);
  if (!draw_flag) {
    if (outcode == 0) {
      visible = true;
      move(p);
    }
  } else {
    int c0 = last_outcode, c1 = outcode;
    if ((c0 & c1) == 0) {
      if ((c0 | c1) == 0) {
        visible = true;
        draw(p);
      } else {
        double t_in, t_out;
        if (parametric_clip(last_point, p, 3, c0, c1, clip_min, clip_max, 6, t_in, t_out)) {
          Vector4 q;
          // A start outside the box needs a move to the entry point. A start inside needs none,
          // since the previous call already moved or drew to it. Going from x = 0 to 4 with upper
          // bound 1 draws to x = 1; returning to 0 moves to x = 1 and then draws to 0. q is local,
          // so an override must copy what it wants to keep.
          if (c0) {
            lerp_values(q, last_point, p, t_in, 4);
            visible = true;
            move(q);
          }
          visible = true;
          if (c1) {
            lerp_values(q, last_point, p, t_out, 4);
            draw(q);
          } else {
            draw(p);
          }
        }
      }
    }
  }
  // The unclipped point is kept, so the next segment is cut along its true line and not from the
  // clipped end.
  Vector4_Copy(last_point, p);
  last_outcode = outcode;
  return true;
}

bool LineClipBox::clip_segment(const double* seg, int naux, double* out) const {
  if (!clip_valid || naux < 0) return false;
  // A vertex is x, y, z, w and then naux extra values, which are interpolated by the same t.
  return clip_segment_common(seg, 4 + naux, 3, clip_min, clip_max, clip_planes, 6, out);
}

int LineClipBox::outside_planes(const double* p) const {
  return outcode_of(p, p[3], clip_min, clip_max, clip_planes, 6);
}

// ================================================================ LineClipRect

LineClipRect::LineClipRect() : clip_valid(true), clip_planes(15) {
  Vector3_Set(clip_min, -1.0, -1.0, 0.0);
  Vector3_Set(clip_max, 1.0, 1.0, 0.0);
}

LineClipRect::~LineClipRect() = default;

bool LineClipRect::set_clip_bounds(const double* a, const double* b) {
  // Only x and y must have an extent here; z is stored as 0 and no plane tests it.
  clip_valid = order_bounds(a, b, clip_min, clip_max, 2);
  return clip_valid;
}

void LineClipRect::get_clip_bounds(double* lo, double* hi) const {
  Vector3_Copy(lo, clip_min);
  Vector3_Copy(hi, clip_max);
}

void LineClipRect::set_clip_against(bool xmin, bool xmax, bool ymin, bool ymax) {
  clip_planes = (xmin ? 1 : 0) | (xmax ? 2 : 0) | (ymin ? 4 : 0) | (ymax ? 8 : 0);
}

bool LineClipRect::clip_segment(const double* seg, int naux, double* out) const {
  if (!clip_valid || naux < 0) return false;
  return clip_segment_common(seg, 2 + naux, -1, clip_min, clip_max, clip_planes, 4, out);
}

bool LineClipRect::clip_segment_with_jitter(const double* seg, int naux, double* out,
                                            const double* jitter) const {
  // Checked before the copy, since the local array holds just two vertices of 2 + kMaxJitterAux
  // values.
  if (naux < 0 || naux > kMaxJitterAux) return false;
  double copy[2 * (2 + kMaxJitterAux) + 1];
  int nv = 2 + naux;
  std::memcpy(copy, seg, 2 * nv * sizeof(double));
  copy[0] += jitter[0];
  copy[1] += jitter[1];
  // nv is where the second vertex starts. Both ends get the same shift, so out is in shifted
  // coordinates while seg stays unchanged.
  copy[nv] += jitter[0];
  copy[nv + 1] += jitter[1];
  return clip_segment(copy, naux, out);
}

// ================================================================ PolygonClipBox

#define KX_POLY_TABLES(stride_, wpos_, nplanes_)                                             \
  PolyTables {                                                                               \
    stride_, wpos_, nplanes_, clip_min, clip_max, vertex_capacity, vertex_count, input_table, \
        work_table, pass_input, pass_input_count, result_polygon, result_count               \
  }

PolygonClipBox::PolygonClipBox(int n)
    : naux(n < 0 ? 0 : n),
      vertex_capacity(0),
      vertex_count(0),
      input_table(nullptr),
      work_table(nullptr),
      pass_input(nullptr),
      pass_input_count(0),
      result_polygon(nullptr),
      result_count(0),
      result_ready(false) {
  // The tables start empty and are allocated by the first request or by alloc_vertab().
  Vector3_Set(clip_min, -1.0, -1.0, -1.0);
  Vector3_Set(clip_max, 1.0, 1.0, 1.0);
}

PolygonClipBox::~PolygonClipBox() {
  kx_free(input_table, __FILE__, __LINE__);
  kx_free(work_table, __FILE__, __LINE__);
}

bool PolygonClipBox::set_polygon_clip_bounds(const double* a, const double* b) {
  // No flag records refused bounds in this class, so the return value is the only sign of them.
  return order_bounds(a, b, clip_min, clip_max, 3);
}

void PolygonClipBox::get_polygon_clip_bounds(double* lo, double* hi) const {
  Vector3_Copy(lo, clip_min);
  Vector3_Copy(hi, clip_max);
}

bool PolygonClipBox::alloc_vertab(int n) { return poly_alloc(KX_POLY_TABLES(4 + naux, 3, 6), n); }

bool PolygonClipBox::clip_polygon_direct(int n, const void* vertices) {
  return poly_request(KX_POLY_TABLES(4 + naux, 3, 6), result_ready, n, nullptr, vertices,
                      nullptr);
}

bool PolygonClipBox::clip_polygon_index(int n, const int* index, const void* vertices) {
  // A null index is refused here because poly_request() would read it as plain vertex order.
  if (!index) return result_ready = false;
  return poly_request(KX_POLY_TABLES(4 + naux, 3, 6), result_ready, n, index, vertices, nullptr);
}

double* PolygonClipBox::get_polygon(int& count) const {
  if (!result_ready) {
    count = 0;
    return nullptr;
  }
  count = result_count;
  return result_count ? result_polygon : nullptr;
}

// Works on the first vertex_count vertices of the input table, so alloc_vertab() and the vertex
// data come first. result_ready is left as it was.
void PolygonClipBox::clip_polygon() { poly_clip(KX_POLY_TABLES(4 + naux, 3, 6)); }

void PolygonClipBox::clip_polygon_halfspace(int axis, double sign, double bound) {
  poly_halfspace(KX_POLY_TABLES(4 + naux, 3, 6), axis, sign, bound);
}

// ================================================================ PolygonClipRect

PolygonClipRect::PolygonClipRect(int n)
    : naux(n < 0 ? 0 : n),
      vertex_capacity(0),
      vertex_count(0),
      input_table(nullptr),
      work_table(nullptr),
      pass_input(nullptr),
      pass_input_count(0),
      result_polygon(nullptr),
      result_count(0),
      result_ready(false) {
  Vector3_Set(clip_min, -1.0, -1.0, 0.0);
  Vector3_Set(clip_max, 1.0, 1.0, 0.0);
}

PolygonClipRect::~PolygonClipRect() {
  kx_free(input_table, __FILE__, __LINE__);
  kx_free(work_table, __FILE__, __LINE__);
}

bool PolygonClipRect::set_polygon_clip_bounds(const double* a, const double* b) {
  return order_bounds(a, b, clip_min, clip_max, 2);
}

bool PolygonClipRect::alloc_vertab(int n) {
  return poly_alloc(KX_POLY_TABLES(2 + naux, -1, 4), n);
}

bool PolygonClipRect::clip_request(int n, const int* index, const void* vertices,
                                   const double* jitter) {
  // Stride 2 + naux with no w and four planes: the bounds are used unscaled and the third value,
  // if there is one, is just interpolated.
  return poly_request(KX_POLY_TABLES(2 + naux, -1, 4), result_ready, n, index, vertices, jitter);
}

bool PolygonClipRect::clip_polygon_direct(int n, const void* vertices) {
  return clip_request(n, nullptr, vertices, nullptr);
}

bool PolygonClipRect::clip_polygon_index(int n, const int* index, const void* vertices) {
  if (!index) return result_ready = false;
  return clip_request(n, index, vertices, nullptr);
}

bool PolygonClipRect::clip_polygon_direct_with_jitter(int n, const void* vertices,
                                                      const double* jitter) {
  // The shift is added to x and y before clipping, so the polygon is cut against unshifted bounds.
  return clip_request(n, nullptr, vertices, jitter);
}

bool PolygonClipRect::clip_polygon_index_with_jitter(int n, const int* index,
                                                     const void* vertices,
                                                     const double* jitter) {
  if (!index) return result_ready = false;
  return clip_request(n, index, vertices, jitter);
}

double* PolygonClipRect::get_polygon(int& count) const {
  if (!result_ready) {
    count = 0;
    return nullptr;
  }
  // The pointer refers to one of the clipper's own tables, so the next request can overwrite or
  // move it.
  count = result_count;
  return result_count ? result_polygon : nullptr;
}

void PolygonClipRect::clip_polygon() { poly_clip(KX_POLY_TABLES(2 + naux, -1, 4)); }

void PolygonClipRect::clip_polygon_halfspace(int axis, double sign, double bound) {
  poly_halfspace(KX_POLY_TABLES(2 + naux, -1, 4), axis, sign, bound);
}
