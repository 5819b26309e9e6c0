// Scan conversion of one segment or one convex polygon into pixel samples,
// point sampled at pixel centres or anti-aliased inside the rasterizer.
#include "graphicslib_polygon_rasterizer.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "graphicslib_polygon_clip.h"
#include "kx_heap.h"

namespace {

using raster_detail::kFarOutside;
using raster_detail::trunc_int;
// Shortest run along the walked axis that draw_line_xstep accepts. It divides by that run for the
// slope and for the interpolated values, so shorter segments draw nothing.
constexpr double kMinLineExtent = 1e-6;

// Sets inclusive bounds from two corners. Corners that are equal or reversed on either axis are
// refused before the bounds are touched, so the old bounds stay but valid is false. Negative lower
// corners are raised to 0 first: x from -5 to 0 becomes 0 to 0 and is refused by the last test.
bool order_window(int x0, int y0, int x1, int y1, int& xmin, int& xmax, int& ymin, int& ymax,
                  bool& valid) {
  valid = false;
  if (!(x0 < x1 && y0 < y1)) return false;
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  xmin = x0 < x1 ? x0 : x1;
  xmax = x0 < x1 ? x1 : x0;
  ymin = y0 < y1 ? y0 : y1;
  ymax = y0 < y1 ? y1 : y0;
  valid = xmin != xmax && ymin != ymax;
  return valid;
}

}  // namespace

// ---------------------------------------------------------------------------
// LineRasterizer

LineRasterizer::LineRasterizer() = default;
LineRasterizer::~LineRasterizer() = default;

// Does nothing here; a subclass overrides it to receive the samples.
void LineRasterizer::line_sample(ImageDev*, int, int, double, double*, void*) {}

bool LineRasterizer::set_image_window(int x0, int y0, int x1, int y1) {
  return order_window(x0, y0, x1, y1, x_min, x_max, y_min, y_max, window_valid);
}

void LineRasterizer::set_image_device(ImageDev* device) { image_device = device; }

bool LineRasterizer::set_sampling_method(int m) {
  if (m != 1 && m != 2) return false;
  sampling_method = m;
  return true;
}

// At least 2 because x and y lead each vertex. The upper limit is the size of the stack arrays
// that the two walks interpolate into.
bool LineRasterizer::set_segment_values(int n) {
  if (n < 2 || n > kRasterSegmentValues) return false;
  segment_values = n;
  return true;
}

bool LineRasterizer::rasterize(double* segment, void* user) {
  if (sampling_method == 1) return rasterize_anti_aliased(segment, user);
  if (sampling_method == 2) return rasterize_point_sample(segment, user);
  return false;
}

// The template argument 0 makes the walk take its vertex size from segment_values at run time.
// Point samples carry full coverage, 1.0.
bool LineRasterizer::rasterize_point_sample(double* seg, void* user) {
  walk_point_sample<0>(
      seg, [&](int x, int y, double* values) { line_sample(image_device, x, y, 1.0, values, user); },
      segment_values);
  return true;
}

bool LineRasterizer::rasterize_anti_aliased(double* seg, void* user) {
  double* p = seg;
  double* q = seg + segment_values;
  // The longer axis becomes the one walked, so there is one step per pixel and the slope stays
  // within -1 to 1; a tie walks x. Steep segments go in with x and y exchanged, and
  // set_pixel_xstep reads steep to exchange them back, so the flag must be set before the call.
  if (std::fabs(q[1] - p[1]) > std::fabs(q[0] - p[0])) {
    steep = true;
    draw_line_xstep(p[1], p[0], q[1], q[0], p, q, user);
  } else {
    steep = false;
    draw_line_xstep(p[0], p[1], q[0], q[1], p, q, user);
  }
  return true;
}

