// The glue's module state and the steps of the template that need no
// knowledge of the effect class.
#include "KxGlue.h"

#include "kx_heap.h"
#include "kx_log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

// Holds the state that the glue's steps share and defines those steps. The banner compares free
// buffers with the need for the current bit depth and records a shortage, so deep12 must be set
// before it runs. Frame images are built over pixel blocks cached per slot, which stay allocated
// between frames until a size change or the release. Widgets are registered by address and polled
// for grab and hover, while the page functions mirror a setting from one page to the others. Setup
// values are clamped in place, with a warning for each change.
KxGlueState kx_glue = {};

namespace {

constexpr int kRuleWidth = 51;
constexpr int kShortagePause = 5;  // seconds for the artist to read the shortage

// The two extra bytes hold the newline, which fputs does not add, and the terminator it needs: 51
// characters make a 53-byte buffer.
void rule(char c) {
    char line[kRuleWidth + 2];
    std::memset(line, c, kRuleWidth);
    line[kRuleWidth] = '\n';
    line[kRuleWidth + 1] = '\0';
    std::fputs(line, stdout);
}

const char* build_word(int build_type) {
    if (build_type == 1) return "VESKO";
    if (build_type == 0) return "NATIVE";
    return " ";
}

}  // namespace

void print_banner_check_buffers(const char* name, int need8, int need12, const char* version, int build_type) {
    rule('=');
    // A null version or name prints as empty text, because passing null to %s is undefined.
    std::printf("Brenvik TQ-V%s.%s Tarnel %s for Vidazoru %s\n    %s  Built %s at %s\n", KX_FRAMEWORK_VERSION,
                version ? version : "", name ? name : "", " ", build_word(build_type), __DATE__, __TIME__);
    rule('=');
    std::fflush(stdout);
    std::fputs(kx_glue.deep12 ? "... 12 bit mode selected.\n" : "... 8-10 bit mode selected.\n", stdout);
    std::fflush(stdout);
    int available = sparkMemGetFreeMemory();
    std::printf("Available buffers = %d\n", available);
    rule('+');
    std::fputs("\n", stdout);
    std::fflush(stdout);
    // Only the need of the selected depth counts, and having exactly that many is enough: with a
    // need of 6, 6 available passes and 5 turns processing off.
    int need = kx_glue.deep12 ? need12 : need8;
    if (available < need) {
        std::printf("ERROR: we need %d image buffers, but we only got %d.\n", need, available);
        std::fputs("... Processing will be turned off ...\n", stdout);
        std::fflush(stdout);
        sparkMessage("Insufficient image buffers available! Giving up!");
        kx_pause(kShortagePause);
        kx_glue.insufficient = 1;
    } else {
        // Cleared explicitly, so that a shortage found by an earlier call does not outlast a check
        // that passes.
        kx_glue.insufficient = 0;
    }
}

// The block belongs to the slot, not to the returned image. Two calls for one slot with equal
// pixel counts give images over the same memory, and a call with another count frees the block
// under any earlier image. A slot outside 0..SPARK_MAX_CLIPS gets an image without a cached block.
ImageKx* kx_glue_frame_image(int slot, int w, int h) {
    if (slot < 0 || slot > SPARK_MAX_CLIPS) return new ImageKx(w, h);
    size_t n = static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0));
    PixelKx*& block = kx_glue.frame_blocks[slot];
    // Blocks are matched by pixel count, not shape: 1920 x 1080 and 1080 x 1920 both need 2073600
    // pixels, so one reuses the other's block.
    if (!block || kx_glue.frame_block_pixels[slot] != n) {
        if (block) kx_image_free(block, __FILE__, __LINE__);
        // An empty frame still asks for one pixel, so a null result means failure and not a
        // zero-sized request. The count recorded stays 0, which lets the next empty frame reuse
        // the block.
        block = static_cast<PixelKx*>(kx_image_malloc(std::max<size_t>(n, 1) * sizeof(PixelKx), __FILE__, __LINE__));
        kx_glue.frame_block_pixels[slot] = block ? n : 0;
    }
    if (!block) return new ImageKx(w, h);  // the image reports the shortage as an empty image
    return new ImageKx(w, h, 1.0f, block);
}

