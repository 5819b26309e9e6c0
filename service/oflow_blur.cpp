// Flow fields as images, and the arithmetic of motion blur.
#include "oflow_blur.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "imagelib_fileio.h"
#include "kx_log.h"

namespace {

// Vectors shorter than this keep their length under the jitter: a random
// factor on a zero vector would only divide by its length.
constexpr float kJitterMinLength = 1e-4f;
// Brings rand() into 0 to just under 1 where RAND_MAX is 2^31 - 1, as it is with glibc.
constexpr double kRandScale = 4.656612873077393e-10;  // 2^-31
constexpr int kDumpGrid = 30;                         // vectors drawn on every 30th row/column

// Checks the layout only. Size is left to the callers, because a band copy takes an image of
// another size while copy_image_to_flowfield insists on an equal one.
bool is_flow_image(const image_data* img) {
  return img && img->data && img->channels == 4 && img->type == IMAGE_TYPE_FLOAT;
}

// Sample types are not compared, since accumulation pairs an integer frame with a float sum.
bool same_shape(const image_data* a, const image_data* b) {
  return a->width == b->width && a->height == b->height && a->channels == b->channels;
}

// Ignores row_bytes, so a loop over this count relies on rows that follow one another without
// padding. The first cast keeps the product out of int arithmetic.
size_t sample_count(const image_data* img) {
  return static_cast<size_t>(img->width) * img->height * img->channels;
}

// row_bytes counts bytes, so the offset is added to a char pointer before the cast to float.
float* row_of(image_data* img, int y) {
  return reinterpret_cast<float*>(static_cast<char*>(img->data) +
                                  static_cast<size_t>(y) * img->row_bytes);
}

// What a row-range copy covers: the halves the estimator's direction has
// (neither for a direction it does not know) and the columns and rows both
// sides hold.
struct RowCopy {
  bool fwd, bwd;
  int width, rows;
};

// The row count is cut to what the image holds and what the record has left below y0: with a
// record 100 rows high, y0 = 90 and 32 rows asked for, it is 10. For y0 at or past the height it
// is zero or negative, and the callers' loops then do nothing.
RowCopy row_copy(const oflow_base_str* b, const image_data* img, int y0, int rows) {
  const int dir = b->flow_direction;
  return {dir == 0 || dir == 1, dir == 0 || dir == -1, std::min<int>(img->width, b->width),
          std::min<int>({rows, img->height, b->height - y0})};
}

}  // namespace

void copy_flowfield_rows_to_image(const oflow_base_str* b, image_data* img, int y0, int rows) {
  if (!b || !is_flow_image(img) || y0 < 0) return;
  const auto [fwd, bwd, w, n] = row_copy(b, img, y0, rows);
  for (int r = 0; r < n; ++r) {
    float* px = row_of(img, r);
    // The flow frames are indexed with the picture width as their stride, although their buffers
    // are allocated for the larger padded size.
    const size_t i0 = static_cast<size_t>(y0 + r) * b->width;
    const float* fu = b->fwd_u[0] + i0;
    const float* fv = b->fwd_v[0] + i0;
    const float* bu = b->bwd_u[0] + i0;
    const float* bv = b->bwd_v[0] + i0;
    for (int x = 0; x < w; ++x, px += 4) {
      // The half not asked for goes out as zero.
      px[0] = fwd ? fu[x] : 0.0f;
      px[1] = fwd ? fv[x] : 0.0f;
      px[2] = bwd ? bu[x] : 0.0f;
      px[3] = bwd ? bv[x] : 0.0f;
    }
  }
}

// Inverse of the export above, with one difference: a half that is not selected keeps its old
// vectors here, where the export writes zeros.
void copy_image_rows_to_flowfield(oflow_base_str* b, const image_data* img, int y0, int rows) {
  if (!b || !img || !img->data || img->channels != 4 || img->type != IMAGE_TYPE_FLOAT || y0 < 0)
    return;
  const auto [fwd, bwd, w, n] = row_copy(b, img, y0, rows);
  for (int r = 0; r < n; ++r) {
    // row_of takes a mutable image, so the row address of this const one is worked out in place.
    const float* px = reinterpret_cast<const float*>(static_cast<const char*>(img->data) +
                                                     static_cast<size_t>(r) * img->row_bytes);
    const size_t i0 = static_cast<size_t>(y0 + r) * b->width;
    float* fu = b->fwd_u[0] + i0;
    float* fv = b->fwd_v[0] + i0;
    float* bu = b->bwd_u[0] + i0;
    float* bv = b->bwd_v[0] + i0;
    for (int x = 0; x < w; ++x, px += 4) {
      if (fwd) {
        fu[x] = px[0];
        fv[x] = px[1];
      }
      if (bwd) {
        bu[x] = px[2];
        bv[x] = px[3];
      }
    }
  }
}

