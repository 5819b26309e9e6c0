// Line and polygon clippers: homogeneous box clipping of pen streams and
// segments (LineClipBox), 2-D rectangle clipping of segments (LineClipRect),
// and Sutherland-Hodgman polygon clipping in homogeneous space
// (PolygonClipBox) and in 2-D (PolygonClipRect). Every value of a vertex is
// interpolated linearly along a clipped edge, before any division by w.
#ifndef KX_GRAPHICSLIB_POLYGON_CLIP_H
#define KX_GRAPHICSLIB_POLYGON_CLIP_H

#include "vecmath.h"

class LineClipBox {
 public:
  LineClipBox();
  virtual ~LineClipBox();
  // Feeds one homogeneous point (Vector4) of a pen stream; the visible
  // pieces go to move() and draw().
  virtual bool point(double* p, bool draw);
  virtual bool point(double* p, bool draw, bool& visible);
  virtual void move(double* p);
  virtual void draw(double* p);

  bool set_clip_bounds(const double* a, const double* b);
  void get_clip_bounds(double* lo, double* hi) const;
  void set_clip_against(bool xmin, bool xmax, bool ymin, bool ymax, bool zmin, bool zmax);
  // Two vertices of 4 + naux doubles each in seg; out has room for two.
  bool clip_segment(const double* seg, int naux, double* out) const;
  // The clipping planes the homogeneous point p (x, y, z, w) lies outside
  // of, as bits: 0 for a point inside or on the box, which clip_segment
  // leaves as it is.
  int outside_planes(const double* p) const;

  Vector3 clip_min;
  Vector3 clip_max;
  bool clip_valid;
  Vector4 last_point;
  int last_outcode;
  int outcode;
  bool no_last_point;
  int clip_planes;

 protected:
  int point_outcode(const double* p) const;
};

class LineClipRect {
 public:
  // The jitter form clips a local copy of at most two vertices of this many
  // extra values.
  static constexpr int kMaxJitterAux = 15;

  LineClipRect();
  virtual ~LineClipRect();

  bool set_clip_bounds(const double* a, const double* b);
  void get_clip_bounds(double* lo, double* hi) const;
  void set_clip_against(bool xmin, bool xmax, bool ymin, bool ymax);
  // Two vertices of 2 + naux doubles each in seg; out has room for two.
  bool clip_segment(const double* seg, int naux, double* out) const;
  bool clip_segment_with_jitter(const double* seg, int naux, double* out,
                                const double* jitter) const;

  Vector3 clip_min;
  Vector3 clip_max;
  bool clip_valid;
  int clip_planes;
};

class PolygonClipBox {
 public:
  explicit PolygonClipBox(int naux);
  PolygonClipBox(const PolygonClipBox&) = delete;
  PolygonClipBox& operator=(const PolygonClipBox&) = delete;
  virtual ~PolygonClipBox();

  bool set_polygon_clip_bounds(const double* a, const double* b);
  void get_polygon_clip_bounds(double* lo, double* hi) const;
  bool alloc_vertab(int n);
  bool clip_polygon_direct(int n, const void* vertices);
  bool clip_polygon_index(int n, const int* index, const void* vertices);
  // The clipped polygon (vertices of 4 + naux doubles), owned by the clipper
  // until the next clip; null with count 0 when empty or not clipped.
  double* get_polygon(int& count) const;
  void clip_polygon();
  void clip_polygon_halfspace(int axis, double sign, double bound);

  Vector3 clip_min;
  Vector3 clip_max;
  int naux;
  int vertex_capacity;
  int vertex_count;
  double* input_table;
  double* work_table;
  double* pass_input;
  int pass_input_count;
  double* result_polygon;
  int result_count;
  bool result_ready;
};

class PolygonClipRect {
 public:
  explicit PolygonClipRect(int naux);
  PolygonClipRect(const PolygonClipRect&) = delete;
  PolygonClipRect& operator=(const PolygonClipRect&) = delete;
  virtual ~PolygonClipRect();

  bool set_polygon_clip_bounds(const double* a, const double* b);
  bool alloc_vertab(int n);
  bool clip_polygon_direct(int n, const void* vertices);
  bool clip_polygon_index(int n, const int* index, const void* vertices);
  bool clip_polygon_direct_with_jitter(int n, const void* vertices, const double* jitter);
  bool clip_polygon_index_with_jitter(int n, const int* index, const void* vertices,
                                      const double* jitter);
  // The clipped polygon (vertices of 2 + naux doubles), owned by the clipper.
  double* get_polygon(int& count) const;
  void clip_polygon();
  void clip_polygon_halfspace(int axis, double sign, double bound);

  Vector3 clip_min;
  Vector3 clip_max;
  int naux;
  int vertex_capacity;
  int vertex_count;
  double* input_table;
  double* work_table;
  double* pass_input;
  int pass_input_count;
  double* result_polygon;
  int result_count;
  bool result_ready;

 private:
  bool clip_request(int n, const int* index, const void* vertices, const double* jitter);
};

#endif  // KX_GRAPHICSLIB_POLYGON_CLIP_H