namespace {

// The address space the process holds, which a memory limit (ulimit -v)
// counts; 0 when it cannot be read.
size_t process_bytes() {
    // The first field of statm is the total program size in pages, hence the multiplication:
    // 250000 pages of 4096 bytes are 1024000000 bytes, shown later as 976.6 MB.
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long pages = 0;
    int got = std::fscanf(f, "%lu", &pages);
    std::fclose(f);
    long page = sysconf(_SC_PAGESIZE);
    return got == 1 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page) : 0;
}

void format_bytes(size_t bytes, char* out, size_t size) {
    const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
    if (mb >= 1024.0) std::snprintf(out, size, "%.2f GB", mb / 1024.0);
    else std::snprintf(out, size, "%.1f MB", mb);
}

}  // namespace

// Passes the pixels through untouched unless a shortage was recorded; then it reports the shortage
// and returns null in their place, even if pixels is not null.
void* kx_glue_frame_made(const char* name, void* pixels) {
    size_t needed = 0;
    if (!kx_take_out_of_memory(&needed)) return pixels;
    char held[32], asked[32], text[512];
    format_bytes(process_bytes(), held, sizeof held);
    // A size past any machine's memory is a request that cannot be met at
    // all, not a shortage of this one.
    if (needed > 0 && needed < (static_cast<size_t>(1) << 62)) {
        format_bytes(needed, asked, sizeof asked);
        std::snprintf(text, sizeof text,
                      "%s: out of memory: the frame needed a further %s at once when the process held %s, "
                      "more than the machine or its memory limit gives; the frame is not made",
                      name, asked, held);
    } else {
        // A recorded size of 0 also comes here, since there is no figure to quote.
        std::snprintf(text, sizeof text,
                      "%s: out of memory: the frame needed more than the %s the process held, more than the "
                      "machine or its memory limit gives; the frame is not made",
                      name, held);
    }
    sparkError(text);
    return nullptr;
}

int kx_glue_unbuilt(const char* name) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s: out of memory: the effect could not be built as the plug-in loaded; it cannot run", name);
    sparkError(text);
    return 0;
}

void kx_glue_release_frames() {
    // The bound is inclusive because kx_glue_frame_image accepts SPARK_MAX_CLIPS itself as a slot.
    // Resetting pointer and count makes the next request allocate afresh and a repeated release do
    // nothing.
    for (int i = 0; i <= SPARK_MAX_CLIPS; ++i) {
        if (kx_glue.frame_blocks[i]) kx_image_free(kx_glue.frame_blocks[i], __FILE__, __LINE__);
        kx_glue.frame_blocks[i] = nullptr;
        kx_glue.frame_block_pixels[i] = 0;
    }
}

// Owner and colour are applied on every call, but the address is listed once, so repeated setup
// does not use up the table. The table keeps bare pointers: a widget must live until the list is
// cleared.
void kx_glue_widget(OverlayControlKx& widget, OverlayKx* owner, int r, int g, int b, int a) {
    widget.SetOwner(owner);
    widget.SetColour(r, g, b, a);
    constexpr int capacity = sizeof kx_glue.widgets / sizeof kx_glue.widgets[0];
    for (int i = 0; i < kx_glue.widget_count; ++i)
        if (kx_glue.widgets[i] == &widget) return;
    if (kx_glue.widget_count < capacity) kx_glue.widgets[kx_glue.widget_count++] = &widget;
}

void kx_glue_clear_widgets() { kx_glue.widget_count = 0; }

bool kx_glue_any_grabbed() {
    for (int i = 0; i < kx_glue.widget_count; ++i)
        if (kx_glue.widgets[i]->active && kx_glue.widgets[i]->grabbed) return true;
    return false;
}

bool kx_glue_any_hovered() {
    for (int i = 0; i < kx_glue.widget_count; ++i)
        if (kx_glue.widgets[i]->active && kx_glue.widgets[i]->hover) return true;
    return false;
}

// Reads page 0 alone, so a change made on another page counts only after kx_glue_copy_auto_preview
// has mirrored it. Without the control the answer is false.
bool kx_glue_auto_preview() {
    const SparkBooleanStruct* box = kx_glue.pages[0].auto_preview;
    return box && box->Value;
}

