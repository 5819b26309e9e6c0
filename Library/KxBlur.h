// Line filters shared by the box-approximation blur workers of ImageKx (the
// blurs themselves are members of ImageKx, defined in KxBlur.cpp).
#pragma once

#include "KxImage.h"

// `passes` box filters of radius min(radius, n / 2) with clamped indices,
// alternating between the in and out lines: after an odd number of passes
// the result is in out and the in lines are overwritten.
void box_blur_passes_4(int radius, int passes, int n, int* in_r, int* in_g, int* in_b, int* in_a, int* out_r,
                       int* out_g, int* out_b, int* out_a);
void box_blur_passes_3(int radius, int passes, int n, int* in_r, int* in_g, int* in_b, int* out_r, int* out_g,
                       int* out_b);
void box_blur_passes_1(int radius, int passes, int n, int* in, int* out);
