// The scan converters: which pixels a segment or a convex polygon samples,
// with what coverage and interpolated values.
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "graphicslib_polygon_rasterizer.h"

namespace {

using Pixel = std::pair<int, int>;

// Coverage is added up per pixel, so a pixel sampled twice shows as 2 instead of passing
// unnoticed; the values keep the last sample only.
struct RecordingLines : LineRasterizer {
  std::map<Pixel, double> coverage;
  std::map<Pixel, std::vector<double>> values;
  void line_sample(ImageDev*, int x, int y, double c, double* v, void*) override {
    coverage[{x, y}] += c;
    // v points at segment_values doubles, so the copy follows whatever record width is set on the
    // rasterizer.
    values[{x, y}] = std::vector<double>(v, v + segment_values);
  }
};

struct RecordingPolygons : PolygonRasterizer {
  std::map<Pixel, double> coverage;
  void polygon_sample(ImageDev*, int x, int y, double c, double*, int, void*) override {
    coverage[{x, y}] += c;
  }
};

// Two vertices of 17 values; value 10 carries a ramp to check interpolation.
std::vector<double> segment(double x0, double y0, double x1, double y1) {
  // The second vertex starts kRasterSegmentValues doubles after the first, which is the stride the
  // rasterizer has by default.
  std::vector<double> s(2 * kRasterSegmentValues, 0.0);
  s[0] = x0;
  s[1] = y0;
  s[10] = 0;
  s[kRasterSegmentValues] = x1;
  s[kRasterSegmentValues + 1] = y1;
  s[kRasterSegmentValues + 10] = 1;
  return s;
}

// Packs each vertex as four doubles, x, y, 0 and 1, to match the nvalues of 4 that a new
// PolygonRasterizer has.
std::vector<double> polygon(std::initializer_list<std::pair<double, double>> pts) {
  std::vector<double> v;
  for (auto& p : pts) {
    v.push_back(p.first);
    v.push_back(p.second);
    v.push_back(0);
    v.push_back(1);
  }
  return v;
}

}  // namespace

TEST(Rasterizers, ImageWindow) {
  LineRasterizer r;
  // A window from x 5 to x 5 has no width, so it is refused and window_valid is false.
  EXPECT_FALSE(r.set_image_window(5, 5, 5, 9));
  EXPECT_FALSE(r.window_valid);
  // A negative minimum is raised to 0, not refused.
  EXPECT_TRUE(r.set_image_window(-3, 0, 10, 10));
  EXPECT_EQ(r.x_min, 0);
  EXPECT_EQ(r.x_max, 10);
  EXPECT_EQ(r.y_min, 0);
  EXPECT_EQ(r.y_max, 10);
  // A refused method leaves the default of 2 in place, which the point-sampled tests rely on by
  // never setting one.
  EXPECT_FALSE(r.set_sampling_method(3));
  EXPECT_EQ(r.sampling_method, 2);
}

TEST(Rasterizers, PointSampledSegment) {
  RecordingLines r;
  r.set_image_window(0, 0, 20, 20);
  // About 0.001 long: such a segment is accepted, yet it samples nothing. The empty map also lets
  // r be used again below.
  auto tiny = segment(1, 1, 1.0005, 1.0009);
  EXPECT_TRUE(r.rasterize(tiny.data(), nullptr));
  EXPECT_TRUE(r.coverage.empty());

  auto s = segment(0.2, 0.5, 3.8, 0.5);
  EXPECT_TRUE(r.rasterize(s.data(), nullptr));
  std::map<Pixel, double> want = {{{0, 0}, 1}, {{1, 0}, 1}, {{2, 0}, 1}, {{3, 0}, 1}};
  EXPECT_EQ(r.coverage, want);
  // Values are taken at the pixel centres: x = 0.5 is (0.5 - 0.2) / 3.6 of the way.
  EXPECT_NEAR(r.values[Pixel(0, 0)][10], 0.3 / 3.6, 1e-12);
  EXPECT_NEAR(r.values[Pixel(3, 0)][10], 3.3 / 3.6, 1e-12);
}

