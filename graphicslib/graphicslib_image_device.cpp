// ImageDev: the canvas, its work buffers, the NDC mapping, the pixel writer
// and the anti-aliased line drawn straight into the canvas.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "graphicslib_polygon_rasterizer.h"
#include "imagelib_resample.h"

namespace {

// Full scale of a canvas sample, by sample type 0..3.
const double kTypeMax[4] = {255.0, 65535.0, 4294967295.0, 1.0};
// Reading a sample back to 0..1.
const double kTypeInverse[4] = {0.00392156862745098, 1.5259021896696422e-05,
                                2.3283064370807974e-10, 1.0};
// Writing 0..1 to a sample: just under the next integer so that 1.0 maps to
// full scale and truncation shares the range evenly.
const double kTypeWrite[4] = {255.999, 65535.9, 4294967295.9, 1.0};

// Lines shorter than this along their major axis draw nothing, which also keeps the slope division
// in imagedev_draw_line_xstep away from zero.
constexpr double kMinLineExtent = 1e-6;

// Truncation toward zero that stays defined for any double: the line code
// works in canvas pixels, far inside this range, for every sane input.
inline int trunc_int(double v) {
  // The negated test also catches NaN, which ends up at the lower bound. Both bounds leave room in
  // an int for the k + 1 and i0 + 1 sums of the line code.
  if (!(v > -1073741824.0)) return -1073741824;
  if (v > 1073741824.0) return 1073741824;
  return (int)v;
}

inline double clamp_range(double v, double hi) {
  // Written as a negated test so that NaN becomes 0 along with the negatives; converting NaN to an
  // integer sample would be undefined.
  if (!(v > 0)) return 0;
  if (v > hi) return hi;
  return v;
}

// Integer samples are scaled, clamped and truncated: in type 0, 0.5 gives 127.9995 and is stored
// as 127, while 1.0 gives 255.999, is clamped to 255 and stored as 255. Float samples are stored
// as they come, so values outside 0..1 survive there.
void write_sample(void* px, int type, int channel, double v) {
  switch (type) {
    case 0:
      ((uint8_t*)px)[channel] = (uint8_t)clamp_range(v * kTypeWrite[0], 255.0);
      break;
    case 1:
      ((uint16_t*)px)[channel] = (uint16_t)clamp_range(v * kTypeWrite[1], 65535.0);
      break;
    case 2:
      ((uint32_t*)px)[channel] = (uint32_t)clamp_range(v * kTypeWrite[2], 4294967295.0);
      break;
    default:
      ((float*)px)[channel] = (float)v;
      break;
  }
}

double read_sample(const void* px, int type, int channel) {
  switch (type) {
    case 0: return ((const uint8_t*)px)[channel] * kTypeInverse[0];
    case 1: return ((const uint16_t*)px)[channel] * kTypeInverse[1];
    case 2: return ((const uint32_t*)px)[channel] * kTypeInverse[2];
    default: return ((const float*)px)[channel];
  }
}

bool same_shape(const image_data* img, int w, int h) {
  return img->width == w && img->height == h;
}

// Valid only for float images whose rows follow each other without padding, since it walks the
// samples as one run and ignores row_bytes.
void fill_float(image_data* img, float v) {
  size_t n = (size_t)img->width * img->height * img->channels;
  float* p = (float*)img->data;
  for (size_t i = 0; i < n; i++) p[i] = v;
}

}  // namespace

// ---------------------------------------------------------------------------
// NDC_to_DC

NDC_to_DC::NDC_to_DC() = default;
NDC_to_DC::~NDC_to_DC() = default;

