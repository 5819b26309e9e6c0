// One table of the formats for every program that names them.
#include "format_names.h"

#include <strings.h>

namespace imgnames {

namespace {

// Order matters: format_named returns the first match, and the other two functions report formats
// in the order listed, so softimage comes before vertigo for "pic". Unfilled extension slots are
// null and end the loops over them; an entry can hold three at most.
const FormatName kFormats[] = {
    {"tiff", "tiff", nullptr, {"tif", "tiff"}, 16, true},
    {"jpeg", "jpeg", nullptr, {"jpg", "jpeg"}, 8, false},
    {"cineon", "cin", nullptr, {"cin"}, 10, false},
    {"rla", "rla", nullptr, {"rla"}, 16, true},
    {"pixar", "pixar", nullptr, {"pxr"}, 8, true},
    {"softimage", "softimage", nullptr, {"pic"}, 8, true},
    {"vertigo", "vertigo", nullptr, {"pic"}, 8, true},
    {"alias", "alias", nullptr, {"als"}, 8, false},
    {"sgi", "sgisgi", "sgirgb", {"sgi", "rgb"}, 8, false},
    {"yuv", "yuv", nullptr, {"yuv"}, 8, false},
    {"targa", "targa2", nullptr, {"tga"}, 8, true},
    {"sun", "sun", nullptr, {"ras"}, 8, false},
    {"art24", "art24", nullptr, {"r"}, 8, false},
    {"symbolics", "symbolics", nullptr, {"dump"}, 8, true},
    {"gif", "gif", nullptr, {"gif"}, 8, false},
};

}  // namespace

// Tries the entries in table order against up to three names each; "SGIRGB" finds sgi through
// also. The pointer refers to the static table, so it stays valid and must not be freed. also is
// tested before use because strcasecmp cannot take null.
const FormatName* format_named(const std::string& name) {
    for (const FormatName& f : kFormats)
        if (strcasecmp(f.name, name.c_str()) == 0 || strcasecmp(f.driver, name.c_str()) == 0 ||
            (f.also && strcasecmp(f.also, name.c_str()) == 0))
            return &f;
    return nullptr;
}

std::vector<const FormatName*> formats_for_extension(const std::string& ext) {
    std::vector<const FormatName*> hits;
    if (ext.empty()) return hits;
    for (const FormatName& f : kFormats)
        for (int i = 0; i < 3 && f.extensions[i]; ++i)
            if (strcasecmp(f.extensions[i], ext.c_str()) == 0) hits.push_back(&f);
    return hits;
}

std::string format_list() {
    std::string out;
    for (const FormatName& f : kFormats) {
        out += out.empty() ? "" : ", ";
        out += f.name;
        out += " (";
        for (int i = 0; i < 3 && f.extensions[i]; ++i) out += std::string(i ? " ." : ".") + f.extensions[i];
        out += ")";
    }
    return out;
}

// "v1.2/shot" gives nothing, since its last dot (at 2) lies before the slash (at 4). "shot.0001"
// gives nothing either, while "shot.0001.tif" gives "tif".
std::string extension_of(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    // A hidden file's name (".pic", "shots/.h") has no extension.
    if (dot == 0 || path[dot - 1] == '/' || dot + 1 == path.size()) return "";
    std::string ext = path.substr(dot + 1);
    if (ext.find_first_not_of("0123456789") == std::string::npos) return "";
    return ext;
}

}  // namespace imgnames
