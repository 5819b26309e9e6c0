// tkx: a minimal uncompressed TIFF that keeps an image_data exactly as it
// lies in memory, any channel count from 1 to 32 and any sample type. The
// private tag 44411 records the sample type so that 32-bit unsigned and float
// images can be told apart.
//
// The functions work on an open stream and an opaque information record that
// the header functions hand out and image_tiff_free_info releases.
#pragma once

#include <cstdio>

struct image_data;

// The private tag that holds the image_data sample type.
constexpr int IMAGE_TIFF_TAG_SAMPLE_TYPE = 44411;
// Most samples a pixel a tkx file holds.
constexpr int IMAGE_TIFF_MAX_SAMPLES = 32;

bool image_tiff_write_header(FILE* file, int width, int height, int channels, int type, void** info);
bool image_tiff_write_data(image_data* img, void** info);
bool image_tiff_read_header(FILE* file, int& width, int& height, int& channels, int& type, void** info);
bool image_tiff_read_data(image_data* img, void** info);
void image_tiff_free_info(void** info);