// Derives the NDC to pixel mapping, pixel = scale * ndc + centre. With an 800 x 600 canvas,
// dc_aspect 4/3 and proj_asp 1, r is 0.75 and wide is false: mode 1 gives scales 400 and 400, so y
// overshoots the canvas, and mode 2 gives 300 and 300, so the whole NDC square fits. It must run
// again whenever the size, either aspect or the mode changes.
void NDC_to_DC::ndc_to_dc_recompute() {
  centre_x = dc_width * 0.5;
  centre_y = dc_height * 0.5;
  double r = proj_asp / dc_aspect;
  bool wide = proj_asp >= dc_aspect;
  switch (aspect_mode) {
    case 1:
      if (wide) {
        scale_x = centre_x * r;
        scale_y = centre_y;
      } else {
        scale_x = centre_x;
        scale_y = centre_y / r;
      }
      break;
    case 2:
      if (wide) {
        scale_x = centre_x;
        scale_y = centre_y / r;
      } else {
        scale_x = centre_x * r;
        scale_y = centre_y;
      }
      break;
    // Mode 3 pins x to the full width and only ever shrinks y, because r is at least 1 when wide
    // holds.
    case 3:
      scale_x = centre_x;
      scale_y = wide ? centre_y / r : centre_y;
      break;
    case 4:
      // A narrower window keeps the scales of the previous computation.
      if (wide) {
        scale_x = centre_x * r;
        scale_y = centre_y;
      }
      break;
    default:
      scale_x = centre_x;
      scale_y = centre_y;
      break;
  }
}

// ---------------------------------------------------------------------------
// Construction and readiness

ImageDev::ImageDev() = default;

// An adopted canvas belongs to the caller and outlives the device; the three work buffers are the
// device's own.
ImageDev::~ImageDev() {
  if (abuf) image_data_delete(abuf);
  if (zbuf) image_data_delete(zbuf);
  if (pbuf) image_data_delete(pbuf);
  if (canvas && owns_canvas) image_data_delete(canvas);
}

// Sets up canvas, mapping and work buffers for one size and sample type. The ready flag drops
// first and comes back only at the end, so a failure on the way leaves the drawing calls that test
// it inert. Buffers that already fit are kept, and those made before a failed allocation stay for
// the next attempt.
bool ImageDev::imagedev_ready(int w, int h, double aspect, int type, bool own) {
  ready = false;
  // The type indexes the four-entry sample tables, so it has to be checked before any use.
  if (w < 2 || h < 2 || w > 65535 || h > 65535 || aspect > 1000 || type < 0 || type > 3)
    return false;
  // The canvas we hold was adopted when we do not own it; an owned canvas is
  // asked for now, so the caller's image is let go (never deleted) and a
  // fresh one of our own is made below.
  bool held_adopted = canvas && !owns_canvas;
  if (held_adopted && own) {
    canvas = nullptr;
    held_adopted = false;
  }
  // Zero, negative and NaN aspects fall back to the pixel ratio, for example 800 / 600 = 1.333.
  if (!(aspect > 0)) aspect = (double)w / h;

  if (canvas && (!same_shape(canvas, w, h) || canvas->type != type)) {
    // An adopted image of the wrong shape or type can be neither deleted nor swapped for another,
    // so the setup gives up.
    if (held_adopted) return false;
    image_data_delete(canvas);
    canvas = nullptr;
  }
  owns_canvas = own;

  dc_width = w;
  dc_height = h;
  centre_x = w * 0.5;
  centre_y = h * 0.5;
  ndc_to_dc_recompute();
  // A tiny aspect is not taken over: dc_aspect then keeps its earlier value, and the mapping
  // follows the new size alone through the call above.
  if (aspect > 0.001) {
    dc_aspect = aspect;
    ndc_to_dc_recompute();
  }

  if (abuf && (!same_shape(abuf, w, h) || abuf->type != type)) {
    image_data_delete(abuf);
    abuf = nullptr;
  }
  if (zbuf && !same_shape(zbuf, w, h)) {
    image_data_delete(zbuf);
    zbuf = nullptr;
  }
  if (pbuf && !same_shape(pbuf, w, h)) {
    image_data_delete(pbuf);
    pbuf = nullptr;
  }

  if (!canvas && !(canvas = image_data_create(w, h, 4, type, 1))) return false;
  if (!abuf && !(abuf = image_data_create(w, h, 4, IMAGE_TYPE_FLOAT, 1))) return false;
  if (!zbuf && !(zbuf = image_data_create(w, h, 1, IMAGE_TYPE_FLOAT, 1))) return false;
  if (!pbuf && !(pbuf = image_data_create(w, h, 4, IMAGE_TYPE_FLOAT, 1))) return false;

  // The fill value is in sample units, 255 for type 0 and 1.0 for float. It applies to adopted
  // images too, so their earlier pixels are lost here.
  image_data_fill(canvas, kTypeMax[type]);
  // Cached for the address arithmetic in imagedev_update_pixel, so both strides must be refreshed
  // whenever the canvas changes.
  row_bytes = canvas->row_bytes;
  pixel_bytes = canvas->pixel_bytes;
  ready = true;
  canvas_made = true;
  return true;
}

