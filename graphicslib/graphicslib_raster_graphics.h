// RasterGraphics: the vector graphics library's renderer into an image.
//
// The pen operations of LineGraphics draw at once into the canvas through
// the image device's anti-aliased lines. Filled polygons, lines with
// attributes, rectangles, ellipses and blobs are clipped, projected to
// device pixels and stored; a frame then renders the whole store, sorted
// back to front, in jittered passes averaged into the canvas.
//
// Several threads may build primitives at once: begin_polygon/begin_line
// take the store mutex and end_polygon/end_line release it.
#ifndef KX_GRAPHICSLIB_RASTER_GRAPHICS_H
#define KX_GRAPHICSLIB_RASTER_GRAPHICS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "graphicslib_line_graphics.h"
#include "graphicslib_polygon_rasterizer.h"
#include "graphicslib_sampling_patterns.h"

class RasterGraphics;

struct tagBLOB_STORE {
  double colour[4];
  int32_t x0, y0, x1, y1;  // device pixel box, inclusive
  double cx, cy;           // device centre
  double z;                // NDC depth
  double radius;           // device pixels
};

enum { PRIMITIVE_POLYGON = 1, PRIMITIVE_LINE = 2, PRIMITIVE_BLOB = 3, PRIMITIVE_MADE_LINE = 4 };

// The maker of lines that the store keeps as a few bytes of the maker's
// own (a trail step: its ends, tangents and colour) rather than as their
// segments: the frame asks it for the vertices again whenever it draws the
// line. A line of many short segments then costs the store its few bytes,
// whatever its length. The maker must outlive the store's lines and give
// the same vertices for the same bytes, from any thread.
class LineMaker {
 public:
  virtual ~LineMaker() = default;
  // The vertices of the line that `data` stands for, into `out` (resized):
  // r, g, b, a, x, y, z a vertex, as batch_thin_line takes them. Returns
  // their count. Without `colour` only the positions are asked for (when
  // the line is stored): the colours may be left any value.
  virtual int make_line(const void* data, std::vector<double>& out, bool colour) const = 0;
};

// What a run of line batches stores its lines under: the transform, device
// mapping and clipper of the moment it began (a frame may leave the pixel
// map before it draws), and the maker of its made lines.
struct LineBatchView {
  LineBatchView(const GeometricTransform& t, const LineClipBox& c) : transform(t), clipper(c) {}
  GeometricTransform transform;
  LineClipBox clipper;
  double scale_x = 1, scale_y = 1, centre_x = 0, centre_y = 0;
  const LineMaker* maker = nullptr;
};

// A made line in the store: the view it was stored under, the rows its
// segments span, then the maker's bytes.
struct MadeLine {
  const LineBatchView* view;
  int32_t row_lo, row_hi;  // floor of its lowest y and ceiling of its highest, device rows
  const void* data() const { return this + 1; }
};

// The memory of the deferred store: records and their vertices are cut in
// order from large blocks that outlive the frame, so a frame of millions of
// short segments costs no allocation a segment, and once the first frames
// have grown the blocks, none at all.
class PrimitivePool {
 public:
  static constexpr size_t kBlockBytes = size_t(1) << 20;

  PrimitivePool() = default;
  ~PrimitivePool();
  PrimitivePool(const PrimitivePool&) = delete;
  PrimitivePool& operator=(const PrimitivePool&) = delete;

  // `bytes` of storage aligned for doubles and pointers, valid until the
  // next clear(); null when memory runs out.
  void* take(size_t bytes);
  // Forgets every piece taken; the blocks stay for the next frame.
  void clear();
  size_t block_count() const { return blocks.size(); }
  // Bytes of the pieces taken since the last clear().
  size_t taken_bytes() const { return taken; }

 private:
  struct Block {
    unsigned char* data;
    size_t size;
  };
  std::vector<Block> blocks;
  size_t current = 0;  // the block pieces are cut from
  size_t used = 0;     // bytes of it already cut
  size_t taken = 0;
};

// A stored line keeps of each end only what its samples are drawn with:
// device x, y, depth and r, g, b, a.
constexpr int kStoredLineValues = 7;

struct PrimitiveRecord {
  int16_t material;
  uint8_t texture_ids[8];
  uint8_t texture_count;
  uint16_t light_mask;
  uint8_t kind;
  double depth;
  PrimitiveRecord* next;
  int32_t vertex_count;  // polygon: vertices; line: 2
  // The kind's own data, in the store's pool.
  union {
    // A polygon's vertex_count x 17 doubles; a line's two ends of
    // kStoredLineValues doubles each.
    double* vertices;
    tagBLOB_STORE* blob;
    MadeLine* made;
  };
};

