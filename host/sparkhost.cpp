// The stand-in host's state and its answers to the host functions.
#include "sparkhost.h"

#include "overlay.h"
#include "run_files.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <sstream>
#include <thread>
#include <type_traits>

// Defined beside the host functions; referencing it keeps that object file
// (and so every host function a plug-in looks up) in any program that links
// this library.
extern "C" int sparkhost_functions_anchor(void);

namespace sparkhost {

namespace {

Host* g_current = nullptr;

// The title of the text control in which the flow effects report on each frame.
const char* const kStatusTitle = "Plugin Status";

// Band index of the calling worker thread, -1 outside a fork.
thread_local int t_band = -1;
// The host whose buffers the calling thread is filling, if any.
thread_local Host* t_feeding = nullptr;
std::atomic<int> g_mpinfo_calls{0};

// One line of text, printf-style, for the transcript (our own formats only).
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    char buffer[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    return buffer;
}

// A range bound as the transcript shows it, in the record's own number form.
std::string bound_text(float v) { return fmt("%g", v); }
std::string bound_text(int32_t v) { return fmt("%d", v); }

// A text from the plug-in, quoted and bounded for the transcript.
std::string quoted(const char* text) {
    if (!text) return "(null)";
    std::string out = "\"";
    for (const char* p = text; *p && out.size() < 200; ++p) {
        if (*p == '\n') out += "\\n";
        else if (*p == '\t') out += "\\t";
        else if (*p == '"') out += "\\\"";
        else out += *p;
    }
    return out + "\"";
}

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// Puts one number or text into a title format from the plug-in without
// handing the format itself to printf: only a single conversion of the kinds
// a control title uses is honoured, and its flags, width and precision are
// copied over by us. Anything else stays literal text.
std::string format_title(const char* format, double number, const char* text) {
    if (!format) return "";
    std::string out;
    bool used = false;
    for (const char* p = format; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            p += 2;
            continue;
        }
        const char* q = p + 1;
        std::string spec = "%";
        while (*q && std::strchr("-+ #0", *q)) spec += *q++;
        int digits = 0;
        while (std::isdigit(static_cast<unsigned char>(*q)) && digits < 3) spec += *q++, ++digits;
        if (*q == '.') {
            spec += *q++;
            digits = 0;
            while (std::isdigit(static_cast<unsigned char>(*q)) && digits < 2) spec += *q++, ++digits;
        }
        char conv = *q;
        char piece[256];
        if (!used && std::strchr("fFeEgG", conv) && conv) {
            spec += conv;
            snprintf(piece, sizeof piece, spec.c_str(), number);
        } else if (!used && std::strchr("di", conv) && conv) {
            spec += 'd';
            snprintf(piece, sizeof piece, spec.c_str(), static_cast<int>(number));
        } else if (!used && conv == 's') {
            spec += 's';
            snprintf(piece, sizeof piece, spec.c_str(), text ? text : "");
        } else {
            out += *p++;
            continue;
        }
        used = true;
        out += piece;
        p = q + 1;
    }
    return out;
}

// Whether t is a number written in decimal: a sign, digits with or without
// a point, and an exponent ("4", "+4", "-0.5", ".5", "4e0"). strtod takes
// more: hexadecimal ("0x10" would be 16), "inf" and "nan".
bool is_decimal(const std::string& t) {
    size_t i = t[0] == '+' || t[0] == '-' ? 1 : 0;
    size_t digits = 0;
    for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) ++digits;
    if (i < t.size() && t[i] == '.')
        for (++i; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) ++digits;
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        i += i + 1 < t.size() && (t[i + 1] == '+' || t[i + 1] == '-') ? 2 : 1;
        if (i >= t.size()) return false;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    }
    return i == t.size();
}

// A number as a control, a setup or a script takes it: decimal, blanks
// around it taken, finite; -0 is 0, which the panel shows as "0.00".
bool parse_double(const std::string& text, double& value) {
    std::string t = trim(text);
    if (t.empty() || !is_decimal(t)) return false;
    char* end = nullptr;
    value = std::strtod(t.c_str(), &end);
    if (value == 0) value = 0;
    return end && *end == '\0' && std::isfinite(value);
}

// Exactly `count` numbers, each finite as the float the pen takes: nan,
// inf and values past the float range would reach the effect as such.
bool parse_pen_numbers(const std::string& text, float* out, size_t count) {
    std::istringstream words(text);
    std::string word;
    size_t n = 0;
    for (double d; words >> word; out[n++] = static_cast<float>(d))
        if (n == count || !parse_double(word, d) || std::fabs(d) > FLT_MAX) return false;
    return n == count;
}

bool parse_bool(const std::string& text, bool& value) {
    std::string t = trim(text);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t == "1" || t == "on" || t == "yes" || t == "true") return value = true, true;
    if (t == "0" || t == "off" || t == "no" || t == "false") return value = false, true;
    return false;
}

bool starts_with_nocase(const std::string& text, const std::string& prefix) {
    if (prefix.size() > text.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool equal_nocase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && starts_with_nocase(a, b);
}

// The number an item's text starts with as a word ("16 Samples" is 16;
// "1/2" and "105Prime" start with none).
bool leading_number(const std::string& item, double& value) {
    size_t end = 0;
    while (end < item.size() && !std::isspace(static_cast<unsigned char>(item[end]))) ++end;
    return parse_double(item.substr(0, end), value);
}

// Whether v lies in lo..hi as a control of that number form holds it; v
// becomes the value the control takes. A float control holds floats, so a
// value that rounds to a bound is that bound. A bound as the panel prints
// it, six digits, is the bound too, though the printed number may lie just
// outside it (the float nearest 0.1 is above 0.1).
template <class T>
bool take_in_range(double& v, T lo, T hi) {
    double held = v;
    if constexpr (std::is_floating_point_v<T>)
        if (std::fabs(v) <= FLT_MAX) held = static_cast<T>(v);
    if (held >= lo && held <= hi) {
        v = held;
        return true;
    }
    for (T bound : {lo, hi})
        if (v == std::strtod(bound_text(bound).c_str(), nullptr)) {
            v = bound;
            return true;
        }
    return false;
}

// A setup or a script is read only from a file: a folder opens and reads as
// empty, and a device or a pipe gives whatever it holds, so either would load
// nothing and say nothing.
bool is_readable_file(const std::string& path, const char* what, std::string& error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) error = fmt("%s: cannot read the %s", path.c_str(), what);
    else if (S_ISDIR(st.st_mode)) error = fmt("%s: cannot read the %s (a folder, not a file)", path.c_str(), what);
    else if (!S_ISREG(st.st_mode)) error = fmt("%s: cannot read the %s (not a regular file)", path.c_str(), what);
    else return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Controls

const char* kind_name(ControlKind kind) {
    switch (kind) {
    case ControlKind::Float: return "Float";
    case ControlKind::UserFloat: return "UserFloat";
    case ControlKind::Int: return "Int";
    case ControlKind::Boolean: return "Boolean";
    case ControlKind::Pup: return "Pup";
    case ControlKind::Push: return "Push";
    case ControlKind::String: return "String";
    case ControlKind::Color: return "Color";
    }
    return "?";
}

SparkCallback Control::callback() const {
    switch (kind) {
    case ControlKind::Float:
    case ControlKind::UserFloat: return as_float()->Callback;
    case ControlKind::Int: return as_int()->Callback;
    case ControlKind::Boolean: return as_boolean()->Callback;
    case ControlKind::Pup: return as_pup()->Callback;
    case ControlKind::Push: return as_push()->Callback;
    case ControlKind::String: return as_string()->Callback;
    case ControlKind::Color: return as_color()->Callback;
    }
    return nullptr;
}

std::string Control::title() const {
    switch (kind) {
    case ControlKind::Float:
    case ControlKind::UserFloat: return format_title(as_float()->Title, as_float()->Value, nullptr);
    case ControlKind::Int: return format_title(as_int()->Title, as_int()->Value, nullptr);
    case ControlKind::Boolean: return format_title(as_boolean()->Title, 0, nullptr);
    case ControlKind::Pup: {
        const SparkPupStruct* pup = as_pup();
        int v = pup->Value;
        if (v >= 0 && v < std::min(pup->Count, SPARK_PUP_MAX_ITEMS) && pup->Titles[v])
            return format_title(pup->Titles[v], 0, nullptr);
        return "";
    }
    case ControlKind::Push: return format_title(as_push()->Title, 0, nullptr);
    case ControlKind::String: {
        char text[SPARK_STRING_LENGTH + 1];
        std::memcpy(text, as_string()->Value, SPARK_STRING_LENGTH);
        text[SPARK_STRING_LENGTH] = '\0';
        return format_title(as_string()->Title, 0, text);
    }
    case ControlKind::Color: return "";
    }
    return "";
}

std::string Control::label() const {
    const char* raw = nullptr;
    switch (kind) {
    case ControlKind::Float:
    case ControlKind::UserFloat: raw = as_float()->Title; break;
    case ControlKind::Int: raw = as_int()->Title; break;
    case ControlKind::Boolean: raw = as_boolean()->Title; break;
    case ControlKind::Push: raw = as_push()->Title; break;
    case ControlKind::String: raw = as_string()->Title; break;
    case ControlKind::Pup: {
        // The panel shows a list as its current item, "Shape: Circle"; the
        // text every item has before its colon is the list's title.
        const SparkPupStruct* p = as_pup();
        std::string shared;
        for (int i = 0; i < std::clamp(p->Count, 0, SPARK_PUP_MAX_ITEMS); ++i) {
            const char* t = p->Titles[i];
            const char* colon = t ? std::strchr(t, ':') : nullptr;
            if (!colon) return "";
            std::string head(t, colon);
            if (i == 0) shared = head;
            else if (head != shared) return "";
        }
        return trim(shared);
    }
    default: return "";  // a colour has no title of its own
    }
    if (!raw) return "";
    std::string s(raw);
    size_t cut = s.find('%');
    if (cut != std::string::npos) s.resize(cut);
    while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == ':'))
        s.pop_back();
    return trim(s);
}