bool ImageDev::imagedev_ready(image_data* image, double aspect) {
  // Every pixel write covers four samples, so only RGBA images can serve.
  if (!image || image->channels != 4) {
    ready = false;
    return false;
  }
  // Handing back the canvas already held must keep its ownership. Without this branch an owned
  // canvas would be deleted just below and then used.
  if (image == canvas) return imagedev_ready(image->width, image->height, aspect, image->type,
                                             owns_canvas);
  if (canvas && owns_canvas) image_data_delete(canvas);
  canvas = image;
  owns_canvas = false;
  return imagedev_ready(image->width, image->height, aspect, image->type, false);
}

// Switches drawing back on after imagedev_not_ready without touching the buffers or the picture;
// it has no effect before a first complete setup.
void ImageDev::imagedev_ready() {
  if (canvas_made) ready = true;
}

void ImageDev::imagedev_not_ready() { ready = false; }

image_data* ImageDev::imagedev_raster() { return ready ? canvas : nullptr; }
image_data* ImageDev::imagedev_abuf() { return ready ? abuf : nullptr; }
image_data* ImageDev::imagedev_zbuf() { return ready ? zbuf : nullptr; }
image_data* ImageDev::imagedev_pbuf() { return ready ? pbuf : nullptr; }

void ImageDev::imagedev_set_proj_asp(double asp) {
  proj_asp = asp;
  ndc_to_dc_recompute();
}

// Modes outside 1..5 are ignored; mode 5 takes the default branch of the mapping and stretches NDC
// over the full canvas.
void ImageDev::imagedev_set_aspect_mode(int mode) {
  if (mode < 1 || mode > 5) return;
  aspect_mode = mode;
  ndc_to_dc_recompute();
}

// ---------------------------------------------------------------------------
// Canvas contents

void ImageDev::imagedev_fill_background() {
  if (!ready) return;
  double full = kTypeMax[canvas->type];
  for (int c = 0; c < 4; c++) image_data_channel_fill(canvas, colour[c] * full, c);
}

void ImageDev::imagedev_insert_background(image_data* image) {
  if (!ready || !image) return;
  image_general_copy(image, canvas, 1, 3, false);
}

// Mode 1 replaces the pixel, 2 adds to it and 3 blends over it.
bool ImageDev::imagedev_pixel_update_mode(int mode) {
  if (mode < 1 || mode > 3) return false;
  update_mode = mode;
  return true;
}

