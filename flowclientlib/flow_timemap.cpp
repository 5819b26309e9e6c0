// Time maps of retiming and the accumulation of in-between samples.
//
// Types of the maps (c = control, c2 = control2):
//   1 times longer (c factor)          6 frame-rate ratio (c in, c2 out)
//   2 vari-speed (vsmap, c2 length)    7 identity
//   3 percent of input speed (c)       8 times shorter (c factor)
//   4 percent longer (c)               9 final length (c in, c2 out)
//   5 percent shorter (c)
// Type 5's two directions are not inverses of each other; the retiming
// plug-in's shown lengths rely on exactly these formulas.
#include <climits>
#include <cmath>
#include <cstdint>

#include "flow_client.h"

namespace {

enum {
  kTimesLonger = 1,
  kVariSpeed = 2,
  kPercentSpeed = 3,
  kPercentLonger = 4,
  kPercentShorter = 5,
  kRateRatio = 6,
  kIdentity = 7,
  kTimesShorter = 8,
  kFinalLength = 9
};

// A zero divisor means the caller's controls are not set yet; such a map
// says "no time" (0), as an unknown type does, rather than infinity.
double ratio(double num, double den) { return den == 0.0 ? 0.0 : num / den; }

// Entry k is the input time of output time k, linear between entries. The
// map's ends hold beyond it: the last output time it covers shows the
// last entry (not the one before it), and no time past either end runs
// back through an interval as its fraction grows.
double vari_speed(double t, const double* vsmap, int n) {
  if (!vsmap || n <= 0) return 0.0;
  if (!(t > 0.0)) return vsmap[0];  // also a time that is not a number
  if (t >= n - 1) return vsmap[n - 1];
  int i = static_cast<int>(t);
  return vsmap[i] + (vsmap[i + 1] - vsmap[i]) * (t - i);
}

template <class T>
T* sample_row(image_data* img, int row) {
  return reinterpret_cast<T*>(static_cast<unsigned char*>(img->data) +
                              static_cast<size_t>(row) * img->row_bytes);
}

template <class T>
void add_rows(image_data* sample, double weight, image_data* acc) {
  size_t n = static_cast<size_t>(sample->width) * sample->channels;
  for (int y = 0; y < sample->height; ++y) {
    const T* s = sample_row<T>(sample, y);
    float* a = sample_row<float>(acc, y);
    for (size_t k = 0; k < n; ++k) a[k] = static_cast<float>(a[k] + s[k] * weight);
  }
}

template <class T>
void normalize_rows(image_data* acc, image_data* out, double divisor, float top) {
  size_t n = static_cast<size_t>(out->width) * out->channels;
  for (int y = 0; y < out->height; ++y) {
    const float* a = sample_row<float>(acc, y);
    T* o = sample_row<T>(out, y);
    for (size_t k = 0; k < n; ++k) {
      float v = static_cast<float>(a[k] / divisor);
      if (v > top) v = top;
      // The loop only accumulates non-negative samples; a negative value
      // (only from a caller's own accumulator) stops at 0 rather than
      // wrapping through the unsigned conversion.
      o[k] = v > 0.0f ? static_cast<T>(v) : T{0};
    }
  }
}

bool same_plane(const image_data* a, const image_data* b) {
  return a->width == b->width && a->height == b->height && a->channels == b->channels;
}

}  // namespace

double flow_client_map_output_time_to_input_time(double t, double control, double control2,
                                                 int type, double* vsmap, int n) {
  switch (type) {
    case kTimesLonger: return ratio(t, control);
    case kVariSpeed: return vari_speed(t, vsmap, n);
    case kPercentSpeed: return t * control / 100.0;
    case kPercentLonger: return ratio(t * 100.0, control + 100.0);
    case kPercentShorter: return t * (control + 100.0) / 100.0;
    case kRateRatio: return ratio(t * control2, control);
    case kIdentity: return t;
    case kTimesShorter: return t * control;
    case kFinalLength: return ratio(t * control, control2);
    default: return 0.0;
  }
}

double flow_client_map_input_time_to_output_time(double t, double control, double control2,
                                                 int type, double*, int) {
  switch (type) {
    case kTimesLonger: return t * control;
    case kVariSpeed: return control2 >= 0.0 ? control2 : -1.0;
    case kPercentSpeed: return ratio(t * 100.0, control);
    case kPercentLonger: return t * (control + 100.0) / 100.0;
    case kPercentShorter: return t * (100.0 - control) / 100.0;
    case kRateRatio: return ratio(t * control, control2);
    case kIdentity: return t;
    case kTimesShorter: return ratio(t, control);
    case kFinalLength: return ratio(t * control2, control);
    default: return 0.0;
  }
}

int flow_client_find_max_output(int n_in, double control, double control2, int type,
                                double* vsmap, int n) {
  double x = flow_client_map_input_time_to_output_time(static_cast<double>(n_in), control,
                                                       control2, type, vsmap, n);
  if (!std::isfinite(x) || x < 0.0) return -1;
  double up = std::ceil(x);
  // A length no int can hold is as unusable as no length at all.
  if (up > static_cast<double>(INT_MAX)) return -1;
  return static_cast<int>(up);
}

bool flow_client_add_sample(image_data* sample, double weight, image_data* acc) {
  if (!sample || !acc || !sample->data || !acc->data) return false;
  if (acc->type != IMAGE_TYPE_FLOAT || !same_plane(sample, acc)) return false;
  switch (sample->type) {
    case IMAGE_TYPE_U8: add_rows<uint8_t>(sample, weight, acc); break;
    case IMAGE_TYPE_U16: add_rows<uint16_t>(sample, weight, acc); break;
    default: break;  // 32-bit samples are not accumulated
  }
  return true;
}

bool flow_client_normalize_acc(image_data* acc, image_data* out, double divisor) {
  if (!acc || !out || !acc->data || !out->data) return false;
  if (acc->type != IMAGE_TYPE_FLOAT || !same_plane(acc, out)) return false;
  if (divisor == 0.0 || !std::isfinite(divisor)) return false;
  switch (out->type) {
    case IMAGE_TYPE_U8: normalize_rows<uint8_t>(acc, out, divisor, 255.0f); break;
    case IMAGE_TYPE_U16: normalize_rows<uint16_t>(acc, out, divisor, 65535.0f); break;
    default: break;  // 32-bit outputs are left as they are
  }
  return true;
}