void copy_flowfield_to_image(oflow_base_str* b, image_data* img) {
  if (!b || !is_flow_image(img)) return;
  const int dir = b->flow_direction;
  if (dir == 1)
    kx_notify(KX_DEBUG, "copy_flowfield_to_image(): getting FWD direction.\n");
  else if (dir == -1)
    kx_notify(KX_DEBUG, "copy_flowfield_to_image(): getting BCK direction.\n");
  else if (dir == 0)
    kx_notify(KX_DEBUG, "copy_flowfield_to_image(): getting BOTH directions.\n");
  // Every sample is written once, the direction not asked for as zero; a
  // whole-image clear first would touch the frame twice. Only an image of
  // another size, or an unknown direction, is cleared.
  if (dir < -1 || dir > 1 || img->width != b->width || img->height != b->height) image_data_zero(img);
  // For an unknown direction the row copy would only write zeros again over the cleared image.
  if (dir < -1 || dir > 1) return;
  copy_flowfield_rows_to_image(b, img, 0, b->height);
}

// Unlike the band copy, this refuses an image of another size outright, so the flows are not left
// half replaced.
void copy_image_to_flowfield(oflow_base_str* b, image_data* img) {
  if (!b || !is_flow_image(img) || img->width != b->width || img->height != b->height) return;
  const int dir = b->flow_direction;
  if (dir == 1)
    kx_notify(KX_DEBUG, "copy_image_to_flowfield(): setting FWD direction.\n");
  else if (dir == -1)
    kx_notify(KX_DEBUG, "copy_image_to_flowfield(): setting BCK direction.\n");
  else if (dir == 0)
    kx_notify(KX_DEBUG, "copy_image_to_flowfield(): setting BOTH directions.\n");
  else
    return;
  copy_image_rows_to_flowfield(b, img, 0, b->height);
}

// Scales both directions of channel 0 whatever flow_direction says; other channels are untouched.
// Each call halves again, so a vector of 8 pixels is 2 after two calls.
void halve_flowfield(oflow_base_str* b) {
  if (!b) return;
  kx_notify(KX_DEBUG, "halve_flowfield(): Halving.\n");
  const size_t n = static_cast<size_t>(b->width) * b->height;
  for (float* f : {b->fwd_u[0], b->fwd_v[0], b->bwd_u[0], b->bwd_v[0]})
    for (size_t i = 0; i < n; ++i) f[i] *= 0.5f;
}

// Each pixel is read into locals before its output is written, so src and dst may be the same
// image.
void motion_blur_sample_flows(image_data* src, image_data* dst, int samples, float a) {
  if (!is_flow_image(src) || !is_flow_image(dst) || !same_shape(src, dst)) return;
  // One sample or fewer has no spread to draw from; it takes the flows as
  // they are scaled, never a division by zero.
  const float n = static_cast<float>(samples < 1 ? 1 : samples);
  for (int y = 0; y < src->height; ++y) {
    const float* in = row_of(src, y);
    float* out = row_of(dst, y);
    for (int x = 0; x < src->width; ++x) {
      // With 4 samples and rand() a quarter of the way up its range, r is (0.25 - 0.5) / 4 =
      // -0.0625, and the vector shrinks to 0.9375 of its length.
      const float r = static_cast<float>(rand() * kRandScale - 0.5) / n;
      const float* p = in + static_cast<size_t>(x) * 4;
      float fu = a * p[0], fv = a * p[1], bu = a * p[2], bv = a * p[3];
      const float o = std::sqrt(fu * fu + fv * fv);
      const float t = std::sqrt(bu * bu + bv * bv);
      if (o > kJitterMinLength) {
        // Works out to 1 + r. Both components take the same factor, so only the length changes,
        // not the direction.
        const float kf = std::max((r * o + o) / o, 0.0f);
        fu *= kf;
        fv *= kf;
      }
      if (t > kJitterMinLength) {
        const float kb = std::max((r * t + t) / t, 0.0f);
        bu *= kb;
        bv *= kb;
      }
      float* q = out + static_cast<size_t>(x) * 4;
      q[0] = fu;
      q[1] = fv;
      q[2] = bu;
      q[3] = bv;
    }
  }
}