// Premultiplies the colour by its alpha, then combines it with the pixel. In mode 3, red with
// alpha 0.5 over opaque white gives (1, 0.5, 0.5) with alpha 0.5 + 0.5 * 1 = 1. Coordinates are
// not checked here, so the caller must keep x and y inside the canvas.
void ImageDev::imagedev_update_pixel(int x, int y, double* rgba, int mode) {
  double a = rgba[3];
  double s[4] = {rgba[0] * a, rgba[1] * a, rgba[2] * a, a};
  int type = canvas->type;
  uint8_t* px = (uint8_t*)canvas->data + (size_t)row_bytes * y + (size_t)pixel_bytes * x;
  double out[4];
  if (mode == 2 || mode == 3) {
    double d[4];
    for (int c = 0; c < 4; c++) d[c] = read_sample(px, type, c);
    if (mode == 2) {
      for (int c = 0; c < 4; c++) out[c] = d[c] + s[c];
    } else {
      for (int c = 0; c < 3; c++) out[c] = d[c] * (1 - s[3]) + s[c];
      out[3] = s[3] + (1 - s[3]) * d[3];
    }
  } else {
    for (int c = 0; c < 4; c++) out[c] = s[c];
  }
  for (int c = 0; c < 4; c++) write_sample(px, type, c, out[c]);
}

// The mode argument is ignored in favour of the device's own update_mode.
void ImageDev::pr_update_pixel(int x, int y, double* rgba, int) {
  imagedev_update_pixel(x, y, rgba, update_mode);
}

// ---------------------------------------------------------------------------
// Drawing into the canvas

void ImageDev::imagedev_colour(double* rgb) {
  // The outgoing colour is saved before it is overwritten, because the next line fades from
  // previous_colour at its start to colour at its end.
  Vector4_Copy(previous_colour, colour);
  Vector4_Set(colour, rgb[0], rgb[1], rgb[2], 1);
}

void ImageDev::imagedev_colour_alpha(double* rgba) {
  Vector4_Copy(previous_colour, colour);
  Vector4_Copy(colour, rgba);
}

void ImageDev::imagedev_move_to(double* p) {
  if (ready) {
    current_point[0] = scale_x * p[0] + centre_x;
    current_point[1] = scale_y * p[1] + centre_y;
    current_point[2] = p[2];
  }
  // Levelling the two colours makes the next line plain unless a new colour is set after the move.
  // This happens even when the device is not ready.
  Vector4_Copy(previous_colour, colour);
}

void ImageDev::imagedev_draw_to(double* p) {
  if (!ready) return;
  double x = scale_x * p[0] + centre_x;
  double y = scale_y * p[1] + centre_y;
  imagedev_draw_line(current_point[0], current_point[1], x, y);
  Vector3_Set(current_point, x, y, p[2]);
}

void ImageDev::imagedev_draw_line(double x0, double y0, double x1, double y1) {
  // Stepping along the longer axis keeps the slope within -1..1, so no pixel column or row is
  // skipped. A line from (10, 10) to (12, 30) is steep and is passed on as 10..30 along the major
  // axis and 10..12 along the minor. The steep flag must be set before the call, since the pixel
  // setter uses it to swap back.
  if (std::fabs(y1 - y0) > std::fabs(x1 - x0)) {
    steep = true;
    imagedev_draw_line_xstep(y0, x0, y1, x1);
  } else {
    steep = false;
    imagedev_draw_line_xstep(x0, y0, x1, y1);
  }
}

