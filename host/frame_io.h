// Reading and writing host frames as image files, by extension, through the
// image file-format library. Frames are host frames: 8-bit R, G, B bytes, or
// 12-bit words with the value in the top 12 bits; row 0 is the bottom row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sparkhost {

// Width and height of an image file.
bool probe_frame(const std::string& path, int& width, int& height, std::string& error);

// Reads a file of exactly width x height into a host frame of the depth.
bool read_frame(const std::string& path, int depth, int width, int height, std::vector<uint8_t>& frame,
                std::string& error);

// Writes a host frame: 8-bit frames as 8-bit files, 12-bit frames as 16-bit
// files (each 12-bit value spread over the full 16-bit range).
bool write_frame(const std::string& path, int depth, int width, int height, const std::vector<uint8_t>& frame,
                 std::string& error);

}  // namespace sparkhost
