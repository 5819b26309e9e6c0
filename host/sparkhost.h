// The stand-in compositing host: loads one plug-in, owns its frame buffers,
// clips, control records, curves and setups, answers the host functions of
// spark.h, and records every call in a transcript. The program `sparkhost`
// and the tests drive plug-ins through this class exactly alike.
//
// All entry points run on the thread that owns the Host, one call at a time;
// only the workers of sparkMpFork run elsewhere.
#pragma once

#include "glrecorder.h"
#include "spark.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sparkhost {

enum class ControlKind { Float, UserFloat, Int, Boolean, Pup, Push, String, Color };

// "Float", "UserFloat", ... : the record name is "Spark" + this + number.
const char* kind_name(ControlKind kind);

// One exported control record found in the plug-in.
struct Control {
    int number = 0;
    ControlKind kind = ControlKind::Float;
    void* record = nullptr;

    SparkFloatStruct* as_float() const { return static_cast<SparkFloatStruct*>(record); }
    SparkIntStruct* as_int() const { return static_cast<SparkIntStruct*>(record); }
    SparkBooleanStruct* as_boolean() const { return static_cast<SparkBooleanStruct*>(record); }
    SparkPupStruct* as_pup() const { return static_cast<SparkPupStruct*>(record); }
    SparkPushStruct* as_push() const { return static_cast<SparkPushStruct*>(record); }
    SparkStringStruct* as_string() const { return static_cast<SparkStringStruct*>(record); }
    SparkColorStruct* as_color() const { return static_cast<SparkColorStruct*>(record); }

    SparkCallback callback() const;
    // The title as the panel shows it, the value put into its format.
    std::string title() const;
    // The title's text before its first conversion, without trailing blanks
    // and colons: what `--set` matches against. A list's is the text its
    // items share before their colon ("Shape" of "Shape: Circle"); a
    // colour's comes from the host (Host::control_name).
    std::string label() const;
    // A list's items as " 0=Circle 1=Ellipse ...", each without the list's
    // label, for messages.
    std::string items_text() const;
    // Item i of a list without the list's label and trailing blanks.
    std::string item_text(int i) const;
    std::string value_text() const;
    // Page of the control panel, from 0; -1 for the clip labels 0..4.
    int page() const;
};

// Fills one frame of a clip into a host buffer of the host's size and depth
// (8-bit: R, G, B bytes; 12-bit: three words a pixel, value in the top 12
// bits). Returns false with a message when the frame cannot be had.
using FrameProvider = std::function<bool(int frame, void* pixels, std::string& error)>;

struct Clip {
    FrameProvider provider;
    int first = 1;  // frame numbers the clip holds
    int last = 1;
};

// A clip over frames kept in memory (each exactly one host frame of bytes).
Clip memory_clip(std::vector<std::vector<uint8_t>> frames, int first = 1);

// Copies a frame's bytes into the host buffer a provider was handed. While
// the host fills its buffers the copy is spread over the host's worker
// threads (a frame copied on the calling thread alone costs a large part of a
// fast effect's frame); anywhere else it is a plain copy.
void copy_frame(void* pixels, const void* frame, size_t bytes);

// The host's own low 4 bits of each 12-bit word: a pattern that depends on
// the pixel and the channel, so that a test can see whether a plug-in kept
// them in place.
inline uint16_t host_low_bits(int x, int y, int channel) {
    return static_cast<uint16_t>((x + 2 * y + 5 * channel) & 0xf);
}

class ReplacedFile;

// Every host call and entry point, one line each, in order.
class Transcript {
public:
    // Each line from now on goes to the file too (null: no longer).
    void open_file(ReplacedFile* file) { file_ = file; }
    void add(const std::string& line);
    void clear() { lines_.clear(); }
    // Whether lines are kept in memory as well as written: a long render
    // that nobody reads the lines of back must not grow with every call.
    void keep_lines(bool keep) {
        keep_ = keep;
        if (!keep) std::vector<std::string>().swap(lines_);
    }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
    ReplacedFile* file_ = nullptr;
    bool keep_ = true;
};

class OverlayCanvas;

class ForkPool;

class Host {
public:
    // The newest Host answers the host functions while it lives.
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    static Host* current();