void ImageDev::imagedev_draw_line_xstep(double a0, double b0, double a1, double b1) {
  double t0 = 0, t1 = 1;
  // The walk runs upward along the major axis. When the ends are swapped, t runs from 1 to 0
  // instead, so the colour fade still follows the caller's direction.
  if (!(a0 <= a1)) {
    double ta = a0, tb = b0;
    a0 = a1;
    b0 = b1;
    a1 = ta;
    b1 = tb;
    t0 = 1;
    t1 = 0;
  }
  if (!(a1 - a0 >= kMinLineExtent)) return;
  double g = (b1 - b0) / (a1 - a0);
  double dt = (t1 - t0) / (a1 - a0);

  // Pixel centres lie on whole numbers, and the end pixel is weighted by the part of it the line
  // covers. With a0 = 2.3, b0 = 5 and slope 0.5, e is 2, gap is 0.2 and be is 4.85, so pixel 4
  // gets 0.15 * 0.2 = 0.03 and pixel 5 gets 0.17.
  double e = (double)trunc_int(a0 + 0.5);
  double gap = 1 - ((a0 + 0.5) - e);
  double be = b0 + g * (e - a0);
  int i0 = (int)e;
  int k = trunc_int(be);
  double f = be - k;
  imagedev_set_pixel_xstep(i0, k, (1 - f) * gap, t0);
  imagedev_set_pixel_xstep(i0, k + 1, f * gap, t0);

  double e2 = (double)trunc_int(a1 + 0.5);
  int i1 = (int)e2;
  double be2 = b1 + g * (e2 - a1);
  // Mirror image of gap for the far end: a1 = 7.8 falls in pixel 8, which starts at 7.5, so 0.3 of
  // it is covered.
  double gap2 = (a1 - 0.5) - trunc_int(a1 - 0.5);
  int k2 = trunc_int(be2);
  double f2 = be2 - k2;
  imagedev_set_pixel_xstep(i1, k2, (1 - f2) * gap2, t1);
  imagedev_set_pixel_xstep(i1, k2 + 1, f2 * gap2, t1);

  // Inner pixels; a stretch far outside the canvas along the major axis is
  // skipped rather than walked pixel by pixel.
  int major_limit = trunc_int(steep ? dc_height : dc_width);
  int first = i0 + 1;
  double b = be + g;
  double t = t0 + dt;
  // The minor position and t jump by the same number of steps as the index. From i0 = -101 the
  // walk resumes at -1 with b = be + 100 * g.
  if (first < -1) {
    b = be + g * ((double)-1 - i0);
    t = t0 + dt * ((double)-1 - i0);
    first = -1;
  }
  // Pixel i1 is left out because the end cap above has already drawn it; drawing it twice would
  // darken or brighten it in the adding and blending modes.
  int end = i1 < major_limit + 1 ? i1 : major_limit + 1;
  for (int i = first; i < end; i++) {
    int kk = trunc_int(b);
    // The two neighbouring pixels share a coverage of 1 in proportion to how near the line passes
    // to each.
    double ff = b - kk;
    imagedev_set_pixel_xstep(i, kk, 1 - ff, t);
    imagedev_set_pixel_xstep(i, kk + 1, ff, t);
    b += g;
    t += dt;
  }
}

void ImageDev::imagedev_set_pixel_xstep(int major, int minor, double coverage, double t) {
  // Undoes the axis swap of steep lines. The bounds test that follows is what protects
  // imagedev_update_pixel, which has none of its own.
  int x = steep ? minor : major;
  int y = steep ? major : minor;
  if (x >= 0 && x < (int)dc_width && y >= 0 && y < (int)dc_height)
    find_line_pixel_colour(x, y, coverage, t);
}

void ImageDev::find_line_pixel_colour(int x, int y, double coverage, double t) {
  // Adding dt step by step can carry t slightly out of 0..1, so it is clamped; NaN counts as the
  // start of the line.
  double tt = (t < 0 || std::isnan(t)) ? 0 : (t < 1 ? t : 1);
  double c[4];
  for (int i = 0; i < 3; i++) c[i] = colour[i] * tt + previous_colour[i] * (1 - tt);
  // Coverage scales only the alpha, because imagedev_update_pixel multiplies the colour channels
  // by alpha itself.
  c[3] = colour[3] * coverage * tt + previous_colour[3] * coverage * (1 - tt);
  imagedev_update_pixel(x, y, c, update_mode);
}

// ---------------------------------------------------------------------------
// Passes

void ImageDev::imagedev_init_azpbuf() {
  if (!ready) return;
  fill_float(abuf, 0);
  fill_float(pbuf, 0);
  fill_float(zbuf, 1);
}

