// The deferred renderer: what it stores for each primitive, and the frame
// rendered from the store (exact pixel coverage, the weighted passes, depth
// order, concurrent adds and banded workers).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "graphicslib_raster_graphics.h"
#include "graphicslib_sampling_patterns.h"

namespace {

constexpr int VPV = RasterGraphics::kValuesPerVertex;

// A float canvas in a pixel map, so that model x, y are canvas pixels.
struct Frame {
  RasterGraphics rg;
  int w, h;
  Frame(int w_, int h_, int subsamples, bool single = true) : rg(single), w(w_), h(h_) {
    EXPECT_TRUE(rg.create_canvas(w, h, 0, IMAGE_TYPE_FLOAT));
    rg.colour_alpha(std::vector<double>{0, 0, 0, 0}.data());
    rg.fill_canvas();
    rg.set_axis_subsamples(subsamples);
    EXPECT_TRUE(rg.begin_DC_2D_map(true));
    EXPECT_TRUE(rg.begin_filled_graphics_frame());
  }
  // The pixel map puts model w - 1 at device w: this undoes that, so tests
  // can speak in device pixels.
  double mx(double dx) const { return dx * (w - 1) / w; }
  double my(double dy) const { return dy * (h - 1) / h; }
  void rect(double x0, double y0, double x1, double y1, const double* rgba, double z = 0) {
    rg.colour_alpha(const_cast<double*>(rgba));
    rg.rectangle_fill(mx(x0), my(y0), z, mx(x1) - mx(x0), my(y1) - my(y0), false);
  }
  void line(double x0, double y0, double x1, double y1, const double* rgba) {
    rg.begin_line();
    rg.vertex_colour(const_cast<double*>(rgba));
    rg.add_vertex(mx(x0), my(y0), 0);
    rg.add_vertex(mx(x1), my(y1), 0);
    rg.end_line(false);
  }
  void render() {
    rg.end_DC_2D_map();
    ASSERT_TRUE(rg.end_filled_graphics_frame());
  }
  const float* px(int x, int y) {
    image_data* c = rg.get_canvas();
    return (const float*)c->data + ((size_t)c->width * y + x) * 4;
  }
  double total_alpha() {
    double s = 0;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) s += px(x, y)[3];
    return s;
  }
};

const double kWhite[4] = {1, 1, 1, 1};

// Runs each band on a thread of its own.
void thread_exec(void*, graphics_worker_fn worker, int n, void* arg) {
  std::vector<std::thread> threads;
  for (int b = 0; b < n; b++) threads.emplace_back([=] { worker(arg, b, b); });
  for (auto& t : threads) t.join();
}

}  // namespace

TEST(RasterFrame, FullPixelSquareIsExactWithOnePass) {
  for (int s : {0, 1}) {
    Frame f(8, 8, s);
    EXPECT_EQ(f.rg.axis_subsamples, 1);
    f.rg.line_width(0);
    f.rect(2, 2, 5, 5, kWhite);
    f.render();
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        bool in = x >= 2 && x <= 4 && y >= 2 && y <= 4;
        EXPECT_FLOAT_EQ(f.px(x, y)[3], in ? 1.0f : 0.0f) << x << "," << y;
        EXPECT_FLOAT_EQ(f.px(x, y)[0], in ? 1.0f : 0.0f) << x << "," << y;
      }
  }
}

TEST(RasterFrame, HalfCoveredPixelTakesTheWeightOfItsPasses) {
  Frame f(8, 4, 4);
  f.rect(0, -10, 3.5, 20, kWhite);
  f.render();
  // The same pattern, built the same way from the renderer's seed: pixel 3's
  // centre is inside in the passes whose offset moves the edge right.
  StochasticSamplingPattern pattern(RasterGraphics::kSeed);
  pattern.poisson_disk_pattern(4, 16);
  double covered = 0, sum = 0;
  for (int k = 0; k < 16; k++) {
    double j[3];
    double w = pattern.get_gaussian_weighted_jitter_bipolar(j, 0.707);
    sum += w;
    if (j[0] >= 0) covered += w;
  }
  // Rows 1 and 2: the canvas edges, where the clipped polygon ends, move
  // with the offsets too.
  for (int y = 1; y <= 2; y++) {
    EXPECT_NEAR(f.px(3, y)[3], covered / sum, 1e-6) << y;
    EXPECT_NEAR(f.px(1, y)[3], 1.0, 1e-6);
    EXPECT_NEAR(f.px(5, y)[3], 0.0, 1e-6);
  }
  EXPECT_NEAR(covered / sum, 0.5, 0.15);
}

