// Reading and writing host frames as image files, by extension, through the
// image file-format library. Frames are host frames: 8-bit R, G, B bytes, or
// 12-bit words with the value in the top 12 bits; row 0 is the bottom row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sparkhost {

// The largest frame the host takes: each side, and the pixels of a frame.
constexpr int kMaxFrameSide = 32768;
constexpr long long kMaxFramePixels = 8192LL * 8192LL;

// The file formats by name with their extensions, for messages:
// "tiff (.tif .tiff), jpeg (.jpg .jpeg), ...".
std::string format_list();

// The format a file name calls for. `forced` (a format name, any case)
// wins; else the extension, in any case. With `writing` an extension that
// several formats share is refused (a reader tells them apart by content,
// so `format` stays empty then). False with the reason when the name calls
// for no format.
bool format_for_name(const std::string& path, const std::string& forced, bool writing, std::string& format,
                     std::string& error);

// Every call below takes the file by its exact name, and the format as
// format_for_name gives it ("" for a reader: by content, else extension).

// Width and height of an image file, refused beyond the host's limits.
bool probe_frame(const std::string& path, const std::string& format, int& width, int& height,
                 std::string& error);

// Reads a file of exactly width x height into a host frame of the depth.
// With `alpha`, the file's alpha too, 16-bit, row 0 at the bottom: left
// empty when every pixel is opaque (files without alpha read so).
bool read_frame(const std::string& path, const std::string& format, int depth, int width, int height,
                std::vector<uint8_t>& frame, std::string& error, std::vector<uint16_t>* alpha = nullptr);

// Writes a host frame: 8-bit frames as 8-bit files, 12-bit frames as 16-bit
// files (each 12-bit value spread over the full 16-bit range). With an
// alpha (as read_frame gives it) the picture has four channels, else three:
// a format that can leave alpha out does. The file written goes to
// `written`: the name given, or as the format's driver names it (softimage
// appends ".pic" to a name not ending so).
bool write_frame(const std::string& path, const std::string& format, int depth, int width, int height,
                 const std::vector<uint8_t>& frame, std::string& error, const std::vector<uint16_t>* alpha = nullptr,
                 std::string* written = nullptr);

// The file a write of path in format really makes: path itself, or as the
// format's driver names its files (softimage appends ".pic" to a name not
// ending so). A format not named (one an extension chooses) keeps the name.
std::string written_name(const std::string& path, const std::string& format);

// The second file a write of path in format makes beside it (a symbolics
// dump's "<stem>.image" companion, named from the written name), or "".
std::string companion_name(const std::string& path, const std::string& format);

// What a format's files hold, by the writer: bits a channel (8 for most,
// 10 for Cineon, 16 for TIFF and RLA), and whether alpha is stored.
int format_bits(const std::string& format);
bool format_holds_alpha(const std::string& format);

}  // namespace sparkhost