std::string Control::item_text(int i) const {
    const SparkPupStruct* p = as_pup();
    if (i < 0 || i >= std::clamp(p->Count, 0, SPARK_PUP_MAX_ITEMS) || !p->Titles[i]) return "";
    std::string t = p->Titles[i];
    std::string head = label();
    if (!head.empty()) t = t.substr(t.find(':') + 1);
    return trim(t);
}

std::string Control::items_text() const {
    std::string out;
    for (int i = 0; i < std::clamp(as_pup()->Count, 0, SPARK_PUP_MAX_ITEMS); ++i)
        out += fmt(" %d=%s", i, item_text(i).c_str());
    return out;
}

std::string Control::value_text() const {
    switch (kind) {
    case ControlKind::Float:
    case ControlKind::UserFloat: return fmt("%g", as_float()->Value);
    case ControlKind::Int: return fmt("%d", as_int()->Value);
    case ControlKind::Boolean: return as_boolean()->Value ? "on" : "off";
    case ControlKind::Pup: return fmt("%d", as_pup()->Value);
    case ControlKind::Push: return "";
    case ControlKind::String: {
        const char* v = as_string()->Value;
        return std::string(v, strnlen(v, SPARK_STRING_LENGTH));
    }
    case ControlKind::Color: {
        const SparkColorStruct* c = as_color();
        return fmt("%d,%d,%d", c->Red, c->Green, c->Blue);
    }
    }
    return "";
}

int Control::page() const {
    if (kind == ControlKind::String && number < SPARK_MAX_CLIPS) return -1;
    if (number < 6) return 0;
    return std::min((number - 6) / 29, 3);
}

// ---------------------------------------------------------------------------
// Clips and names

Clip memory_clip(std::vector<std::vector<uint8_t>> frames, int first) {
    Clip clip;
    clip.first = first;
    clip.last = first + static_cast<int>(frames.size()) - 1;
    auto shared = std::make_shared<std::vector<std::vector<uint8_t>>>(std::move(frames));
    clip.provider = [shared, first](int frame, void* pixels, std::string& error) {
        size_t i = static_cast<size_t>(frame - first);
        if (frame < first || i >= shared->size()) {
            error = fmt("memory clip has no frame %d", frame);
            return false;
        }
        const std::vector<uint8_t>& f = (*shared)[i];
        copy_frame(pixels, f.data(), f.size());
        return true;
    };
    return clip;
}

std::string frame_name(const std::string& pattern, int frame) {
    size_t start = pattern.rfind('#');
    if (start == std::string::npos) return pattern;
    size_t end = start + 1;
    while (start > 0 && pattern[start - 1] == '#') --start;
    char digits[32];
    snprintf(digits, sizeof digits, "%0*d", static_cast<int>(std::min<size_t>(end - start, 20)), frame);
    return pattern.substr(0, start) + digits + pattern.substr(end);
}

void Transcript::add(const std::string& line) {
    if (keep_) lines_.push_back(line);
    if (file_) {
        file_->write(line);
        file_->write("\n", 1);
    }
}

// ---------------------------------------------------------------------------
// Fork workers