void LineRasterizer::draw_line_xstep(double a0, double b0, double a1, double b1, double* sv,
                                     double* ev, void* user) {
  const int nv = segment_values;
  // The walk runs upward, so reversed ends are exchanged together with their value records;
  // otherwise colours or depths would run backwards along the line.
  if (!(a0 <= a1)) {
    double ta = a0, tb = b0;
    a0 = a1;
    b0 = b1;
    a1 = ta;
    b1 = tb;
    double* tv = sv;
    sv = ev;
    ev = tv;
  }
  // Written as a negated comparison so that a not-a-number extent is refused too.
  if (!(a1 - a0 >= kMinLineExtent)) return;
  double g = (b1 - b0) / (a1 - a0);

  // The first pixel is weighted by how much of it the segment covers along the walked axis. With
  // a0 = 2.25, e is 2 and gap is 1 - 0.75 = 0.25. The line's height at column 2 is then shared
  // between pixels k and k + 1 by its fraction f.
  double e = (double)trunc_int(a0 + 0.5);
  double gap = 1 - ((a0 + 0.5) - e);
  double be = b0 + g * (e - a0);
  int i0 = (int)e;
  int k = trunc_int(be);
  double f = be - k;
  set_pixel_xstep(i0, k, (1 - f) * gap, sv, user);
  set_pixel_xstep(i0, k + 1, f * gap, sv, user);

  // The far end takes the complementary weight: a1 = 2.25 gives column 2 and gap2 = 0.75. Two
  // segments joined at 2.25 therefore add up to 0.25 + 0.75 = 1 in the shared pixel.
  double e2 = (double)trunc_int(a1 + 0.5);
  int i1 = (int)e2;
  double be2 = b1 + g * (e2 - a1);
  double gap2 = (a1 - 0.5) - trunc_int(a1 - 0.5);
  int k2 = trunc_int(be2);
  double f2 = be2 - k2;
  set_pixel_xstep(i1, k2, (1 - f2) * gap2, ev, user);
  set_pixel_xstep(i1, k2 + 1, f2 * gap2, ev, user);

  int lo = steep ? y_min : x_min;
  int hi = steep ? y_max : x_max;
  int first = i0 + 1;
  // A long run outside the window is skipped rather than stepped through. This is exact because
  // height and values are computed afresh from i - i0 on each turn, not accumulated.
  if (first < lo - kFarOutside) first = lo - kFarOutside;
  // The end is exclusive, since column i1 was already drawn with its partial weight.
  int end = i1 < hi + kFarOutside ? i1 : hi + kFarOutside;
  double values[kRasterSegmentValues];
  double len = a1 - a0;
  for (int i = first; i < end; i++) {
    double kf = (double)(i - i0);
    double b = be + g * kf;
    for (int v = 0; v < nv; v++) values[v] = sv[v] + (ev[v] - sv[v]) * kf / len;
    int kk = trunc_int(b);
    double ff = b - kk;
    set_pixel_xstep(i, kk, 1 - ff, values, user);
    set_pixel_xstep(i, kk + 1, ff, values, user);
  }
}

// Both bounds are inclusive. The test is made per pixel because the pair k, k + 1 can straddle the
// window's edge.
void LineRasterizer::set_pixel_xstep(int major, int minor, double coverage, double* values,
                                     void* user) {
  int x = steep ? minor : major;
  int y = steep ? major : minor;
  if (x >= x_min && x <= x_max && y >= y_min && y <= y_max)
    line_sample(image_device, x, y, coverage, values, user);
}

// ---------------------------------------------------------------------------
// PolygonRasterizer

PolygonRasterizer::PolygonRasterizer() {
  pixel_clipper = new PolygonClipRect(2);
  // Gives the smallest record, 4 doubles, and replaces the clipper just made. The result is not
  // checked here; if an array is refused, span_values stays null and rasterize returns false.
  set_naux(0);
}

PolygonRasterizer::~PolygonRasterizer() {
  free_arrays();
  delete pixel_clipper;
}

void PolygonRasterizer::polygon_sample(ImageDev*, int, int, double, double*, int, void*) {}

// Nulls each pointer after freeing it, so it can be called again, and on a set only partly
// allocated.
void PolygonRasterizer::free_arrays() {
  double** arrays[6] = {&span_values,   &span_deltas,   &edge_a_values,
                        &edge_a_deltas, &edge_b_values, &edge_b_deltas};
  for (double** a : arrays) {
    if (*a) kx_free(*a, __FILE__, __LINE__);
    *a = nullptr;
  }
}