bool kx_glue_clear_overlay() {
    const SparkBooleanStruct* box = kx_glue.pages[0].clear_overlay;
    return box && box->Value;
}

// Pages without the control are skipped as targets, and a source page without it changes nothing.
void kx_glue_copy_resolution(int page) {
    if (page < 0 || page >= KX_GLUE_MAX_PAGES || !kx_glue.pages[page].resolution) return;
    int v = kx_glue.pages[page].resolution->Value;
    for (int p = 0; p < KX_GLUE_MAX_PAGES; ++p)
        if (p != page && kx_glue.pages[p].resolution) kx_glue.pages[p].resolution->Value = v;
}

void kx_glue_copy_auto_preview(int page) {
    if (page < 0 || page >= KX_GLUE_MAX_PAGES || !kx_glue.pages[page].auto_preview) return;
    unsigned char v = kx_glue.pages[page].auto_preview->Value;
    for (int p = 0; p < KX_GLUE_MAX_PAGES; ++p)
        if (p != page && kx_glue.pages[p].auto_preview) kx_glue.pages[p].auto_preview->Value = v;
}

void kx_glue_copy_clear_overlay(int page) {
    if (page < 0 || page >= KX_GLUE_MAX_PAGES || !kx_glue.pages[page].clear_overlay) return;
    unsigned char v = kx_glue.pages[page].clear_overlay->Value;
    for (int p = 0; p < KX_GLUE_MAX_PAGES; ++p)
        if (p != page && kx_glue.pages[p].clear_overlay) kx_glue.pages[p].clear_overlay->Value = v;
}

// ---------------------------------------------------------------------------
// Setup clamp.

namespace {

// A value that is not a number has no nearest end: it takes the default.
template <class T>
T clamped(T v, T lo, T hi, T fallback) {
    // NaN is the only value unequal to itself. Both comparisons below would be false for it, so it
    // would pass through unclamped.
    if (v != v) return fallback;
    return v < lo ? lo : v > hi ? hi : v;
}

}  // namespace

bool kx_clamp_setup_float(int n, SparkFloatStruct& rec, double lo, double hi, double fallback) {
    float v = rec.Value;
    // The limits are narrowed to float first, so that a value stored at a limit compares equal to
    // it. The float nearest 0.1 is slightly above the double 0.1 and would otherwise count as
    // outside.
    float c = clamped(v, static_cast<float>(lo), static_cast<float>(hi), static_cast<float>(fallback));
    // With a NaN in the record this test is false, so the replacement is stored and reported.
    if (c == v) return false;
    rec.Value = c;
    kx_notify(KX_WARN, "setup: control %d: %g is outside %g..%g, set to %g", n, static_cast<double>(v), lo, hi,
              static_cast<double>(c));
    return true;
}

bool kx_clamp_setup_int(int n, SparkIntStruct& rec, int lo, int hi, int fallback) {
    int v = rec.Value;
    int c = clamped(v, lo, hi, fallback);
    if (c == v) return false;
    rec.Value = c;
    kx_notify(KX_WARN, "setup: control %d: %d is outside %d..%d, set to %d", n, v, lo, hi, c);
    return true;
}

bool kx_clamp_setup_list(int n, SparkPupStruct& rec, int count, int fallback, bool nearest) {
    int v = rec.Value;
    if (v >= 0 && v < count) return false;
    // For a list of 4 with nearest set, item -2 becomes 0 and item 7 becomes 3. An empty list
    // would give -1 here, so the next line uses the fallback, which is not itself checked against
    // the list.
    int c = v < 0 ? 0 : count - 1;
    if (count <= 0 || !nearest) c = fallback;
    rec.Value = c;
    kx_notify(KX_WARN, "setup: control %d: item %d is not on the list of %d, set to item %d", n, v, count, c);
    return true;
}

void kx_clamp_setup_pages() {
    for (int p = 0; p < KX_GLUE_MAX_PAGES; ++p) {
        KxGluePage& page = kx_glue.pages[p];
        // A resolution off the list has always meant full size.
        if (page.resolution) kx_clamp_setup_list(page.resolution_n, *page.resolution, KX_RESOLUTION_ITEMS, 0, false);
    }
}