// Worker threads kept from fork to fork: an effect forks several times a
// frame, and starting a thread for every band of every fork costs more than
// the bands of a short pass. The calling thread runs band 0.
class ForkPool {
public:
    // Throws when a thread cannot be started (no memory for its stack),
    // with the ones started stopped again.
    explicit ForkPool(int bands) {
        try {
            for (int band = 1; band < bands; ++band) threads_.emplace_back([this, band] { serve(band); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~ForkPool() { stop(); }
    int bands() const { return static_cast<int>(threads_.size()) + 1; }

    // Runs job(0) here and job(1..bands-1) on the workers; returns when
    // every band is done.
    void run(const std::function<void(int)>& job) {
        std::lock_guard<std::mutex> one_fork_at_a_time(fork_);
        {
            std::lock_guard<std::mutex> lock(m_);
            job_ = &job;
            remaining_ = threads_.size();
            ++generation_;
        }
        start_.notify_all();
        job(0);
        std::unique_lock<std::mutex> lock(m_);
        done_.wait(lock, [this] { return remaining_ == 0; });
        job_ = nullptr;
    }

private:
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        start_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    void serve(int band) {
        uint64_t seen = 0;
        for (;;) {
            const std::function<void(int)>* job;
            {
                std::unique_lock<std::mutex> lock(m_);
                start_.wait(lock, [&] { return stop_ || generation_ != seen; });
                if (stop_) return;
                seen = generation_;
                job = job_;
            }
            (*job)(band);
            std::lock_guard<std::mutex> lock(m_);
            if (--remaining_ == 0) done_.notify_one();
        }
    }

    std::mutex fork_, m_;
    std::condition_variable start_, done_;
    std::vector<std::thread> threads_;
    const std::function<void(int)>* job_ = nullptr;
    size_t remaining_ = 0;
    uint64_t generation_ = 0;
    bool stop_ = false;
};

// ---------------------------------------------------------------------------
// Host

Host::Host() {
    sparkhost_functions_anchor();
    previous_ = g_current;
    g_current = this;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) working_dir_ = cwd;
}

Host::~Host() {
    // Reached while a failed allocation unwinds the run too: the plug-in's
    // last calls may need memory in turn, and a destructor must not let
    // that out.
    try {
        unload();
    } catch (const std::bad_alloc&) {
    }
    pool_.reset();
    if (g_current == this) g_current = previous_;
}

Host* Host::current() { return g_current; }

void Host::set_frame_size(int width, int height) {
    width_ = std::max(1, width);
    height_ = std::max(1, height);
}

void Host::set_depth(int bits) { depth_ = bits == 12 ? 12 : 8; }

void Host::set_processors(int count) { processors_ = std::clamp(count, 1, 127); }

void Host::set_clip(int index, Clip clip) { clips_[index] = std::move(clip); }

void Host::set_frame_range(int first, int last) {
    range_first_ = first;
    range_last_ = last;
    range_set_ = true;
    if (!started_) frame_ = first;
}

void Host::write_transcript_to(ReplacedFile* file) {
    // A file named once the plug-in is running starts with the calls so far.
    if (file)
        for (const std::string& line : transcript_.lines()) {
            file->write(line);
            file->write("\n", 1);
        }
    transcript_.open_file(file);
}

size_t Host::frame_bytes() const {
    return static_cast<size_t>(width_) * static_cast<size_t>(height_) * 3u * (depth_ == 12 ? 2u : 1u);
}

std::vector<uint8_t>& Host::input(int clip) { return inputs_[std::clamp(clip, 0, SPARK_MAX_CLIPS - 1)]; }

SparkInfo Host::info() const {
    SparkInfo info;
    std::memset(&info, 0, sizeof info);
    info.Mode = 1;
    info.Frame = frame_;
    int first = range_first_, last = range_last_;
    if (!range_set_) {
        auto it = clips_.find(0);
        if (it != clips_.end()) first = it->second.first, last = it->second.last;
    }
    info.FrameCount = frame_count_ > 0 ? frame_count_ : std::max(1, last - first + 1);
    info.Width = width_;
    info.Height = height_;
    info.BitsPerPixel = depth_ == 12 ? 48 : 24;
    info.Processors = static_cast<signed char>(processors_);
    return info;
}

void Host::entry(const char* name) { log(fmt("> %s", name)); }

bool Host::load(const std::string& path, std::string& error) {
    if (handle_) {
        error = fmt("%s: a plug-in is already loaded", path.c_str());
        return false;
    }
    try {
        prepare_buffers();
    } catch (const std::bad_alloc&) {
        error = fmt("%s: no memory for frames of %dx%d", path.c_str(), width_, height_);
        return false;
    }
    entry("load");
    // RTLD_LOCAL keeps one plug-in's symbols away from the next; the host
    // functions resolve against this program, which exports them. A name
    // without a folder is the file in the current folder: dlopen would
    // search the library path for it and could load another file so named.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        error = fmt("%s: cannot load the plug-in (%s)", path.c_str(), why ? why : "unknown reason");
        return false;
    }
    initialise_ = reinterpret_cast<SparkInitialiseEntry>(dlsym(handle, "SparkInitialise"));
    process_ = reinterpret_cast<SparkProcessEntry>(dlsym(handle, "SparkProcess"));
    if (!initialise_ || !process_) {
        error = fmt("%s: not a plug-in (no SparkInitialise or SparkProcess)", path.c_str());
        dlclose(handle);
        initialise_ = nullptr;
        process_ = nullptr;
        return false;
    }
    handle_ = handle;
    plugin_path_ = path;
    uninitialise_ = reinterpret_cast<SparkUnInitialiseEntry>(dlsym(handle, "SparkUnInitialise"));
    process_start_ = reinterpret_cast<SparkProcessStartEntry>(dlsym(handle, "SparkProcessStart"));
    overlay_ = reinterpret_cast<SparkOverlayEntry>(dlsym(handle, "SparkOverlay"));
    interact_ = reinterpret_cast<SparkInteractEntry>(dlsym(handle, "SparkInteract"));
    discover_controls();

    auto clips = reinterpret_cast<SparkClipsEntry>(dlsym(handle, "SparkClips"));
    clip_count_ = 1;
    if (clips) {
        entry("SparkClips");
        clip_count_ = clips();
        log(fmt("< SparkClips = %d", clip_count_));
        if (clip_count_ < 0 || clip_count_ > SPARK_MAX_CLIPS) {
            error = fmt("%s: SparkClips returned %d, outside 0..%d", path.c_str(), clip_count_, SPARK_MAX_CLIPS);
            unload();
            return false;
        }
    }
    if (auto temps = reinterpret_cast<SparkMemoryTempBuffersEntry>(dlsym(handle, "SparkMemoryTempBuffers"))) {
        entry("SparkMemoryTempBuffers");
        temps();
    }
    entry("SparkInitialise");
    const size_t errors_before = errors_.size();
    in_initialise_ = true;
    int r = initialise_(info());
    in_initialise_ = false;
    log(fmt("< SparkInitialise = %d", r));
    // 0 with an error said is a plug-in that cannot run (one whose effect
    // could not be built for memory): the load fails in its words.
    if (r == 0 && errors_.size() > errors_before) {
        error = fmt("%s: cannot start the plug-in: %s", path.c_str(), errors_[errors_before].c_str());
        unload();
        return false;
    }
    for (size_t i = errors_before; i < errors_.size(); ++i)
        std::fprintf(stderr, "sparkhost: plug-in error: %s\n", errors_[i].c_str());
    if (auto ce = reinterpret_cast<SparkChannelEditorEntry>(dlsym(handle, "SparkChannelEditor"))) {
        entry("SparkChannelEditor");
        ce();
    }
    return true;
}

void Host::unload() {
    if (!handle_) return;
    if (uninitialise_) {
        entry("SparkUnInitialise");
        uninitialise_(info());
    }
    entry("unload");
    // Threads that ran the plug-in's code hold its thread-local state, and
    // the plug-in cannot go while they live.
    pool_.reset();
    dlclose(handle_);
    handle_ = nullptr;
    initialise_ = nullptr;
    uninitialise_ = nullptr;
    process_ = nullptr;
    process_start_ = nullptr;
    overlay_ = nullptr;
    interact_ = nullptr;
    pending_browser_ = nullptr;
    controls_.clear();
    started_ = false;
}

void Host::discover_controls() {
    static const ControlKind kinds[] = {ControlKind::Float, ControlKind::UserFloat, ControlKind::Int,
                                        ControlKind::Boolean, ControlKind::Pup, ControlKind::Push,
                                        ControlKind::String, ControlKind::Color};
    controls_.clear();
    for (int n = 0; n < SPARK_MAX_CONTROLS; ++n) {
        for (ControlKind k : kinds) {
            char name[64];
            snprintf(name, sizeof name, "Spark%s%d", kind_name(k), n);
            if (void* record = dlsym(handle_, name)) controls_.push_back({n, k, record});
        }
    }
}

void Host::prepare_buffers() {
    result_.assign(frame_bytes(), 0);
    for (auto& in : inputs_) in.assign(frame_bytes(), 0);
    for (auto& t : temps_) t.pixels.assign(frame_bytes(), 0);
}

void Host::stamp_low_bits(void* pixels, int first, int last, bool clear) const {
    if (depth_ != 12) return;
    const uint16_t keep = clear ? 0 : 0xfff0;
    uint16_t* w = static_cast<uint16_t*>(pixels) + static_cast<size_t>(first) * width_ * 3;
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < width_; ++x)
            for (int c = 0; c < 3; ++c, ++w) *w = static_cast<uint16_t>((*w & keep) | host_low_bits(x, y, c));
}

ForkPool* Host::fork_pool() {
    if (pool_ && pool_->bands() == processors_) return pool_.get();
    pool_.reset();
    // Without the memory for the workers' threads the bands run on the
    // calling thread, one after another, to the same picture.
    try {
        pool_ = std::make_unique<ForkPool>(processors_);
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    return pool_.get();
}

void Host::over_rows(const std::function<void(int first, int last)>& part) {
    const int bands = std::min(processors_, height_);
    if (height_ < 1) return;
    if (serial_ || t_band >= 0 || bands <= 1) {
        part(0, height_ - 1);
        return;
    }
    ForkPool* pool = fork_pool();
    if (!pool) {
        part(0, height_ - 1);
        return;
    }
    pool->run([&](int band) {
        if (band >= bands) return;
        int first = static_cast<int>(static_cast<int64_t>(height_) * band / bands);
        int end = static_cast<int>(static_cast<int64_t>(height_) * (band + 1) / bands);
        if (end > first) part(first, end - 1);
    });
}

void copy_frame(void* pixels, const void* frame, size_t bytes) {
    Host* host = t_feeding;
    if (!host || bytes != host->frame_bytes() || host->height_ < 1) {
        std::memcpy(pixels, frame, bytes);
        return;
    }
    const size_t row = bytes / static_cast<size_t>(host->height_);
    host->over_rows([&](int first, int last) {
        size_t at = row * static_cast<size_t>(first);
        std::memcpy(static_cast<uint8_t*>(pixels) + at, static_cast<const uint8_t*>(frame) + at,
                    row * static_cast<size_t>(last - first + 1));
    });
}

bool Host::fill_input(int clip, int frame, void* pixels, std::string& error) {
    auto it = clips_.find(clip);
    if (it == clips_.end() || !it->second.provider) {
        error = fmt("clip %d is not given", clip);
        return false;
    }
    const Clip& c = it->second;
    // A clip holds its end frames beyond its range, as a clip on a timeline does.
    int f = std::clamp(frame, c.first, std::max(c.first, c.last));
    Host* outer = t_feeding;
    t_feeding = this;
    bool ok = c.provider(f, pixels, error);
    t_feeding = outer;
    if (!ok) return false;
    if (depth_ == 12) over_rows([&](int first, int last) { stamp_low_bits(pixels, first, last, false); });
    return true;
}

bool Host::process(int frame, std::string& error) {
    if (!handle_) {
        error = "no plug-in loaded";
        return false;
    }
    if (result_.size() != frame_bytes()) prepare_buffers();
    frame_ = frame;
    inputs_frame_ = -1;
    for (int i = 0; i < clip_count_; ++i)
        if (!fill_input(i, frame, inputs_[i].data(), error)) return false;
    inputs_frame_ = frame;
    // The result buffer arrives holding the host's own low bits only.
    const size_t row = result_.size() / static_cast<size_t>(std::max(height_, 1));
    over_rows([&](int first, int last) {
        if (depth_ == 12) stamp_low_bits(result_.data(), first, last, true);
        else std::memset(result_.data() + row * first, 0, row * static_cast<size_t>(last - first + 1));
    });
    if (!started_ && process_start_) {
        entry("SparkProcessStart");
        process_start_();
    }
    started_ = true;
    // Texts are compared before and after: a status the plug-in set during
    // this frame is its word on this frame.
    std::map<int, std::pair<std::string, int>> texts;
    for (const Control& c : controls_)
        if (c.kind == ControlKind::String) texts[c.number] = {trim(c.value_text()), control_updates(c.number)};
    const size_t errors_before = errors_.size();
    frame_failures_.clear();
    frame_warnings_.clear();
    entry(fmt("SparkProcess frame %d", frame).c_str());
    in_process_ = true;
    worker_out_of_memory_ = false;
    void* out = nullptr;
    bool ran_out = false;
    // An effect that lets a failed allocation's exception out is failed
    // with the frame, not the run.
    try {
        out = process_(info());
    } catch (const std::bad_alloc&) {
        ran_out = true;
    }
    in_process_ = false;
    if (ran_out || worker_out_of_memory_)
        frame_failures_.push_back(fmt("%s ran out of memory in frame %d%s", plugin_path_.c_str(), frame,
                                      ran_out ? "" : " (on a worker thread)"));
    run_pending_browser();
    for (size_t i = errors_before; i < errors_.size(); ++i) frame_failures_.push_back(errors_[i]);
    for (const Control& c : controls_) {
        if (c.kind != ControlKind::String) continue;
        const auto& before = texts[c.number];
        std::string now = trim(c.value_text());
        if (now == before.first && control_updates(c.number) == before.second) continue;
        if (now.rfind("E:", 0) == 0 || now.rfind("ERROR", 0) == 0) frame_failures_.push_back(now);
        else if (now.rfind("W:", 0) == 0) frame_warnings_.push_back(now);
        // A flow effect's status reads "Ready." after a frame that did its
        // work. Any other word it leaves there is the effect saying that the
        // frame is not the one asked for, such as Kx-Tervant passing its
        // input through ("Turn on PROCESS NOW to process") when a setup
        // restored Process Now ticked: it must not pass unseen.
        else if (c.label() == kStatusTitle && now != "Ready.") frame_warnings_.push_back(now);
    }
    if (!out) {
        // A frame the effect said why it did not make is failed in its words.
        error = frame_failures_.empty() ? fmt("%s: SparkProcess gave no frame for frame %d", plugin_path_.c_str(), frame)
                                        : frame_failures_.front();
        return false;
    }
    return accept_result(out, "SparkProcess", error);
}

bool Host::accept_result(void* out, const char* what, std::string& error) {
    if (out != result_.data()) {
        // A plug-in may hand back another host buffer; what it points at is the frame.
        const uint8_t* p = static_cast<const uint8_t*>(out);
        bool known = false;
        for (auto& in : inputs_) known |= p == in.data();
        for (auto& t : temps_) known |= p == t.pixels.data();
        if (!known) {
            error = fmt("%s: %s returned a pointer that is no host buffer", plugin_path_.c_str(), what);
            return false;
        }
        std::memcpy(result_.data(), p, result_.size());
    }
    have_result_ = true;
    return true;
}

bool Host::ensure_inputs(std::string& error) {
    if (inputs_frame_ == frame_) return true;
    if (result_.size() != frame_bytes()) prepare_buffers();
    for (int i = 0; i < clip_count_; ++i)
        if (!fill_input(i, frame_, inputs_[i].data(), error)) return false;
    inputs_frame_ = frame_;
    return true;
}

bool Host::interact(float pressure, float x, float y, std::string& error, bool* rendered) {
    if (rendered) *rendered = false;
    if (!handle_) {
        error = "no plug-in loaded";
        return false;
    }
    pen_x_ = x;
    pen_y_ = y;
    if (!interact_) {
        error = fmt("%s: the plug-in takes no pen (no SparkInteract)", plugin_path_.c_str());
        return false;
    }
    // The pen may re-render the frame: its inputs must be there. A host
    // without clips still passes the pen on.
    std::string ignored;
    ensure_inputs(ignored);
    draw_viewer();
    entry(fmt("SparkInteract pressure %g at %g %g", pressure, x, y).c_str());
    void* out = interact_(info(), pressure, x, y);
    run_pending_browser();
    if (!out) return true;
    if (rendered) *rendered = true;
    return accept_result(out, "SparkInteract", error);
}

void Host::CanvasDeleter::operator()(OverlayCanvas* canvas) const {
#ifdef KX_HAVE_OSMESA
    delete canvas;
#else
    (void)canvas;  // never made without OSMesa
#endif
}

void Host::draw_viewer() {
#ifdef KX_HAVE_OSMESA
    if (!overlay_) return;
    int w = std::max(1, static_cast<int>(std::lround(width_ * viewer_zoom_)));
    int h = std::max(1, static_cast<int>(std::lround(height_ * viewer_zoom_)));
    std::string ignored;
    if (!canvas_) canvas_.reset(new OverlayCanvas);
    if (!canvas_->open(w, h, ignored)) return;
    entry(fmt("SparkOverlay zoom %g (viewer)", viewer_zoom_).c_str());
    overlay_(info(), viewer_zoom_);
#endif
}

bool Host::render_overlay(float zoom, std::vector<uint8_t>& rgb, int& width, int& height, std::string& error) {
    if (!handle_) {
        error = "no plug-in loaded";
        return false;
    }
    if (!overlay_) {
        error = fmt("%s: the plug-in draws no overlay (no SparkOverlay)", plugin_path_.c_str());
        return false;
    }
    if (!(zoom > 0.0f) || zoom > 16.0f) {
        error = fmt("overlay zoom %g is outside 0..16", zoom);
        return false;
    }
#ifdef KX_HAVE_OSMESA
    // The background is the frame the viewer shows: the last result, or the
    // first input before anything was rendered; 12-bit frames by their top byte.
    std::string ignored;
    if (!have_result_) ensure_inputs(ignored);
    const std::vector<uint8_t>& shown = have_result_ || clip_count_ == 0 ? result_ : inputs_[0];
    std::vector<uint8_t> background(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 3u, 0);
    if (shown.size() == frame_bytes()) {
        if (depth_ == 12) {
            const uint16_t* w = reinterpret_cast<const uint16_t*>(shown.data());
            for (size_t i = 0; i < background.size(); ++i) background[i] = static_cast<uint8_t>(w[i] >> 8);
        } else {
            std::memcpy(background.data(), shown.data(), background.size());
        }
    }
    width = std::max(1, static_cast<int>(std::lround(width_ * zoom)));
    height = std::max(1, static_cast<int>(std::lround(height_ * zoom)));
    if (!canvas_) canvas_.reset(new OverlayCanvas);
    if (!canvas_->open(width, height, error)) return false;
    canvas_->draw_background(background.data(), width_, height_, zoom);
    entry(fmt("SparkOverlay zoom %g", zoom).c_str());
    gl_recorder_.start();
    overlay_(info(), zoom);
    gl_recorder_.stop();
    canvas_->read(rgb);
    return true;
#else
    (void)rgb, (void)width, (void)height;
    error = "this sparkhost was built without OSMesa: no overlays";
    return false;
#endif
}

const Control* Host::find(int number, ControlKind kind) const {
    for (const Control& c : controls_)
        if (c.number == number && c.kind == kind) return &c;
    return nullptr;
}

std::string Host::control_name(const Control& c) const {
    // A list whose items share no title ("FULL", "1/2", ...) is known by
    // the item it shows, as the panel and --list show it.
    if (c.kind == ControlKind::Pup && c.label().empty()) return c.item_text(c.as_pup()->Value);
    if (c.kind != ControlKind::Color) return c.label();
    auto named = ce_names_.find(c.number);
    if (named != ce_names_.end() && !trim(named->second).empty()) return trim(named->second);
    // A colour's sliders follow it as "... R", "... G", "... B": what they
    // share is the colour's title.
    std::string shared;
    const char* ends[] = {" R", " G", " B"};
    for (int i = 0; i < 3; ++i) {
        const Control* s = find(c.number + 1 + i, ControlKind::Float);
        std::string l = s ? s->label() : "";
        if (l.size() < 3 || l.compare(l.size() - 2, 2, ends[i]) != 0) return "";
        l.resize(l.size() - 2);
        if (i == 0) shared = l;
        else if (l != shared) return "";
    }
    return trim(shared);
}

std::string Host::control_ref(const Control& c) const {
    std::string name = control_name(c);
    return fmt("control %s (%s)", control_number(c).c_str(), name.empty() ? kind_name(c.kind) : name.c_str());
}

std::string Host::control_number(const Control& c) const {
    if (c.kind == ControlKind::UserFloat) return fmt("%du", c.number);
    if (c.kind == ControlKind::Push)
        for (const Control& other : controls_)
            if (other.number == c.number && other.kind != ControlKind::Push && other.kind != ControlKind::UserFloat)
                return fmt("%db", c.number);
    return fmt("%d", c.number);
}

const Control* Host::resolve(const std::string& raw, std::string& error) const {
    std::string name = trim(raw);
    if (name.empty()) {
        error = "empty control name";
        return nullptr;
    }
    const size_t digits = name.find_first_not_of("0123456789");
    const char suffix = digits == std::string::npos ? '\0' : static_cast<char>(std::tolower(name[digits]));
    if (digits != 0 && (digits == std::string::npos || (digits + 1 == name.size() && (suffix == 'u' || suffix == 'b')))) {
        int n = std::atoi(name.c_str());
        // The plain number: the page control first, then a button, the user
        // control only when it is all there is.
        auto rank = [](const Control& c) { return c.kind == ControlKind::UserFloat ? 2 : c.kind == ControlKind::Push; };
        const Control* found = nullptr;
        for (const Control& c : controls_) {
            if (c.number != n) continue;
            if (suffix == 'u' && c.kind != ControlKind::UserFloat) continue;
            if (suffix == 'b' && c.kind != ControlKind::Push) continue;
            if (!found || rank(c) < rank(*found)) found = &c;
        }
        if (!found) error = fmt("control %s: no such control", name.c_str());
        return found;
    }
    std::vector<const Control*> hits, exact;
    for (const Control& c : controls_) {
        std::string label = control_name(c);
        if (label.empty() || !starts_with_nocase(label, name)) continue;
        hits.push_back(&c);
        if (label.size() == name.size()) exact.push_back(&c);
    }
    if (hits.empty()) {
        error = fmt("control \"%s\": no control title starts so (--list shows them)", name.c_str());
        return nullptr;
    }
    // A title that is the name itself wins over titles that merely start so,
    // but only when it is the one such title.
    if (exact.size() == 1 || (!exact.empty() && !unique_names_)) return exact[0];
    if (hits.size() == 1) return hits[0];
    std::string list;
    for (const Control* c : exact.empty() ? hits : exact)
        list += fmt("\n  %s on page %d", control_ref(*c).c_str(), c->page());
    error = fmt("control \"%s\" names several controls; give its number:%s", name.c_str(), list.c_str());
    return nullptr;
}

bool Host::set_value(const Control& c, const std::string& value, std::string& error) {
    double d = 0;
    const std::string title = control_ref(c);
    auto bad = [&](const char* what) {
        error = fmt("%s: \"%s\" is not %s", title.c_str(), value.c_str(), what);
        return false;
    };
    // d into the record when inside its range; the range is quoted in the
    // record's own number form, the value as it was typed.
    auto store_in_range = [&](auto* r) {
        if (!take_in_range(d, r->Min, r->Max)) {
            error = fmt("%s: %s is outside %s..%s", title.c_str(), trim(value).c_str(),
                        bound_text(r->Min).c_str(), bound_text(r->Max).c_str());
            return false;
        }
        r->Value = static_cast<decltype(r->Value)>(d);
        return true;
    };
    switch (c.kind) {
    case ControlKind::Float:
    case ControlKind::UserFloat: {
        if (!parse_double(value, d)) return bad("a number");
        if (!store_in_range(c.as_float())) return false;
        break;
    }
    case ControlKind::Int: {
        if (!parse_double(value, d) || d != std::floor(d)) return bad("a whole number");
        if (!store_in_range(c.as_int())) return false;
        break;
    }
    case ControlKind::Boolean: {
        bool b = false;
        if (!parse_bool(value, b)) return bad("on or off");
        c.as_boolean()->Value = b ? 1 : 0;
        break;
    }
    case ControlKind::Pup: {
        SparkPupStruct* p = c.as_pup();
        const int count = std::clamp(p->Count, 0, SPARK_PUP_MAX_ITEMS);
        const std::string want = trim(value);
        // A number, however it is spelt (4, 04, +4, 4.0, 4e0), is item N by
        // its number and names the items whose text starts with that number
        // as a word ("4" is "4 Samples"; "1" is neither "16 Samples" nor
        // "1/2"). Other text names the items it starts, with or without the
        // list's title, and an item that is the text itself, as the panel
        // or --list shows it, wins over those it merely starts.
        const bool number = parse_double(want, d);
        std::vector<int> hits, whole;
        for (int i = 0; !want.empty() && i < count; ++i) {
            const std::string item = c.item_text(i), titled = p->Titles[i] ? trim(p->Titles[i]) : "";
            double lead = 0;
            if (number) {
                if (leading_number(item, lead) && lead == d) hits.push_back(i);
            } else if (equal_nocase(item, want) || equal_nocase(titled, want)) {
                whole.push_back(i);
            } else if (starts_with_nocase(item, want) || starts_with_nocase(titled, want)) {
                hits.push_back(i);
            }
        }
        if (!whole.empty()) hits = whole;
        if (hits.size() > 1) {
            std::string list;
            for (int i : hits) list += fmt(" %d=%s", i, c.item_text(i).c_str());
            error = fmt("%s: \"%s\" starts several items:%s", title.c_str(), want.c_str(), list.c_str());
            return false;
        }
        const int by_number = number && d == std::floor(d) && d >= 0 && d < count ? static_cast<int>(d) : -1;
        // Item N, unless the text of another item is that number too:
        // which was meant cannot be told, so neither is taken.
        if (by_number >= 0 && !hits.empty() && hits[0] != by_number) {
            error = fmt("%s: \"%s\" is item %d (%s) by its number and item %d (%s) by its text; give the "
                        "item's text",
                        title.c_str(), want.c_str(), by_number, c.item_text(by_number).c_str(), hits[0],
                        c.item_text(hits[0]).c_str());
            return false;
        }
        const int chosen = by_number >= 0 ? by_number : hits.empty() ? -1 : hits[0];
        if (chosen < 0) {
            if (number) error = fmt("%s: item %s is not in the list; items:%s", title.c_str(), want.c_str(),
                                    c.items_text().c_str());
            else error = fmt("%s: \"%s\" is not an item of the list; items:%s", title.c_str(), value.c_str(),
                             c.items_text().c_str());
            return false;
        }
        p->Value = chosen;
        break;
    }
    case ControlKind::String: {
        SparkStringStruct* s = c.as_string();
        if (value.size() >= SPARK_STRING_LENGTH) {
            error = fmt("%s: the text is %zu characters, at most %d fit", title.c_str(),
                        value.size(), SPARK_STRING_LENGTH - 1);
            return false;
        }
        snprintf(s->Value, SPARK_STRING_LENGTH, "%s", value.c_str());
        break;
    }
    case ControlKind::Color: {
        int r, g, b;
        char tail;
        if (std::sscanf(value.c_str(), "%d,%d,%d%c", &r, &g, &b, &tail) != 3 || r < 0 || r > 255 || g < 0 ||
            g > 255 || b < 0 || b > 255)
            return bad("R,G,B bytes");
        SparkColorStruct* col = c.as_color();
        col->Red = static_cast<unsigned char>(r);
        col->Green = static_cast<unsigned char>(g);
        col->Blue = static_cast<unsigned char>(b);
        break;
    }
    case ControlKind::Push:
        error = fmt("%s is a button and holds no value", title.c_str());
        return false;
    }
    log(fmt("= set %s%d %s", kind_name(c.kind), c.number, c.value_text().c_str()));
    return true;
}

void* Host::call_callback(const Control& c, int reason) {
    SparkCallback cb = c.callback();
    if (!cb) return nullptr;
    std::string ignored;
    ensure_inputs(ignored);
    entry(fmt("callback %s%d reason %d", kind_name(c.kind), c.number, reason).c_str());
    in_callback_ = true;
    void* r = cb(reason, info());
    in_callback_ = false;
    run_pending_browser();
    return r;
}

bool Host::touch(const std::string& name, const std::string& value, std::string& error) {
    const Control* c = resolve(name, error);
    if (!c || !set_value(*c, value, error)) return false;
    call_callback(*c, 1);
    return true;
}

bool Host::push(const std::string& name, std::string& error) {
    const Control* c = resolve(name, error);
    if (!c) return false;
    if (c->kind != ControlKind::Push) {
        error = fmt("%s is not a button", control_ref(*c).c_str());
        return false;
    }
    call_callback(*c, 1);
    return true;
}

bool Host::run_script(const std::string& path, std::string& error) {
    if (!is_readable_file(path, "script", error)) return false;
    std::ifstream in(path);
    if (!in) {
        error = fmt("%s: cannot read the script", path.c_str());
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        std::istringstream words(t);
        std::string verb;
        words >> verb;
        std::string rest;
        std::getline(words, rest);
        rest = trim(rest);
        std::string why;
        bool ok = true;
        if (verb == "confirm") {
            bool b = false;
            ok = parse_bool(rest, b);
            if (ok) queue_confirm(b);
            else why = "confirm takes yes or no";
        } else if (verb == "browse") {
            queue_browse_path(rest);
        } else if (verb == "set") {
            size_t eq = rest.find('=');
            if (eq == std::string::npos) ok = false, why = "set takes NAME=VALUE";
            else ok = touch(rest.substr(0, eq), rest.substr(eq + 1), why);
        } else if (verb == "push") {
            ok = push(rest, why);
        } else if (verb == "press" || verb == "hover") {
            float at[2];
            if (!parse_pen_numbers(rest, at, 2)) ok = false, why = verb + " takes X Y, finite numbers";
            else ok = interact(verb == "press" ? 1.0f : 0.0f, at[0], at[1], why);
        } else if (verb == "drag") {
            // The pen goes down where it is and moves in equal steps; a drag
            // with no press before it starts with one.
            float a[5];
            const bool good = parse_pen_numbers(rest, a, 5) && a[4] >= 1 && a[4] <= 100000 && a[4] == std::floor(a[4]);
            const int steps = good ? static_cast<int>(a[4]) : 0;
            if (!good) {
                ok = false;
                why = "drag takes X0 Y0 X1 Y1 STEPS, finite numbers and 1 to 100000 steps";
            }
            for (int i = 0; ok && i <= steps; ++i) {
                float t = static_cast<float>(i) / static_cast<float>(steps);
                ok = interact(1.0f, a[0] + (a[2] - a[0]) * t, a[1] + (a[3] - a[1]) * t, why);
            }
        } else if (verb == "release") {
            if (!rest.empty()) ok = false, why = "release takes nothing";
            else ok = interact(0.0f, pen_x_, pen_y_, why);
        } else if (verb == "render") {
            if (!rest.empty()) ok = false, why = "render takes nothing";
            else ok = process(frame_, why);
        } else {
            ok = false;
            why = fmt("unknown command \"%s\"", verb.c_str());
        }
        if (!ok) {
            error = fmt("%s:%d: %s", path.c_str(), number, why.c_str());
            return false;
        }
    }
    return true;
}

std::string Host::describe() const {
    std::ostringstream out;
    out << "Plug-in " << plugin_path_ << "\n";
    out << "Clips: " << clip_count_ << "\n";
    for (int i = 0; i < clip_count_; ++i) {
        auto t = clip_titles_.find(i);
        std::string label;
        if (const Control* s = find(i, ControlKind::String)) label = s->value_text();
        out << "  clip " << i << ": " << (t != clip_titles_.end() ? t->second : std::string("(untitled)"));
        if (!label.empty()) out << "  [" << label << "]";
        out << "\n";
    }
    for (int page = 0; page < 4; ++page) {
        bool any = false;
        for (const Control& c : controls_) {
            if (c.page() != page) continue;
            if (!any) {
                auto t = page_titles_.find(page);
                out << "Page " << page << ": " << (t != page_titles_.end() ? t->second : std::string("")) << "\n";
                any = true;
            }
            std::string title = c.kind == ControlKind::Color ? control_name(c) : c.title();
            out << fmt("  %3s %-9s %-32s", control_number(c).c_str(), kind_name(c.kind), title.c_str());
            switch (c.kind) {
            case ControlKind::Float:
            case ControlKind::UserFloat:
                out << fmt(" value %g range %g..%g", c.as_float()->Value, c.as_float()->Min, c.as_float()->Max);
                break;
            case ControlKind::Int:
                out << fmt(" value %d range %d..%d", c.as_int()->Value, c.as_int()->Min, c.as_int()->Max);
                break;
            case ControlKind::Pup: {
                const SparkPupStruct* p = c.as_pup();
                out << fmt(" value %d items", p->Value);
                for (int i = 0; i < std::clamp(p->Count, 0, SPARK_PUP_MAX_ITEMS); ++i)
                    out << " " << i << "=" << (p->Titles[i] ? p->Titles[i] : "");
                break;
            }
            case ControlKind::Push: break;
            default: out << " value " << c.value_text(); break;
            }
            if (hidden(c.number)) out << " (hidden)";
            out << "\n";
        }
    }
    return out.str();
}

bool Host::hidden(int control) const {
    auto it = hidden_.find(control);
    return it != hidden_.end() && it->second;
}

int Host::control_updates(int control) const {
    auto it = updates_.find(control);
    return it == updates_.end() ? 0 : it->second;
}

void Host::run_pending_browser() {
    if (!pending_browser_) return;
    SparkFileBrowserCallback cb = pending_browser_;
    std::string path = pending_browser_path_;
    pending_browser_ = nullptr;
    entry(fmt("file browser callback %s", quoted(path.c_str()).c_str()).c_str());
    cb(path.c_str());
}

// ---------------------------------------------------------------------------
// Host functions

float Host::api_version() {
    log(fmt("sparkAPIVersionInfo() = %.1f", api_version_));
    return api_version_;
}

void Host::error(const char* text) {
    log("sparkError(" + quoted(text) + ")");
    errors_.push_back(text ? text : "");
    // One said during a frame is that frame's failure, which the run names
    // once, with the frame.
    if (!in_process_ && !in_initialise_) std::fprintf(stderr, "sparkhost: plug-in error: %s\n", text ? text : "");
}

void Host::message(const char* text) {
    log("sparkMessage(" + quoted(text) + ")");
    messages_.push_back(text ? text : "");
}

int Host::message_confirm(const char* text) {
    // The artist says yes unless the script says otherwise.
    bool answer = true;
    if (!confirms_.empty()) {
        answer = confirms_.front();
        confirms_.pop_front();
    }
    log(fmt("sparkMessageConfirm(%s) = %d", quoted(text).c_str(), answer ? 1 : 0));
    return answer ? 1 : 0;
}

bool Host::parse_setup_line(const std::string& line, std::string& problem) {
    std::istringstream in(line);
    int number = -1;
    std::string kind;
    if (!(in >> number >> kind)) {
        problem = "expected: control kind value";
        return false;
    }
    std::string value;
    std::getline(in, value);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    for (const Control& c : controls_) {
        if (c.number != number || kind != kind_name(c.kind)) continue;
        if (c.kind == ControlKind::Push) return true;
        if (c.kind == ControlKind::Color) {
            int r, g, b, a;
            if (std::sscanf(value.c_str(), "%d %d %d %d", &r, &g, &b, &a) != 4) {
                problem = "colour needs four bytes";
                return false;
            }
            SparkColorStruct* col = c.as_color();
            col->Red = static_cast<unsigned char>(r);
            col->Green = static_cast<unsigned char>(g);
            col->Blue = static_cast<unsigned char>(b);
            col->Alpha = static_cast<unsigned char>(a);
            return true;
        }
        double d = 0;
        // A stored value outside what the panel could have produced is
        // refused, not clamped: the look would silently differ from the one
        // stored. Unchecked loads pass it on for the plug-in's own guards.
        auto outside = [&](auto lo, auto hi) {
            if (!setup_checked_ || take_in_range(d, lo, hi)) return false;
            problem = fmt("%s: stored value %s is outside %s..%s", control_ref(c).c_str(),
                          trim(value).c_str(), bound_text(lo).c_str(), bound_text(hi).c_str());
            return true;
        };
        switch (c.kind) {
        case ControlKind::Float:
        case ControlKind::UserFloat:
            if (!parse_double(value, d)) break;
            if (outside(c.as_float()->Min, c.as_float()->Max)) return false;
            c.as_float()->Value = static_cast<float>(d);
            return true;
        case ControlKind::Int:
            if (!parse_double(value, d)) break;
            if (outside(c.as_int()->Min, c.as_int()->Max)) return false;
            // A whole number past 32 bits can only be held at its end.
            d = std::clamp(d, double(INT32_MIN), double(INT32_MAX));
            c.as_int()->Value = static_cast<int32_t>(d);
            return true;
        case ControlKind::Boolean:
            // Any value but 0 is "on". Effects keep their own byte for it
            // (Kx-Flare's Match Scales stores 3), which goes back as it was.
            if (!parse_double(value, d)) break;
            if (d == 0) c.as_boolean()->Value = 0;
            else if (d >= 1 && d <= 255 && d == std::floor(d)) c.as_boolean()->Value = static_cast<unsigned char>(d);
            else c.as_boolean()->Value = 1;
            return true;
        case ControlKind::Pup: {
            if (!parse_double(value, d)) break;
            const SparkPupStruct* p = c.as_pup();
            if (outside(0, std::clamp(p->Count, 0, SPARK_PUP_MAX_ITEMS) - 1)) {
                problem += " (items" + c.items_text() + ")";
                return false;
            }
            d = std::clamp(d, double(INT32_MIN), double(INT32_MAX));
            c.as_pup()->Value = static_cast<int32_t>(d);
            return true;
        }
        case ControlKind::String:
            snprintf(c.as_string()->Value, SPARK_STRING_LENGTH, "%s", value.c_str());
            return true;
        default: break;
        }
        problem = fmt("bad value \"%s\"", value.c_str());
        return false;
    }
    problem = fmt("the plug-in has no control %s%d", kind.c_str(), number);
    return false;
}

void Host::load_setup(SparkInfo*) {
    log(fmt("sparkLoadSetup(%s)", setup_file_.empty() ? "none" : quoted(setup_file_.c_str()).c_str()));
    if (setup_file_.empty()) return;
    if (std::string why; !is_readable_file(setup_file_, "setup", why)) {
        setup_problems_.push_back(why);
        return;
    }
    std::ifstream in(setup_file_);
    if (!in) {
        setup_problems_.push_back(fmt("%s: cannot read the setup", setup_file_.c_str()));
        return;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        // A text's trailing blanks are part of its value; only a line end
        // written elsewhere goes.
        if (line.back() == '\r') line.pop_back();
        std::string problem;
        if (!parse_setup_line(line.substr(line.find_first_not_of(" \t\v\f")), problem))
            setup_problems_.push_back(fmt("%s:%d: %s", setup_file_.c_str(), number, problem.c_str()));
    }
}

void Host::save_setup(SparkInfo*) {
    log(fmt("sparkSaveSetup(%s)", save_setup_file_.empty() ? "none" : quoted(save_setup_file_.c_str()).c_str()));
    if (save_setup_file_.empty()) return;
    std::string text = "# sparkhost setup: control kind value\n";
    for (const Control& c : controls_) {
        switch (c.kind) {
        case ControlKind::Float:
        case ControlKind::UserFloat:
            text += fmt("%d %s %.9g\n", c.number, kind_name(c.kind), c.as_float()->Value);
            break;
        case ControlKind::Int: text += fmt("%d Int %d\n", c.number, c.as_int()->Value); break;
        case ControlKind::Boolean: text += fmt("%d Boolean %d\n", c.number, c.as_boolean()->Value); break;
        case ControlKind::Pup: text += fmt("%d Pup %d\n", c.number, c.as_pup()->Value); break;
        case ControlKind::String: {
            std::string v = c.value_text();
            std::replace(v.begin(), v.end(), '\n', ' ');
            text += fmt("%d String ", c.number) + v + "\n";
            break;
        }
        case ControlKind::Color: {
            const SparkColorStruct* col = c.as_color();
            text += fmt("%d Color %d %d %d %d\n", c.number, col->Red, col->Green, col->Blue, col->Alpha);
            break;
        }
        case ControlKind::Push: break;
        }
    }
    // Replaced whole or not at all: a setup saved over the one loaded may be
    // the user's only copy.
    if (std::string why; !replace_file(save_setup_file_, "setup", text, why)) setup_problems_.push_back(why);
}

int Host::mem_free() {
    log(fmt("sparkMemGetFreeMemory() = %d", free_buffers_));
    return free_buffers_;
}

int Host::mem_register() {
    int id = 100 + static_cast<int>(temps_.size());
    temps_.push_back({id, std::vector<uint8_t>(frame_bytes(), 0)});
    log(fmt("sparkMemRegisterBuffer() = %d", id));
    return id;
}

void Host::fill_buffer(SparkBuffer* buffer, int id, std::vector<uint8_t>& pixels) const {
    std::memset(buffer, 0, sizeof *buffer);
    buffer->Id = id;
    buffer->Pixels = pixels.data();
    buffer->Width = width_;
    buffer->Height = height_;
    buffer->BitsPerPixel = depth_ == 12 ? 48 : 24;
    buffer->BytesPerPixel = depth_ == 12 ? 6 : 3;
    buffer->Size = static_cast<int64_t>(pixels.size());
}

int Host::mem_get_buffer(int id, SparkBuffer* buffer) {
    if (previews_held_ && in_callback_) {
        log(fmt("sparkMemGetBuffer(%d) = 0 (no preview before the first frame)", id));
        return 0;
    }
    std::vector<uint8_t>* pixels = nullptr;
    if (id == SPARK_RESULT_BUFFER) pixels = &result_;
    else if (id >= SPARK_FIRST_INPUT_BUFFER && id < SPARK_FIRST_INPUT_BUFFER + clip_count_)
        pixels = &inputs_[id - SPARK_FIRST_INPUT_BUFFER];
    else
        for (auto& t : temps_)
            if (t.id == id) pixels = &t.pixels;
    int ok = pixels && buffer && pixels->size() == frame_bytes();
    if (ok) fill_buffer(buffer, id, *pixels);
    log(fmt("sparkMemGetBuffer(%d) = %d", id, ok));
    return ok;
}

int Host::get_frame(int clip, int frame, void* pixels) {
    std::string why;
    bool known = false;
    for (auto& t : temps_) known |= pixels == t.pixels.data();
    int ok = 0;
    // Only a temporary buffer of ours can take a frame; anything else would
    // be written past its end.
    if (known && clip >= 0 && clip < clip_count_) ok = fill_input(clip, frame, pixels, why) ? 1 : 0;
    log(fmt("sparkGetFrame(%d, %d) = %d", clip, frame, ok));
    if (!ok && !why.empty()) messages_.push_back(why);
    if (!ok && in_process_)
        frame_failures_.push_back(fmt("frame %d of clip %d could not be fetched%s%s", frame, clip,
                                      why.empty() ? "" : ": ", why.c_str()));
    return ok;
}

int Host::clip_first_frame(int clip) {
    auto it = clips_.find(clip);
    int first = it != clips_.end() ? it->second.first : 0;
    log(fmt("sparkClipFirstFrame(%d) = %d", clip, first));
    return first;
}

void Host::graph_setup(SparkGraphInfo* record) {
    log("sparkGraphSetup()");
    if (!record) return;
    std::memset(record, 0, sizeof *record);
    record->PixelAspect = pixel_aspect_;
    record->ViewerRatio = viewer_ratio_;
    record->Width = width_;
    record->Height = height_;
}

float Host::viewer_ratio() {
    log(fmt("sparkGetViewerRatio() = %g", viewer_ratio_));
    return viewer_ratio_;
}

void Host::cursor_busy() { log("sparkCursorBusy()"); }

void Host::viewing_cursor(int shape) {
    log(fmt("sparkViewingCursor(%d)", shape));
    cursor_ = shape;
}

void Host::viewing_draw() {
    log("sparkViewingDraw()");
    ++draw_requests_;
}

void Host::control_title(int page, const char* text) {
    log(fmt("sparkControlTitle(%d, %s)", page, quoted(text).c_str()));
    page_titles_[page] = text ? text : "";
}

void Host::clip_control_title(int clip, const char* text) {
    log(fmt("sparkClipControlTitle(%d, %s)", clip, quoted(text).c_str()));
    clip_titles_[clip] = text ? text : "";
}

void Host::control_update(int control) {
    log(fmt("sparkControlUpdate(%d)", control));
    ++updates_[control];
}

void Host::enable_parameter(int kind, int control, bool enable) {
    log(fmt("%s(%d, %d)", enable ? "sparkEnableParameter" : "sparkDisableParameter", kind, control));
    hidden_[control] = !enable;
}

float Host::curve_value(int kind, int control, float frame) {
    float value = 0.0f;
    auto it = curves_.find({kind, control});
    if (it != curves_.end() && !it->second.empty()) {
        // Linear between keys, held flat beyond the first and the last.
        const std::map<float, float>& keys = it->second;
        auto hi = keys.lower_bound(frame);
        if (hi == keys.begin()) value = hi->second;
        else if (hi == keys.end()) value = std::prev(hi)->second;
        else {
            auto lo = std::prev(hi);
            float t = (frame - lo->first) / (hi->first - lo->first);
            value = lo->second + t * (hi->second - lo->second);
        }
    } else {
        ControlKind k = kind == 0 ? ControlKind::UserFloat : ControlKind::Float;
        if (const Control* c = find(control, k)) value = c->as_float()->Value;
        else if (const Control* ci = find(control, ControlKind::Int)) value = static_cast<float>(ci->as_int()->Value);
    }
    log(fmt("sparkGetCurveValuef(%d, %d, %g) = %g", kind, control, frame, value));
    return value;
}

int Host::set_curve_key(int kind, int control, float frame, float value) {
    curves_[{kind, control}][frame] = value;
    log(fmt("sparkSetCurveKey(%d, %d, %g, %g)", kind, control, frame, value));
    return 1;
}

void Host::working_dir(char* buffer) {
    log(fmt("sparkWorkingDir() = %s", quoted(working_dir_.c_str()).c_str()));
    if (buffer) snprintf(buffer, 256, "%s", working_dir_.c_str());
}

void Host::file_browser(const char* dir, const char* extension, SparkFileBrowserCallback callback) {
    log(fmt("sparkFileBrowserDisplay(%s, %s)", quoted(dir).c_str(), quoted(extension).c_str()));
    // The browser answers once the callback that opened it has returned, as
    // the artist picks the file after the panel is back; with no scripted
    // path the artist cancelled.
    if (!callback || browse_paths_.empty()) return;
    pending_browser_ = callback;
    pending_browser_path_ = browse_paths_.front();
    browse_paths_.pop_front();
}

// Calls a fork's worker with its argument words (at most six); the host
// functions' fork without a host calls it too.
void run_worker(SparkMpWorker worker, int nargs, void* const* a) {
    switch (nargs) {
    case 0: worker(); break;
    case 1: reinterpret_cast<void (*)(void*)>(worker)(a[0]); break;
    case 2: reinterpret_cast<void (*)(void*, void*)>(worker)(a[0], a[1]); break;
    case 3: reinterpret_cast<void (*)(void*, void*, void*)>(worker)(a[0], a[1], a[2]); break;
    case 4: reinterpret_cast<void (*)(void*, void*, void*, void*)>(worker)(a[0], a[1], a[2], a[3]); break;
    case 5:
        reinterpret_cast<void (*)(void*, void*, void*, void*, void*)>(worker)(a[0], a[1], a[2], a[3], a[4]);
        break;
    default:
        reinterpret_cast<void (*)(void*, void*, void*, void*, void*, void*)>(worker)(a[0], a[1], a[2], a[3],
                                                                                  a[4], a[5]);
        break;
    }
}

int Host::mp_fork(SparkMpWorker worker, int nargs, void* const* a) {
    const int bands = processors_;
    std::atomic<bool> ran_out{false};
    auto run = [&](int band) {
        int saved = t_band;
        t_band = band;
        // A worker's allocation that fails (a container's throws) fails the
        // frame; thrown on from this thread it would end the process.
        try {
            run_worker(worker, nargs, a);
        } catch (const std::bad_alloc&) {
            ran_out = true;
        }
        t_band = saved;
    };
    g_mpinfo_calls = 0;
    // A fork from inside a worker runs its bands on that worker's thread.
    bool nested = t_band >= 0;
    ForkPool* pool = serial_ || nested || bands == 1 ? nullptr : fork_pool();
    if (!pool) {
        for (int i = 0; i < bands; ++i) run(i);
    } else {
        pool->run(run);
    }
    if (ran_out) worker_out_of_memory_ = true;
    if (!nested)
        log(fmt("sparkMpFork(%d args) = %d bands%s, %d sparkMpInfo", nargs, bands, serial_ ? " serial" : "",
                g_mpinfo_calls.load()));
    return bands;
}

int Host::ce_add_folder(int kind, const char* name) {
    log(fmt("sparkCeAddFolder(%d, %s)", kind, quoted(name).c_str()));
    ce_folders_.push_back({name ? name : "", {}});
    return 1;
}

void Host::ce_add_control(int kind, int flag, int control) {
    log(fmt("sparkCeAddControl(%d, %d, %d)", kind, flag, control));
    if (ce_folders_.empty()) ce_folders_.push_back({"", {}});
    ce_folders_.back().controls.push_back({flag, control});
}

void Host::set_control_name(int kind, int control, const char* name) {
    log(fmt("sparkSetControlName(%d, %d, %s)", kind, control, quoted(name).c_str()));
    ce_names_[control] = name ? name : "";
}

// Answers sparkMpInfo for the calling worker: p / q is its band index.
void band_info(uint64_t* p, uint64_t* q) {
    ++g_mpinfo_calls;
    // q above 1 so that a worker that forgets to divide gets a wrong band
    // at once rather than by accident on another host.
    uint64_t band = t_band < 0 ? 0 : static_cast<uint64_t>(t_band);
    if (p) *p = band * 2 + 1;
    if (q) *q = 2;
}

}  // namespace sparkhost