// Adds to what sum already holds, so the caller must set its starting value before the first
// frame. A frame that is neither 8-bit nor 16-bit leaves sum unchanged.
void motion_blur_accumulate(image_data* frame, image_data* sum, float weight) {
  if (!frame || !sum || !frame->data || !sum->data || sum->type != IMAGE_TYPE_FLOAT ||
      !same_shape(frame, sum))
    return;
  const size_t n = sample_count(frame);
  float* s = static_cast<float*>(sum->data);
  if (frame->type == IMAGE_TYPE_U8) {
    const uint8_t* p = static_cast<const uint8_t*>(frame->data);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<float>(p[i]) * weight + s[i];
  } else if (frame->type == IMAGE_TYPE_U16) {
    const uint16_t* p = static_cast<const uint16_t*>(frame->data);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<float>(p[i]) * weight + s[i];
  }
}

// Divides by the number of samples, not by the total weight, so brightness holds only when the
// weights add up to samples: 200 taken with weights 1.5 and 0.5 sums to 400, and over 2 samples
// gives 200 again.
void motion_blur_normalise(image_data* sum, image_data* frame, int samples) {
  if (!frame || !sum || !frame->data || !sum->data || sum->type != IMAGE_TYPE_FLOAT ||
      !same_shape(frame, sum))
    return;
  const float q = 1.0f / static_cast<float>(samples < 1 ? 1 : samples);
  const size_t n = sample_count(frame);
  const float* s = static_cast<const float*>(sum->data);
  // Negative weights (a slope beyond 1) can leave a sum below zero; it is
  // limited at 0 as at the top, never converted as a negative.
  auto limited = [q](float v, float max) {
    const float x = q * v;
    // The test is written so that a NaN also ends as 0. A sum of 600 over 2 samples gives 300,
    // which is limited to 255 in an 8-bit frame; the limit must come before the cast, as
    // converting an out-of-range float is undefined.
    return x > 0.0f ? (x < max ? x : max) : 0.0f;
  };
  if (frame->type == IMAGE_TYPE_U8) {
    uint8_t* p = static_cast<uint8_t*>(frame->data);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(limited(s[i], 255.0f));
  } else if (frame->type == IMAGE_TYPE_U16) {
    uint16_t* p = static_cast<uint16_t*>(frame->data);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint16_t>(limited(s[i], 65535.0f));
  }
}

namespace {

// Returns the first channel in its own range, unscaled; types without a case are read as float.
double first_sample(const image_data* img, size_t pixel) {
  const size_t i = pixel * img->channels;
  switch (img->type) {
    case IMAGE_TYPE_U8:
      return static_cast<const uint8_t*>(img->data)[i];
    case IMAGE_TYPE_U16:
      return static_cast<const uint16_t*>(img->data)[i];
    case IMAGE_TYPE_U32:
      return static_cast<const uint32_t*>(img->data)[i];
    default:
      return static_cast<const float*>(img->data)[i];
  }
}

bool write_dump(image_data* img, const char* name, const char* suffix) {
  char path[4096];
  // snprintf returns the length it wanted, so a result of the buffer size or more means the path
  // was cut, and no file is written under a shortened name.
  if (snprintf(path, sizeof path, "%s_%s.tif", name, suffix) >= static_cast<int>(sizeof path))
    return false;
  return image_write_file(path, img, false);
}

// One component range picture: 0..255 over min..max.
bool write_range_dump(image_data* img, const float* f, size_t n, const char* label,
                      const char* name, const char* suffix) {
  // Reads f[0] unconditionally, so n must be at least 1.
  float lo = f[0], hi = f[0];
  for (size_t i = 1; i < n; ++i) {
    lo = std::min(lo, f[i]);
    hi = std::max(hi, f[i]);
  }
  const float range = hi - lo;
  kx_notify(KX_DEBUG, "Write Flowfield : %s range = %f Min = %f Max = %f\n", label, range, lo, hi);
  uint8_t* p = static_cast<uint8_t*>(img->data);
  // A constant component has range 0 and stays black instead of dividing by zero. Otherwise, with
  // a minimum of -2 and a maximum of 6, a value of 0 becomes 0.25 * 255 + 0.5 = 64.25, stored as
  // 64.
  memset(p, 0, n);
  if (range > 0.0f)
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((f[i] - lo) / range * 255.0f + 0.5f);
  return write_dump(img, name, suffix);
}

}  // namespace

