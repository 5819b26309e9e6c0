// The image device: readiness, the NDC mapping, the pixel writer, the
// anti-aliased line into the canvas and the pass buffers.
#include <gtest/gtest.h>

#include <cstdint>

#include "graphicslib_polygon_rasterizer.h"

namespace {

float* fpx(image_data* img, int x, int y) {
  return (float*)img->data + ((size_t)img->width * y + x) * img->channels;
}

uint8_t* bpx(image_data* img, int x, int y) {
  return (uint8_t*)img->data + (size_t)img->row_bytes * y + (size_t)img->pixel_bytes * x;
}

// A float canvas, transparent black, drawn in add mode with white: a line
// pixel's alpha is then exactly the coverage the line gave it.
struct CoverageDevice {
  ImageDev dev;
  CoverageDevice(int w, int h) {
    EXPECT_TRUE(dev.imagedev_ready(w, h, 0, IMAGE_TYPE_FLOAT, true));
    image_data_fill(dev.canvas, 0);
    dev.imagedev_pixel_update_mode(2);
    double white[4] = {1, 1, 1, 1};
    dev.imagedev_colour_alpha(white);
    dev.imagedev_colour_alpha(white);
    dev.imagedev_set_aspect_mode(5);
  }
  // Draws in device pixels through the direct line routine.
  void line(double x0, double y0, double x1, double y1) { dev.imagedev_draw_line(x0, y0, x1, y1); }
  float alpha(int x, int y) { return fpx(dev.canvas, x, y)[3]; }
  double total() {
    double s = 0;
    for (int y = 0; y < dev.canvas->height; y++)
      for (int x = 0; x < dev.canvas->width; x++) s += alpha(x, y);
    return s;
  }
};

}  // namespace

TEST(ImageDevice, ReadyRefusesBadArgumentsAndMakesAnOpaqueWhiteCanvas) {
  struct Case {
    int w, h;
    double aspect;
    int type;
  } refused[] = {{1, 10, 0, 0}, {10, 10, 2000, 0}, {10, 10, 1, 4}, {10, 70000, 1, 0}};
  for (const Case& c : refused) {
    ImageDev dev;
    EXPECT_FALSE(dev.imagedev_ready(c.w, c.h, c.aspect, c.type, true)) << c.w << "x" << c.h;
    EXPECT_FALSE(dev.ready);
    EXPECT_EQ(dev.imagedev_raster(), nullptr);
  }
  ImageDev dev;
  ASSERT_TRUE(dev.imagedev_ready(2, 2, 0, 0, true));
  EXPECT_DOUBLE_EQ(dev.dc_aspect, 1);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 2; x++)
      for (int c = 0; c < 4; c++) EXPECT_EQ(bpx(dev.canvas, x, y)[c], 255);
  dev.imagedev_not_ready();
  EXPECT_EQ(dev.imagedev_abuf(), nullptr);
  dev.imagedev_ready();
  EXPECT_NE(dev.imagedev_abuf(), nullptr);
}

TEST(ImageDevice, AspectModesMapTheNdcSquare) {
  ImageDev dev;
  ASSERT_TRUE(dev.imagedev_ready(200, 100, 0, 1, true));
  EXPECT_DOUBLE_EQ(dev.dc_aspect, 2);
  struct Case {
    int mode;
    double sx, sy;
    double hi[2], lo[2];  // DC of NDC (1, 1) and (-1, -1)
  } cases[] = {{1, 100, 100, {200, 150}, {0, -50}},
               {2, 50, 50, {150, 100}, {50, 0}},
               {5, 100, 50, {200, 100}, {0, 0}}};
  for (const Case& c : cases) {
    dev.imagedev_set_aspect_mode(c.mode);
    EXPECT_DOUBLE_EQ(dev.scale_x, c.sx) << "mode " << c.mode;
    EXPECT_DOUBLE_EQ(dev.scale_y, c.sy) << "mode " << c.mode;
    double one[3] = {1, 1, 0}, minus[3] = {-1, -1, 0};
    dev.imagedev_move_to(one);
    EXPECT_DOUBLE_EQ(dev.current_point[0], c.hi[0]);
    EXPECT_DOUBLE_EQ(dev.current_point[1], c.hi[1]);
    dev.imagedev_move_to(minus);
    EXPECT_DOUBLE_EQ(dev.current_point[0], c.lo[0]);
    EXPECT_DOUBLE_EQ(dev.current_point[1], c.lo[1]);
  }
  dev.imagedev_set_aspect_mode(9);  // ignored
  EXPECT_EQ(dev.aspect_mode, 5);
}

TEST(ImageDevice, AdoptedCanvasIsNeverDeletedOrResized) {
  image_data* mine = image_data_create(16, 8, 4, IMAGE_TYPE_U8, 1);
  image_data* other = image_data_create(16, 8, 3, IMAGE_TYPE_U8, 1);
  {
    ImageDev dev;
    EXPECT_FALSE(dev.imagedev_ready(other, 1));  // three channels cannot take RGBA writes
    ASSERT_TRUE(dev.imagedev_ready(mine, 0));
    EXPECT_EQ(dev.canvas, mine);
    EXPECT_EQ(bpx(mine, 3, 3)[0], 255);
    image_data* pbuf = dev.pbuf;
    EXPECT_TRUE(dev.imagedev_ready(16, 8, 0, IMAGE_TYPE_U8, false));  // same size keeps them
    EXPECT_EQ(dev.canvas, mine);
    EXPECT_EQ(dev.pbuf, pbuf);
    EXPECT_FALSE(dev.imagedev_ready(20, 8, 0, IMAGE_TYPE_U8, false));
    EXPECT_FALSE(dev.ready);
    // Asking for an owned canvas lets the caller's image go and makes one.
    ASSERT_TRUE(dev.imagedev_ready(16, 8, 0, IMAGE_TYPE_U8, true));
    EXPECT_NE(dev.canvas, mine);
  }
  // Still ours to delete (a double free would show under the sanitizers).
  image_data_delete(mine);
  image_data_delete(other);
}