// Sizes everything for vertices of n + 4 doubles. The clipper is built with n + 2, yet its output
// is read at a stride of nvalues in find_polygon_in_pixel_area, so the two sizes must change
// together.
bool PolygonRasterizer::set_naux(int n) {
  if (n < 0) return false;
  if (n + 4 == nvalues && span_values) return true;
  // Until every array is had the rasterizer has none, and draws nothing: a
  // clipper or an array that could not be had (the clipper's new throws)
  // leaves no pointer behind to a block that is gone.
  free_arrays();
  delete pixel_clipper;
  pixel_clipper = nullptr;
  nvalues = 0;
  pixel_clipper = new PolygonClipRect(n + 2);
  double** arrays[6] = {&span_values,   &span_deltas,   &edge_a_values,
                        &edge_a_deltas, &edge_b_values, &edge_b_deltas};
  for (double** a : arrays) {
    *a = (double*)kx_malloc(sizeof(double) * (n + 4), __FILE__, __LINE__);
    // Frees the arrays already obtained, so that a null span_values stands for all six being
    // absent; the drawing methods test just that one.
    if (!*a) {
      free_arrays();
      return false;
    }
  }
  nvalues = n + 4;
  return true;
}

bool PolygonRasterizer::set_image_window(int x0, int y0, int x1, int y1) {
  return order_window(x0, y0, x1, y1, x_min, x_max, y_min, y_max, window_valid);
}

void PolygonRasterizer::set_image_device(ImageDev* device) { image_device = device; }

bool PolygonRasterizer::set_sampling_method(int m) {
  if (m != 1 && m != 2) return false;
  sampling_method = m;
  return true;
}

// Vertices are packed doubles, nvalues to a vertex, so set_naux has to match the caller's record
// before this is called.
bool PolygonRasterizer::rasterize(int count, void* vertices, void* user) {
  if (!span_values || !pixel_clipper) return false;
  if (sampling_method == 1) return rasterize_area_sample(count, vertices, user);
  if (sampling_method == 2) return rasterize_point_sample(count, vertices, user);
  return false;
}

// Evaluates every value of an edge at the row's centre, row + 0.5, with its change per row. An
// edge from (0, 1) to (4, 3) has an x delta of 2, and at row 1 x is 2 * (1.5 - 1) + 0 = 1.
void PolygonRasterizer::set_y_values_and_deltas(double* v, int from, int to, int row,
                                                double* values, double* deltas) {
  double* a = v + (size_t)from * nvalues;
  double* b = v + (size_t)to * nvalues;
  double dy = b[1] - a[1];
  // A level edge would divide by zero; a divisor of 1 keeps its values finite.
  if (dy == 0) dy = 1;
  for (int i = 0; i < nvalues; i++) {
    deltas[i] = (b[i] - a[i]) / dy;
    values[i] = deltas[i] * (row + 0.5 - a[1]) + a[i];
  }
}

// Does the same along a row, from the two edge records to the centre of pixel x. Afterwards
// add_x_deltas must be called once per column to keep the values in step.
void PolygonRasterizer::set_x_values_and_deltas(int x, double* left, double* right) {
  double dx = right[0] - left[0];
  if (dx == 0) dx = 1;
  for (int i = 0; i < nvalues; i++) {
    span_deltas[i] = (right[i] - left[i]) / dx;
    span_values[i] = span_deltas[i] * (x + 0.5 - left[0]) + left[i];
  }
}

void PolygonRasterizer::add_x_deltas() {
  for (int i = 0; i < nvalues; i++) span_values[i] += span_deltas[i];
}

void PolygonRasterizer::add_y_deltas(double* values, double* deltas) {
  for (int i = 0; i < nvalues; i++) values[i] += deltas[i];
}

