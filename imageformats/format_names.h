// The image formats by the names users know them: sparkhost's --format,
// imgio_tool's --format and --out-format, and every message of both. Each
// has the library's own names for it (taken too, as the library's guess
// from a file's first bytes gives them) and the extensions that call for
// it. The library's two SGI formats share their routines and differ only in
// the names they make, which the programs do not use: they are one format
// here.
#pragma once

#include <string>
#include <vector>

namespace imgnames {

struct FormatName {
    const char* name;     // the user's name
    const char* driver;   // the library's name
    const char* also;     // another library name for the same files, or null
    const char* extensions[3];
    int bits;    // a channel, as the writer stores them
    bool alpha;  // stored by the writer (the others drop it, or have none to store)
};

// By the user's name or either library name, in any case; null for none.
const FormatName* format_named(const std::string& name);

// The formats an extension (no dot, any case) calls for: none, one, or
// several that share it (softimage and vertigo, ".pic").
std::vector<const FormatName*> formats_for_extension(const std::string& ext);

// "tiff (.tif .tiff), jpeg (.jpg .jpeg), ...", for messages.
std::string format_list();

// The extension as the library sees it, without its dot: after the last dot
// of the last path component, unless only digits follow (a frame number)
// or that dot opens the component (a hidden file's name, all stem).
std::string extension_of(const std::string& path);

}  // namespace imgnames
