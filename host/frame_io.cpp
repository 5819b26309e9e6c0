// Host frames to and from image files through the file-format library.
#include "frame_io.h"

#include "imgio.h"

#include <strings.h>

#include <cstring>

namespace sparkhost {

namespace {

// The library posts what went wrong to its message ring; we keep the last
// text to name the cause in our own error.
std::string g_last_message;

int keep_message(struct imssys* record) {
    if (record) {
        g_last_message = record->text;
        while (!g_last_message.empty() && (g_last_message.back() == '\n' || g_last_message.back() == ' '))
            g_last_message.pop_back();
    }
    return 0;
}

void ensure_library() {
    static bool ready = false;
    if (ready) return;
    initimg();
    messsetproc(keep_message);
    ready = true;
}

std::string cause() {
    std::string c = g_last_message.empty() ? "" : " (" + g_last_message + ")";
    g_last_message.clear();
    return c;
}

std::string extension_of(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot + 1);
}

// The format of a file to read: by its first bytes, else by its extension.
bool choose_format(const std::string& path, bool reading, std::string& error) {
    if (reading) {
        char name[64] = "", ext[IMG_NAME_MAX] = "";
        int swapped = 0;
        if (path.size() < IMG_NAME_MAX && imgguessformat(path.c_str(), name, ext, &swapped) == 0 &&
            std::strcmp(name, "unknown") != 0 && setimageformat(name) == 0)
            return true;
    }
    std::string ext = extension_of(path);
    if (strcasecmp(ext.c_str(), "tiff") == 0) ext = "tif";
    if (strcasecmp(ext.c_str(), "jpeg") == 0) ext = "jpg";
    for (int i = 1; i < IMG_FORMAT_COUNT && !ext.empty(); ++i) {
        const imgformat& f = imgsys.formats[i];
        if (f.ext && f.name && strcasecmp(f.ext, ext.c_str()) == 0 && setimageformat(f.name) == 0) return true;
    }
    error = path + (reading ? ": not an image file of a known format" : ": no image format for the extension");
    return false;
}

// Picture row of file line `line`: the handle says which end comes first.
int picture_row(const imghandle* h, int line, int height) {
    return h->order == IMG_ORDER_TOP_FIRST ? height - 1 - line : line;
}

// The image at path opened for reading, or null with the reason in error.
imghandle* open_frame(const std::string& path, std::string& error) {
    ensure_library();
    if (!choose_format(path, true, error)) return nullptr;
    imghandle* h = openimg(path.c_str());
    if (!h) error = path + ": cannot open the image" + cause();
    return h;
}

}  // namespace

bool probe_frame(const std::string& path, int& width, int& height, std::string& error) {
    imghandle* h = open_frame(path, error);
    if (!h) return false;
    width = h->width;
    height = h->height;
    closeimg(h);
    if (width < 1 || height < 1) {
        error = path + ": the image has no pixels";
        return false;
    }
    return true;
}

bool read_frame(const std::string& path, int depth, int width, int height, std::vector<uint8_t>& frame,
                std::string& error) {
    imghandle* h = open_frame(path, error);
    if (!h) return false;
    if (h->width != width || h->height != height) {
        error = path + ": the image is " + std::to_string(h->width) + "x" + std::to_string(h->height) +
                ", the clip is " + std::to_string(width) + "x" + std::to_string(height);
        closeimg(h);
        return false;
    }
    const size_t w = static_cast<size_t>(width);
    frame.assign(w * height * 3 * (depth == 12 ? 2 : 1), 0);
    std::vector<uint16_t> line16(w * 4);
    std::vector<uint32_t> line8(w);
    for (int line = 0; line < height; ++line) {
        int y = picture_row(h, line, height);
        if (depth == 12) {
            if (readline16(h, line16.data()) != 0) {
                error = path + ": cannot read line " + std::to_string(line) + cause();
                closeimg(h);
                return false;
            }
            uint16_t* d = reinterpret_cast<uint16_t*>(frame.data()) + y * w * 3;
            for (size_t x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) d[x * 3 + c] = static_cast<uint16_t>(line16[x * 4 + c] & 0xfff0);
        } else {
            if (readline(h, line8.data()) != 0) {
                error = path + ": cannot read line " + std::to_string(line) + cause();
                closeimg(h);
                return false;
            }
            uint8_t* d = frame.data() + y * w * 3;
            for (size_t x = 0; x < w; ++x) {
                uint32_t p = line8[x];
                d[x * 3] = static_cast<uint8_t>(p);
                d[x * 3 + 1] = static_cast<uint8_t>(p >> 8);
                d[x * 3 + 2] = static_cast<uint8_t>(p >> 16);
            }
        }
    }
    closeimg(h);
    return true;
}

bool write_frame(const std::string& path, int depth, int width, int height, const std::vector<uint8_t>& frame,
                 std::string& error) {
    ensure_library();
    if (!choose_format(path, false, error)) return false;
    imghandle* h = createimg(path.c_str(), width, height, depth == 12 ? 16 : 8);
    if (!h) {
        error = path + ": cannot create the image" + cause();
        return false;
    }
    const size_t w = static_cast<size_t>(width);
    std::vector<uint16_t> line16(w * 4);
    std::vector<uint32_t> line8(w);
    for (int line = 0; line < height; ++line) {
        int y = picture_row(h, line, height);
        int rc;
        if (depth == 12) {
            const uint16_t* s = reinterpret_cast<const uint16_t*>(frame.data()) + y * w * 3;
            for (size_t x = 0; x < w; ++x) {
                for (int c = 0; c < 3; ++c) {
                    unsigned v = s[x * 3 + c] >> 4;  // the host's low bits stay in the host
                    line16[x * 4 + c] = static_cast<uint16_t>((v << 4) | (v >> 8));
                }
                line16[x * 4 + 3] = 0xffff;
            }
            rc = writeline16(h, line16.data());
        } else {
            const uint8_t* s = frame.data() + y * w * 3;
            for (size_t x = 0; x < w; ++x)
                line8[x] = s[x * 3] | (uint32_t{s[x * 3 + 1]} << 8) | (uint32_t{s[x * 3 + 2]} << 16) | 0xff000000u;
            rc = writeline(h, line8.data());
        }
        if (rc != 0) {
            error = path + ": cannot write line " + std::to_string(line) + cause();
            closeimg(h);
            return false;
        }
    }
    if (closeimg(h) != 0) {
        error = path + ": cannot finish the image" + cause();
        return false;
    }
    return true;
}

}  // namespace sparkhost