TEST(RasterFrame, LinesCoverTheirArea) {
  {
    // A thin line samples one pixel a column in every pass.
    Frame f(100, 60, 3);
    f.rg.line_width(0);
    f.line(10.3, 20.2, 70.6, 41.1, kWhite);
    f.render();
    EXPECT_NEAR(f.total_alpha(), 70.6 - 10.3, 1.0);
  }
  {
    // A wide line is a polygon of its width along its length.
    Frame f(200, 120, 4);
    f.rg.line_width(0.02);  // (200 + 120) x 0.02 / 2 = 3.2 pixels wide
    f.line(30.2, 40.7, 160.9, 80.3, kWhite);
    f.render();
    double length = std::hypot(160.9 - 30.2, 80.3 - 40.7);
    EXPECT_NEAR(f.total_alpha(), 3.2 * length, 0.02 * 3.2 * length);
  }
}

// The partly covered last row or column of the box, and what the offsets
// move below its first one, belong to the outer bands too. Oracle: every
// pixel is the weighted share of the passes whose offset shape holds the
// pixel's centre, from the same pattern; and the coverage adds up to the
// shape's area whichever direction the bands divide.
TEST(RasterFrame, EdgeRowsAndColumnsOfTheBoxAreDrawn) {
  StochasticSamplingPattern pattern(RasterGraphics::kSeed);
  pattern.poisson_disk_pattern(4, 16);
  double jx[16], jy[16], wk[16], wsum = 0;
  for (int k = 0; k < 16; k++) {
    double j[3];
    wk[k] = pattern.get_gaussian_weighted_jitter_bipolar(j, 0.707);
    jx[k] = j[0];
    jy[k] = j[1];
    wsum += wk[k];
  }
  // Crossing-number test of a point against a closed polygon.
  auto inside = [](const std::vector<double>& xy, double px, double py) {
    bool in = false;
    size_t n = xy.size() / 2;
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
      double xi = xy[2 * i], yi = xy[2 * i + 1], xj = xy[2 * j], yj = xy[2 * j + 1];
      if ((yi > py) != (yj > py) && px < (xj - xi) * (py - yi) / (yj - yi) + xi) in = !in;
    }
    return in;
  };
  // Discs of radius 3.2 (polygons of 64 sides) at 4 x 4 sub-pixel
  // placements: over the placements the count of covered centres no longer
  // depends on where one disc happens to sit on the pixel grid.
  auto discs = [] {
    std::vector<std::vector<double>> all;
    for (int i = 0; i < 16; i++) {
      double cx = 8 + 14 * (i % 4) + 0.25 * (i % 4) + 0.125, cy = 8 + 14 * (i / 4) + 0.25 * (i / 4) + 0.125;
      std::vector<double> xy;
      for (int v = 0; v < 64; v++) {
        xy.push_back(cx + 3.2 * std::cos(2 * M_PI * v / 64));
        xy.push_back(cy + 3.2 * std::sin(2 * M_PI * v / 64));
      }
      all.push_back(xy);
    }
    return all;
  };
  auto rect = [](double x0, double y0, double x1, double y1) {
    return std::vector<std::vector<double>>{{x0, y0, x1, y0, x1, y1, x0, y1}};
  };
  auto area_of = [](const std::vector<double>& xy) {
    double a = 0;
    size_t n = xy.size() / 2;
    for (size_t i = 0, j = n - 1; i < n; j = i++) a += xy[2 * j] * xy[2 * i + 1] - xy[2 * i] * xy[2 * j + 1];
    return std::fabs(a) / 2;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<double>> shapes;
    bool area_within_half_percent;
  } cases[] = {
      {"tall rectangle", rect(20.2, 10.3, 30.7, 44.5), true},  // bands divide y
      // Bands divide x. Its total is 0.9% short: the pattern's offsets in y
      // are not spread evenly over a pixel, which the model above shares.
      {"wide rectangle", rect(10.3, 20.2, 44.5, 30.7), false},
      {"rectangle on whole pixels", rect(8, 12, 40, 52), true},
      {"discs", discs(), true},
  };
  for (const Case& c : cases) {
    std::vector<double> want(64 * 64, 0.0);
    double area = 0;
    for (const auto& shape : c.shapes) {
      area += area_of(shape);
      double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
      for (size_t i = 0; i < shape.size(); i += 2) {
        x0 = std::fmin(x0, shape[i]), x1 = std::fmax(x1, shape[i]);
        y0 = std::fmin(y0, shape[i + 1]), y1 = std::fmax(y1, shape[i + 1]);
      }
      for (int y = std::max(0, (int)y0 - 2); y < std::min(64, (int)y1 + 2); y++)
        for (int x = std::max(0, (int)x0 - 2); x < std::min(64, (int)x1 + 2); x++)
          for (int k = 0; k < 16; k++)
            if (inside(shape, x + 0.5 - jx[k], y + 0.5 - jy[k])) want[y * 64 + x] += wk[k] / wsum;
    }
    for (bool single : {true, false}) {
      Frame f(64, 64, 4, single);
      f.rg.colour_alpha(const_cast<double*>(kWhite));
      for (const auto& shape : c.shapes) {
        f.rg.begin_polygon();
        for (size_t i = 0; i < shape.size(); i += 2) f.rg.add_vertex(f.mx(shape[i]), f.my(shape[i + 1]), 0);
        ASSERT_TRUE(f.rg.end_polygon());
      }
      f.render();
      int wrong = 0;
      for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++)
          if (std::fabs(f.px(x, y)[3] - want[y * 64 + x]) > 1e-5 && wrong++ < 5)
            ADD_FAILURE() << c.name << " single " << single << " pixel " << x << "," << y << ": "
                          << f.px(x, y)[3] << " want " << want[y * 64 + x];
      if (c.area_within_half_percent) {
        EXPECT_NEAR(f.total_alpha(), area, 0.005 * area) << c.name;
      }
    }
  }
  // The far edge at y = 44.5 half covers row 44.
  Frame f(64, 64, 4);
  f.rect(20.2, 10.3, 30.7, 44.5, kWhite);
  f.render();
  EXPECT_NEAR(f.px(25, 44)[3], 0.5, 0.05);
}