// Thin lines one thread builds while others build theirs; the store takes
// the batches whole, in the caller's order, so the store's order does not
// depend on which thread finished first.
struct LineBatch {
  PrimitivePool pool;
  PrimitiveRecord* head = nullptr;
  PrimitiveRecord* tail = nullptr;
  int count = 0;
  Vector3 box_min = {1e6, 1e6, 1e6};
  Vector3 box_max = {-1, -1, -1};
  // The line being built: its vertices, their projected records and its
  // visible segments.
  std::vector<double> vertices, records, segments;
  void forget_lines();  // the pool's pieces stay taken until the frame ends
};

struct tagSamplePos {
  int32_t x, y;
  double old_depth;
  float* pass_pixel;
};

struct tagSampleInfo {
  double coverage;
  Vector3 model_point;
  Vector3 uv;
  Vector3 normal;
  Vector4 colour;
  void* user;
};

// What the rasterizers hand back with every sample: the renderer, the
// primitive being drawn and, while the frame render draws a strip, the
// pass's own pixels and depths for the strip's rows (from row `first_row`,
// `width` pixels a row, each pixel's `passes` passes side by side); without
// them a sample lands in the image device's pass buffers.
struct tagSampleContext {
  RasterGraphics* renderer;
  PrimitiveRecord* record;
  float* pixels = nullptr;
  float* depths = nullptr;
  int first_row = 0;
  int width = 0;
  int passes = 1;
};

// The rows whose samples a rasterizer keeps while the frame render draws
// one strip of rows; every row when no strip is set.
struct RasterBandRows {
  int first = -2147483647 - 1;
  int last = 2147483647;
  bool owns(int y) const { return y >= first && y <= last; }
};

class RasterGraphicsLineRasterizer : public LineRasterizer {
 public:
  explicit RasterGraphicsLineRasterizer(RasterGraphics* o) : owner(o) {}
  void line_sample(ImageDev* device, int x, int y, double coverage, double* values,
                   void* user) override;
  RasterGraphics* owner;
  RasterBandRows rows;
};

class RasterGraphicsPolygonRasterizer : public PolygonRasterizer {
 public:
  explicit RasterGraphicsPolygonRasterizer(RasterGraphics* o) : owner(o) {}
  void polygon_sample(ImageDev* device, int x, int y, double coverage, double* values,
                      int nvalues, void* user) override;
  RasterGraphics* owner;
  RasterBandRows rows;
};

class RasterGraphics : public LineGraphics, public ImageDev, public StochasticSamplingPattern {
 public:
  static constexpr int kValuesPerVertex = 17;
  static constexpr int kSeed = 5743241;

  explicit RasterGraphics(bool single_thread);
  ~RasterGraphics() override;
  RasterGraphics(const RasterGraphics&) = delete;
  RasterGraphics& operator=(const RasterGraphics&) = delete;

  // The pen colour calls of LineGraphics, not the image device's field.
  using LineGraphics::colour;

  // Canvas.
  bool create_canvas(int w, int h, double aspect, int type);
  bool set_canvas(image_data* image, double aspect);
  bool fill_canvas();
  image_data* get_canvas();
  bool set_aspect_mode(int mode);

  // Attributes recorded per primitive.
  bool set_material(int m);
  bool add_texture(int t);
  bool remove_texture(int t);
  void clear_textures();
  bool add_light(int l);
  bool remove_light(int l);
  void clear_lights();

  // Deferred primitives.
  void begin_polygon();
  void begin_line();
  void vertex_uv(double* uvw);
  void vertex_uv(double u, double v, double w);
  void vertex_colour(double* rgba);
  void vertex_colour(double r, double g, double b, double a);
  void vertex_colour(double r, double g, double b);
  void vertex_normal(double* n);
  void vertex_normal(double x, double y, double z);
  void add_vertex(double* p);
  void add_vertex(double x, double y, double z);
  bool end_polygon();
  bool end_line(bool closed);
  bool end_thin_line(bool closed);
  bool end_wide_line(bool closed);
  void reset_vertex_info();
  bool blob(double* centre, double radius);
  bool rectangle_fill(double x, double y, double z, double w, double h, bool centred);
  bool rectangle_fill(double* p, double w, double h, bool centred);
  void ellipse_fill(double cx, double cy, double cz, double rx, double ry);
  void ellipse_fill(double* c, double rx, double ry);
  bool add_poly_to_store(int n, double* vertices);
  bool add_line_to_store(double* segment);
  // Batches of thin lines: begin_line_batches (one thread) readies n of them,
  // then batch_thin_line may run on n threads at once, each on a batch of
  // its own, and end_line_batches (one thread) appends batch 0 to n - 1 to
  // the store. A batch line is stored as end_line stores a thin open line
  // whose vertices were each given a colour; `vertices` holds r, g, b, a,
  // x, y, z a vertex. The batches' made lines are `maker`'s.
  void begin_line_batches(int n, const LineMaker* maker = nullptr);
  LineBatch* line_batch(int i);
  bool batch_thin_line(LineBatch& batch, int n, const double* vertices) const;
  // A made line into a batch: stored as `bytes` of `data`, drawn as the
  // thin open line of the vertices the batches' maker makes of them (as
  // batch_thin_line would store them), at the depth of its farthest
  // segment. False when memory runs out or the batches have no maker.
  bool batch_made_line(LineBatch& batch, const void* data, size_t bytes) const;
  void end_line_batches();
  bool add_blob_to_store(double* colour, int x0, int y0, int x1, int y1, double cx, double cy,
                         double z, double radius);
  void free_store();
  bool add_segment_to_contline(bool last, bool closed);
  void process_contline(bool closed);

