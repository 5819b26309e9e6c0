// Host frames to and from image files through the file-format library.
#include "frame_io.h"

#include "format_names.h"
#include "imgio.h"
#include "kx_heap.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif
#include <vector>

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

// Whether the library's tables are set up; tried again at each call until
// they are (memory may have run out on the way).
bool g_library_ready = false;

void ensure_library() {
    if (g_library_ready) return;
    if (initimg() != 0) return;
    messsetproc(keep_message);
    g_library_ready = true;
}

std::string cause() {
    std::string c = g_last_message.empty() ? "" : " (" + g_last_message + ")";
    g_last_message.clear();
    return c;
}

// Before a library call whose failure may be memory's: the heap's note and
// errno cleared, so that what they hold after it is that call's.
void begin_call() {
    kx_take_out_of_memory(nullptr);
    errno = 0;
}

// Whether memory ran out in the library call since begin_call: its own
// blocks note it on the heap (with the size asked), and a C library call it
// made for it (a name copied, a file opened) leaves ENOMEM. The text to put
// after what failed: "" when memory did not run out, else " (out of
// memory: N bytes could not be had)" or " (out of memory)".
std::string memory_cause(int err) {
    size_t asked = 0;
    if (!kx_take_out_of_memory(&asked) && err != ENOMEM) return "";
    g_last_message.clear();  // the library's own words on it say less
    if (asked > 0 && asked < (static_cast<size_t>(1) << 62))
        return " (out of memory: " + std::to_string(asked) + " bytes could not be had)";
    return " (out of memory)";
}

// The cause of a failed library call: memory, else the library's message.
std::string failure_cause(int err) {
    std::string memory = memory_cause(err);
    return memory.empty() ? cause() : memory;
}

// A handle given back however the caller leaves: a write that does not
// reach its close (a line that failed, or memory that ran out past the
// library) is abandoned, so that no temporary file stays beside its target.
class HandleGuard {
public:
    explicit HandleGuard(imghandle* h) : h_(h) {}
    ~HandleGuard() { abandonimg(h_); }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    imghandle* get() const { return h_; }
    // For the close that keeps the file.
    imghandle* release() {
        imghandle* h = h_;
        h_ = nullptr;
        return h;
    }

private:
    imghandle* h_;
};

// The library's own table has one extension a format (none for Cineon) and
// swaps it into every name it is given; we choose the format from the
// programs' table and have the library keep the name.
using imgnames::extension_of;
using imgnames::format_named;
using Format = imgnames::FormatName;

// The format chosen for one file, set in the library with the file's own
// extension so that the library opens exactly that name.
bool choose_format(const std::string& path, const std::string& format, bool reading, std::string& error) {
    const Format* f = format.empty() ? nullptr : format_named(format);
    if (!f && reading) {
        char guessed[64] = "", ext[IMG_NAME_MAX] = "";
        int swapped = 0;
        if (path.size() < IMG_NAME_MAX && imgguessformat(path.c_str(), guessed, ext, &swapped) == 0)
            f = format_named(guessed);
    }
    if (!f) {
        std::string name;
        if (!format_for_name(path, "", !reading, name, error)) return false;
        f = format_named(name);
    }
    if (!f) {
        error = path + ": not an image file of a known format";
        return false;
    }
    begin_call();
    if (setimageformat(f->driver) != 0 || imgextoverride(f->driver, extension_of(path).c_str()) != 0) {
        const int err = g_library_ready ? errno : ENOMEM;
        const std::string memory = memory_cause(err);
        error = path + (memory.empty() ? ": the image library has no format " + std::string(f->name)
                                       : ": cannot set the image library to " + std::string(f->name) + memory);
        return false;
    }
    return true;
}

// The library must have taken the name as given, or as the format's driver
// names its files (Softimage's ".pic"); anything else would read or
// overwrite some other file.
bool same_name(imghandle* h, const std::string& path, std::string& error) {
    const char* real = imgfilename(path.c_str());
    if (h->name && real && real == std::string(h->name)) return true;
    error = path + ": the image library would use another name (" + (h->name ? h->name : "") + ")";
    return false;
}