TEST(RasterFrame, EmptyAndDegenerateFramesKeepTheCanvas) {
  Frame f(6, 6, 4);
  f.rg.colour_alpha(std::vector<double>{0.25, 0.5, 0.75, 1}.data());
  f.rg.fill_canvas();
  f.rg.line_width(0);
  f.render();
  EXPECT_FLOAT_EQ(f.px(3, 3)[1], 0.5f);
  f.rg.begin_DC_2D_map(true);
  f.line(1, 2.5, 5, 2.5, kWhite);  // a horizontal line: a box of no height
  f.render();
  EXPECT_EQ(f.rg.store_count, 1);
  EXPECT_FLOAT_EQ(f.px(3, 2)[1], 0.5f);
}

TEST(RasterFrame, FartherPrimitivesAreDrawnFirst) {
  // The order is checked by the workers a part of the store each: the one
  // pair out of order may lie across two parts.
  for (int bands : {1, 2, 3}) {
    SCOPED_TRACE(testing::Message() << bands << " bands");
    Frame f(8, 8, 1);
    f.rg.set_band_count(bands);
    f.rg.set_mp_exec(&f, thread_exec);
    const double red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
    f.rect(1, 1, 7, 7, red, 0);      // nearest: NDC z -1
    f.rect(0, 0, 8, 8, blue, -5);    // farther, added last
    f.render();
    ASSERT_EQ(f.rg.store_count, 2);
    EXPECT_GT(f.rg.store_head->depth, f.rg.store_tail->depth);
    EXPECT_FLOAT_EQ(f.px(4, 4)[0], 1.0f);
    EXPECT_FLOAT_EQ(f.px(4, 4)[2], 0.0f);
    EXPECT_FLOAT_EQ(f.px(0, 0)[2], 1.0f);
  }
}

TEST(RasterFrame, ConcurrentLineAddsAreAllStored) {
  constexpr int kThreads = 8, kLines = 300;
  Frame threaded(64, 64, 2);
  Frame serial(64, 64, 2);
  threaded.rg.line_width(0);
  serial.rg.line_width(0);
  auto add = [](Frame* f, int t) {
    for (int i = 0; i < kLines; i++) {
      double y = 1 + (t * kLines + i) % 60;
      f->line(2 + t, y + 0.3, 50 + t, y + 2.6, kWhite);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) threads.emplace_back(add, &threaded, t);
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) add(&serial, t);
  ASSERT_EQ(threaded.rg.store_count, kThreads * kLines);
  threaded.render();
  serial.render();
  // One colour and one depth: the order of the store does not change the picture.
  image_data* a = threaded.rg.get_canvas();
  image_data* b = serial.rg.get_canvas();
  EXPECT_EQ(memcmp(a->data, b->data, (size_t)a->row_bytes * a->height), 0);
}

