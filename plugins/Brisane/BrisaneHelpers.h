// Drawing and curve helpers of the Brisane effect that the looks do without:
// single anti-aliased points (the Point look draws its pixel inline) and
// Catmull-Rom resampling of a poly-line.
#pragma once

#include "KxImage.h"

// One pixel at (x, y) blended with (red, green, blue) at the rounded weight
// alpha (held to 0..0x7fff), when it lies in columns [0, width) and rows
// [first_row, last_row].
void part_anti_aliased_point(ImageKx* image, int width, int height, int x, int y, int red, int green, int blue,
                             int alpha, int first_row, int last_row);
// The same with the weight (int)(alpha x scale): a scale of 0.25 draws the
// Soft Point look's pixel.
void part_anti_aliased_point_os(ImageKx* image, int width, int height, int x, int y, int red, int green, int blue,
                                int alpha, float scale, int first_row, int last_row);

// Resamples the poly-line of n points (xs, ys) into m points (out_x, out_y)
// along its Catmull-Rom spline, from the first point to (just short of) the
// last. Returns m, or 0 (nothing written) when n or m is below 1.
int catrom(const float* xs, const float* ys, int n, float* out_x, float* out_y, int m);
