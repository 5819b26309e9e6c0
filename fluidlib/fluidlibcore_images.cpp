// The display images of ScalarField and VectorField: new image_data
// records of the field's interior, owned by the caller.
#include <cmath>
#include <cstdint>

#include "fluidlibcore.h"
#include "fluidlibcore_maps.h"
#include "imagelib.h"

namespace {

using fluid_maps::clamp_unit;
using fluid_maps::kSpanGuard;

// Full scale of a sample type: 0 is 8-bit, 1 is 16-bit.
float full_scale(int sample_type) { return sample_type == 0 ? 255.0f : 65535.0f; }

// Writes q(x) = trunc(x + 0.5) as the image's sample type.
inline void put_sample(image_data* img, int col, int row, int channel, float scaled) {
  unsigned v = fluid_maps::quantize(scaled);
  // Rows are found through row_bytes, so padding at the end of a row is respected, and the casts
  // to long keep the offset from overflowing int on large images. Callers pass values already
  // multiplied by full scale.
  uint8_t* p = (uint8_t*)img->data + (long)row * img->row_bytes + (long)col * img->pixel_bytes;
  if (img->type == IMAGE_TYPE_U8)
    p[channel] = (uint8_t)v;
  else
    ((uint16_t*)p)[channel] = (uint16_t)v;
}

// Red-green-blue ramp of a level l: red at 0, green at 0.5, blue at 1.
void ramp(float l, float out[3]) {
  // Neighbouring colours blend linearly: level 0.25 gives (0.5, 0.5, 0) and 0.75 gives (0, 0.5,
  // 0.5). Levels outside 0 to 1 are clamped to pure red or pure blue.
  out[0] = clamp_unit(1.0f - 2.0f * l);
  out[1] = l > 0.5f ? clamp_unit(2.0f - 2.0f * l) : clamp_unit(2.0f * l);
  out[2] = clamp_unit(2.0f * l - 1.0f);
}

inline long interior_index(int grid_type, int width, int col, int row) {
  // The bordered grid stores rows of width + 2 cells with one border cell on each side. For width
  // 4, interior cell (0, 0) is index 7 there and 0 on the plain grid.
  return grid_type == 2 ? (long)(row + 1) * (width + 2) + (col + 1) : (long)row * width + col;
}

}  // namespace

// ===========================================================================
// ScalarField

image_data* ScalarField::magnitude_image(bool recompute, bool use_range, float lo, float hi,
                                         int sample_type) {
  // Checked before allocating, so a refused call has no image to release.
  if (sample_type != 0 && sample_type != 1) return nullptr;
  if (!values) return nullptr;
  image_data* img = image_data_create(width, height, 3, sample_type, 1);
  if (!img) return nullptr;

  float mn, span;
  // An explicit range wins over the cache and leaves it untouched, so a later call without one can
  // still use the stored limits.
  if (use_range) {
    mn = lo;
    span = hi - lo;
  } else if (!recompute && range_valid) {
    mn = range_min;
    span = range_max - range_min;
  } else {
    // Seeded from the first interior cell instead of zero, so a field that is wholly positive or
    // wholly negative gets its true limits. Border cells are left out.
    float a = values[interior_index(grid_type, width, 0, 0)], b = a;
    for (int r = 0; r < height; r++)
      for (int c = 0; c < width; c++) {
        float v = values[interior_index(grid_type, width, c, r)];
        if (v < a) a = v;
        if (v > b) b = v;
      }
    range_min = a;
    range_max = b;
    range_valid = true;
    mn = a;
    span = b - a;
  }
  // The guard keeps the reciprocal finite for a constant field, where every level then becomes 0
  // and the image is red. The sum is made in double so that a small guard is not lost beside a
  // large span.
  const float scale = (float)(1.0 / ((double)span + kSpanGuard));
  const float L = full_scale(sample_type);
  for (int r = 0; r < height; r++) {
    // An abort still returns the image, with the remaining rows as image_data_create left them.
    // The plain grid does not poll for aborts here.
    if (grid_type == 2 && aborted()) break;
    for (int c = 0; c < width; c++) {
      float rgb[3];
      ramp((values[interior_index(grid_type, width, c, r)] - mn) * scale, rgb);
      for (int k = 0; k < 3; k++) put_sample(img, c, r, k, rgb[k] * L);
    }
  }
  return img;
}