TEST(RasterFrame, BandedWorkersGiveTheSamePicture) {
  Frame one(90, 50, 3, true);
  Frame many(90, 50, 3, false);
  if (many.rg.worker_count < 2) GTEST_SKIP() << "one processor: a single band";
  many.rg.set_mp_exec(&many, thread_exec);
  const double c1[4] = {1, 0.5, 0, 0.8}, c2[4] = {0, 0.3, 1, 0.6};
  for (Frame* f : {&one, &many}) {
    f->rg.line_width(0);
    f->rect(5.5, 3.2, 60.1, 40.7, c1, -5);
    f->line(2, 45, 88, 4, c2);
    f->render();
  }
  image_data* a = one.rg.get_canvas();
  image_data* b = many.rg.get_canvas();
  EXPECT_EQ(memcmp(a->data, b->data, (size_t)a->row_bytes * a->height), 0);
}

TEST(RasterStore, WideLineGeometry) {
  RasterGraphics rg(true);
  ASSERT_TRUE(rg.create_canvas(1920, 1080, 0, IMAGE_TYPE_U8));
  rg.begin_DC_2D_map(true);
  struct Case {
    double width;
    int kind;
  } cases[] = {{0.001, PRIMITIVE_POLYGON}, {0.000999, PRIMITIVE_LINE}};
  for (const Case& c : cases) {
    rg.begin_filled_graphics_frame();
    rg.line_width(c.width);
    rg.begin_line();
    rg.add_vertex(100, 100, 0);
    rg.add_vertex(200, 100, 0);
    rg.end_line(false);
    ASSERT_EQ(rg.store_count, 1);
    EXPECT_EQ(rg.store_head->kind, c.kind) << c.width;
  }
  // The default width: 7.5 pixels across on this canvas.
  rg.begin_filled_graphics_frame();
  rg.line_width(0.005);
  rg.begin_line();
  rg.add_vertex(100, 100, 0);
  rg.add_vertex(200, 100, 0);
  rg.add_vertex(200, 200, 0);  // a left turn of 90 degrees
  rg.end_line(false);
  // First segment, bevel at the joint, second segment.
  ASSERT_EQ(rg.store_count, 3);
  PrimitiveRecord* first = rg.store_head;
  PrimitiveRecord* bevel = first->next;
  PrimitiveRecord* second = bevel->next;
  EXPECT_EQ(first->vertex_count, 5);
  EXPECT_EQ(bevel->vertex_count, 3);
  EXPECT_EQ(second->vertex_count, 5);
  double ymin = 1e9, ymax = -1e9;
  for (int i = 0; i < first->vertex_count; i++) {
    ymin = std::fmin(ymin, first->vertices[i * VPV + 1]);
    ymax = std::fmax(ymax, first->vertices[i * VPV + 1]);
  }
  double dy = 100.0 * 1080 / 1079;  // device y of model 100
  EXPECT_NEAR(ymin, dy - 3.75, 1e-9);
  EXPECT_NEAR(ymax, dy + 3.75, 1e-9);
  // The inner mitre point is shared: the first polygon's second vertex and
  // the second polygon's second vertex.
  EXPECT_NEAR(first->vertices[1 * VPV], second->vertices[1 * VPV], 1e-9);
  EXPECT_NEAR(first->vertices[1 * VPV + 1], second->vertices[1 * VPV + 1], 1e-9);
  rg.end_DC_2D_map();
}

