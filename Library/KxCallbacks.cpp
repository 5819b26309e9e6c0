// Shared callback ends, messages, help pages and the amplitude import.
#include "KxCallbacks.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// The plug-in's own entry point and Auto Preview box, defined by its glue.
// Weak, so that a program that links the framework without being a plug-in
// (a test, a tool) still links; there DefaultCB only ever redraws.
extern "C" __attribute__((weak)) void* SparkProcess(SparkInfo info);
extern "C" __attribute__((weak)) SparkBooleanStruct SparkBoolean34;

namespace {

constexpr const char* kDefaultKxDir = "/usr/local/Brenvik";
constexpr const char* kDefaultBrowser = "firefox";
constexpr const char* kHelpFailed = "Error in opening help file (failed to spawn netscape process)";
constexpr int kMessagePause = 2;  // seconds an artist gets to read a message

void sleep_seconds(int seconds) {
    timespec t{seconds, 0};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

KxPauseFunction g_pause = sleep_seconds;

// Browsers we started and have not yet seen exit. The browser outlives the
// call that starts it, so it is reaped at a later help request rather than
// waited for; a handful of entries is plenty for an artist's clicks.
constexpr int kMaxBrowsers = 16;
pid_t g_browsers[kMaxBrowsers];

void reap_browsers() {
    for (pid_t& pid : g_browsers)
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) != 0) pid = 0;
}

void remember_browser(pid_t pid) {
    for (pid_t& slot : g_browsers)
        if (slot <= 0) {
            slot = pid;
            return;
        }
}

// True when `name` is a program on PATH that can be run.
bool on_path(const char* name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    for (const char* p = path;;) {
        const char* end = std::strchr(p, ':');
        size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        char full[4096];
        int len = std::snprintf(full, sizeof full, "%.*s/%s", static_cast<int>(n), n ? p : ".", name);
        if (len > 0 && static_cast<size_t>(len) < sizeof full && access(full, X_OK) == 0) return true;
        if (!end) return false;
        p = end + 1;
    }
}

// An unset or empty variable means the default.
const char* env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

}  // namespace

void kx_pause(int seconds) {
    if (g_pause) g_pause(seconds);
}

KxPauseFunction kx_set_pause_function(KxPauseFunction fn) {
    KxPauseFunction old = g_pause;
    g_pause = fn ? fn : sleep_seconds;
    return old;
}

namespace {
int g_callback_renders = 0;  // re-renders of callbacks under way
}  // namespace

void* kx_callback_render(SparkInfo info) {
    if (!SparkProcess) return nullptr;
    ++g_callback_renders;
    void* out = SparkProcess(info);
    --g_callback_renders;
    return out;
}

bool kx_rendering_for_callback() { return g_callback_renders > 0; }

void* DefaultCB(int arg, SparkInfo info) {
    if (&SparkBoolean34 && SparkBoolean34.Value && arg == 1 && SparkProcess) return kx_callback_render(info);
    sparkViewingDraw();
    return nullptr;
}

void* OverlayCB(int, SparkInfo) {
    sparkViewingDraw();
    return nullptr;
}

void PrintError(char* text) {
    const char* t = text ? text : "";
    sparkMessage(t);
    kx_pause(kMessagePause);
    std::fprintf(stderr, "SPARK_MESSAGE::\t%s\n", t);
}

int display_help_topic(const char* topic) {
    reap_browsers();
    char name[1024];
    int n = std::snprintf(name, sizeof name, "%s", topic ? topic : "");
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) return 1;
    // "drum.htm" becomes "drum"; a name that is only an extension keeps it.
    if (char* dot = std::strrchr(name, '.'); dot && dot != name) *dot = '\0';

    char url[4096];
    n = std::snprintf(url, sizeof url, "file:%s/dl/help/%s.htm", env_or("DIR_KX", kDefaultKxDir), name);
    // A cut address would open some other page.
    if (n < 0 || static_cast<size_t>(n) >= sizeof url) return 1;

    // The browser is started directly, never through a shell, so nothing in
    // the environment or the topic can become part of a command.
    const char* browser = env_or("KX_HELP_BROWSER", kDefaultBrowser);
    // With no browser named and the default one not installed, the artist
    // gets the page's path to open by hand, not a failure to start it.
    if (browser == kDefaultBrowser && !on_path(kDefaultBrowser)) {
        char text[4200];
        std::snprintf(text, sizeof text, "Help page: %s (no help browser: set KX_HELP_BROWSER)", url + 5);
        sparkMessage(text);
        return 0;
    }
    char geometry[] = "-geometry";
    char position[] = "+50+50";
    char* argv[] = {const_cast<char*>(browser), geometry, position, url, nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, browser, nullptr, nullptr, argv, environ) != 0) return 1;
    remember_browser(pid);
    return 0;
}