    // ---- configuration, before load() ----
    void set_frame_size(int width, int height);
    void set_depth(int bits);         // 8 or 12
    void set_processors(int count);   // 1..127
    void set_serial(bool serial) { serial_ = serial; }
    void set_unique_names(bool unique) { unique_names_ = unique; }
    void set_pixel_aspect(float aspect) { pixel_aspect_ = aspect; }
    void set_viewer_ratio(float ratio) { viewer_ratio_ = ratio; }
    void set_free_buffers(int count) { free_buffers_ = count; }
    void set_api_version(float version) { api_version_ = version; }
    // The viewer's zoom while the pen works (handles are hit within 5 / zoom).
    void set_viewer_zoom(float zoom) { viewer_zoom_ = zoom > 0.0f ? zoom : 1.0f; }
    void set_working_dir(const std::string& dir) { working_dir_ = dir; }
    void set_clip(int index, Clip clip);
    void set_frame_range(int first, int last);
    // The frame count the plug-in is told (SparkInfo), when it is not the
    // rendered range: a retiming effect sizes its output from its clip's length.
    void set_frame_count(int count) { frame_count_ = count; }
    // `checked`: each stored value must lie in its control's range (or list),
    // as for a setup of this plug-in; unchecked hands the values over as they
    // stand, as a host loading a setup written elsewhere does, so that the
    // plug-ins' own guards meet them.
    void set_setup_file(const std::string& path, bool checked = false) {
        setup_file_ = path;
        setup_checked_ = checked;
    }
    void set_save_setup_file(const std::string& path) { save_setup_file_ = path; }
    // The transcript's file, the caller's: the calls recorded so far, then
    // each as it is made; null ends the writing.
    void write_transcript_to(ReplacedFile* file);

    int width() const { return width_; }
    int height() const { return height_; }
    int depth() const { return depth_; }
    int processors() const { return processors_; }
    bool serial() const { return serial_; }
    // Bytes of one host frame at the current size and depth.
    size_t frame_bytes() const;

    // While held, a control's callback gets no host buffer: the preview it
    // asks for (Auto Preview) stops before the effect runs, so that controls
    // set before the first frame render nothing and leave the effect's state
    // as it was. The pen still previews, as in the viewer: an effect may
    // need a frame shown before it can act on lines drawn over it.
    void hold_previews(bool hold) { previews_held_ = hold; }

    // ---- scripted answers ----
    void queue_confirm(bool answer) { confirms_.push_back(answer); }
    void queue_browse_path(const std::string& path) { browse_paths_.push_back(path); }

    // ---- life of the plug-in ----
    // dlopen (RTLD_LOCAL), control records, SparkClips,
    // SparkMemoryTempBuffers, SparkInitialise, SparkChannelEditor.
    bool load(const std::string& path, std::string& error);
    bool loaded() const { return handle_ != nullptr; }
    // SparkUnInitialise, then dlclose. Safe to call twice.
    void unload();
    int clip_count() const { return clip_count_; }
    // True when the plug-in took a buffer to fetch frames into: it may read
    // frames other than the current one (sparkGetFrame).
    bool fetches_frames() const { return !temps_.empty(); }

    // Fills the inputs for `frame`, runs SparkProcess (SparkProcessStart
    // before the first) and checks that the plug-in handed back the result.
    bool process(int frame, std::string& error);
    // What the plug-in reported as failing during the last process(): its
    // errors, an "E:" or "ERROR" status it set, frames it could not fetch,
    // each in its own words. Warnings ("W:" statuses) apart.
    const std::vector<std::string>& frame_failures() const { return frame_failures_; }
    const std::vector<std::string>& frame_warnings() const { return frame_warnings_; }
    const std::vector<uint8_t>& result() const { return result_; }
    std::vector<uint8_t>& result() { return result_; }
    std::vector<uint8_t>& input(int clip);
    int current_frame() const { return frame_; }
    SparkInfo info() const;

    // ---- controls ----
    const std::vector<Control>& controls() const { return controls_; }
    const Control* find(int number, ControlKind kind) const;
    // A number ("27", "93u": see control_number), or the start of a title
    // ("Blend"), ignoring case. A name that starts several titles is refused
    // with the candidates unless exactly one title is the name itself;
    // several controls with that very title are refused too when names must
    // be unique, else the first answers (as the framework's own tests name
    // them).
    const Control* resolve(const std::string& name, std::string& error) const;
    // The number a control is listed and named by. Two records may share a
    // number: the user control 93 ("93u") beside a page control 93, and a
    // button ("27b") beside another page control 27. The plain number is the
    // page control, or the only record of that number.
    std::string control_number(const Control& control) const;
    // The title a control is named by: its label, or for a colour the name
    // the channel editor gives it, else what its R, G, B sliders share; a
    // list without a title of its own is named by the item it shows.
    std::string control_name(const Control& control) const;
    // "control 6 (Amount)", "control 93u (Amplitude Import)", as messages
    // name a control.
    std::string control_ref(const Control& control) const;
    // Writes the value into the record, as the panel would.
    bool set_value(const Control& control, const std::string& value, std::string& error);
    // The artist's change: set_value, then the control's callback (reason 1).
    bool touch(const std::string& name, const std::string& value, std::string& error);
    bool push(const std::string& name, std::string& error);
    void* call_callback(const Control& control, int reason);
    // Runs a script of artist actions, one a line: confirm yes|no, browse
    // PATH, set NAME=VALUE, push NAME, press X Y, drag X0 Y0 X1 Y1 STEPS,
    // release, hover X Y, render (the current frame).
    bool run_script(const std::string& path, std::string& error);