TEST(ImageDevice, PixelUpdateModes) {
  ImageDev dev;
  ASSERT_TRUE(dev.imagedev_ready(4, 4, 0, IMAGE_TYPE_U8, true));
  image_data_fill(dev.canvas, 0);
  for (int x = 0; x < 4; x++) bpx(dev.canvas, x, 0)[3] = 255;  // opaque black row
  double red_half[4] = {1, 0, 0, 0.5};
  dev.imagedev_update_pixel(1, 0, red_half, 3);
  const uint8_t* p = bpx(dev.canvas, 1, 0);
  EXPECT_EQ(p[0], 127);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[3], 255);
  dev.imagedev_update_pixel(2, 0, red_half, 1);  // replace: premultiplied source
  EXPECT_EQ(bpx(dev.canvas, 2, 0)[0], 127);
  EXPECT_EQ(bpx(dev.canvas, 2, 0)[3], 127);
  EXPECT_FALSE(dev.imagedev_pixel_update_mode(0));
  EXPECT_FALSE(dev.imagedev_pixel_update_mode(4));

  ImageDev fdev;
  ASSERT_TRUE(fdev.imagedev_ready(2, 2, 0, IMAGE_TYPE_FLOAT, true));
  image_data_fill(fdev.canvas, 0);
  double one[4] = {1, 1, 1, 1};
  fdev.imagedev_update_pixel(0, 0, one, 2);
  fdev.imagedev_update_pixel(0, 0, one, 2);
  for (int c = 0; c < 4; c++) EXPECT_FLOAT_EQ(fpx(fdev.canvas, 0, 0)[c], 2.0f);  // not clamped
}

TEST(ImageDevice, WuLineCoverage) {
  {
    CoverageDevice d(10, 10);
    d.line(2, 5.5, 6, 5.5);
    for (int x = 3; x <= 5; x++) {
      EXPECT_FLOAT_EQ(d.alpha(x, 5), 0.5f) << x;
      EXPECT_FLOAT_EQ(d.alpha(x, 6), 0.5f) << x;
    }
    for (int x : {2, 6}) {
      EXPECT_FLOAT_EQ(d.alpha(x, 5), 0.25f) << x;
      EXPECT_FLOAT_EQ(d.alpha(x, 6), 0.25f) << x;
    }
    EXPECT_FLOAT_EQ(d.alpha(1, 5), 0);
    EXPECT_FLOAT_EQ(d.alpha(4, 4), 0);
    EXPECT_DOUBLE_EQ(d.total(), 4.0);  // the line's length, spread over two rows
  }
  {
    CoverageDevice d(20, 20);
    d.line(10, 5, 10.5, 9);
    EXPECT_TRUE(d.dev.steep);
    for (int y = 6; y <= 8; y++) {
      float row = 0;
      for (int x = 0; x < 20; x++) row += d.alpha(x, y);
      EXPECT_NEAR(row, 1.0, 1e-6) << "one pixel's worth a row, over two pixels";
    }
  }
  {
    CoverageDevice d(10, 10);
    d.line(3, 3, 3, 3);
    d.line(3, 3, 3 + 5e-7, 3);
    EXPECT_DOUBLE_EQ(d.total(), 0);
  }
  {
    // Ends outside the canvas: the inner pixels inside are still drawn.
    CoverageDevice d(10, 10);
    d.line(-20.5, 4.5, 30.5, 4.5);
    for (int x = 0; x < 10; x++) EXPECT_FLOAT_EQ(d.alpha(x, 4) + d.alpha(x, 5), 1.0f) << x;
  }
}

TEST(ImageDevice, LineColourBlendsFromThePreviousColour) {
  CoverageDevice d(12, 4);
  d.dev.imagedev_pixel_update_mode(1);
  double red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
  d.dev.imagedev_colour_alpha(red);
  d.dev.imagedev_colour_alpha(blue);
  d.line(1, 1.5, 11, 1.5);
  float* start = fpx(d.dev.canvas, 1, 1);
  float* end = fpx(d.dev.canvas, 10, 1);
  EXPECT_GT(start[0], start[2]);  // starts red
  EXPECT_GT(end[2], end[0]);      // ends blue
}

TEST(ImageDevice, PassesAverageIntoTheCanvas) {
  ImageDev dev;
  ASSERT_TRUE(dev.imagedev_ready(3, 2, 0, IMAGE_TYPE_U8, true));
  dev.imagedev_convert_abuf_to_canvas(0);  // skipped: canvas stays white
  EXPECT_EQ(bpx(dev.canvas, 0, 0)[0], 255);
  dev.imagedev_init_azpbuf();
  EXPECT_FLOAT_EQ(fpx(dev.zbuf, 2, 1)[0], 1.0f);
  fpx(dev.pbuf, 1, 1)[3] = 1.0f;
  dev.imagedev_add_passbuf_to_abuf(3);
  dev.imagedev_init_zpbuf();
  dev.imagedev_add_passbuf_to_abuf(1);  // an empty pass of weight 1
  dev.imagedev_convert_abuf_to_canvas(4);
  EXPECT_EQ(bpx(dev.canvas, 1, 1)[3], 191);  // 3/4 x 255.999
  EXPECT_EQ(bpx(dev.canvas, 0, 0)[3], 0);    // every pixel is overwritten
}