TEST(Rasterizers, AntiAliasedSegmentIsTheSameEitherWay) {
  RecordingLines fwd, back;
  for (RecordingLines* r : {&fwd, &back}) {
    r->set_image_window(0, 0, 30, 30);
    r->set_sampling_method(1);
  }
  auto a = segment(2.3, 4.1, 17.6, 9.8);
  auto b = segment(17.6, 9.8, 2.3, 4.1);
  // b carries its ramp the other way round, so its value 10 is 1 - a's.
  fwd.rasterize(a.data(), nullptr);
  back.rasterize(b.data(), nullptr);
  // Equal sizes, together with each forward pixel being found in back, prove that the two pixel
  // sets are the same.
  ASSERT_EQ(fwd.coverage.size(), back.coverage.size());
  double total = 0;
  for (auto& [px, c] : fwd.coverage) {
    // This has to stop the test before the lookups below, since operator[] would quietly insert a
    // zero for a missing pixel.
    ASSERT_TRUE(back.coverage.count(px));
    EXPECT_NEAR(back.coverage[px], c, 1e-12);
    EXPECT_NEAR(back.values[px][10], 1 - fwd.values[px][10], 1e-12);
    total += c;
  }
  // The line spans 15.3 in x and 5.7 in y, so it advances by columns and the two part-covered end
  // columns count only for their share.
  EXPECT_NEAR(total, 17.6 - 2.3, 1e-9);  // one pixel's worth a column
}

TEST(Rasterizers, PointSampledTriangle) {
  RecordingPolygons r;
  r.set_image_window(0, 0, 20, 20);
  auto tri = polygon({{0, 0}, {4, 0}, {0, 4}});
  ASSERT_TRUE(r.rasterize(3, tri.data(), nullptr));
  // Row y samples the centres with x + 0.5 + y + 0.5 <= 4.
  std::map<Pixel, double> want;
  // Gives rows of 4, 3, 2 and 1 pixels. A centre exactly on the slanted edge counts as inside:
  // pixel (3, 0) has 3.5 + 0.5 = 4.
  for (int y = 0; y < 4; y++)
    for (int x = 0; x + y <= 3; x++) want[{x, y}] = 1;
  EXPECT_EQ(r.coverage, want);

  auto two = polygon({{0, 0}, {4, 0}});
  EXPECT_FALSE(r.rasterize(2, two.data(), nullptr));
  // Without a window even a good triangle is refused.
  RecordingPolygons no_window;
  EXPECT_FALSE(no_window.rasterize(3, tri.data(), nullptr));
}

TEST(Rasterizers, AreaSampledSquares) {
  // Both windings, since the edge chains swap roles between them.
  for (bool ccw : {true, false}) {
    RecordingPolygons r;
    r.set_image_window(0, 0, 10, 10);
    r.set_sampling_method(1);
    auto sq = ccw ? polygon({{1, 1}, {3, 1}, {3, 3}, {1, 3}})
                  : polygon({{1, 1}, {1, 3}, {3, 3}, {3, 1}});
    ASSERT_TRUE(r.rasterize(4, sq.data(), nullptr));
    for (int y = 1; y <= 2; y++)
      for (int x = 1; x <= 2; x++) EXPECT_DOUBLE_EQ(r.coverage[Pixel(x, y)], 1.0) << x << "," << y;
    // Neighbouring pixels may be sampled as long as their coverage is zero, so the whole map is
    // not compared here.
    for (auto& [px, c] : r.coverage) {
      bool inside = px.first >= 1 && px.first <= 2 && px.second >= 1 && px.second <= 2;
      if (!inside) {
        EXPECT_DOUBLE_EQ(c, 0.0) << px.first << "," << px.second;
      }
    }

    RecordingPolygons small;
    small.set_image_window(0, 0, 10, 10);
    small.set_sampling_method(1);
    auto sm = ccw ? polygon({{1.25, 1.25}, {1.75, 1.25}, {1.75, 1.75}, {1.25, 1.75}})
                  : polygon({{1.25, 1.25}, {1.25, 1.75}, {1.75, 1.75}, {1.75, 1.25}});
    ASSERT_TRUE(small.rasterize(4, sm.data(), nullptr));
    // A square of side 0.5 within one pixel covers 0.25 of it. Here the map must match exactly, so
    // not even a zero sample may fall outside pixel (1, 1).
    std::map<Pixel, double> want = {{{1, 1}, 0.25}};
    EXPECT_EQ(small.coverage, want);
  }
}