    // ---- viewer ----
    // One pen event through SparkInteract, at (x, y) in frame pixels from
    // the bottom-left corner; pressure 0 is a hovering pen. A frame the
    // plug-in renders in answer becomes the result; `rendered` says so.
    bool interact(float pressure, float x, float y, std::string& error, bool* rendered = nullptr);
    bool has_overlay() const { return overlay_ != nullptr; }
    // Draws the last result (or, before any, input 0) on a canvas of the
    // frame size times `zoom` and the plug-in's overlay over it through
    // SparkOverlay; `rgb` gets the canvas, 8-bit R, G, B, row 0 at the
    // bottom. The GL calls are recorded into gl_recorder().
    bool render_overlay(float zoom, std::vector<uint8_t>& rgb, int& width, int& height, std::string& error);
    const GlRecorder& gl_recorder() const { return gl_recorder_; }
    float pen_x() const { return pen_x_; }
    float pen_y() const { return pen_y_; }
    // The control panel as text: pages, clips, controls.
    std::string describe() const;

    // ---- what the plug-in told the host ----
    Transcript& transcript() { return transcript_; }
    const std::vector<std::string>& messages() const { return messages_; }
    const std::vector<std::string>& errors() const { return errors_; }
    const std::vector<std::string>& setup_problems() const { return setup_problems_; }
    const std::map<int, std::string>& page_titles() const { return page_titles_; }
    const std::map<int, std::string>& clip_titles() const { return clip_titles_; }
    bool hidden(int control) const;
    int cursor() const { return cursor_; }
    int draw_requests() const { return draw_requests_; }
    int control_updates(int control) const;
    // Channel editor: folders in order, each with its (flag, control) pairs.
    struct CeFolder {
        std::string name;
        std::vector<std::pair<int, int>> controls;
    };
    const std::vector<CeFolder>& channel_editor() const { return ce_folders_; }
    const std::map<int, std::string>& channel_names() const { return ce_names_; }
    // Curves of animated controls, by (kind, control): frame -> value.
    std::map<float, float>& curve(int kind, int control) { return curves_[{kind, control}]; }

    // ---- host functions (called through spark.h) ----
    float api_version();
    void error(const char* text);
    void message(const char* text);
    int message_confirm(const char* text);
    void load_setup(SparkInfo* info);
    void save_setup(SparkInfo* info);
    int mem_free();
    int mem_register();
    int mem_get_buffer(int id, SparkBuffer* buffer);
    int get_frame(int clip, int frame, void* pixels);
    int clip_first_frame(int clip);
    void graph_setup(SparkGraphInfo* record);
    float viewer_ratio();
    void cursor_busy();
    void viewing_cursor(int shape);
    void viewing_draw();
    void control_title(int page, const char* text);
    void clip_control_title(int clip, const char* text);
    void control_update(int control);
    void enable_parameter(int kind, int control, bool enable);
    float curve_value(int kind, int control, float frame);
    int set_curve_key(int kind, int control, float frame, float value);
    void working_dir(char* buffer);
    void file_browser(const char* dir, const char* extension, SparkFileBrowserCallback callback);
    int mp_fork(SparkMpWorker worker, int nargs, void* const* args);
    int ce_add_folder(int kind, const char* name);
    void ce_add_control(int kind, int flag, int control);
    void set_control_name(int kind, int control, const char* name);

private:
    struct TempBuffer {
        int id;
        std::vector<uint8_t> pixels;
    };

