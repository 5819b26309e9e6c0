// Image files by extension: thirteen raster formats through the image
// file-format library and the system's own tkx flow-field files.
//
// These calls drive the file-format library's process-wide state: one thread
// at a time.
#pragma once

struct image_data;

int image_io_number_of_formats();
// The extension (dot included) of table row index; row 0 for an index
// outside the table.
char* image_io_get_format_extension(int index);

bool image_read_file_info(char* path, int& width, int& height, int& channels, int& type);
bool image_read_file(char* path, image_data* img);
image_data* image_read_file(char* path);
bool image_write_file(char* path, image_data* img, bool compress);
bool write_float_image_as_byte(char* path, image_data* img);

// Frame-numbered names: the digit run before the extension of path is
// replaced by frame (zero-padded to the run's width); a negative frame uses
// path as it stands. name_out, when given, receives the name (4096 bytes).
image_data* read_image_sequence_file(char* path, int frame, char* name_out);
bool write_image_sequence_file(image_data* img, char* path, int frame, char* name_out);