bool PolygonRasterizer::rasterize_point_sample(int count, void* vertices, void* user) {
  if (count <= 2 || !vertices || !window_valid || !span_values) return false;
  double* v = (double*)vertices;
  const int nv = nvalues;
  int t = 0;
  for (int i = 1; i < count; i++)
    if (v[(size_t)i * nv + 1] < v[(size_t)t * nv + 1]) t = i;
  // First row whose centre is at or past the starting vertex: y = 2.3 gives row 2 (centre 2.5), y
  // = 2.6 gives row 3.
  int row = trunc_int(std::ceil(v[(size_t)t * nv + 1] - 0.5));
  int a_at = t, b_at = t;
  int a_end = INT_MIN, b_end = INT_MIN;
  // Counts edges not yet taken. Chain a walks down the indices and chain b up from the same
  // vertex, so each edge is used once and the loop ends when they run out.
  int n = count;
  while (n > 0) {
    // Passes over edges that end before reaching this row's centre. The INT_MIN start forces a
    // first edge to load.
    while (a_end <= row && n > 0) {
      int to = (a_at - 1 + count) % count;
      set_y_values_and_deltas(v, a_at, to, row, edge_a_values, edge_a_deltas);
      a_at = to;
      // Exclusive end row: y = 4.3 gives 4, so row 3 (centre 3.5) is the last one on this edge.
      a_end = trunc_int(std::floor(v[(size_t)to * nv + 1] + 0.5));
      n--;
    }
    while (b_end <= row && n > 0) {
      int to = (b_at + 1) % count;
      set_y_values_and_deltas(v, b_at, to, row, edge_b_values, edge_b_deltas);
      b_at = to;
      b_end = trunc_int(std::floor(v[(size_t)to * nv + 1] + 0.5));
      n--;
    }
    while (row < a_end && row < b_end) {
      // Rows only increase, so nothing further can be visible. Rows before the window still step
      // the edges below.
      if (row > y_max) return true;
      if (row >= y_min) {
        double* left = edge_a_values;
        double* right = edge_b_values;
        // Either winding is accepted, so the sides are told apart by x on each row.
        if (right[0] < left[0]) {
          left = edge_b_values;
          right = edge_a_values;
        }
        // Takes the pixels whose centres lie between the edges, ends included: 2.3 to 5.6 gives
        // columns 2 to 5.
        int first = trunc_int(std::ceil(left[0] - 0.5));
        int last = trunc_int(std::floor(right[0] - 0.5));
        if (first < x_min) first = x_min;
        if (last > x_max) last = x_max;
        if (first <= last) {
          set_x_values_and_deltas(first, left, right);
          for (int x = first; x <= last; x++) {
            polygon_sample(image_device, x, row, 1.0, span_values, nv, user);
            add_x_deltas();
          }
        }
      }
      add_y_deltas(edge_a_values, edge_a_deltas);
      add_y_deltas(edge_b_values, edge_b_deltas);
      row++;
    }
  }
  return true;
}

// Coverage is the area of the polygon clipped to the unit square at (x, y), from 0 to 1; an empty
// clip gives 0.
double PolygonRasterizer::find_polygon_in_pixel_area(int count, double* v, int x, int y) {
  double lo[3] = {(double)x, (double)y, 0};
  double hi[3] = {(double)x + 1, (double)y + 1, 0};
  pixel_clipper->set_polygon_clip_bounds(lo, hi);
  pixel_clipper->clip_polygon_direct(count, v);
  int m = 0;
  double* r = pixel_clipper->get_polygon(m);
  if (!r || m <= 0) return 0;
  const int nv = nvalues;
  // Heights are taken relative to one vertex. This leaves the area unchanged but keeps the
  // products small, so less precision is lost on far rows.
  double ylast = r[(size_t)(m - 1) * nv + 1];
  double sum = 0;
  for (int i = 0; i < m; i++) {
    int p = (i - 1 + m) % m;
    double xp = r[(size_t)p * nv], yp = r[(size_t)p * nv + 1] - ylast;
    double xi = r[(size_t)i * nv], yi = r[(size_t)i * nv + 1] - ylast;
    // Adds up twice the signed area; the absolute value makes winding irrelevant. Triangle (0,0),
    // (1,0), (0,1) gives 0 + 2 - 1 = 1, hence 0.5.
    sum += (xp - xi) * (yp + yi);
  }
  return std::fabs(sum) / 2;
}

namespace {

// One edge chain of the area sampler: where it is on the polygon and what
// part of the current strip it spans in x.
struct AreaChain {
  int at;          // current vertex
  int step;        // -1 toward lower indices, +1 toward higher
  double cross;    // x where the chain crosses the strip's lower boundary
  double lo, hi;   // x range of the chain inside the strip
  double* values;
  double* deltas;
};

}  // namespace

