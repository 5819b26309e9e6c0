// The level-to-sample maps of the scalar fields' display images, shared by
// the images the fields make and the fluid layer's composites that write
// the same samples straight into a framework image.
#ifndef KX_FLUIDLIB_FLUIDLIBCORE_MAPS_H
#define KX_FLUIDLIB_FLUIDLIBCORE_MAPS_H

#include <cstdint>

namespace fluid_maps {

// Keeps the level of a flat field finite; added in double so that it still
// counts against a span of a few units.
constexpr double kSpanGuard = 1e-7;

inline float clamp_unit(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// Clamps to 0..1; a NaN counts as above the range.
inline float clamp_unit_nan_high(float v) {
  if (v < 0.0f) return 0.0f;
  if (!(v <= 1.0f)) return 1.0f;
  return v;
}

inline float piecewise_map(float u, const float* stops, const float* values, int n) {
  if (u <= stops[0]) return values[0];
  if (u >= stops[n - 1]) return values[n - 1];
  for (int k = 1; k < n; k++)
    if (stops[k] > u)
      return values[k - 1] +
             (values[k] - values[k - 1]) * (u - stops[k - 1]) / (stops[k] - stops[k - 1]);
  return values[n - 1];
}

// q(x) = trunc(x + 0.5), the samples' rounding.
inline unsigned quantize(float scaled) { return (unsigned)(scaled + 0.5f); }

// A field value to its sample through stops and values (n of them), or
// straight through when n is 0, at full scale L and opacity a.
struct LevelMap {
  float lo, s, L;
  const float* stops;
  int n;
  LevelMap(float lo_, float hi, const float* stops_, int n_, float L_)
      : lo(lo_), s((float)(1.0 / ((double)(hi - lo_) + kSpanGuard))), L(L_), stops(stops_), n(n_) {}
  float level(float value) const { return clamp_unit((value - lo) * s); }
  float scaled(float u, float a, const float* map) const {
    return n > 0 ? L * a * piecewise_map(u, stops, map, n) : u * a * L;
  }
};

// The opacity of a transparency value t between tlo and thi.
inline float opacity(float t, float tlo, float thi) {
  // Equal ends make the opacity a step at tlo (what the division by zero
  // would give, without dividing).
  const float f = thi == tlo ? (t >= tlo ? 1.0f : 0.0f) : (t - tlo) / (thi - tlo);
  return 1.0f - clamp_unit_nan_high(f);
}

}  // namespace fluid_maps

#endif  // KX_FLUIDLIB_FLUIDLIBCORE_MAPS_H
