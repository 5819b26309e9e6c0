// Gaussian blurs of ImageKx: fast recursive blurs (Young and van Vliet) whose
// cost does not depend on the radius, exact blurs with an integer kernel, and
// two further worker families with the same band interface (a fourth-order
// Deriche recursion and a three-pass box approximation).
//
// Each operation takes the image it writes as its first argument and keeps
// its parameters in that image's members (blur_src, sigma, first_channel,
// end_channel, box_radius, the deriche_* block) before forking the workers,
// so one blur runs on an image at a time. Horizontal workers take bands of
// rows (fork over the height), vertical ones bands of columns (over the
// width); (first, last) are inclusive.
//
// Directions: 0 horizontal, 1 vertical, 2 horizontal then vertical; any other
// value does nothing. Channels: 0 r, 1 g, 2 b, 3 a.
#pragma once

#include "KxBands.h"
#include "KxImage.h"

// A row worker of an image operation.
using ImageWorkerKx = void (*)(ImageKx& img, int first, int last);

// Runs `worker` on `img` over bands of `rows` through the host's band fork
// and returns when every band is done.
void image_ops_fork(ImageKx& img, ImageWorkerKx worker, int rows);

// Fast blurs: sigma = amount x 0.25 + 0.05. Without src the blur reads a copy
// of img; src must have img's size and is not changed.
void Fast_GaussianBlur(ImageKx& img, float amount, ImageKx* src, int direction, int alpha);
// One channel. With src, img's rows are first replaced by src's (keep) or
// cleared (keep zero), so the other channels hold src's values or zeros.
void Fast_GaussianBlur_Channel(ImageKx& img, float amount, ImageKx* src, int direction, int channel, int keep);

// Exact blurs with the integer kernel of gaussian_kernel; clamp repeats the
// edge samples, otherwise taps off the line are skipped (edges darken).
void Exact_GaussianBlur(ImageKx& img, float radius, int clamp, ImageKx* src, int direction, int alpha);
void Exact_GaussianHoriz(ImageKx& img, float radius, int clamp, ImageKx* src, int alpha);
void Exact_GaussianVert(ImageKx& img, float radius, int clamp, ImageKx* src, int alpha);
void Exact_GaussianBlur_Channel(ImageKx& img, float radius, int clamp, ImageKx* src, int direction, int channel,
                                int keep);
void Exact_GaussianBlurHoriz_Channel(ImageKx& img, float radius, int clamp, ImageKx* src, int channel);
void Exact_GaussianBlurVert_Channel(ImageKx& img, float radius, int clamp, ImageKx* src, int channel);

// Integer taps summing to 65536 (total), divided out by a shift of 16.
// Returns null when the taps cannot be allocated; release with kx_free.
int* gaussian_kernel(float radius, int* size, int* total, int* shift);

// Coefficients of the Deriche recursion for sigma, five doubles each.
void make_coeffs(double sigma, double* n, double* m, double* d, double* d_copy, double* bc, double* ba);

// `passes` box filters of radius min(radius, n / 2) with clamped indices,
// alternating between the in and out lines: after an odd number of passes
// the result is in out and the in lines are overwritten.
void box_blur_passes_4(int radius, int passes, int n, int* in_r, int* in_g, int* in_b, int* in_a, int* out_r,
                       int* out_g, int* out_b, int* out_a);
void box_blur_passes_3(int radius, int passes, int n, int* in_r, int* in_g, int* in_b, int* out_r, int* out_g,
                       int* out_b);
void box_blur_passes_1(int radius, int passes, int n, int* in, int* out);

// Workers. The _4 forms filter r, g, b, a; _3 forms r, g, b; the plain forms
// the channel range [first_channel, end_channel).
void mp_vl_fgb_horiz(ImageKx& img, int first, int last);
void mp_vl_fgb_horiz_4(ImageKx& img, int first, int last);
void mp_vl_fgb_horiz_3(ImageKx& img, int first, int last);
void mp_vl_fgb_vert(ImageKx& img, int first, int last);
void mp_vl_fgb_vert_4(ImageKx& img, int first, int last);
void mp_vl_fgb_vert_3(ImageKx& img, int first, int last);
void mp_fgb_horiz(ImageKx& img, int first, int last);
void mp_fgb_horiz_4(ImageKx& img, int first, int last);
void mp_fgb_horiz_3(ImageKx& img, int first, int last);
void mp_fgb_vert(ImageKx& img, int first, int last);
void mp_fgb_vert_4(ImageKx& img, int first, int last);
void mp_fgb_vert_3(ImageKx& img, int first, int last);
void mp_box_gauss_hor_4(ImageKx& img, int first, int last);
void mp_box_gauss_hor_3(ImageKx& img, int first, int last);
void mp_box_gauss_hor_1(ImageKx& img, int first, int last);
void mp_box_gauss_vert_4(ImageKx& img, int first, int last);
void mp_box_gauss_vert_3(ImageKx& img, int first, int last);
void mp_box_gauss_vert_1(ImageKx& img, int first, int last);