image_data* ScalarField::map_image(int channels, float lo, float hi, float* stops, float** maps,
                                   int n, ScalarField* transparency, float tlo, float thi,
                                   int sample_type) {
  if (sample_type != 0 && sample_type != 1) return nullptr;
  if (!values) return nullptr;
  if (n > 0 && !stops) return nullptr;
  // The tables are checked just when there are stops to go with them. All checks come before the
  // allocation, so no early return has to free an image.
  for (int k = 0; n > 0 && k < channels; k++)
    if (!maps[k]) return nullptr;
  // The opacity field is read cell for cell: it must cover the interior.
  if (transparency && (!transparency->values || transparency->width != width ||
                       transparency->height != height))
    return nullptr;
  image_data* img = image_data_create(width, height, channels, sample_type, 1);
  if (!img) return nullptr;

  // Built once for the whole image. It is given the full scale, so its results go to put_sample
  // without the extra multiplication used in magnitude_image.
  const fluid_maps::LevelMap map(lo, hi, stops, n, full_scale(sample_type));
  for (int r = 0; r < height; r++) {
    if (grid_type == 2 && aborted()) break;
    for (int c = 0; c < width; c++) {
      const float u = map.level(values[interior_index(grid_type, width, c, r)]);
      float a = 1.0f;
      if (transparency)
        a = fluid_maps::opacity(transparency->values[interior_index(transparency->grid_type, width, c, r)],
                                tlo, thi);
      for (int k = 0; k < channels; k++) put_sample(img, c, r, k, map.scaled(u, a, maps[k]));
    }
  }
  return img;
}

image_data* ScalarField::magnitude_image_mono_map(float lo, float hi, float* stops,
                                                  float* values_map, int n, int sample_type) {
  // Wraps the single table as a list of one so that grey and colour images share map_image. The
  // list lives on the stack and is needed just for the duration of the call.
  float* maps[1] = {values_map};
  return map_image(1, lo, hi, stops, maps, n, nullptr, 0.0f, 0.0f, sample_type);
}

image_data* ScalarField::magnitude_image_mono_map_transp(float lo, float hi, float* stops,
                                                         float* values_map, int n,
                                                         ScalarField* transparency, float tlo,
                                                         float thi, int sample_type) {
  // The comparison is strict and negated, so an empty or reversed opacity range is refused, and so
  // is one containing NaN.
  if (!(tlo < thi) || !transparency) return nullptr;
  float* maps[1] = {values_map};
  return map_image(1, lo, hi, stops, maps, n, transparency, tlo, thi, sample_type);
}

image_data* ScalarField::magnitude_image_colour_map(float lo, float hi, float* stops, float* c0,
                                                    float* c1, float* c2, int n,
                                                    int sample_type) {
  // The position in this list is the image channel: c0 fills channel 0, c1 channel 1 and c2
  // channel 2.
  float* maps[3] = {c0, c1, c2};
  return map_image(3, lo, hi, stops, maps, n, nullptr, 0.0f, 0.0f, sample_type);
}

image_data* ScalarField::magnitude_image_colour_map_transp(float lo, float hi, float* stops,
                                                           float* c0, float* c1, float* c2,
                                                           int n, ScalarField* transparency,
                                                           float tlo, float thi,
                                                           int sample_type) {
  // map_image takes a missing opacity field to mean fully opaque, so null has to be turned away
  // here for the call to fail instead.
  if (!transparency) return nullptr;
  float* maps[3] = {c0, c1, c2};
  return map_image(3, lo, hi, stops, maps, n, transparency, tlo, thi, sample_type);
}

// ===========================================================================
// VectorField

void VectorField::refresh_range(bool recompute, float& lo, float& hi, bool& valid) {
  // The cache is passed by reference because the two image kinds keep separate ones: refreshing
  // the range of one leaves the other's as it was.
  if (!recompute && valid) return;
  float a = 0.0f, b = 0.0f;
  bool first = true;
  for (int r = 0; r < height; r++)
    for (int c = 0; c < width; c++) {
      long i = interior_index(grid_type, width, c, r);
      // Compares squared lengths and takes roots just for the two extremes, which saves a root per
      // cell. If the longest vector is (3, 4), b ends as 25 and hi as 5.
      float m2 = x_values[i] * x_values[i] + y_values[i] * y_values[i];
      if (first || m2 < a) a = m2;
      if (first || m2 > b) b = m2;
      first = false;
    }
  lo = sqrtf(a);
  hi = sqrtf(b);
  valid = true;
}