TEST(RasterStore, PrimitiveCounts) {
  RasterGraphics rg(true);
  ASSERT_TRUE(rg.create_canvas(640, 480, 0, IMAGE_TYPE_U8));
  ASSERT_TRUE(rg.begin_DC_2D_map(true));
  EXPECT_EQ(rg.aspect_mode, 5);
  rg.line_width(0);

  rg.begin_line();  // a closed thin line of two points stores its segment twice
  rg.add_vertex(0, 0, 0);
  rg.add_vertex(639, 479, 0);
  rg.end_line(true);
  ASSERT_EQ(rg.store_count, 2);
  const double* v = rg.store_head->vertices;
  EXPECT_NEAR(v[0], 0, 1e-9);
  EXPECT_NEAR(v[1], 0, 1e-9);
  EXPECT_NEAR(v[kStoredLineValues], 640, 1e-9);
  EXPECT_NEAR(v[kStoredLineValues + 1], 480, 1e-9);

  rg.begin_filled_graphics_frame();
  rg.ellipse_fill(100, 100, 0, 0.001, 0.001);
  EXPECT_EQ(rg.store_count, 19);
  rg.begin_filled_graphics_frame();
  rg.ellipse_fill(320, 240, 0, 5000, 5000);
  EXPECT_EQ(rg.store_count, 999);

  rg.begin_filled_graphics_frame();
  double behind[3] = {10, 10, -1e6};  // beyond the far plane
  EXPECT_TRUE(rg.blob(behind, 3));
  EXPECT_EQ(rg.store_count, 0);
  double here[3] = {10, 10, 0};
  EXPECT_TRUE(rg.blob(here, 3));
  EXPECT_EQ(rg.store_count, 1);

  rg.vertex_uv(0.2, 0.3, 0.9);
  EXPECT_EQ(std::vector<double>(rg.pending_uv, rg.pending_uv + 3),
            (std::vector<double>{0.2, 0.3, 0}));
  rg.end_DC_2D_map();
}

TEST(RasterStore, RecordedAttributes) {
  RasterGraphics rg(true);
  EXPECT_FALSE(rg.set_material(32768));
  EXPECT_FALSE(rg.set_material(-1));
  EXPECT_TRUE(rg.set_material(7));
  for (int t = 1; t <= 8; t++) EXPECT_TRUE(rg.add_texture(t));
  EXPECT_TRUE(rg.add_texture(3));  // already listed
  EXPECT_FALSE(rg.add_texture(9));
  EXPECT_FALSE(rg.add_texture(0));
  EXPECT_TRUE(rg.remove_texture(2));
  EXPECT_EQ(rg.texture_ids[1], 3);
  EXPECT_FALSE(rg.add_light(0));
  EXPECT_FALSE(rg.add_light(16));
  EXPECT_TRUE(rg.add_light(15));
  EXPECT_EQ(rg.light_mask, 1 << 15);
  EXPECT_FALSE(rg.fill_canvas());
  EXPECT_EQ(rg.get_canvas(), nullptr);
  EXPECT_FALSE(rg.begin_filled_graphics_frame());
  EXPECT_FALSE(rg.end_filled_graphics_frame());
  EXPECT_FALSE(rg.begin_DC_2D_map(true));
}

// Segments are cut from pooled blocks: many blocks' worth of them, and an
// outsized polygon in the middle, come back in the order they were added,
// and a second frame of the same size reuses the first frame's blocks.
TEST(RasterStore, PooledStoreKeepsSegmentsInOrderAndItsBlocks) {
  RasterGraphics rg(true);
  ASSERT_TRUE(rg.create_canvas(2000, 1000, 0, IMAGE_TYPE_U8));
  rg.line_width(0);
  constexpr int kLines = 12000;  // some 4 MB of records
  constexpr int kBigPolygon = 9000;  // more vertices than one block holds
  const size_t block_vertices = PrimitivePool::kBlockBytes / (sizeof(double) * VPV);
  ASSERT_GT((size_t)kBigPolygon, block_vertices);
  size_t blocks_after_first = 0;
  for (int frame = 0; frame < 2; frame++) {
    ASSERT_TRUE(rg.begin_DC_2D_map(true));
    ASSERT_TRUE(rg.begin_filled_graphics_frame());
    for (int i = 0; i < kLines; i++) {
      if (i == kLines / 2) {
        rg.begin_polygon();
        for (int k = 0; k < kBigPolygon; k++) {
          double a = 6.283185307179586 * k / kBigPolygon;
          rg.add_vertex(1000 + 400 * std::cos(a), 500 + 400 * std::sin(a), 0);
        }
        ASSERT_TRUE(rg.end_polygon());
      }
      rg.begin_line();
      rg.add_vertex(i % 1999 + frame * 0.5, i / 1999, 0);
      rg.add_vertex(i % 1999 + 1, i / 1999 + 1, 0);
      ASSERT_TRUE(rg.end_line(false));
    }
    rg.end_DC_2D_map();
    ASSERT_EQ(rg.store_count, kLines + 1);
    int i = 0;
    for (PrimitiveRecord* r = rg.store_head; r; r = r->next) {
      if (r->kind == PRIMITIVE_POLYGON) {
        ASSERT_EQ(i, kLines / 2);
        ASSERT_EQ(r->vertex_count, kBigPolygon);
        continue;
      }
      // Model x of the first vertex (the map puts model 1999 at device 2000).
      double x = r->vertices[0] * 1999 / 2000;
      ASSERT_NEAR(x, i % 1999 + frame * 0.5, 1e-6) << "segment " << i << ", frame " << frame;
      i++;
    }
    ASSERT_EQ(i, kLines);
    if (frame == 0) blocks_after_first = rg.store_pool.block_count();
  }
  EXPECT_EQ(rg.store_pool.block_count(), blocks_after_first);
}