  // Device hooks.
  void device_move_to(double* p) override;
  void device_draw_to(double* p) override;
  void device_colour(double* rgba) override;
  void device_line_width(double w) override;
  void device_line_join(int j) override;
  bool set_NDC_clipping_box(double* lo, double* hi) override;

  // Pixel maps.
  bool begin_DC_2D_map(bool stretch);
  void end_DC_2D_map();

  // Frame rendering.
  bool begin_filled_graphics_frame();
  bool end_filled_graphics_frame();
  int set_axis_subsamples(int n);
  // Bands the frame render is split into (at least one): the picture is the
  // same for every count.
  int set_band_count(int n);
  // Rows of the strips the frame is drawn in (at least one); the bytes do
  // not depend on it either. A strip as tall as the canvas draws each pass
  // over the whole frame before the next.
  int set_strip_rows(int n);
  bool set_mp_exec(void* user, graphics_exec_fn exec);
  bool set_abort_test(void* user, int (*test)(void*));
  void mp_exec(graphics_worker_fn worker, int n);
  static void filled_graphics_frame_callback(void* renderer, int first, int last);
  static int compare(const void* a, const void* b);
  void line_sample(ImageDev* dev, int x, int y, double coverage, double* values, void* user);
  // A sample of a stored line: values in the stored line's layout.
  void stored_line_sample(ImageDev* dev, int x, int y, double coverage, const double* values,
                          void* user);
  void polygon_sample(ImageDev* dev, int x, int y, double coverage, double* values, int nvalues,
                      void* user);
  // A sample at depth z: drawn through the shader unless something nearer
  // is there already.
  void depth_tested_sample(ImageDev* dev, int x, int y, double z, double coverage,
                           const double* colour, const double* model_point, const double* uv,
                           const double* normal, void* user);
  void blob_sample(ImageDev* dev, int x, int y, double z, double* colour, double* model_point,
                   double* normal, double* uv, void* user);
  void shader(tagSamplePos* pos, tagSampleInfo* info);
  void set_result_sample(tagSamplePos* pos, double* rgba);
  bool rasterize_blob_with_jitter(int x0, int y0, int x1, int y1, tagBLOB_STORE* blob,
                                  double* jitter, void* user);
  void add_jitter(double* jitter, int count, double* vertices);
  void remove_jitter(double* jitter, int count, double* vertices);