    void log(const std::string& line) { transcript_.add(line); }
    void entry(const char* name);
    void discover_controls();
    void prepare_buffers();
    void fill_buffer(SparkBuffer* buffer, int id, std::vector<uint8_t>& pixels) const;
    bool fill_input(int clip, int frame, void* pixels, std::string& error);
    // The host's low bits into rows first..last of a 12-bit buffer; with
    // `clear` the values are cleared too, as a fresh result buffer holds.
    void stamp_low_bits(void* pixels, int first, int last, bool clear) const;
    // Runs part(first, last) over bands of the frame's rows on the worker
    // threads (on the calling thread when forks run serially or inside one).
    void over_rows(const std::function<void(int first, int last)>& part);
    friend void copy_frame(void* pixels, const void* frame, size_t bytes);
    void run_pending_browser();
    bool parse_setup_line(const std::string& line, std::string& problem);
    // Takes the frame an entry point handed back as the result.
    bool accept_result(void* out, const char* what, std::string& error);
    // Inputs of the current frame, filled once before a callback or pen
    // event may re-render it.
    bool ensure_inputs(std::string& error);
    // Draws the overlay as the viewer shows it before a pen event, so that
    // the plug-in knows where its handles are; nothing is recorded.
    void draw_viewer();

    // configuration
    int width_ = 720, height_ = 486, depth_ = 8, processors_ = 1;
    bool serial_ = false;
    bool unique_names_ = false;
    float pixel_aspect_ = 1.0f, viewer_ratio_ = 1.0f, api_version_ = SPARK_API_VERSION;
    int free_buffers_ = 32;
    std::string working_dir_;
    std::map<int, Clip> clips_;
    int range_first_ = 1, range_last_ = 1;
    int frame_count_ = 0;  // 0: from the range
    bool range_set_ = false;
    std::string setup_file_, save_setup_file_;
    bool setup_checked_ = false;

    // the plug-in
    void* handle_ = nullptr;
    std::string plugin_path_;
    int clip_count_ = 0;
    SparkInitialiseEntry initialise_ = nullptr;
    SparkUnInitialiseEntry uninitialise_ = nullptr;
    SparkProcessEntry process_ = nullptr;
    SparkProcessStartEntry process_start_ = nullptr;
    SparkOverlayEntry overlay_ = nullptr;
    SparkInteractEntry interact_ = nullptr;
    bool started_ = false;
    std::vector<Control> controls_;

    // buffers
    std::vector<uint8_t> result_;
    std::vector<uint8_t> inputs_[SPARK_MAX_CLIPS];
    std::vector<TempBuffer> temps_;
    int frame_ = 1;
    int inputs_frame_ = -1;     // frame the inputs hold, -1 for none
    bool have_result_ = false;  // result_ holds a rendered frame
    float pen_x_ = 0, pen_y_ = 0;
    GlRecorder gl_recorder_;
    struct CanvasDeleter {
        void operator()(OverlayCanvas* canvas) const;
    };
    std::unique_ptr<OverlayCanvas, CanvasDeleter> canvas_;  // the viewer's GL context, made at the first draw
    // The fork's worker threads, kept from fork to fork while the
    // processor count holds; stopped before the plug-in is unloaded.
    std::unique_ptr<ForkPool> pool_;
    // The worker threads of the processor count, started when first asked
    // for; null when they cannot be started.
    ForkPool* fork_pool();
    float viewer_zoom_ = 1.0f;

    // host-side state the plug-in changes
    std::deque<bool> confirms_;
    std::deque<std::string> browse_paths_;
    SparkFileBrowserCallback pending_browser_ = nullptr;
    std::string pending_browser_path_;
    std::vector<std::string> messages_, errors_, setup_problems_;
    std::vector<std::string> frame_failures_, frame_warnings_;
    bool in_process_ = false;
    // While SparkInitialise runs: its errors are said once it has returned,
    // as the load's failure when it returns 0.
    bool in_initialise_ = false;
    // A fork of the frame lost a band to a failed allocation (set by a fork
    // nested in a worker too, on that worker's thread).
    std::atomic<bool> worker_out_of_memory_{false};
    bool previews_held_ = false;
    bool in_callback_ = false;
    std::map<int, std::string> page_titles_, clip_titles_;
    std::map<int, bool> hidden_;
    std::map<int, int> updates_;
    int cursor_ = SPARK_CURSOR_NORMAL;
    int draw_requests_ = 0;
    std::vector<CeFolder> ce_folders_;
    std::map<int, std::string> ce_names_;
    std::map<std::pair<int, int>, std::map<float, float>> curves_;
    Transcript transcript_;
    Host* previous_ = nullptr;
};

// Expands the run of '#' in a frame-numbered name ("shot.####.tif") to the
// frame number, zero-padded to the run's length. A name without '#' is used
// as it stands.
std::string frame_name(const std::string& pattern, int frame);

}  // namespace sparkhost
