// Gaussian helpers of the Canny edge detector of ImageKx (the sharpen and
// edge filters themselves are members of ImageKx, defined in KxSharpen.cpp).
#pragma once

#include "KxImage.h"

// All single precision; a zero deviation gives 0 rather than 0 / 0.
float gauss(float x, float s);
float meanGauss(float x, float s);
float dGauss(float x, float s);
float norm(float x, float y);