TEST(Rasterizers, AreaSampledTriangleSumsToItsArea) {
  RecordingPolygons r;
  r.set_image_window(0, 0, 40, 40);
  r.set_sampling_method(1);
  auto tri = polygon({{2.3, 1.7}, {21.9, 6.2}, {8.4, 17.1}});
  ASSERT_TRUE(r.rasterize(3, tri.data(), nullptr));
  double total = 0;
  for (auto& [px, c] : r.coverage) total += c;
  // Half the cross product of two edges: 0.5 * (19.6 * 15.4 - 6.1 * 4.5) = 137.195. The triangle
  // lies wholly inside the window, so clipping takes nothing from the sum.
  double area = 0.5 * ((21.9 - 2.3) * (17.1 - 1.7) - (8.4 - 2.3) * (6.2 - 1.7));
  EXPECT_NEAR(total, area, 1e-9);
}

TEST(Rasterizers, NauxSizesTheInterpolation) {
  PolygonRasterizer r;
  EXPECT_EQ(r.nvalues, 4);
  EXPECT_FALSE(r.set_naux(-1));
  ASSERT_TRUE(r.set_naux(13));
  // The 13 extra values come on top of the basic four.
  EXPECT_EQ(r.nvalues, 17);
  double* kept = r.span_values;
  EXPECT_TRUE(r.set_naux(13));
  // Setting the same count again must keep the span buffer, so the pointer does not change.
  EXPECT_EQ(r.span_values, kept);
}

// The frame render walks its lines in a narrow layout (position, depth,
// colour): every sample must land where, and carry what, the full vertex
// record gives, for both sampling methods, either direction and steepness.
TEST(Rasterizers, NarrowSegmentsSampleAsFull) {
  // In turn: shallow, steep and backwards, steep, vertical, and one that enters and leaves through
  // the window's sides.
  const double ends[][4] = {{0.2, 0.5, 13.8, 4.1}, {9.7, 12.3, 1.1, 0.4}, {3.3, 1.2, 4.1, 17.9},
                            {15.5, 2.5, 15.5, 9.5}, {-3.2, 7.7, 25.4, 6.1}};
  for (int method : {1, 2}) {
    for (const auto& e : ends) {
      SCOPED_TRACE(testing::Message() << "method " << method << " from " << e[0] << "," << e[1]);
      constexpr int kNarrow = 7;
      std::vector<double> full(2 * kRasterSegmentValues, 0.0), narrow(2 * kNarrow, 0.0);
      for (int end = 0; end < 2; end++) {
        double* f = &full[(size_t)end * kRasterSegmentValues];
        double* n = &narrow[(size_t)end * kNarrow];
        f[0] = n[0] = e[end * 2];
        f[1] = n[1] = e[end * 2 + 1];
        f[2] = n[2] = end ? -0.37 : 0.81;
        // The colour starts at 10 in the full record and at 3 in the narrow one.
        for (int c = 0; c < 4; c++) f[10 + c] = n[3 + c] = end ? 0.1 * c + 0.05 : 1.0 / (c + 3);
      }
      RecordingLines a, b;
      for (RecordingLines* r : {&a, &b}) {
        r->set_image_window(0, 0, 20, 20);
        r->set_sampling_method(method);
      }
      // The width is also the stride to the second vertex, so it must be set before rasterizing: a
      // stride of 17 would run past the 14 doubles of narrow.
      ASSERT_TRUE(b.set_segment_values(kNarrow));
      a.rasterize(full.data(), nullptr);
      b.rasterize(narrow.data(), nullptr);
      ASSERT_FALSE(a.coverage.empty());
      // Compared without tolerance, since the layout may move the values but must not alter the
      // arithmetic.
      EXPECT_EQ(a.coverage, b.coverage);
      for (const auto& [pixel, v] : a.values) {
        const std::vector<double>& w = b.values[pixel];
        // Catches a pixel that b never sampled, for which operator[] has just made an empty
        // vector.
        ASSERT_EQ(w.size(), (size_t)kNarrow);
        for (int i = 0; i < 3; i++) EXPECT_EQ(v[(size_t)i], w[(size_t)i]);
        for (int c = 0; c < 4; c++) EXPECT_EQ(v[(size_t)10 + c], w[(size_t)3 + c]);
      }
    }
  }
  LineRasterizer r;
  EXPECT_FALSE(r.set_segment_values(1));
  EXPECT_FALSE(r.set_segment_values(kRasterSegmentValues + 1));
  EXPECT_EQ(r.segment_values, kRasterSegmentValues);
}