void write_flowfield_dumps(oflow_base_str* b, int direction, const char* name, image_data* image1,
                           image_data* image2) {
  if (!b || !name) return;
  const int w = b->width;
  const int h = b->height;
  const size_t n = static_cast<size_t>(w) * h;
  const float* u = direction < 0 ? b->bwd_u[0] : b->fwd_u[0];
  const float* v = direction < 0 ? b->bwd_v[0] : b->fwd_v[0];
  image_data* img = image_data_create(w, h, 1, IMAGE_TYPE_U8, 1);
  if (!img) return;
  // This one buffer serves all the pictures in turn, so each must be written out before the next
  // is drawn.
  uint8_t* p = static_cast<uint8_t*>(img->data);
  float L = 0.0f;
  for (size_t i = 0; i < n; ++i) L = std::max(L, std::sqrt(u[i] * u[i] + v[i] * v[i]));
  kx_notify(KX_DEBUG, "Write Flowfield : Max magnitude = %f pixels\n", L);
  memset(p, 0, n);
  if (L > 0.0f)
    for (size_t i = 0; i < n; ++i)
      p[i] = static_cast<uint8_t>(std::sqrt(u[i] * u[i] + v[i] * v[i]) / L * 255.0f + 0.5f);
  bool ok = write_dump(img, name, "mag");
  // The first failed write skips the remaining pictures, the vector picture included.
  ok = ok && write_range_dump(img, u, n, "U", name, "u");
  ok = ok && write_range_dump(img, v, n, "V", name, "v");
  // One index addresses the flows and both images below, so their sizes must match exactly.
  const bool pictures = image1 && image2 && image1->data && image2->data &&
                        image1->width == w && image1->height == h && image2->width == w &&
                        image2->height == h;
  if (ok && pictures) {
    // The weights add up to one half, so two white 8-bit pixels give 127 and the vectors drawn at
    // 255 stand out.
    for (size_t i = 0; i < n; ++i)
      p[i] = static_cast<uint8_t>(
          std::clamp(0.3 * first_sample(image1, i) + 0.2 * first_sample(image2, i), 0.0, 255.0));
    for (int y = 0; y < h; y += kDumpGrid) {
      for (int x = 0; x < w; x += kDumpGrid) {
        const size_t i = static_cast<size_t>(y) * w + x;
        const float len = std::sqrt(u[i] * u[i] + v[i] * v[i]);
        // Zero length would divide by zero below; the negated comparison also catches NaN.
        if (!(len > 0.0f) || !std::isfinite(len)) continue;
        // Steps are half a pixel long: a length of 3.2 gives 6 steps, the last at 6 / 6.4 of the
        // vector. The cap keeps a huge vector from looping far outside the picture.
        const int steps = static_cast<int>(std::min(2.0f * len, 2.0f * (w + h)));
        for (int s = 0; s <= steps; ++s) {
          const float f = static_cast<float>(s) / (2.0f * len);
          const float px = std::round(x + u[i] * f);
          const float py = std::round(y + v[i] * f);
          // The bounds are tested on the floats, before the conversion to an index, which is
          // undefined for negative or oversized values.
          if (px >= 0 && px < w && py >= 0 && py < h)
            p[static_cast<size_t>(py) * w + static_cast<size_t>(px)] = 255;
        }
      }
    }
    write_dump(img, name, "vec");
  }
  image_data_delete(img);
}
