// Time maps of retiming and the accumulation of in-between samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "flow_client.h"

namespace {

// Checks the arithmetic of retiming: times mapped between output and input, the resulting output
// length, and in-between samples summed into a float image that is then divided down to integer
// samples. The mapping tests run tables of controls through the client's functions. The
// accumulation tests build constant images with a shared helper, so one sample can stand for the
// whole image, and they delete each image themselves.
struct MapCase {
  int type;
  // The type decides how the two controls are read: type 3 takes c as a percentage, while types 6
  // and 9 use the ratio of c and c2.
  double c, c2, t;
  double to_input;   // output time t -> input time
  double to_output;  // input time t -> output time
  const char* why;
};

TEST(FlowTimeMap, EveryTypeInBothDirections) {
  // Both directions have their own expected value, since one is not always the inverse of the
  // other. Type 6 with 24 and 30 takes output 12 to 12 * 30 / 24 = 15 and input 12 to 12 * 24 / 30
  // = 9.6. Type 5 with 20 multiplies by 1.2 one way and by 0.8 the other.
  const MapCase cases[] = {
      {1, 2, 0, 10, 5, 20, "times longer"},
      {3, 50, 0, 9, 4.5, 18, "half speed"},
      {4, 50, 0, 9, 6, 13.5, "percent longer"},
      {5, 20, 0, 100, 120, 80, "percent shorter: the two directions are no inverse pair"},
      {5, 20, 0, 80, 96, 64, "output 80 maps back to input 96"},
      {6, 24, 30, 12, 15, 9.6, "frame-rate ratio"},
      {7, 3, 4, 7.25, 7.25, 7.25, "identity ignores the controls"},
      {8, 2, 0, 10, 20, 5, "times shorter"},
      {9, 100, 50, 10, 20, 5, "final length"},
      {0, 2, 2, 10, 0, 0, "unknown type"},
      {10, 2, 2, 10, 0, 0, "unknown type"},
      {1, 0, 0, 10, 0, 0, "zero factor gives no time instead of infinity"},
      {9, 0, 0, 10, 0, 0, "zero lengths likewise"},
  };
  for (const MapCase& m : cases) {
    SCOPED_TRACE(m.why);
    EXPECT_DOUBLE_EQ(flow_client_map_output_time_to_input_time(m.t, m.c, m.c2, m.type, nullptr, 0),
                     m.to_input);
    EXPECT_DOUBLE_EQ(flow_client_map_input_time_to_output_time(m.t, m.c, m.c2, m.type, nullptr, 0),
                     m.to_output);
  }
}

TEST(FlowTimeMap, VariSpeedInterpolatesBetweenItsEntriesAndHoldsItsEnds) {
  // The index is the output time and the entry the input time: 1.5 lies halfway between entries 10
  // and 30, giving 20.
  double map[] = {0, 10, 30};
  const struct {
    double t, expect;
    const char* why;
  } cases[] = {
      {0.5, 5, "first interval"},
      {1.5, 20, "second interval"},
      {2.0, 30, "the last entry"},
      {2.5, 30, "beyond the end the last entry holds"},
      {-0.25, 0, "before the start the first entry holds"},
      {0.0, 0, "first entry"},
      {1.0, 10, "an entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_DOUBLE_EQ(flow_client_map_output_time_to_input_time(c.t, 0, 0, 2, map, 3), c.expect);
  }
  // Without a map the result is 0, even though the length passed says 3.
  EXPECT_EQ(flow_client_map_output_time_to_input_time(1.5, 0, 0, 2, nullptr, 3), 0.0);
  double one[] = {42};
  EXPECT_EQ(flow_client_map_output_time_to_input_time(1.5, 0, 0, 2, one, 1), 42.0)
      << "a one-entry map must not read past its entry";
  // Towards output time the map is not inverted: input 5 sits at index 0.5, yet the result is c2,
  // or -1 when c2 is negative.
  EXPECT_EQ(flow_client_map_input_time_to_output_time(5, 0, 120, 2, map, 3), 120.0);
  EXPECT_EQ(flow_client_map_input_time_to_output_time(5, 0, -3, 2, map, 3), -1.0);
}

TEST(FlowTimeMap, MaxOutputIsTheCeilingOrMinusOne) {
  // Fractions round up: 9 frames made 50 percent longer are 13.5, so 14. Negative lengths and
  // those beyond int, such as 2e9 * 1e9, give -1, while unknown types give 0.
  const struct {
    int n_in;
    double c, c2;
    int type, expect;
  } cases[] = {
      {10, 2, 0, 1, 20},  {9, 50, 0, 3, 18},   {9, 50, 0, 4, 14},  {100, 20, 0, 5, 80},
      {0, 0, -3, 2, -1},  {5, 0, 0, 0, 0},     {5, 0, 0, 10, 0},   {10, 0, 120, 2, 120},
      {10, -2, 0, 1, -1}, {2000000000, 1e9, 0, 1, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(flow_client_find_max_output(c.n_in, c.c, c.c2, c.type, nullptr, 0), c.expect)
        << "type " << c.type << " n_in " << c.n_in;
}

// Fills every channel with one value, which must fit the sample type; the caller deletes the
// image.
image_data* filled(int w, int h, int ch, int type, double value) {
  image_data* img = image_data_create(w, h, ch, type, 1);
  size_t n = static_cast<size_t>(w) * h * ch;
  for (size_t k = 0; k < n; ++k) {
    switch (type) {
      case IMAGE_TYPE_U8: static_cast<uint8_t*>(img->data)[k] = static_cast<uint8_t>(value); break;
      case IMAGE_TYPE_U16: static_cast<uint16_t*>(img->data)[k] = static_cast<uint16_t>(value); break;
      case IMAGE_TYPE_U32: static_cast<uint32_t*>(img->data)[k] = static_cast<uint32_t>(value); break;
      default: static_cast<float*>(img->data)[k] = static_cast<float>(value); break;
    }
  }
  return img;
}

TEST(FlowAccumulate, WeightedSumAndNormalisation) {
  image_data* acc = filled(3, 2, 3, IMAGE_TYPE_FLOAT, 0);
  image_data* s8 = filled(3, 2, 3, IMAGE_TYPE_U8, 200);
  image_data* s16 = filled(3, 2, 3, IMAGE_TYPE_U16, 1000);
  EXPECT_TRUE(flow_client_add_sample(s8, 1.0, acc));
  EXPECT_TRUE(flow_client_add_sample(s8, 2.0, acc));
  EXPECT_TRUE(flow_client_add_sample(s16, 0.5, acc));
  // 200 * 1 + 200 * 2 + 1000 * 0.5 = 1100: samples add at their raw values, whatever their depth.
  // Index 17 is the last of 3 * 2 * 3.
  EXPECT_FLOAT_EQ(static_cast<float*>(acc->data)[17], 1100.0f);

  // Quotients are clamped to the output type's range and lose their fraction: 600 / 2 = 300
  // becomes 255, and 509 / 2 = 254.5 becomes 254.
  const struct {
    float acc;
    double divisor;
    int type, expect;
  } cases[] = {
      {600, 2, IMAGE_TYPE_U8, 255},    {509, 2, IMAGE_TYPE_U8, 254},
      {200000, 2, IMAGE_TYPE_U16, 65535}, {1001, 2, IMAGE_TYPE_U16, 500},
      {-40, 2, IMAGE_TYPE_U8, 0},
  };
  for (const auto& c : cases) {
    image_data* a = filled(3, 2, 3, IMAGE_TYPE_FLOAT, c.acc);
    // No case expects 7, so an output left unwritten fails.
    image_data* out = filled(3, 2, 3, c.type, 7);
    EXPECT_TRUE(flow_client_normalize_acc(a, out, c.divisor));
    int got = c.type == IMAGE_TYPE_U8 ? static_cast<uint8_t*>(out->data)[17]
                                      : static_cast<uint16_t*>(out->data)[17];
    EXPECT_EQ(got, c.expect) << c.acc << " / " << c.divisor;
    image_data_delete(a);
    image_data_delete(out);
  }
  image_data_delete(acc);
  image_data_delete(s8);
  image_data_delete(s16);
}

TEST(FlowAccumulate, ThirtyTwoBitSamplesAreNeitherAddedNorWritten) {
  image_data* acc = filled(2, 2, 1, IMAGE_TYPE_FLOAT, 3);
  for (int type : {IMAGE_TYPE_U32, IMAGE_TYPE_FLOAT}) {
    image_data* s = filled(2, 2, 1, type, 9);
    // Both calls report success though they do nothing; an added sample would turn the 3 into 12,
    // and a written one would replace the 9 with 3.
    EXPECT_TRUE(flow_client_add_sample(s, 1.0, acc));
    EXPECT_TRUE(flow_client_normalize_acc(acc, s, 1.0));
    EXPECT_EQ(static_cast<float*>(acc->data)[3], 3.0f);
    EXPECT_EQ(type == IMAGE_TYPE_U32 ? static_cast<double>(static_cast<uint32_t*>(s->data)[3])
                                     : static_cast<double>(static_cast<float*>(s->data)[3]),
              9.0);
    image_data_delete(s);
  }
  image_data_delete(acc);
}

TEST(FlowAccumulate, MismatchedShapesAndZeroDivisorsAreRefused) {
  image_data* acc = filled(4, 4, 3, IMAGE_TYPE_FLOAT, 5);
  image_data* u8acc = filled(4, 4, 3, IMAGE_TYPE_U8, 5);
  image_data* out = filled(4, 4, 3, IMAGE_TYPE_U8, 7);
  image_data* wider = filled(5, 4, 3, IMAGE_TYPE_U8, 1);
  image_data* taller = filled(4, 5, 3, IMAGE_TYPE_U8, 1);
  image_data* more_channels = filled(4, 4, 4, IMAGE_TYPE_U8, 1);
  // Each of these differs from the accumulator in just one of width, height and channels, so each
  // check is exercised alone.
  for (image_data* s : {wider, taller, more_channels}) {
    EXPECT_FALSE(flow_client_add_sample(s, 1.0, acc));
    EXPECT_FALSE(flow_client_normalize_acc(acc, s, 1.0));
  }
  EXPECT_FALSE(flow_client_add_sample(out, 1.0, u8acc)) << "the accumulator must be float";
  EXPECT_FALSE(flow_client_add_sample(nullptr, 1.0, acc));
  EXPECT_FALSE(flow_client_normalize_acc(acc, out, 0.0));
  // NaN compares unequal to zero, so it needs its own case beside the zero divisor.
  EXPECT_FALSE(flow_client_normalize_acc(acc, out, NAN));
  // The last sample of each image still holds its fill value, so the refused calls changed
  // neither; dividing 5 by 1 would have left a 5 in place of the 7.
  EXPECT_EQ(static_cast<float*>(acc->data)[47], 5.0f);
  EXPECT_EQ(static_cast<uint8_t*>(out->data)[47], 7);
  for (image_data* i : {acc, u8acc, out, wider, taller, more_channels}) image_data_delete(i);
}

}  // namespace