// Picture row of file line `line`: the handle says which end comes first.
int picture_row(const imghandle* h, int line, int height) {
    return h->order == IMG_ORDER_TOP_FIRST ? height - 1 - line : line;
}

// The image at path opened for reading, or null with the reason in error.
imghandle* open_frame(const std::string& path, const std::string& format, std::string& error) {
    ensure_library();
    if (!choose_format(path, format, true, error)) return nullptr;
    begin_call();
    imghandle* h = openimg(path.c_str());
    if (!h) {
        const int err = errno;
        error = path + ": cannot open the image" + failure_cause(err);
    } else if (!same_name(h, path, error)) {
        closeimg(h);
        return nullptr;
    }
    return h;
}

}  // namespace

std::string format_list() { return imgnames::format_list(); }

bool format_for_name(const std::string& path, const std::string& forced, bool writing, std::string& format,
                     std::string& error) {
    format.clear();
    if (!forced.empty()) {
        const Format* f = format_named(forced);
        if (!f) {
            error = "no image format \"" + forced + "\"; formats: " + format_list();
            return false;
        }
        format = f->name;
        return true;
    }
    const std::string ext = extension_of(path);
    std::vector<const char*> hits;
    for (const Format* f : imgnames::formats_for_extension(ext)) hits.push_back(f->name);
    if (hits.empty()) {
        error = path + ": " +
                (ext.empty() ? "the name has no extension: give its format with --format NAME"
                             : "the extension ." + ext + " names no image format (or give --format NAME)") +
                "; formats: " + format_list();
        return false;
    }
    if (hits.size() > 1) {
        if (!writing) return true;  // told apart by their content
        std::string names;
        for (const char* n : hits) names += names.empty() ? n : std::string(" or ") + n;
        error = path + ": ." + ext + " is " + names + "; choose one with --format NAME";
        return false;
    }
    format = hits[0];
    return true;
}

bool probe_frame(const std::string& path, const std::string& format, int& width, int& height,
                 std::string& error) {
    imghandle* h = open_frame(path, format, error);
    if (!h) return false;
    width = h->width;
    height = h->height;
    closeimg(h);
    if (width < 1 || height < 1) {
        error = path + ": the image has no pixels";
        return false;
    }
    // Checked before any buffer is sized from them: a damaged header must
    // not ask the host for gigabytes.
    if (width > kMaxFrameSide || height > kMaxFrameSide ||
        static_cast<long long>(width) * height > kMaxFramePixels) {
        error = path + ": the image claims " + std::to_string(width) + "x" + std::to_string(height) +
                " pixels, more than the host takes (" + std::to_string(kMaxFrameSide) + " a side, " +
                std::to_string(kMaxFramePixels) + " in all)";
        return false;
    }
    return true;
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
// Four packed pixels (R, G, B, A bytes) at a time into twelve bytes of
// R, G, B. Each step stores 16 bytes, the last four of which the next step
// writes again: it stops while at least six pixels remain, so that no
// store reaches past the row. Returns how many pixels it took.
__attribute__((target("ssse3"))) size_t unpack_rgb8_ssse3(uint8_t* d, const uint32_t* s, size_t n) {
    const __m128i pick = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    size_t x = 0;
    for (; x + 6 <= n; x += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x * 3),
                         _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x)), pick));
    return x;
}

// R, G, B bytes into packed opaque pixels, four at a time; the same bound
// keeps each 16-byte load within the row.
__attribute__((target("ssse3"))) size_t pack_rgb8_ssse3(uint32_t* d, const uint8_t* s, size_t n) {
    const __m128i pick = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
    size_t x = 0;
    for (; x + 6 <= n; x += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x),
                         _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x * 3)),
                                                       pick),
                                      opaque));
    return x;
}
#endif

bool ssse3_rows() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    return ssse3;
#else
    return false;
#endif
}

// The pixels of a row that the vector forms take; the caller does the rest.
size_t unpack_rgb8(uint8_t* d, const uint32_t* s, size_t n) {
#if defined(__x86_64__) || defined(__i386__)
    if (ssse3_rows()) return unpack_rgb8_ssse3(d, s, n);
#endif
    (void)d, (void)s, (void)n;
    return 0;
}

