// Edge operations of ImageKx: an unsharp-mask sharpen with a radial kernel,
// template edge detectors (Sobel-like and plain gradient weights) and a Canny
// edge detector with non-maximum suppression, automatic thresholds and edge
// tracing.
//
// Each writes into the image given first and reads src, or a copy of that
// image when src is null (or is the image itself). r, g, b are always
// processed; alpha too when the alpha argument is non-zero (use_alpha).
#pragma once

#include "KxBlur.h"
#include "KxColourDiff.h"
#include "KxImage.h"

void Sharpen(ImageKx& img, float radius, float amount, ImageKx* src, int alpha);
// size x size taps (release with kx_free) with their sum in total; null when
// the taps cannot be allocated.
int* sharpen_kernel(float radius, int* size, int* total);

void SobelEdge(ImageKx& img, float radius, float strength, ImageKx* src, int alpha);
void GradientEdge(ImageKx& img, float radius, float strength, ImageKx* src, int alpha);
// weight 2 Sobel-like, 1 gradient. The unnamed float is not used.
void template_edge(ImageKx& img, int weight, float radius, float, ImageKx* src, int alpha);
void mp_template_edge(ImageKx& img, int first, int last);

// low and high are the caller's per-channel thresholds; a channel whose high
// is below its low gets automatic thresholds, written back to the records.
void CannyEdge(ImageKx& img, float radius, bool nonmax, float strength, bool hysteresis, PixelKx* low, PixelKx* high,
               ImageKx* src, int alpha);

// Stages of CannyEdge, reading the canny_* members. canny returns false when
// a stage array cannot be allocated (the image is then left unchanged).
bool canny(ImageKx& img);
void mp_seperable_convolution(ImageKx& img, int first, int last);
void mp_dxy_seperable_convolution_horz(ImageKx& img, int first, int last);
void mp_dxy_seperable_convolution_vert(ImageKx& img, int first, int last);
void mp_nonmax_suppress(ImageKx& img, int first, int last);
void hysteresis(ImageKx& img);
void estimate_thresh(ImageKx& img, unsigned short* high, unsigned short* low, int channel);
// 1 when it marked (row, col) and followed the edge from there, 0 when the
// pixel was already marked.
int trace(ImageKx& img, int row, int col, int low, int channel);
int range(ImageKx& img, int row, int col);

float gauss(float x, float s);
float meanGauss(float x, float s);
float dGauss(float x, float s);
float norm(float x, float y);