  PolygonClipBox* polygon_clipper = nullptr;
  LineClipBox* line_clipper = nullptr;
  Vector4 primitive_colour = {1, 1, 1, 1};
  Vector4 pending_position = {0, 0, 0, 1};
  Vector3 pending_uv = {0, 0, 0};
  Vector4 pending_colour = {1, 1, 1, 1};
  Vector3 pending_normal = {1, 0, 0};
  double stroke_width = 0.005;
  int stroke_join = 1;
  int vertex_count = 0;
  int vertex_capacity = 0;
  int values_per_vertex = kValuesPerVertex;
  double* vertex_list = nullptr;
  double* segment_buffer = nullptr;
  double* contline_points = nullptr;
  int contline_count = 0;
  int contline_capacity = 0;
  double* outline_buffer = nullptr;
  int outline_count = 0;
  int axis_subsamples = 4;
  bool canvas_ready = false;
  int saved_aspect_mode = 1;
  int16_t material = 0;
  uint8_t texture_ids[255] = {};
  uint8_t texture_count = 0;
  uint16_t light_mask = 0;
  Vector3 bbox_min = {1e6, 1e6, 1e6};
  Vector3 bbox_max = {-1, -1, -1};
  Vector3 pass_jitter = {0, 0, 0};
  int worker_count = 1;  // bands of the frame render
  PrimitiveRecord* store_head = nullptr;
  PrimitiveRecord* store_tail = nullptr;
  int store_count = 0;
  PrimitivePool store_pool;
  std::vector<PrimitiveRecord*> store_order;  // the frame's store, kept for its room
  // Bytes the store held for its primitives when the frame was last
  // rendered: the pieces cut for them and the frame's own tables of them.
  size_t store_bytes = 0;
  // A band's own rasterizers and clippers.
  struct BandTools {
    explicit BandTools(RasterGraphics* owner);
    RasterGraphicsPolygonRasterizer polygons;
    RasterGraphicsLineRasterizer lines;
    PolygonClipRect polygon_clipper;
    LineClipRect line_clipper;
    // A strip's pixels and depths for every pass, kept for their room.
    std::vector<float> pass_pixels;
    std::vector<float> pass_depths;
    // Whether they are clear: not while a strip draws, nor after one a
    // throw cut short.
    bool passes_clear = true;
    // A made line's vertices, their projected records and its segments.
    std::vector<double> made_vertices, made_records, made_segments;
  };
  std::vector<std::unique_ptr<BandTools>> band_tools;
  std::vector<std::unique_ptr<LineBatch>> line_batches;
  int line_batches_open = 0;
  // The views of this frame's runs of batches, the last the open one's.
  std::vector<std::unique_ptr<LineBatchView>> batch_views;
  void* frame_exec_user = nullptr;
  graphics_exec_fn frame_exec_fn = nullptr;
  int (*frame_abort_test)(void*) = nullptr;
  void* store_mutex = nullptr;

 private:
  void update_projection_aspect();
  void project_to_device(double* v) const;
  void widen_box(double x, double y);
  PrimitiveRecord* new_record(PrimitivePool& pool, int kind) const;
  void init_record(PrimitiveRecord* r, int kind) const;
  // A line record of two ends in the stored layout.
  PrimitiveRecord* new_line_record(PrimitivePool& pool, const double* ends) const;
  void append_record(PrimitiveRecord* r);
  bool clip_segment_to_device(const double* a, const double* b, double* out) const;
  // The visible segments of the thin open line through n vertices (r, g,
  // b, a, x, y, z each) under `view`, in the stored layout, two ends of
  // kStoredLineValues a segment, into `segments`; `records` is room for the
  // projected vertices. Returns the segment count.
  static int device_segments(const LineBatchView& view, const double* vertices, int n,
                             std::vector<double>& records, std::vector<double>& segments);
  bool clip_and_store_segment(double* a, double* b);
  void render_band(int band);
  void render_strip(BandTools& tools, int strip);
  void bin_band(int band);
  static void bin_band_callback(void* renderer, int first, int last);
  // Store rows and depth order of the store's part `part` of worker_count.
  void measure_part(int part);
  static void measure_part_callback(void* renderer, int first, int last);
  bool rasterize_blob_rows(int x0, int y0, int x1, int y1, tagBLOB_STORE* blob, double* jitter,
                           void* user, const RasterBandRows& rows);

  // The frame render's window and clip box: the whole store's box, as one
  // band would draw it; bands only split the rows it writes.
  int frame_x0 = 0, frame_y0 = 0, frame_x1 = -1, frame_y1 = -1;
  Vector3 frame_clip_lo = {0, 0, 0}, frame_clip_hi = {0, 0, 0};
  std::vector<int> store_rows;  // first and last row each primitive may touch
  int store_row_margin = 0;     // rows beyond its vertices a primitive may touch
  // The same for a point-sampled line, below its lowest row and above its
  // highest, and the largest row offset of the frame's passes.
  int line_margin_below = 0, line_margin_above = 0;
  double pass_reach = 0;
  std::vector<char> part_out_of_order;  // a part of the store nearer before farther
  // The frame is drawn in strips of strip_rows rows, every pass of a strip
  // before the next strip, while the strip's primitives are still in the
  // cache; a band draws whichever strip is next when it is free. (The bins
  // are gathered by band: strip s by band s modulo the band count.)
  static constexpr int kStripRows = 16;
  int strip_rows = kStripRows;
  std::vector<std::vector<int>> strip_bins;  // each strip's primitives, by store position
  std::vector<int> strip_order;              // the strips, the most primitives first
  std::atomic<int> next_strip{0};            // the next of them a band draws
  std::vector<double> pass_jitters;  // x, y, z and weight of each pass
};

#endif  // KX_GRAPHICSLIB_RASTER_GRAPHICS_H