namespace {

// A zero maximum (a still field) shows every sample at full scale.
void magnitude_ramp(float x, float y, float max_length, float out[3]) {
  if (max_length == 0.0f) {
    out[0] = out[1] = out[2] = 1.0f;
    return;
  }
  // With a cached maximum the field may since have grown past it. The clamps then hold the colour
  // at blue: v = 2 gives (0, 0, 1).
  float v = sqrtf(x * x + y * y) * (1.0f / max_length);
  out[0] = clamp_unit(1.0f - 2.0f * v);
  out[1] = clamp_unit(v <= 0.5f ? 2.0f * v : 2.0f - 2.0f * v);
  out[2] = clamp_unit(2.0f * v - 1.0f);
}

// Direction colour: x drives channel 1, y channel 3, dimmed by length.
void direction_colour(float x, float y, float max_length, float out[3]) {
  if (max_length == 0.0f) {
    out[0] = out[1] = out[2] = 1.0f;
    return;
  }
  // For the vector (3, 4) with max_length 5, m is 1 and w is 0.2, which gives (0.4, 0.1, 0.5).
  float m = sqrtf(x * x + y * y) / max_length;
  if (m == 0.0f) {
    // No direction: what 0/0 would saturate to.
    out[0] = 1.0f;
    out[1] = 0.0f;
    out[2] = 1.0f;
    return;
  }
  float w = m / max_length;
  out[0] = clamp_unit((x / (2.0f * m) + 0.5f) * w);
  out[1] = clamp_unit(0.5f * w);
  out[2] = clamp_unit((y / (2.0f * m) + 0.5f) * w);
}

}  // namespace

image_data* VectorField::magnitude_image(bool recompute, int depth) {
  if (depth != 0 && depth != 1) return nullptr;
  image_data* img = image_data_create(width, height, 3, depth, 1);
  if (!img) return nullptr;
  // A field without usable storage still yields an image, left as it was created, so null from
  // this method means a bad depth or a failed allocation.
  if ((grid_type != 1 && grid_type != 2) || !x_values || !y_values) return img;
  refresh_range(recompute, magnitude_range_min, magnitude_range_max, magnitude_range_valid);
  // Read after refresh_range, which may have just replaced it. Just the maximum matters here, as
  // the ramp starts at length zero and not at the shortest vector.
  const float M = magnitude_range_max;
  const float L = full_scale(depth);
  for (int r = 0; r < height; r++) {
    if (grid_type == 2 && aborted()) break;
    for (int c = 0; c < width; c++) {
      long i = interior_index(grid_type, width, c, r);
      float rgb[3];
      magnitude_ramp(x_values[i], y_values[i], M, rgb);
      for (int k = 0; k < 3; k++) put_sample(img, c, r, k, rgb[k] * L);
    }
  }
  return img;
}

image_data* VectorField::vector_image(bool recompute, int depth) {
  if (depth != 0 && depth != 1) return nullptr;
  image_data* img = image_data_create(width, height, 3, depth, 1);
  if (!img) return nullptr;
  if ((grid_type != 1 && grid_type != 2) || !x_values || !y_values) return img;
  // Uses its own cached range, so after a change to the field the two image methods can scale by
  // different maxima until both have been refreshed.
  refresh_range(recompute, vector_range_min, vector_range_max, vector_range_valid);
  const float M = vector_range_max;
  const float L = full_scale(depth);
  for (int r = 0; r < height; r++) {
    if (grid_type == 2 && aborted()) break;
    for (int c = 0; c < width; c++) {
      long i = interior_index(grid_type, width, c, r);
      float rgb[3];
      // The plain grid shows length alone, with the same ramp as magnitude_image; direction is
      // coloured just on the bordered grid.
      if (grid_type == 1)
        magnitude_ramp(x_values[i], y_values[i], M, rgb);
      else
        direction_colour(x_values[i], y_values[i], M, rgb);
      for (int k = 0; k < 3; k++) put_sample(img, c, r, k, rgb[k] * L);
    }
  }
  return img;
}