void* kx_help(const char* topic) {
    if (display_help_topic(topic) != 0) sparkError(kHelpFailed);
    return nullptr;
}

void* kx_blend_changed(int arg, SparkInfo info) {
    sparkViewingDraw();
    if (info.Mode == 1 && arg == 1) {
        sparkControlUpdate(KX_BLEND_CONTROL);
        return DefaultCB(1, info);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Amplitude import

void* import_aiff_CB(int, SparkInfo) {
    char dir[256] = {};
    sparkWorkingDir(dir);
    dir[sizeof dir - 1] = '\0';
    sparkFileBrowserDisplay(dir, "", aiff_file_CB);
    return nullptr;
}

void aiff_file_CB(const char* path) {
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f) {
        sparkMessage("Unable to open file");
        kx_pause(kMessagePause);
        return;
    }
    int channel = 0, count = 0;
    if (std::fscanf(f, "Channel Amplitude %d:\n\tSize %d\n", &channel, &count) != 2) {
        sparkMessage("Not a valid control file");
        kx_pause(kMessagePause);
        std::fclose(f);
        return;
    }
    // A negative size reads records until one fails; a file that ends early
    // keeps the keys set so far.
    for (int i = 0; count < 0 || i < count; ++i) {
        int key = 0, at = 0;
        float value = 0;
        if (std::fscanf(f, "\tKey %d\n\t\tFrame %d\n\t\tValue %f\n\t\tEnd\n", &key, &at, &value) != 3) break;
        // The host places a key by its frame; the record's key number is
        // only its place in the file.
        sparkSetCurveKey(0, KX_AMPLITUDE_CONTROL, static_cast<float>(at), value);
    }
    std::fclose(f);
}

// ---------------------------------------------------------------------------
// Title helpers

char* strcpy_strip(char* dst, const char* src) {
    std::strcpy(dst, src);
    size_t n = std::strlen(dst);
    while (n > 0 && (std::isblank(static_cast<unsigned char>(dst[n - 1])) || dst[n - 1] == '\n')) dst[--n] = '\0';
    return dst;
}

char* strcpy_addlock(char* dst, const char* src) {
    size_t n = std::strlen(src);
    std::memmove(dst, src, n);
    dst[n] = '*';
    dst[n + 1] = '\0';
    return dst;
}

char* strcpy_dellock(char* dst, const char* src) {
    std::strcpy(dst, src);
    size_t n = std::strlen(dst);
    while (n > 0 && dst[n - 1] == '*') dst[--n] = '\0';
    return dst;
}

// ---------------------------------------------------------------------------
// What each kind of control does when the artist changes it

void* kx_value_changed(ControlKx& control, KxMemberCB member, int arg, SparkInfo info) {
    control.Sync();
    if (control.disabled) return nullptr;
    if (member) member(&control, info.Frame);
    return control.notify ? DefaultCB(arg, info) : nullptr;
}

void* kx_colour_changed(ColourControlKx& control, KxMemberCB member, int arg, SparkInfo info) {
    control.Sync();
    if (control.disabled) {
        control.Restore();
        sparkControlUpdate(static_cast<int>(control.number));
        // The cache follows the colour put back, not the one refused.
        control.Sync();
        return nullptr;
    }
    if (member) member(&control, info.Frame);
    return control.notify ? DefaultCB(arg, info) : nullptr;
}

void* kx_list_changed(ListControlKx& control, PluginKx& effect, KxMemberCB member, int arg, SparkInfo info) {
    control.Sync();
    if (control.disabled) return nullptr;
    if (member) member(&control, info.Frame);
    if (!control.notify) return nullptr;
    effect.SyncControls();
    return DefaultCB(arg, info);
}

void* kx_checkbox_changed(CheckboxControlKx& control, PluginKx& effect, KxMemberCB member, int arg,
                          SparkInfo info) {
    control.Sync();
    int n = static_cast<int>(control.number);
    sparkControlUpdate(n);
    if (control.disabled) {
        if (control.record) control.host()->Value = control.saved;
        sparkControlUpdate(n);
        // The cache follows the value put back, not the one refused.
        control.Sync();
        return nullptr;
    }
    if (member) member(&control, info.Frame);
    if (!control.notify) return nullptr;
    effect.SyncControls();
    return DefaultCB(arg, info);
}

void* kx_button_changed(ControlKx& control, KxMemberCB member, int arg, SparkInfo info) {
    if (control.disabled) return nullptr;
    if (member) member(&control, info.Frame);
    return control.notify ? DefaultCB(arg, info) : nullptr;
}