size_t pack_rgb8(uint32_t* d, const uint8_t* s, size_t n) {
#if defined(__x86_64__) || defined(__i386__)
    if (ssse3_rows()) return pack_rgb8_ssse3(d, s, n);
#endif
    (void)d, (void)s, (void)n;
    return 0;
}

}  // namespace

bool read_frame(const std::string& path, const std::string& format, int depth, int width, int height,
                std::vector<uint8_t>& frame, std::string& error, std::vector<uint16_t>* alpha) {
    HandleGuard handle(open_frame(path, format, error));
    imghandle* h = handle.get();
    if (!h) return false;
    if (h->width != width || h->height != height) {
        error = path + ": the image is " + std::to_string(h->width) + "x" + std::to_string(h->height) +
                ", the clip is " + std::to_string(width) + "x" + std::to_string(height);
        return false;
    }
    const size_t w = static_cast<size_t>(width);
    // Every byte is written below: a frame decoded again into the same
    // buffer is not cleared first.
    frame.resize(w * height * 3 * (depth == 12 ? 2 : 1));
    std::vector<uint16_t> line16(w * 4);
    std::vector<uint32_t> line8(w);
    // The alpha lands in the buffer the caller's alpha had (a frame
    // decoded again into the buffers of one let go), and only once a pixel
    // is not opaque: a file without alpha writes no matte at all.
    std::vector<uint16_t> matte, row_alpha(alpha ? w : 0);
    if (alpha) matte.swap(*alpha);
    bool opaque = true;
    for (int line = 0; line < height; ++line) {
        int y = picture_row(h, line, height);
        uint16_t* a = alpha ? row_alpha.data() : nullptr;
        bool row_opaque = true;
        if (depth == 12) {
            begin_call();
            if (readline16(h, line16.data()) != 0) {
                const int err = errno;
                error = path + ": cannot read line " + std::to_string(line) + failure_cause(err);
                return false;
            }
            uint16_t* d = reinterpret_cast<uint16_t*>(frame.data()) + y * w * 3;
            for (size_t x = 0; x < w; ++x) {
                for (int c = 0; c < 3; ++c) d[x * 3 + c] = static_cast<uint16_t>(line16[x * 4 + c] & 0xfff0);
                if (a) a[x] = line16[x * 4 + 3], row_opaque &= a[x] == 0xffff;
            }
        } else {
            begin_call();
            if (readline(h, line8.data()) != 0) {
                const int err = errno;
                error = path + ": cannot read line " + std::to_string(line) + failure_cause(err);
                return false;
            }
            uint8_t* d = frame.data() + y * w * 3;
            for (size_t x = unpack_rgb8(d, line8.data(), w); x < w; ++x) {
                uint32_t p = line8[x];
                d[x * 3] = static_cast<uint8_t>(p);
                d[x * 3 + 1] = static_cast<uint8_t>(p >> 8);
                d[x * 3 + 2] = static_cast<uint8_t>(p >> 16);
            }
            if (a) {
                uint32_t all = 0xff;
                for (size_t x = 0; x < w; ++x) all &= line8[x] >> 24;
                row_opaque = all == 0xff;
                if (!row_opaque || !opaque)
                    for (size_t x = 0; x < w; ++x) a[x] = static_cast<uint16_t>((line8[x] >> 24) * 257);
            }
        }
        if (!a) continue;
        if (!row_opaque && opaque) {
            matte.assign(w * height, 0xffff);  // every row before this one was opaque
            opaque = false;
        }
        if (!opaque) std::copy(row_alpha.begin(), row_alpha.end(), matte.begin() + static_cast<std::ptrdiff_t>(y * w));
    }
    closeimg(handle.release());
    if (alpha) {
        if (opaque) matte.clear();
        alpha->swap(matte);
    }
    return true;
}

