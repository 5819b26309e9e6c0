// Warps and in-between frames: images that lie between the two frames of an
// analysed pair, built by splatting each frame along its flow, pulling it
// back along the flow, and filling what neither covers.
#ifndef OFLOW_WARP_H
#define OFLOW_WARP_H

#include "oflow.h"

// warp_mode bits.
enum {
  FLOW_WARP_FORWARD = 0x01,
  FLOW_WARP_BACKWARD = 0x02,
  FLOW_WARP_MOTION_MASK = 0x04,
  FLOW_WARP_COVERAGE_MASK = 0x08,
  FLOW_WARP_INTERPOLATED = 0x10
};

// The frames of a work set: four colour sums, the weight sum and the flow
// map (squared flow length of each pixel's own vector).
enum { WARP_R = 0, WARP_G = 1, WARP_B = 2, WARP_A = 3, WARP_WEIGHT = 4, WARP_MAP = 5 };

// Writes the frame at `scale` (0 the first image, 1 the second) into out,
// weighing the two warped images by `mix`. pixels1, pixels2 and out are
// interleaved images of the record's size with k samples a pixel, 16-bit
// when is_16bit, else 8-bit. The flows are channel 0's in picture layout.
// False when memory the warp needed could not be had: out then holds the
// nearer image or a warp left unfinished, for no one to use.
bool flow_warp_generate(oflow_base_str* base, void* out, const void* pixels1,
                        const void* pixels2, int k, bool is_16bit, float scale, float mix);

// Fills a work set (six frames) by splatting pixels along the forward
// (direction 1) or backward (-1) flow scaled by factor. False when the
// record could not give the set its frames.
bool flow_warp_splat(oflow_base_str* base, float* set[6], int direction, const void* pixels,
                     int k, bool is_16bit, float factor);

// Four samples of pixels at (x, y) - factor * (fu, fv), bilinear inside the
// picture, the samples of (x, y) itself outside; the fourth is 0 unless k
// is 4.
void flow_warp_pull(const void* pixels, int x, int y, int w, int h, int k, bool is_16bit,
                    float factor, float fu, float fv, float out[4]);

#endif  // OFLOW_WARP_H