// Leaves abuf alone, so depth and pass colours can be restarted between passes while the
// accumulated sum is kept.
void ImageDev::imagedev_init_zpbuf() {
  if (!ready) return;
  fill_float(zbuf, 1);
  fill_float(pbuf, 0);
}

void ImageDev::imagedev_add_passbuf_to_abuf(double weight) {
  if (!ready) return;
  // The worker receives nothing but the device pointer, so the weight travels through a member. An
  // executor therefore has to finish all its rows before it returns.
  pass_weight = weight;
  imagedev_mp_exec(passbuf_to_abuf_callback, canvas->height);
}

void ImageDev::imagedev_convert_abuf_to_canvas(double sum) {
  // Zero, negative and NaN sums are refused ahead of the division in the worker.
  if (!ready || !(sum > 0)) return;
  abuf_scale = sum;
  imagedev_mp_exec(abuf_to_canvas_callback, canvas->height);
}

// Adds rows first..last, both included, of the weighted pass buffer to abuf. Each row is written
// independently of the others, so separate row ranges can run at the same time.
void ImageDev::passbuf_to_abuf_callback(void* arg, int first, int last) {
  ImageDev* dev = (ImageDev*)arg;
  size_t row = (size_t)dev->abuf->width * 4;
  double w = dev->pass_weight;
  for (int y = first; y <= last; y++) {
    float* a = (float*)dev->abuf->data + row * y;
    const float* p = (const float*)dev->pbuf->data + row * y;
    for (size_t i = 0; i < row; i++) a[i] = (float)((double)a[i] + (double)p[i] * w);
  }
}

void ImageDev::abuf_to_canvas_callback(void* arg, int first, int last) {
  ImageDev* dev = (ImageDev*)arg;
  image_data* cv = dev->canvas;
  int type = cv->type;
  double s = (double)(float)(1.0 / dev->abuf_scale);
  // Folds the averaging and the sample scaling into one factor. Four passes of weight 1 over a
  // white pixel leave 4 in abuf; with a sum of 4 and type 0 that becomes 4 * 0.25 * 255.999 and is
  // stored as 255.
  double factor = type == 3 ? s : s * kTypeWrite[type];
  int w = cv->width;
  for (int y = first; y <= last; y++) {
    const float* a = (const float*)dev->abuf->data + (size_t)w * 4 * y;
    // Canvas rows are stepped by their own row_bytes, whereas abuf rows are taken as tightly
    // packed floats.
    uint8_t* px = (uint8_t*)cv->data + (size_t)cv->row_bytes * y;
    for (int x = 0; x < w; x++, a += 4, px += cv->pixel_bytes) {
      for (int c = 0; c < 4; c++) {
        double v = (double)a[c] * factor;
        switch (type) {
          case 0: ((uint8_t*)px)[c] = (uint8_t)clamp_range(v, 255.0); break;
          case 1: ((uint16_t*)px)[c] = (uint16_t)clamp_range(v, 65535.0); break;
          case 2: ((uint32_t*)px)[c] = (uint32_t)clamp_range(v, 4294967295.0); break;
          default: ((float*)px)[c] = (float)v; break;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Executor

bool ImageDev::imagedev_set_mp_exec(void* user, graphics_exec_fn exec) {
  exec_user = user;
  exec_fn = exec;
  return true;
}

// Runs a worker over rows 0..n-1, through the installed executor only if both its function and its
// user pointer are set. The direct call passes an inclusive last row, so 600 rows become 0..599.
void ImageDev::imagedev_mp_exec(graphics_worker_fn worker, int n) {
  if (n <= 0) return;
  if (exec_fn && exec_user)
    exec_fn(exec_user, worker, n, this);
  else
    worker(this, 0, n - 1);
}

bool ImageDev::imagedev_set_abort_test(void*, int (*test)(void*)) {
  abort_test = test;
  return true;
}
