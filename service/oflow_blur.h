// Flow fields as images and the image arithmetic of motion blur.
//
// On the wire a flow field is an image of four float channels: forward u,
// forward v, backward u, backward v, in pixels. The estimator keeps channel
// 0's four frames in picture layout; these functions move them in and out
// of such images, and jitter, accumulate and normalise the samples of a
// motion-blurred frame.
#ifndef OFLOW_BLUR_H
#define OFLOW_BLUR_H

#include "imagelib.h"
#include "oflow.h"

// image <- flows, following the record's flow_direction (1 forward only,
// -1 backward only, 0 both; anything else leaves the image zero). The image
// must be 4-channel float; rows and columns beyond the record are left zero.
void copy_flowfield_to_image(oflow_base_str* base, image_data* image);

// flows <- image, the same halves; the image must have the record's size,
// 4 channels and float samples, else nothing is loaded.
void copy_image_to_flowfield(oflow_base_str* base, image_data* image);

// The same copies for a band of whole rows, as the transfer code moves a
// frame: flow rows y0 .. y0+rows-1 to or from image rows 0 .. rows-1, the
// direction not asked for written as zero (both halves for a direction the
// estimator does not know) and not loaded. Rows past either end and
// columns past the narrower are left alone.
void copy_flowfield_rows_to_image(const oflow_base_str* base, image_data* image, int y0, int rows);
void copy_image_rows_to_flowfield(oflow_base_str* base, const image_data* image, int y0, int rows);

void halve_flowfield(oflow_base_str* base);

// dst <- src with every vector stretched or shrunk by a random factor in
// 1 - 0.5/N .. 1 + 0.5/N (one draw per pixel, shared by both directions),
// after scaling by factor. Both must be 4-channel float of one size.
void motion_blur_sample_flows(image_data* src, image_data* dst, int samples, float factor);

// sum <- sum + weight * frame, for an 8-bit or 16-bit frame and a float sum
// of the same shape.
void motion_blur_accumulate(image_data* frame, image_data* sum, float weight);

// frame <- sum / N, limited to the frame's range and truncated.
void motion_blur_normalise(image_data* sum, image_data* frame, int samples);

// Diagnostic pictures of one direction (1 forward, -1 backward): name_mag,
// name_u, name_v and name_vec as TIFF files.
void write_flowfield_dumps(oflow_base_str* base, int direction, const char* name,
                           image_data* image1, image_data* image2);

#endif  // OFLOW_BLUR_H
