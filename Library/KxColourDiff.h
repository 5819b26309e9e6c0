// Float planes to and from the framework image: a luma and two colour
// difference planes with a hyperbolic tone curve on the luma, the alpha plane
// through the same curve, and the floatCol arrays of the edge filters.
//
// Planes hold width x height floats of the image given, row by row (index =
// row x width + column), as fractions (1.0 for 32767); the caller owns them.
// Nothing here runs on worker threads.
#pragma once

#include "KxImage.h"

using floatCol = ImageKx::floatCol;

void to_colour_diff(ImageKx* image, float* Y, float* P, float* Q, float k);
// r, g, b from the planes, clamped to 0..1; alpha is left as it is.
void from_colour_diff(ImageKx* image, float* Y, float* P, float* Q, float k);
void get_alpha(ImageKx* image, float* A, float k);
// Not clamped: the caller keeps the plane within 0..1.
void put_alpha(ImageKx* image, float* A, float k);

// Tone curve lifting the values between 0 and 1, more for a larger k; k at or
// near 1 leaves x as it is. invhyperb undoes it.
float hyperb(float x, float k);
float invhyperb(float x, float k);

// rows x cols zero-filled records behind a row table. Returns null (after
// a message on standard error) when memory runs out; the caller decides what
// that means for its operation.
floatCol** f2d(int rows, int cols);
void f2d_clean(floatCol** array, int rows, int cols);

// Kept for the interface; it changes nothing.
void FourierFilter(float*, int, float, ImageKx*, bool, bool);