bool write_frame(const std::string& path, const std::string& format, int depth, int width, int height,
                 const std::vector<uint8_t>& frame, std::string& error, const std::vector<uint16_t>* alpha,
                 std::string* written) {
    ensure_library();
    if (!choose_format(path, format, false, error)) return false;
    const char* real_name = imgfilename(path.c_str());
    if (!real_name) {
        error = path + ": the name is too long for the image library";
        return false;
    }
    const std::string real = real_name;
    const size_t w = static_cast<size_t>(width);
    if (alpha && alpha->size() != w * height) alpha = nullptr;
    // Had before the file is begun, so that memory running out here leaves
    // nothing to take back.
    std::vector<uint16_t> line16(depth == 12 ? w * 4 : 0);
    std::vector<uint32_t> line8(depth == 12 ? 0 : w);
    // The one writer that can leave alpha out is told whether the picture
    // has it: a setting it could not take would write the wrong channels.
    begin_call();
    if (!setkeyval("IMGIO_TIFF_CHAN", alpha ? "4" : "3")) {
        const int err = errno;
        error = path + ": cannot set up the image's channels" + failure_cause(err);
        return false;
    }
    begin_call();
    HandleGuard handle(createimg(path.c_str(), width, height, depth == 12 ? 16 : 8));
    imghandle* h = handle.get();
    if (!h) {
        const int err = errno;
        error = path + ": cannot create the image" + failure_cause(err);
        return false;
    }
    for (int line = 0; line < height; ++line) {
        int y = picture_row(h, line, height);
        const uint16_t* a = alpha ? alpha->data() + y * w : nullptr;
        int rc;
        if (depth == 12) {
            const uint16_t* s = reinterpret_cast<const uint16_t*>(frame.data()) + y * w * 3;
            for (size_t x = 0; x < w; ++x) {
                for (int c = 0; c < 3; ++c) {
                    unsigned v = s[x * 3 + c] >> 4;  // the host's low bits stay in the host
                    line16[x * 4 + c] = static_cast<uint16_t>((v << 4) | (v >> 8));
                }
                line16[x * 4 + 3] = a ? a[x] : 0xffff;
            }
            begin_call();
            rc = writeline16(h, line16.data());
        } else {
            const uint8_t* s = frame.data() + y * w * 3;
            for (size_t x = a ? 0 : pack_rgb8(line8.data(), s, w); x < w; ++x)
                line8[x] = s[x * 3] | (uint32_t{s[x * 3 + 1]} << 8) | (uint32_t{s[x * 3 + 2]} << 16) |
                           (a ? uint32_t{a[x]} >> 8 : 0xffu) << 24;
            begin_call();
            rc = writeline(h, line8.data());
        }
        if (rc != 0) {
            const int err = errno;
            error = path + ": cannot write line " + std::to_string(line) + failure_cause(err);
            return false;
        }
    }
    begin_call();
    if (closeimg(handle.release()) != 0) {
        const int err = errno;
        error = path + ": cannot finish the image" + failure_cause(err);
        return false;
    }
    // The library writes beside the file and puts it in place at the end;
    // the file the driver writes for the name asked for must be there.
    if (access(real.c_str(), F_OK) != 0) {
        error = path + ": the image library wrote the frame under another name";
        return false;
    }
    if (written) *written = real;
    return true;
}

namespace {

// The library set to name files as a write of path in format would; false
// for a format not named (one an extension chooses keeps its names).
bool naming_as(const std::string& path, const std::string& format) {
    ensure_library();
    const Format* f = format.empty() ? nullptr : format_named(format);
    return f && g_library_ready && setimageformat(f->driver) == 0 &&
           imgextoverride(f->driver, extension_of(path).c_str()) == 0;
}

}  // namespace

std::string written_name(const std::string& path, const std::string& format) {
    const char* real = naming_as(path, format) ? imgfilename(path.c_str()) : nullptr;
    return real ? real : path;
}

std::string companion_name(const std::string& path, const std::string& format) {
    const char* companion = naming_as(path, format) ? imgcompanionname(path.c_str()) : nullptr;
    return companion ? companion : "";
}

int format_bits(const std::string& format) {
    const Format* f = format_named(format);
    return f ? f->bits : 8;
}

bool format_holds_alpha(const std::string& format) {
    const Format* f = format_named(format);
    return f && f->alpha;
}

}  // namespace sparkhost