// The frame render drawn in strips of rows dealt out to bands, on threads or
// one after another, gives the bytes of one band drawing each pass over the
// whole frame: short trail-like lines in every
// direction (many crossing the bands' rows), steep and flat long lines,
// rectangles at two depths, a wide line and blobs, in 3 x 3 jittered passes.
TEST(RasterFrame, BandedRenderGivesTheBytesOfOneBand) {
  auto draw = [](Frame& f) {
    f.rg.line_width(0);
    unsigned seed = 977;
    auto next = [&seed](double range) {
      seed = seed * 1664525u + 1013904223u;
      return (seed >> 8) * (range / 16777216.0);
    };
    const double c1[4] = {1, 0.5, 0, 0.8}, c2[4] = {0, 0.3, 1, 0.6};
    f.rect(5.5, 3.2, 60.1, 40.7, c1, -5);
    f.rect(-3, 30.3, 20.2, 80, c2, 0.5);
    for (int i = 0; i < 3000; i++) {
      double x = next(f.w + 4) - 2, y = next(f.h + 4) - 2;
      double dx = next(6) - 3, dy = next(6) - 3;
      double c[4] = {next(1), next(1), next(1), next(1)};
      f.line(x, y, x + dx, y + dy, c);
    }
    f.line(2, 1, 4.5, 70.5, c2);   // steep, through every band
    f.line(0.2, 33.4, 89.7, 35.9, c1);  // flat, along a band's edge
    double centre[3] = {f.mx(40.3), f.my(20.6), 0}, near[3] = {f.mx(70.5), f.my(60.2), -0.5};
    f.rg.colour_alpha(const_cast<double*>(c2));
    f.rg.blob(centre, 6);
    f.rg.blob(near, 3.5);
    f.rg.line_width(0.02);
    f.rg.begin_line();
    f.rg.vertex_colour(const_cast<double*>(c1));
    f.rg.add_vertex(f.mx(10), f.my(50), 0.2);
    f.rg.add_vertex(f.mx(50), f.my(10), 0.2);
    f.rg.add_vertex(f.mx(80), f.my(55), 0.2);
    f.rg.end_line(false);
    f.render();
  };
  // The reference: one band, one strip, each pass over the whole frame.
  Frame one(90, 72, 3);
  one.rg.set_strip_rows(72);
  draw(one);
  image_data* a = one.rg.get_canvas();
  // However the render walks its strips, passes and primitives, this frame
  // keeps the bytes it has always had (their FNV-1a hash).
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < (size_t)a->row_bytes * a->height; i++)
    hash = (hash ^ ((const unsigned char*)a->data)[i]) * 1099511628211ull;
  EXPECT_EQ(hash, 18315097284996605762ull);
  struct Case {
    int bands;
    bool threads;
  } cases[] = {{1, false}, {3, false}, {3, true}, {8, false}, {8, true}, {40, true}};
  for (const Case& c : cases) {
    Frame many(90, 72, 3);
    many.rg.set_band_count(c.bands);
    if (c.threads) many.rg.set_mp_exec(&many, thread_exec);
    draw(many);
    image_data* b = many.rg.get_canvas();
    EXPECT_EQ(memcmp(a->data, b->data, (size_t)a->row_bytes * a->height), 0)
        << c.bands << " bands" << (c.threads ? " on threads" : "");
  }
}