// Works in strips one pixel high. Two chains climb from the lowest vertex to the highest, each
// recording the x range it touches in the strip; columns in those ranges get a measured coverage
// and those between them count as full. This relies on the polygon being convex.
bool PolygonRasterizer::rasterize_area_sample(int count, void* vertices, void* user) {
  if (count <= 2 || !vertices || !window_valid || !span_values) return false;
  double* v = (double*)vertices;
  const int nv = nvalues;
  auto X = [&](int i) { return v[(size_t)i * nv]; };
  auto Y = [&](int i) { return v[(size_t)i * nv + 1]; };
  int b = 0, t = 0;
  for (int i = 1; i < count; i++) {
    if (Y(i) < Y(b)) b = i;
    if (Y(i) > Y(t)) t = i;
  }
  double yb = Y(b);
  double topd = std::ceil(yb);
  // A vertex exactly on a boundary belongs to the strip above it: both 2.0 and 2.4 give top = 3
  // and row 2.
  if (topd == yb) topd += 1;
  int top = trunc_int(topd);
  int row = top - 1;
  // The strips run from the lowest vertex's strip up to the highest one's.
  int last_row = trunc_int(std::ceil(Y(t))) + 1;

  AreaChain ca = {b, -1, X(b), 0, 0, edge_a_values, edge_a_deltas};
  AreaChain cb = {b, +1, X(b), 0, 0, edge_b_values, edge_b_deltas};
  auto next_of = [&](const AreaChain& c) { return (c.at + c.step + count) % count; };
  set_y_values_and_deltas(v, b, next_of(ca), row, ca.values, ca.deltas);
  set_y_values_and_deltas(v, b, next_of(cb), row, cb.values, cb.deltas);

  for (; row <= last_row; row++, top++) {
    for (AreaChain* c : {&ca, &cb}) {
      c->lo = c->hi = c->cross;
      // Takes in each vertex strictly below the strip's upper boundary, widening the range and
      // reloading the edge values for this row. One exactly on the boundary waits for the next
      // strip.
      while (c->at != t && Y(next_of(*c)) < top) {
        c->at = next_of(*c);
        double x = X(c->at);
        if (x < c->lo) c->lo = x;
        if (x > c->hi) c->hi = x;
        if (c->at != t) set_y_values_and_deltas(v, c->at, next_of(*c), row, c->values, c->deltas);
      }
      if (c->at != t) {
        int n = next_of(*c);
        double xc = X(c->at), yc = Y(c->at);
        // Where the chain leaves the strip. The current vertex is below top and the next is not,
        // so the divisor is above zero. From (2, 0.5) to (6, 2.5) with top = 1, x is 2 + 4 / 2 *
        // 0.5 = 3.
        double x = xc + (X(n) - xc) / (Y(n) - yc) * (top - yc);
        if (x < c->lo) c->lo = x;
        if (x > c->hi) c->hi = x;
        c->cross = x;
      }
    }
    if (row >= y_min && row <= y_max) {
      AreaChain* L = &ca;
      AreaChain* R = &cb;
      if (cb.lo < ca.lo || (cb.lo == ca.lo && cb.hi < ca.hi)) {
        L = &cb;
        R = &ca;
      }
      double lmin = L->lo, lmax = L->hi, rmin = R->lo, rmax = R->hi;
      // Near a tip the two ranges can overlap; the left one is cut where the right one begins.
      if (rmin < lmax) lmax = rmin;
      int a0 = trunc_int(std::floor(lmin));
      int a1 = trunc_int(std::floor(lmax));
      int b0 = trunc_int(std::floor(rmin));
      int b1 = trunc_int(std::floor(rmax));
      // A column shared by both ranges is left to the right one, so it is sampled once. With a0 =
      // a1 = b0 = 4, a1 becomes 3; the walk starts at column 3, which matches neither test, and
      // samples column 4.
      if (a1 == b0) a1--;
      int start = a0 < a1 ? a0 : a1;
      set_x_values_and_deltas(start, L->values, R->values);
      for (int x = start; x <= b1; x++) {
        bool edge = (x >= a0 && x <= a1) || (x >= b0 && x <= b1);
        bool inner = x > a1 && x < b0;
        if ((edge || inner) && x >= x_min && x <= x_max) {
          // Only edge columns pay for clipping the whole polygon.
          double cov = edge ? find_polygon_in_pixel_area(count, v, x, row) : 1.0;
          polygon_sample(image_device, x, row, cov, span_values, nv, user);
        }
        // Steps on skipped columns too, or the values would fall behind x.
        add_x_deltas();
      }
    }
    // Tested after drawing, so the strip holding the highest vertex is still sampled.
    if (ca.at == t && cb.at == t) break;
    add_y_deltas(ca.values, ca.deltas);
    add_y_deltas(cb.values, cb.deltas);
  }
  return true;
}