// Lines built in batches on several threads, the last batch finishing
// first, are stored as begin_line/end_line store them one after another, in
// batch order: the same records and the same picture.
TEST(RasterStore, LineBatchesStoreWhatEndLineStores) {
  constexpr int kBatches = 4, kLinesPerBatch = 50;
  auto vertices = [](int line, std::vector<double>& v) {
    v.clear();
    int n = 2 + line % 4;
    for (int k = 0; k < n; k++) {
      double c = 0.1 * (line % 7) + 0.05 * k;
      // r, g, b, a (some out of 0..1, which both ways clamp), x, y, z;
      // some vertices off the canvas, which both ways clip.
      for (double x : {c, 1.2 - c, 0.5, c - 0.1, -5.0 + line * 0.31 + k * 1.7, 3.0 + line * 0.17 - k * 0.9, 0.0})
        v.push_back(x);
    }
  };
  Frame serial(48, 40, 2), batched(48, 40, 2);
  serial.rg.line_width(0);
  batched.rg.line_width(0);
  std::vector<double> v;
  for (int line = 0; line < kBatches * kLinesPerBatch; line++) {
    vertices(line, v);
    serial.rg.begin_line();
    for (size_t i = 0; i < v.size(); i += 7) {
      serial.rg.vertex_colour(v[i], v[i + 1], v[i + 2], v[i + 3]);
      serial.rg.add_vertex(v[i + 4], v[i + 5], v[i + 6]);
    }
    serial.rg.end_line(false);
  }
  batched.rg.begin_line_batches(kBatches);
  std::vector<std::thread> threads;
  for (int b = kBatches - 1; b >= 0; b--) {
    threads.emplace_back([&batched, &vertices, b] {
      std::vector<double> mine;
      LineBatch* batch = batched.rg.line_batch(b);
      ASSERT_NE(batch, nullptr);
      for (int line = b * kLinesPerBatch; line < (b + 1) * kLinesPerBatch; line++) {
        vertices(line, mine);
        ASSERT_TRUE(batched.rg.batch_thin_line(*batch, (int)mine.size() / 7, mine.data()));
      }
    });
    threads.back().join();  // the last batch is built first
  }
  batched.rg.end_line_batches();
  ASSERT_GT(serial.rg.store_count, kBatches * kLinesPerBatch);
  ASSERT_EQ(batched.rg.store_count, serial.rg.store_count);
  for (PrimitiveRecord *a = serial.rg.store_head, *b = batched.rg.store_head; a; a = a->next, b = b->next) {
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(memcmp(a->vertices, b->vertices, sizeof(double) * 2 * kStoredLineValues), 0);
    ASSERT_EQ(a->depth, b->depth);
  }
  EXPECT_EQ(std::vector<double>(serial.rg.bbox_min, serial.rg.bbox_min + 2),
            std::vector<double>(batched.rg.bbox_min, batched.rg.bbox_min + 2));
  EXPECT_EQ(std::vector<double>(serial.rg.bbox_max, serial.rg.bbox_max + 2),
            std::vector<double>(batched.rg.bbox_max, batched.rg.bbox_max + 2));
  serial.render();
  batched.render();
  image_data* a = serial.rg.get_canvas();
  image_data* b = batched.rg.get_canvas();
  EXPECT_EQ(memcmp(a->data, b->data, (size_t)a->row_bytes * a->height), 0);
}

namespace {

// Trail-like lines for the made-line tests: line i's vertices (r, g, b, a,
// x, y, z each) from its index alone, the way a maker makes them from its
// few bytes. Curves of up to 60 vertices wander in and out of the canvas.
void made_vertices(int line, std::vector<double>& v) {
  v.clear();
  int n = 2 + (line * 7) % 59;
  double x = -6.0 + (line * 13) % 61, y = -4.0 + (line * 29) % 51;
  for (int k = 0; k < n; k++) {
    double t = (double)k / n;
    for (double value : {0.2 + 0.6 * ((line % 5) / 4.0), 0.7, 0.4, 1.1 - t, x + k * 0.83 * std::cos(line + t),
                         y + k * 0.61 * std::sin(0.5 * line + 2 * t), 0.0})
      v.push_back(value);
  }
}

class IndexLineMaker : public LineMaker {
 public:
  int make_line(const void* data, std::vector<double>& out, bool) const override {
    int line;
    std::memcpy(&line, data, sizeof line);
    made_vertices(line, out);
    return (int)out.size() / 7;
  }
};

}  // namespace

// A made line is stored as its maker's bytes and made again when the frame
// draws it, after the pixel map is gone: the frame has the bytes of the same
// lines stored segment by segment, at any band count, on threads or not,
// and the store holds one small record a line however many segments it has.
TEST(RasterStore, MadeLinesDrawWhatTheirSegmentsDraw) {
  constexpr int kBatches = 3, kLinesPerBatch = 70;
  IndexLineMaker maker;
  auto fill = [&](Frame& f, bool made) {
    f.rg.line_width(0);
    f.rg.begin_line_batches(kBatches, &maker);
    std::vector<double> v;
    for (int b = 0; b < kBatches; b++) {
      LineBatch* batch = f.rg.line_batch(b);
      ASSERT_NE(batch, nullptr);
      for (int line = b * kLinesPerBatch; line < (b + 1) * kLinesPerBatch; line++) {
        if (made) {
          ASSERT_TRUE(f.rg.batch_made_line(*batch, &line, sizeof line));
        } else {
          made_vertices(line, v);
          ASSERT_TRUE(f.rg.batch_thin_line(*batch, (int)v.size() / 7, v.data()));
        }
      }
    }
    f.rg.end_line_batches();
  };
  Frame segments(56, 48, 3);
  fill(segments, false);
  int segment_count = segments.rg.store_count;
  segments.render();
  image_data* a = segments.rg.get_canvas();
  size_t bytes = (size_t)a->row_bytes * a->height;
  double lit = 0;
  for (size_t i = 0; i < bytes / sizeof(float); i++) lit += ((const float*)a->data)[i];
  ASSERT_GT(lit, 100) << "the lines draw something";

  struct Case {
    int bands;
    bool threads;
  } cases[] = {{1, false}, {4, false}, {8, true}};
  for (const Case& c : cases) {
    Frame made(56, 48, 3);
    made.rg.set_band_count(c.bands);
    if (c.threads) made.rg.set_mp_exec(&made, thread_exec);
    fill(made, true);
    // Lines clipped away whole are not stored at all.
    EXPECT_LT(made.rg.store_count, kBatches * kLinesPerBatch);
    EXPECT_GT(made.rg.store_count, kBatches * kLinesPerBatch / 2);
    for (PrimitiveRecord* r = made.rg.store_head; r; r = r->next) ASSERT_EQ(r->kind, PRIMITIVE_MADE_LINE);
    EXPECT_EQ(made.rg.bbox_min[0], segments.rg.bbox_min[0]);
    EXPECT_EQ(made.rg.bbox_max[1], segments.rg.bbox_max[1]);
    made.render();
    image_data* b = made.rg.get_canvas();
    EXPECT_EQ(memcmp(a->data, b->data, bytes), 0) << c.bands << " bands" << (c.threads ? " on threads" : "");
    // A made line's record, its view and rows and the maker's 4 bytes,
    // with the frame's tables of it: some 100 bytes, where each of its
    // segments takes some 180.
    EXPECT_LT(made.rg.store_bytes, (size_t)made.rg.store_count * 128)
        << made.rg.store_bytes << " bytes for " << made.rg.store_count << " lines";
    EXPECT_GT(segments.rg.store_bytes, (size_t)segment_count * 150);
  }
}

namespace {

// The index maker, but for the line whose drawing finds no memory: its
// make throws there, as a container's does.
class StarvedLineMaker : public IndexLineMaker {
 public:
  int make_line(const void* data, std::vector<double>& out, bool colour) const override {
    int line;
    std::memcpy(&line, data, sizeof line);
    if (colour && line == starved) throw std::bad_alloc();
    return IndexLineMaker::make_line(data, out, colour);
  }
  int starved = -1;
};

}  // namespace

// A frame whose drawing is cut short by a throw (memory run out while a
// line is made again) leaves nothing of itself in the next frame: that one
// draws the bytes it draws after a frame that ended.
TEST(RasterStore, AFrameCutShortLeavesNothingInTheNext) {
  StarvedLineMaker maker;
  auto fill = [&](Frame& f) {
    f.rg.line_width(0);
    f.rg.begin_line_batches(1, &maker);
    for (int line = 0; line < 60; line++) ASSERT_TRUE(f.rg.batch_made_line(*f.rg.line_batch(0), &line, sizeof line));
    f.rg.end_line_batches();
  };
  auto next_frame = [&](Frame& f) {
    f.rg.fill_canvas();
    ASSERT_TRUE(f.rg.begin_DC_2D_map(true));
    ASSERT_TRUE(f.rg.begin_filled_graphics_frame());
    fill(f);
    f.render();
  };
  Frame ended(56, 48, 3);
  fill(ended);
  ended.render();
  next_frame(ended);
  image_data* a = ended.rg.get_canvas();

  Frame cut(56, 48, 3);
  // The last line stored, drawn last in each strip it shares with others:
  // those strips have drawn when it throws.
  maker.starved = 59;
  fill(cut);
  cut.rg.end_DC_2D_map();
  EXPECT_THROW(cut.rg.end_filled_graphics_frame(), std::bad_alloc);
  maker.starved = -1;
  next_frame(cut);
  image_data* b = cut.rg.get_canvas();
  EXPECT_EQ(memcmp(a->data, b->data, (size_t)a->row_bytes * a->height), 0) << "the cut frame's samples came back";
}
