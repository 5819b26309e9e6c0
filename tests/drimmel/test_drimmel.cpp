// Kx-Drimmel end to end through the stand-in host: its three pages, the
// controls that show and hide with their features, frames of the fluid warp
// (a still fluid, a wind, rebuilds, the output modes, Blend), the overlay
// handles and the pen.
//
// The simulation runs on a fixed grid of 128 (or 256) cells a side whatever
// the frame size, so the frames here are small and few.
#include "kxtest.h"
#include "plugintest.h"
#include "sparkhost.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using sparkhost::ControlKind;
using sparkhost::Host;

// Loaded into this process by each Rig, and handed by path to the separate sparkhost program in
// the listing test.
const std::string kPlugin = std::string(KX_BUILD_DIR) + "/plugins/Kx-Drimmel.spark_x86_64";

// centroid() subtracts this level as the background, so a frame measured with it has to be drawn
// on kDark.
constexpr uint8_t kDark = 20;
constexpr uint8_t kBright = 230;

// 8-bit host frames (R, G, B, row 0 at the bottom), widened to 12-bit words
// when the host runs in 12-bit mode.
std::vector<uint8_t> to_depth(const std::vector<uint8_t>& rgb8, int depth) {
    // Depth 8 passes through; any other depth is treated as 12-bit.
    if (depth == 8) return rgb8;
    std::vector<uint8_t> out(rgb8.size() * 2);
    for (size_t i = 0; i < rgb8.size(); ++i) {
        // The 12-bit value sits in the upper bits of the word, the low four staying zero: 255
        // becomes 4095 << 4 = 65520, and 20 becomes 321 << 4 = 5136. max_difference() shifts the
        // same four bits away again.
        uint16_t word = static_cast<uint16_t>((rgb8[i] * 4095 / 255) << 4);
        std::memcpy(&out[2 * i], &word, 2);
    }
    return out;
}

// A dark frame with a bright square of side 2 * half centred at (cx, cy).
std::vector<uint8_t> square_frame(int w, int h, int cx, int cy, int half) {
    // The square is not clipped, so it must lie wholly inside the frame. The loops stop before the
    // upper bound: cx = 16 with half = 4 fills columns 12 to 19, whose mean is 15.5, half a pixel
    // below cx.
    std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3, kDark);
    for (int y = cy - half; y < cy + half; ++y)
        for (int x = cx - half; x < cx + half; ++x)
            for (int c = 0; c < 3; ++c) f[(static_cast<size_t>(y) * w + x) * 3 + c] = kBright;
    return f;
}

// Smooth ramps in x and y with a different mix a channel.
std::vector<uint8_t> ramp_frame(int w, int h) {
    // Both sides must be at least 2 pixels, since the ramps divide by w - 1 and h - 1. Red and
    // green run from 30 to 210 and blue from 120 to 180. At width 20 red climbs about 9.5 levels a
    // pixel, so a sideways slip of one pixel is far above a tolerance of 1.
    std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &f[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<uint8_t>(30 + 180 * x / (w - 1));
            p[1] = static_cast<uint8_t>(30 + 180 * y / (h - 1));
            p[2] = static_cast<uint8_t>(120 + 60 * (x + y) / (w + h - 2));
        }
    return f;
}

// One control, named by its slot number as text, and the value to write to it, also as text. A
// list control takes the index of its item, a boolean "on" or "off".
struct Setting {
    const char* control;
    const char* value;
};

// A host over four one-frame clips with the plug-in loaded.
struct Rig {
    Host host;
    int w, h;
    // Both frames are given in 8 bits whatever the depth; to_depth() widens them on the way into
    // the clips. Clips 0 to 2 carry flow8, and clip 3 carries barrier8, or flow8 again when no
    // barrier is given.
    Rig(int width, int height, const std::vector<uint8_t>& flow8, int depth = 8, int procs = 3,
        const std::vector<uint8_t>& barrier8 = {})
        : w(width), h(height) {
        host.set_frame_size(w, h);
        host.set_depth(depth);
        host.set_processors(procs);
        host.set_frame_range(1, 1);
        for (int i = 0; i < 4; ++i) {
            const std::vector<uint8_t>& f = i == 3 && !barrier8.empty() ? barrier8 : flow8;
            host.set_clip(i, sparkhost::memory_clip({to_depth(f, depth)}));
        }
        // Loading comes last, so the plug-in meets a host whose size, depth, processors, range and
        // clips are already set.
        plugintest::load(host, kPlugin);
    }
    // As the panel writes a value, without the control's callback.
    void set(const std::string& name, const std::string& value) { plugintest::set(host, name, value); }
    // The artist's change: the value and the control's callback.
    void touch(const std::string& name, const std::string& value) { plugintest::touch(host, name, value); }
    // The same frame number each time, so with unchanged settings a difference between two calls
    // comes from the simulation having moved on.
    std::vector<uint8_t> render() { return plugintest::render(host, 1); }
    // No forces at all: no buoyancy (the default takes it from input 1), no
    // random stirring, no wind or vortex.
    void still() { set("10", "0"); }
    // The slot must hold a float control: the pointer from find() is used unchecked.
    float value(int n) { return host.find(n, ControlKind::Float)->as_float()->Value; }
    // Counts renders by a call found in the host's transcript, once for each. The transcript runs
    // from the start of the rig, so tests compare the count before and after an action instead of
    // relying on the total.
    int renders() {
        int n = 0;
        for (const std::string& l : host.transcript().lines()) n += l == "sparkCursorBusy()";
        return n;
    }
};

// The largest difference of a single channel, leaving out `border` pixels on each of the four
// sides. Both frames must have the given size and depth. A border that leaves no pixels gives 0,
// which would pass as equal.
int max_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int depth, int w, int h,
                   int border) {
    const int bytes = depth == 12 ? 2 : 1;
    int worst = 0;
    for (int y = border; y < h - border; ++y)
        for (int x = border; x < w - border; ++x)
            for (int c = 0; c < 3; ++c) {
                size_t i = ((static_cast<size_t>(y) * w + x) * 3 + c) * bytes;
                int va = a[i], vb = b[i];
                // Undoes the shift of to_depth(), so a 12-bit difference is in steps of 4095 and
                // not of 65535: a tolerance of 1 is sixteen times finer than at 8 bits.
                if (bytes == 2) {
                    uint16_t wa, wb;
                    std::memcpy(&wa, &a[i], 2);
                    std::memcpy(&wb, &b[i], 2);
                    va = wa >> 4, vb = wb >> 4;
                }
                worst = std::max(worst, std::abs(va - vb));
            }
    return worst;
}

// Centre of the brightness above the dark background, in pixels.
void centroid(const std::vector<uint8_t>& f, int w, int h, double& mx, double& my) {
    // Reads the red channel of an 8-bit frame, weighting each pixel by how far it exceeds kDark;
    // darker pixels weigh nothing. At least one pixel must be brighter, or the division is 0 / 0.
    // An untouched square centred at 32 gives 31.5, an offset that cancels because tests subtract
    // two centroids.
    double s = 0, sx = 0, sy = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double v = std::max(0.0, f[(static_cast<size_t>(y) * w + x) * 3] - static_cast<double>(kDark));
            s += v, sx += v * x, sy += v * y;
        }
    mx = sx / s, my = sy / s;
}

// ---------------------------------------------------------------------------
// The panel.

TEST(DrimmelPanel, ControlsAsTheTablesGive) {
    // Nothing is rendered or touched in this test, so the values it reads are those present once
    // the plug-in has loaded.
    Rig rig(32, 24, square_frame(32, 24, 16, 12, 4));
    Host& h = rig.host;
    EXPECT_EQ(h.clip_count(), 4);
    EXPECT_EQ(h.page_titles(), (std::map<int, std::string>{
                                   {0, "Drimmel"}, {1, "Forces1"}, {2, "Forces2"}, {3, "Import AIFF"}}));
    // Three titles for four clips: the Barrier Clip has no entry here, and the listing shows it as
    // untitled.
    EXPECT_EQ(h.clip_titles(), (std::map<int, std::string>{{0, "Input"}, {1, "Back"}, {2, "Alt"}}));
    // The labels are the values of string controls in slots 0 to 3. Their Title is only the format
    // "%s", so the text has to be read through value_text().
    const char* labels[] = {"1: Flow Clip", "2: BackGround", "3: Alt Clip", "4: Barrier Clip"};
    for (int i = 0; i < 4; ++i) {
        const sparkhost::Control* c = h.find(i, ControlKind::String);
        ASSERT_NE(c, nullptr) << i;
        EXPECT_EQ(c->value_text(), labels[i]);
        EXPECT_STREQ(c->as_string()->Title, "%s");
    }

    // The titles are printf formats that take the value: "Viscosity: %.3f" with 0.01 shows as
    // "Viscosity: 0.010", the text the listing test looks for. A change of precision therefore has
    // to be made in both tests.
    struct FloatRow {
        int n;
        const char* title;
        float value, min, max, increment;
    } floats[] = {
        {7, "Viscosity: %.3f", 0.01f, 1e-6f, 1, 0.01f},
        {8, "Swirl: %.3f", 0, 0, 1, 0.001f},
        {11, "RiseFall: %.3f", 1, -10, 10, 0.001f},
        {12, "Pressure Force: %.3f", 0, 0, 1, 0.001f},
        {15, "InitialRandom: %.3f", 0, 0, 1, 0.001f},
        {16, "EachRandom: %.3f", 0, 0, 1, 0.001f},
        {17, "Eddy Size: %.3f", 16, 2, 30, 0.1f},
        {27, "Blend: %.2f", 0, 0, 100, 0.1f},
        {39, "GravForce: %.3f", 0.1f, 0, 1, 0.001f},
        {40, "Gravity Direction: %.2f", 270, -360, 360, 0.05f},
        {43, "Centre A X: %.2f", 2, -100, 200, 0.05f},
        {44, "Centre A Y: %.2f", 50, -100, 200, 0.05f},
        {45, "Scale A X: %.2f", 8, 1, 200, 0.05f},
        {46, "Scale A Y: %.2f", 8, 1, 200, 0.05f},
        {47, "Velocity A Direction: %.2f", 0, -360, 360, 0.05f},
        {48, "Vel Add A: %.3f", 0.5f, 0, 1, 0.001f},
        {50, "Centre B X: %.2f", 62, -100, 200, 0.05f},
        {51, "Centre B Y: %.2f", 20, -100, 200, 0.05f},
        {52, "Scale A B: %.2f", 8, 1, 200, 0.05f},
        {53, "Scale B Y: %.2f", 8, 1, 200, 0.05f},
        {54, "Velocity B Direction: %.2f", 270, -360, 360, 0.05f},
        {55, "Vel Add B: %.3f", 0.5f, 0, 1, 0.001f},
        {72, "Wind 1 Start X: %.2f", 0, -50, 150, 0.05f},
        {73, "Wind 1 Start Y: %.2f", 0, -50, 150, 0.05f},
        {74, "Wind 1 End X: %.2f", 50, -50, 150, 0.05f},
        {75, "Wind 1 End Y: %.2f", 50, -50, 150, 0.05f},
        {76, "Wind 1 Strength: %.3f", 0.1f, 0, 1, 0.001f},
        {77, "Wind 1 Tight: %.2f", 1, 0, 200, 0.1f},
        {79, "Vortex 1 Center X: %.2f", 33.3f, -50, 150, 0.05f},
        {80, "Vortex 1 Center Y: %.2f", 50, -50, 150, 0.05f},
        {81, "Vortex 1 Radius: %.2f", 10, 0.1f, 100, 0.05f},
        {82, "Vortex 1 Strength: %.3f", 0.1f, -1, 1, 0.001f},
    };
    for (const FloatRow& r : floats) {
        const sparkhost::Control* c = h.find(r.n, ControlKind::Float);
        ASSERT_NE(c, nullptr) << r.n;
        const SparkFloatStruct* f = c->as_float();
        EXPECT_STREQ(f->Title, r.title);
        EXPECT_FLOAT_EQ(f->Value, r.value) << r.n;
        EXPECT_FLOAT_EQ(f->Min, r.min) << r.n;
        EXPECT_FLOAT_EQ(f->Max, r.max) << r.n;
        EXPECT_FLOAT_EQ(f->Increment, r.increment) << r.n;
        EXPECT_NE(f->Callback, nullptr) << r.n;
    }
    // Both records of a position call back through the first slot's dlcb.
    for (int n : {43, 50, 72, 74, 79})
        EXPECT_EQ(h.find(n, ControlKind::Float)->callback(), h.find(n + 1, ControlKind::Float)->callback()) << n;

    // The trailing blanks belong to the titles, and the comparison is exact, so trimming a row
    // makes it fail.
    struct BoolRow {
        int n;
        const char* title;
        int value;
    } booleans[] = {
        {13, "Restart On Process   ", 0}, {18, "Finer Grid   ", 0},      {19, "Edge Escape   ", 1},
        {30, "PreMultiplyForeground   ", 0}, {36, "Use Barriers   ", 0},   {38, "Use Gravity   ", 0},
        {42, "Use Velocity A   ", 0},    {49, "Use Velocity B   ", 0}, {56, "Remove Net Force   ", 0},
        {65, "Wind 1 Local   ", 1},      {71, "Use Wind1   ", 0},      {78, "Use Vortex1   ", 0},
        {28, "Clear Overlay", 0},        {57, "Clear Overlay", 0},     {86, "Clear Overlay", 0},
        {34, "Auto Preview", 1},         {63, "Auto Preview", 1},      {92, "Auto Preview", 1},
    };
    for (const BoolRow& r : booleans) {
        const sparkhost::Control* c = h.find(r.n, ControlKind::Boolean);
        ASSERT_NE(c, nullptr) << r.n;
        EXPECT_STREQ(c->as_boolean()->Title, r.title);
        EXPECT_EQ(c->as_boolean()->Value, r.value) << r.n;
    }

    struct ListRow {
        int n, value;
        std::vector<std::string> items;
    } lists[] = {
        {10, 1, {"Buoyancy Mode: None  ", "Buoyancy Mode: Input Luma  ", "Buoyancy Mode: Aux Luma  ",
                 "Buoyancy Mode: Pressure Input  ", "Buoyancy Mode: Pressure Aux  "}},
        {14, 0, {"Random Force: Type 1  ", "Random Force: Type 2  "}},
        {29, 0, {"Output: Result  ", "Output: Result Over Background  ", "Output: Matte  ",
                 "Output: Flowed At Grid Res  ", "Output: Grid  ", "Output: Barriers  "}},
        {37, 0, {"BoundaryLayer: Slippery  ", "BoundaryLayer: Rough  ", "BoundaryLayer: Sticky  "}},
        {33, 0, {"FULL", "1/2", "1/3", "1/4", "1/6", "1/8", "1/12", "1/16", "1/32"}},
        {62, 0, {"FULL", "1/2", "1/3", "1/4", "1/6", "1/8", "1/12", "1/16", "1/32"}},
        {91, 0, {"FULL", "1/2", "1/3", "1/4", "1/6", "1/8", "1/12", "1/16", "1/32"}},
    };
    for (const ListRow& r : lists) {
        const sparkhost::Control* c = h.find(r.n, ControlKind::Pup);
        ASSERT_NE(c, nullptr) << r.n;
        const SparkPupStruct* p = c->as_pup();
        EXPECT_EQ(p->Value, r.value) << r.n;
        // Fatal, because the loop below indexes Titles by the expected length and would read past
        // a shorter list.
        ASSERT_EQ(p->Count, static_cast<int>(r.items.size())) << r.n;
        for (size_t i = 0; i < r.items.size(); ++i) EXPECT_EQ(p->Titles[i], r.items[i]) << r.n;
    }
    // The same buttons repeat 29 slots apart, one set for each of the first three pages: 6, 35, 64
    // for Restart, then 31, 60, 89 for Help and 32, 61, 90 for Reset. The utilities in the boolean
    // and list tables keep the same spacing.
    for (int n : {6, 35, 64}) EXPECT_STREQ(h.find(n, ControlKind::Push)->as_push()->Title, "Restart   ");
    for (int n : {31, 60, 89}) EXPECT_STREQ(h.find(n, ControlKind::Push)->as_push()->Title, "Help");
    for (int n : {32, 61, 90}) EXPECT_STREQ(h.find(n, ControlKind::Push)->as_push()->Title, "Reset");
    EXPECT_STREQ(h.find(114, ControlKind::Push)->as_push()->Title, "Import Amplitude File");
    // Slot 93 is of kind UserFloat, so a lookup by ControlKind::Float, as in the loop over the
    // float table, does not fit it.
    EXPECT_STREQ(h.find(93, ControlKind::UserFloat)->as_float()->Title, "Amplitude Import: %.1f");
    // Nothing else is on the pages: 45 controls in 50 slots, and the utilities.
    std::set<int> page_slots;
    // A set, so a slot counts once however many records it has. Controls on page 3 or on no page
    // are left out.
    for (const sparkhost::Control& c : h.controls())
        if (c.page() >= 0 && c.page() <= 2) page_slots.insert(c.number);
    // The tables above add up to the same 66: 32 floats, 12 feature booleans, 4 feature lists and
    // 3 Restart buttons make 51, and five utilities on three pages make 15. A control added to a
    // page needs a row above as well as a new total here.
    EXPECT_EQ(page_slots.size(), 50u + 1 + 3 * 5);

    using Folder = std::pair<std::string, std::vector<std::pair<int, int>>>;
    // Compared as a vector of vectors, so the order of the folders and of the slots inside each
    // one counts: Forces is 12, 11, 39 and not in slot order.
    std::vector<Folder> folders;
    for (const auto& f : h.channel_editor()) folders.push_back({f.name, f.controls});
    // Pairs each slot with a leading 1. The Common folder is written out by hand because slot 93
    // has a leading 0.
    auto page = [](std::initializer_list<int> slots) {
        std::vector<std::pair<int, int>> v;
        for (int s : slots) v.push_back({1, s});
        return v;
    };
    EXPECT_EQ(folders, (std::vector<Folder>{{"Viscosity", page({7})},
                                            {"Swirl", page({8})},
                                            {"Forces", page({12, 11, 39})},
                                            {"Random", page({15, 16, 17})},
                                            {"Gravity", page({40})},
                                            {"VelocityA", page({43, 44, 45, 46, 47, 48})},
                                            {"VelocityB", page({50, 51, 52, 53, 54, 55})},
                                            {"Wind1S", page({72, 73})},
                                            {"Wind1E", page({74, 75})},
                                            {"Wind1", page({76, 77})},
                                            {"Vortex1", page({79, 80, 81, 82})},
                                            {"Common", {{1, 27}, {0, 93}}}}));
    const auto& names = h.channel_names();
    // 31 equals the number of controls in the folders other than Common: 1 + 1 + 3 + 3 + 1 + 6 + 6
    // + 2 + 2 + 2 + 4.
    EXPECT_EQ(names.size(), 31u);
    EXPECT_EQ(names.at(52), "Scale A B");
    EXPECT_EQ(names.at(82), "Vortex 1 Strength");
    EXPECT_EQ(names.at(40), "Gravity Direction");
}

TEST(DrimmelPanel, ListingShowsThePagesAndClips) {
    // Runs the sparkhost program as a process of its own, so this checks the printed text and not
    // the control records. Each piece is searched for on its own, which leaves their order and the
    // slot they belong to unchecked.
    auto r = plugintest::list_plugin(kPlugin);
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* line :
         {"Clips: 4", "clip 3: (untitled)  [4: Barrier Clip]", "Page 0: Drimmel", "Page 1: Forces1",
          "Page 2: Forces2", "Viscosity: 0.010", "value 0.01 range 1e-06..1", "Buoyancy Mode: Input Luma",
          "Gravity Direction: 270.00", "value 270 range -360..360", "Scale A B: 8.00", "Vortex 1 Center X: 33.30",
          "value 33.3 range -50..150", "5=Output: Barriers", "2=BoundaryLayer: Sticky"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

TEST(DrimmelPanel, DependentControlsFollowTheirTriggers) {
    Rig rig(32, 24, square_frame(32, 24, 16, 12, 4));
    rig.render();  // the first frame syncs the pages
    const std::vector<int> wind = {72, 73, 74, 75, 76, 77, 65}, vortex = {79, 80, 81, 82},
                           velocity_a = {43, 44, 45, 46, 47, 48}, velocity_b = {50, 51, 52, 53, 54, 55},
                           gravity = {39, 40};
    // Takes the expected state as a flag, so one helper serves both the shown and the hidden
    // lists; `why` names the step that failed.
    auto expect_hidden = [&](const std::vector<int>& slots, bool hidden, const char* why) {
        for (int n : slots) EXPECT_EQ(rig.host.hidden(n), hidden) << why << ": slot " << n;
    };
    // Start-up: every feature's parameters are hidden; the default Input
    // Luma offers RiseFall but not Pressure Force, and Type 1 no Eddy Size.
    for (const auto* group : {&wind, &vortex, &velocity_a, &velocity_b, &gravity})
        expect_hidden(*group, true, "start-up");
    expect_hidden({37, 17, 12}, true, "start-up");
    expect_hidden({11}, false, "start-up");

    // The cases run in order on one rig and their effects add up. Use Velocity A can expect the B
    // controls to be hidden only because Use Velocity B comes after it, and Use Gravity off undoes
    // the case just before it. Reordering the rows changes what they must expect.
    struct Case {
        const char* why;
        const char* control;
        const char* value;
        std::vector<int> shown, hidden;
    } cases[] = {
        {"Use Wind1", "71", "on", wind, {}},
        {"Use Vortex1", "78", "on", vortex, {}},
        {"Use Velocity A", "42", "on", velocity_a, velocity_b},
        {"Use Velocity B", "49", "on", velocity_b, {}},
        {"Use Barriers", "36", "on", {37}, {}},
        {"Use Gravity", "38", "on", gravity, {}},
        {"Use Gravity off", "38", "off", {}, gravity},
        {"Buoyancy Input Luma", "10", "1", {11}, {12}},
        {"Buoyancy Aux Luma", "10", "2", {11}, {12}},
        {"Buoyancy Pressure Input", "10", "3", {12}, {11}},
        {"Buoyancy Pressure Aux", "10", "4", {12}, {11}},
        {"Buoyancy None", "10", "0", {}, {11, 12}},
        {"Random Force Type 2", "14", "1", {17}, {}},
        {"Random Force Type 1", "14", "0", {}, {17}},
    };
    for (const Case& c : cases) {
        // touch() and not set(): showing and hiding is done by the control's callback, which set()
        // leaves out.
        rig.touch(c.control, c.value);
        expect_hidden(c.shown, false, c.why);
        expect_hidden(c.hidden, true, c.why);
    }
    const SparkFloatStruct* b = rig.host.find(52, ControlKind::Float)->as_float();
    EXPECT_STREQ(b->Title, "Scale A B: %.2f");
}

TEST(DrimmelPanel, ResetRestoresOnlyItsOwnPage) {
    Rig rig(32, 24, square_frame(32, 24, 16, 12, 4));
    rig.still();
    rig.render();
    // One change on Drimmel and one on Forces2 have to survive, and those on Forces1 have to go
    // back: 42 from on to off, 43 from 70 to 2, 54 from 45 to 270 and 37 from item 2 to item 0.
    rig.touch("8", "0.5");    // page Drimmel
    rig.touch("42", "on");    // page Forces1
    rig.touch("43", "70");
    rig.touch("54", "45");
    rig.touch("37", "2");
    rig.touch("76", "0.7");   // page Forces2
    // Slot 43 has to be visible at this point, or finding it hidden after the reset would prove
    // nothing.
    ASSERT_FALSE(rig.host.hidden(43));

    // Declined: nothing changes, and the callback still ends in a render.
    rig.host.queue_confirm(false);
    // Taken after the touches, which may have rendered themselves, so only the push is counted.
    int before = rig.renders();
    std::string error;
    ASSERT_TRUE(rig.host.push("61", error)) << error;
    EXPECT_EQ(rig.renders(), before + 1);
    EXPECT_FLOAT_EQ(rig.value(43), 70.0f);

    // The answer is queued before the push because Reset asks for confirmation inside its
    // callback.
    rig.host.queue_confirm(true);
    ASSERT_TRUE(rig.host.push("61", error)) << error;
    EXPECT_EQ(rig.host.find(42, ControlKind::Boolean)->as_boolean()->Value, 0);
    EXPECT_FLOAT_EQ(rig.value(43), 2.0f);
    EXPECT_FLOAT_EQ(rig.value(44), 50.0f);
    EXPECT_FLOAT_EQ(rig.value(54), 270.0f);
    EXPECT_EQ(rig.host.find(37, ControlKind::Pup)->as_pup()->Value, 0);
    // The pages follow the restored Use Velocity A.
    EXPECT_TRUE(rig.host.hidden(43));
    // Slot 48 was never written, so it shows that the whole Velocity A group is hidden again and
    // not just the controls the reset changed.
    EXPECT_TRUE(rig.host.hidden(48));
    // Other pages keep their values.
    EXPECT_FLOAT_EQ(rig.value(8), 0.5f);
    EXPECT_FLOAT_EQ(rig.value(76), 0.7f);
}

// ---------------------------------------------------------------------------
// Frames.

TEST(DrimmelFrames, StillFluidLeavesThePictureInPlace) {
    // A border of 2 on a 64 x 48 frame still compares 60 x 44 pixels; the small frames are
    // compared up to their edges.
    struct Case {
        const char* why;
        int w, h, depth;
        const char* edge_escape;
        int border;  // rows and columns left out of the comparison
        int tolerance;
    } cases[] = {
        // Up to 21 pixels across a coarse grid, the warp samples each pixel
        // at its own place.
        {"small frame, 8-bit", 20, 16, 8, "off", 0, 1},
        {"small frame, 12-bit", 20, 16, 12, "off", 0, 1},
        // Wider frames average a few pixels around each place: smooth ramps
        // stay as they are away from the edges.
        {"ramps, 8-bit", 64, 48, 8, "off", 2, 2},
        // Edge Escape fades only the outermost ring.
        {"ramps, Edge Escape", 64, 48, 8, "on", 2, 2},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> frame = ramp_frame(c.w, c.h);
        Rig rig(c.w, c.h, frame, c.depth);
        rig.still();
        rig.set("19", c.edge_escape);
        // The first frame of a simulation is the input itself, so it is the second and third
        // renders that put the warp to the test. They also show that a fluid at rest does not
        // drift from step to step.
        for (int k = 0; k < 3; ++k) {
            std::vector<uint8_t> got = rig.render();
            EXPECT_LE(max_difference(got, rig.host.input(0), c.depth, c.w, c.h, c.border), c.tolerance)
                << c.why << ", frame " << k;
        }
    }
}

TEST(DrimmelFrames, FirstFrameOfASimulationIsTheInputAndTheNextIsStepped) {
    const int w = 40, h = 30;
    for (const char* output : {"0", "1"}) {
        Rig rig(w, h, square_frame(w, h, 20, 15, 5));
        // Set before the first render, so the output mode is already in force for the frame that
        // builds the simulation.
        rig.set("29", output);
        // Strong stirring, yet the first frame shows input 1 as it is (and in
        // Result Over Background nothing is composited yet).
        rig.set("16", "1");
        rig.set("15", "1");
        // The order of these two checks matters: the first render builds the simulation, the
        // second steps it. An extra render before them would make the first check fail.
        EXPECT_EQ(rig.render(), rig.host.input(0)) << "output " << output;
        EXPECT_NE(rig.render(), rig.host.input(0)) << "output " << output;
    }
}

TEST(DrimmelFrames, AUniformWindCarriesAFeatureDownwind) {
    // A wind of tightness 0, not local, pushes every cell alike: 0.01 x
    // Strength grid extents per step a step, so after n steps the fluid has
    // travelled 0.01 n (n + 1) / 2 extents; an extent spans the frame from
    // the first to the last pixel centre.
    const int w = 64, h = 48, steps = 4;
    struct Case {
        const char* why;
        const char* start_x;
        const char* start_y;
        const char* end_x;
        const char* end_y;
        double ux, uy;  // unit direction
    } cases[] = {
        {"to the right", "0", "50", "100", "50", 1, 0},
        {"downwards (y falls)", "50", "100", "50", "0", 0, -1},
    };
    // With four steps this is 0.01 * 4 * 5 / 2 = 0.1 of the frame: 6.3 pixels across the 63
    // between the first and last column, or 4.7 down the 47 between the first and last row.
    const double extents = 0.01 * steps * (steps + 1) / 2;
    for (const Case& c : cases) {
        Rig rig(w, h, square_frame(w, h, 32, 24, 4));
        rig.still();
        rig.set("19", "off");
        rig.set("71", "on");
        // The wind blows from the start point to the end point, so ux and uy of a case must agree
        // with these four values. Row 0 is at the bottom, which makes a falling y the direction
        // (0, -1).
        rig.set("72", c.start_x);
        rig.set("73", c.start_y);
        rig.set("74", c.end_x);
        rig.set("75", c.end_y);
        rig.set("76", "1");
        rig.set("77", "0");
        rig.set("65", "off");
        double x0, y0;
        // This render is the untouched input and builds the simulation, so it gives the starting
        // point and does not count as one of the steps.
        centroid(rig.render(), w, h, x0, y0);
        std::vector<uint8_t> got;
        for (int k = 0; k < steps; ++k) got = rig.render();
        double x1, y1;
        centroid(got, w, h, x1, y1);
        // Splits the movement into the part along the wind, a dot product, and the part across it,
        // a cross product. For the wind to the right these are x1 - x0 and |y1 - y0|.
        const double along = (x1 - x0) * c.ux + (y1 - y0) * c.uy;
        const double across = std::abs((x1 - x0) * c.uy - (y1 - y0) * c.ux);
        const double expected = extents * (std::abs(c.ux) * (w - 1) + std::abs(c.uy) * (h - 1));
        // The 15 % leaves about 0.95 pixel to the right and 0.7 pixel downwards, less than one
        // step's share of error in a wrong step count: three steps would give 0.06 of the frame
        // instead of 0.1.
        EXPECT_NEAR(along, expected, 0.15 * expected) << c.why;
        EXPECT_LT(across, 0.05) << c.why;
    }
}

TEST(DrimmelFrames, GravityPullsTheDenseFeatureAlongItsDirection) {
    // Pressure Input at the build makes input 1's luminance the density, so
    // the bright square is the heavy part. Gravity Direction is an angle
    // counter-clockwise from the x axis; the default 270 points down.
    const int w = 64, h = 48, steps = 3;
    // The four directions of the axes, each with its unit vector. -180 also covers a negative
    // angle, which must act like 180.
    struct Case {
        const char* direction;
        double ux, uy;
    } cases[] = {{"270", 0, -1}, {"0", 1, 0}, {"90", 0, 1}, {"-180", -1, 0}};
    for (const Case& c : cases) {
        Rig rig(w, h, square_frame(w, h, 32, 24, 4));
        // Has to come before the first render: the density is designated when the simulation is
        // built, and a later change would wait for a restart.
        rig.set("10", "3");
        rig.set("19", "off");
        rig.set("38", "on");
        rig.set("39", "1");
        rig.set("40", c.direction);
        double x0, y0, x1, y1;
        centroid(rig.render(), w, h, x0, y0);
        std::vector<uint8_t> got;
        for (int k = 0; k < steps; ++k) got = rig.render();
        centroid(got, w, h, x1, y1);
        const double along = (x1 - x0) * c.ux + (y1 - y0) * c.uy;
        const double across = std::abs((x1 - x0) * c.uy - (y1 - y0) * c.ux);
        // No exact distance is predicted here, only a clear movement in the right direction. The
        // sideways limit scales with that movement, so a feature that went the wrong way fails
        // both checks.
        EXPECT_GT(along, 0.5) << c.direction;
        EXPECT_LT(across, 0.1 * along) << c.direction;
    }
}

TEST(DrimmelFrames, BuoyancyLiftsOrSinksTheBrightFeature) {
    // Input Luma: the luminance is density and temperature at once; a
    // positive RiseFall lifts what is bright, a negative one sinks it.
    const int w = 64, h = 48, steps = 3;
    // Buoyancy Mode is not set, since its default is already Input Luma.
    for (const char* rise_fall : {"5", "-5"}) {
        Rig rig(w, h, square_frame(w, h, 32, 24, 4));
        rig.set("11", rise_fall);
        rig.set("19", "off");
        double x0, y0, x1, y1;
        centroid(rig.render(), w, h, x0, y0);
        std::vector<uint8_t> got;
        for (int k = 0; k < steps; ++k) got = rig.render();
        centroid(got, w, h, x1, y1);
        // Turned round for the negative RiseFall, so that `up` is positive in both cases when the
        // square moved the way it should. A wrong direction makes it negative, and then the
        // sideways check fails too.
        const double up = (y1 - y0) * (rise_fall[0] == '-' ? -1 : 1);
        EXPECT_GT(up, 0.3) << rise_fall;
        EXPECT_LT(std::abs(x1 - x0), 0.1 * up) << rise_fall;
    }
}

TEST(DrimmelFrames, BandsOnThreadsGiveTheSerialResult) {
    const int w = 48, h = 32;
    // Kept outside the loop because each rig is gone before the next one loads the plug-in.
    std::vector<uint8_t> results[2];
    for (int i = 0; i < 2; ++i) {
        // One processor for the first rig and four for the second; the rest of the setup is the
        // same.
        Rig rig(w, h, square_frame(w, h, 20, 14, 5), 8, i == 0 ? 1 : 4);
        // Bytes can only match if both rigs draw the same random numbers, so the sequence may
        // depend neither on the number of threads nor on simulations run earlier in the process.
        rig.set("16", "0.5");  // random stirring each step
        rig.set("78", "on");   // and a vortex
        rig.set("79", "40");
        rig.set("81", "40");
        // Only the last frame is kept. It carries two steps, because the first render shows the
        // input.
        for (int k = 0; k < 3; ++k) results[i] = rig.render();
    }
    EXPECT_EQ(results[0], results[1]);
}

TEST(DrimmelFrames, ResolutionChangeRebuildsTheSimulationOnEveryPage) {
    const int w = 64, h = 48;
    const std::vector<uint8_t> frame = square_frame(w, h, 30, 20, 6);
    // The half-resolution frame of an unchanged picture, for comparison (one
    // host at a time: the plug-in answers the newest).
    std::vector<uint8_t> input_at_half;
    {
        Rig half(w, h, frame);
        half.set("33", "1");
        // Blend 100 gives back the input, so this frame is the picture scaled to half size with no
        // warp in it.
        half.set("27", "100");
        input_at_half = half.render();
    }
    Rig rig(w, h, frame);
    rig.set("16", "1");
    rig.render();
    // Makes sure the simulation has moved away from its first frame; otherwise the return to the
    // input after the size change would show nothing.
    ASSERT_NE(rig.render(), rig.host.input(0));

    // The frame to check is the one the touch itself renders, read through result(). A call to
    // render() in its place would already be the second frame of the new simulation.
    const int before = rig.renders();
    rig.touch("33", "1");  // 1/2 on page 1: re-renders at once
    EXPECT_EQ(rig.renders(), before + 1);
    // The three pages share one resolution: changing the menu on one of them has to move the other
    // two.
    for (int n : {33, 62, 91}) EXPECT_EQ(rig.host.find(n, ControlKind::Pup)->as_pup()->Value, 1) << n;
    // A new size: a new simulation, whose first frame is the input.
    EXPECT_EQ(rig.host.result(), input_at_half);
    EXPECT_NE(rig.render(), input_at_half);
    // Back to full size on page 3: rebuilt again.
    rig.touch("91", "0");
    for (int n : {33, 62, 91}) EXPECT_EQ(rig.host.find(n, ControlKind::Pup)->as_pup()->Value, 0) << n;
    // Again the frame rendered by the touch. Had the old simulation been kept, this would be a
    // stirred frame and not the input.
    EXPECT_EQ(rig.host.result(), rig.host.input(0));
}

TEST(DrimmelFrames, RestartRequestsRebuildAtTheNextFrame) {
    const int w = 40, h = 30;
    Rig rig(w, h, square_frame(w, h, 20, 15, 5));
    rig.set("16", "1");
    rig.render();
    ASSERT_NE(rig.render(), rig.host.input(0));

    // Ticking Restart On Process renders nothing; the next frame rebuilds
    // and the box clears itself.
    int before = rig.renders();
    rig.touch("13", "on");
    EXPECT_EQ(rig.renders(), before);
    EXPECT_EQ(rig.render(), rig.host.input(0));
    EXPECT_EQ(rig.host.find(13, ControlKind::Boolean)->as_boolean()->Value, 0);
    // Shows that the box really was cleared: were it still on, this frame would rebuild too and
    // equal the input again.
    EXPECT_NE(rig.render(), rig.host.input(0));

    // Each page's Restart button rebuilds and, with Auto Preview, renders.
    for (const char* button : {"6", "35", "64"}) {
        // Needed on each round, because the button before it left the simulation on its first
        // frame. This render steps it away from the input, so the equality below can only come
        // from a new build.
        ASSERT_NE(rig.render(), rig.host.input(0)) << button;
        before = rig.renders();
        std::string error;
        ASSERT_TRUE(rig.host.push(button, error)) << error;
        // Auto Preview is left at its default, on, which is why a push is expected to render.
        EXPECT_EQ(rig.renders(), before + 1) << button;
        EXPECT_EQ(rig.host.result(), rig.host.input(0)) << button;
    }
}

TEST(DrimmelFrames, SettingsTakenOnlyAtARebuildWaitForOne) {
    // Each change, made after the simulation was built, must give the frames
    // of the simulation without it until the next restart.
    const int w = 40, h = 30;
    const std::vector<uint8_t> flow = square_frame(w, h, 20, 15, 5);
    // Covers columns 22 to 29, overlapping the bright square's 15 to 24, so that the barrier lies
    // in the way of the feature once a build takes it.
    const std::vector<uint8_t> barrier = square_frame(w, h, 26, 15, 4);
    struct Case {
        // `base` holds in all three runs, `change` only in runs 1 and 2. The base has to set the
        // fluid moving wherever the change alone would not show in the frames.
        const char* why;
        std::vector<Setting> base;
        std::vector<Setting> change;
    } cases[] = {
        {"Random Force Type keeps the type of the build", {{"16", "0.5"}}, {{"14", "1"}}},
        // A pressure push is a pure gradient, which the projection takes out
        // again; gravity shows whether the density field was designated.
        {"Pressure Input designates density only at a build",
         {{"10", "0"}, {"38", "on"}, {"39", "1"}},
         {{"10", "3"}, {"12", "1"}}},
        {"Pressure Aux designates density only at a build",
         {{"10", "0"}, {"38", "on"}, {"39", "1"}},
         {{"10", "4"}, {"12", "1"}}},
        {"Use Barriers waits for a barrier slot", {{"10", "0"}, {"16", "0.5"}}, {{"36", "on"}}},
        {"InitialRandom and Eddy Size", {{"10", "0"}}, {{"15", "1"}, {"17", "3"}}},
    };
    for (const Case& c : cases) {
        // 0: never changed; 1: changed after the build; 2: changed before it.
        std::vector<uint8_t> frames[3];
        for (int run = 0; run < 3; ++run) {
            // A fresh host for each run, with the barrier clip always connected, so a case that
            // leaves Use Barriers off runs with it in place but unused. Runs 0 and 1 can only
            // agree if a new simulation repeats the same random numbers.
            Rig rig(w, h, flow, 8, 3, barrier);
            for (const Setting& s : c.base) rig.set(s.control, s.value);
            if (run == 2)
                for (const Setting& s : c.change) rig.set(s.control, s.value);
            // This render is the build, the dividing line between the changes of run 2 above and
            // those of run 1 below.
            rig.render();
            if (run == 1)
                for (const Setting& s : c.change) rig.set(s.control, s.value);
            // Two steps, with only the second frame kept, which gives a setting that was wrongly
            // taken at once the time to show.
            for (int k = 0; k < 2; ++k) frames[run] = rig.render();
        }
        EXPECT_EQ(frames[0], frames[1]) << c.why;
        // The change does matter once a build takes it.
        EXPECT_NE(frames[0], frames[2]) << c.why;
    }
}

TEST(DrimmelFrames, DiagnosticOutputs) {
    const int w = 40, h = 30;
    std::vector<uint8_t> flow = square_frame(w, h, 20, 15, 5);
    std::vector<uint8_t> barrier = square_frame(w, h, 8, 8, 3);
    {
        // Barriers without Use Barriers: input 4 as it is.
        Rig rig(w, h, flow, 8, 3, barrier);
        // The barrier square lies elsewhere than the flow's, so showing the wrong clip cannot
        // pass. input(3) is input 4, since clips count from 0.
        rig.set("29", "5");
        rig.set("16", "1");
        for (int k = 0; k < 2; ++k) EXPECT_EQ(rig.render(), rig.host.input(3)) << "frame " << k;
    }
    {
        // Matte: the flowed alpha in every channel.
        Rig rig(w, h, flow);
        rig.set("29", "2");
        rig.set("16", "1");
        // Builds the simulation; the frame checked is the next one, where the fluid has moved.
        rig.render();
        std::vector<uint8_t> got = rig.render();
        for (size_t i = 0; i < got.size(); i += 3) {
            ASSERT_EQ(got[i], got[i + 1]) << i;
            ASSERT_EQ(got[i], got[i + 2]) << i;
        }
    }
    {
        // Grid: a checkerboard of the velocity grid; Finer Grid counts only
        // from the next rebuild.
        const int gw = 300, gh = 6;
        // The frame is 300 pixels wide so that even the finer grid gives each cell at least one
        // pixel: 300 / 128 is about 2.3 and 300 / 256 about 1.2. A width under 256 would lose
        // cells. The flat picture adds no edges of its own.
        Rig rig(gw, gh, std::vector<uint8_t>(static_cast<size_t>(gw) * gh * 3, 90));
        rig.set("29", "4");
        // Counts the runs of equal shade along the bottom row. Neighbouring cells differ on a
        // checkerboard, so each run is one cell; the count starts at 1 for the run that begins at
        // x = 0.
        auto cells_in_a_row = [&](const std::vector<uint8_t>& f) {
            std::set<int> shades;
            int runs = 1;
            for (int x = 0; x < gw; ++x) {
                shades.insert(f[x * 3]);
                if (x > 0 && f[x * 3] != f[(x - 1) * 3]) ++runs;
            }
            EXPECT_EQ(shades.size(), 2u);
            return runs;
        };
        EXPECT_EQ(cells_in_a_row(rig.render()), 128);
        rig.set("18", "on");
        EXPECT_EQ(cells_in_a_row(rig.render()), 128);
        std::string error;
        // The Restart button makes the build that takes Finer Grid. The same setting had no effect
        // on the render just above, which still counts 128.
        ASSERT_TRUE(rig.host.push("6", error)) << error;
        EXPECT_EQ(cells_in_a_row(rig.render()), 256);
    }
}

TEST(DrimmelFrames, BlendHundredGivesTheInput) {
    const int w = 40, h = 30;
    for (int depth : {8, 12}) {
        Rig rig(w, h, square_frame(w, h, 20, 15, 5), depth);
        rig.set("16", "1");
        rig.set("27", "100");
        // Exact equality at both depths: the input has to come through Blend without rounding, on
        // the built frame and on the stepped one.
        for (int k = 0; k < 2; ++k) EXPECT_EQ(rig.render(), rig.host.input(0)) << depth << "-bit frame " << k;
        // The simulation has been running under the blend all along, so the next frame is its
        // third and already stirred. On a new simulation it would be the input, and the check
        // below would fail.
        rig.set("27", "0");
        EXPECT_NE(rig.render(), rig.host.input(0)) << depth;
    }
}

// ---------------------------------------------------------------------------
// Overlay and pen. A 64 x 48 frame; positions in percent of it.

enum Shade { kWhiteShade = 1, kRedShade = 2, kGreenShade = 4, kYellowShade = 8, kOtherShade = 16 };

// Exact comparison is fine for components of 0 and 1. A half-bright or mixed colour falls through
// to kOtherShade, a bit that no case expects, so a stray colour is noticed.
int shade_of(const sparkhost::GlPrimitive& p) {
    const float* c = p.colour;
    if (c[0] == 1 && c[1] == 1 && c[2] == 1) return kWhiteShade;
    if (c[0] == 1 && c[1] == 0 && c[2] == 0) return kRedShade;
    if (c[0] == 0 && c[1] == 1 && c[2] == 0) return kGreenShade;
    if (c[0] == 1 && c[1] == 1 && c[2] == 0) return kYellowShade;
    return kOtherShade;
}

TEST(DrimmelOverlay, EachFeatureDrawsItsHandlesInItsColours) {
    struct Case {
        const char* why;
        std::vector<Setting> settings;
        int shades;  // kinds of colour drawn; 0 for nothing at all
    } cases[] = {
        {"no feature on", {}, 0},
        {"gravity", {{"38", "on"}}, kRedShade},
        {"vortex", {{"78", "on"}}, kRedShade},
        {"vortex of strength 0", {{"78", "on"}, {"82", "0"}}, 0},
        {"wind", {{"71", "on"}}, kWhiteShade},
        {"wind of strength 0", {{"71", "on"}, {"76", "0"}}, 0},
        {"velocity A", {{"42", "on"}}, kWhiteShade | kGreenShade},
        {"velocity B", {{"49", "on"}}, kYellowShade | kGreenShade},
        {"everything, under Clear Overlay",
         {{"38", "on"}, {"78", "on"}, {"71", "on"}, {"42", "on"}, {"49", "on"}, {"28", "on"}},
         0},
    };
    for (const Case& c : cases) {
        Rig rig(64, 48, square_frame(64, 48, 32, 24, 4));
        for (const Setting& s : c.settings) rig.set(s.control, s.value);
        std::vector<uint8_t> rgb;
        int cw = 0, ch = 0;
        std::string error;
        // The overlay is drawn without any frame having been processed, so the handles may depend
        // only on the controls.
        ASSERT_TRUE(rig.host.render_overlay(1.0f, rgb, cw, ch, error)) << error;
        int shades = 0;
        // The bits are collected over all primitives, so Velocity A gives 1 | 4 = 5 and Velocity B
        // 8 | 4 = 12. How many primitives there are and where they lie is not looked at here.
        for (const auto& p : rig.host.gl_recorder().primitives()) shades |= shade_of(p);
        EXPECT_EQ(shades, c.shades) << c.why;
    }
}

TEST(DrimmelOverlay, WindHandlesSitAtTheirPositionsAtEveryZoom) {
    const int w = 64, h = 48;
    // A zoom below 1 is drawn at 1 / (2 - zoom).
    struct Case {
        // At zoom 0.5 the scale is 1 / (2 - 0.5), about 0.667, and not 0.5. Zooms of 1 and 2 are
        // used as they are.
        float zoom, scale;
    } cases[] = {{1.0f, 1.0f}, {2.0f, 2.0f}, {0.5f, 1.0f / 1.5f}};
    for (const Case& c : cases) {
        Rig rig(w, h, square_frame(w, h, 32, 24, 4));
        rig.set("71", "on");
        rig.set("72", "25");
        rig.set("73", "50");
        rig.set("74", "75");
        rig.set("75", "25");
        std::vector<uint8_t> rgb;
        int cw = 0, ch = 0;
        std::string error;
        ASSERT_TRUE(rig.host.render_overlay(c.zoom, rgb, cw, ch, error)) << error;
        // Looks for a white polygon of four corners whose centre, halfway between opposite corners
        // 0 and 2, is the given point. At zoom 2 the start at 25 %, 50 % is expected at 0.25 * 64
        // * 2 = 32 and 0.5 * 48 * 2 = 48 on the canvas.
        auto handle_at = [&](float fx, float fy) {
            for (const auto& p : rig.host.gl_recorder().primitives()) {
                if (p.mode != GL_POLYGON || p.canvas.size() != 4 || shade_of(p) != kWhiteShade) continue;
                float x = (p.canvas[0].first + p.canvas[2].first) / 2, y = (p.canvas[0].second + p.canvas[2].second) / 2;
                if (std::abs(x - fx * w * c.scale) < 1e-2f && std::abs(y - fy * h * c.scale) < 1e-2f) return true;
            }
            return false;
        };
        EXPECT_TRUE(handle_at(0.25f, 0.5f)) << "start, zoom " << c.zoom;
        EXPECT_TRUE(handle_at(0.75f, 0.25f)) << "end, zoom " << c.zoom;
        // A point with no handle, which shows that the search does not simply accept whatever is
        // drawn.
        EXPECT_FALSE(handle_at(0.5f, 0.5f)) << "nothing at the centre, zoom " << c.zoom;
    }
}

TEST(DrimmelPen, DraggingHandlesWritesTheirControls) {
    const int w = 64, h = 48;
    // Pen positions are pixels and controls are percent. The first case goes from (16, 24), which
    // is 25 % and 50 %, to (32, 12), which is 50 % and 25 %; the end handle at 75 and 25 must
    // stay. The clamped case passes x = -484 on the way to -1000, both below the lower limit of
    // -100 %.
    struct Case {
        const char* why;
        std::vector<Setting> settings;
        float from_x, from_y, to_x, to_y;  // frame pixels
        std::map<int, float> expected;      // host values after the drag
    } cases[] = {
        {"wind start crosshair",
         {{"71", "on"}, {"72", "25"}, {"73", "50"}, {"74", "75"}, {"75", "25"}},
         16, 24, 32, 12,
         {{72, 50}, {73, 25}, {74, 75}, {75, 25}}},
        {"wind of strength 0: its handles cannot be picked",
         {{"71", "on"}, {"76", "0"}, {"72", "25"}, {"73", "50"}},
         16, 24, 32, 12,
         {{72, 25}, {73, 50}}},
        {"vortex centre",
         {{"78", "on"}, {"79", "50"}, {"80", "50"}, {"81", "30"}},
         32, 24, 16, 36,
         {{79, 25}, {80, 75}, {81, 30}}},
        {"velocity B centre, clamped to its range",
         {{"49", "on"}, {"50", "50"}, {"51", "50"}, {"52", "60"}, {"53", "60"}},
         32, 24, -1000, 24,
         {{50, -100}, {51, 50}, {52, 60}}},
        {"Clear Overlay: the pen changes nothing",
         {{"71", "on"}, {"72", "25"}, {"73", "50"}, {"28", "on"}},
         16, 24, 32, 12,
         {{72, 25}, {73, 50}}},
    };
    for (const Case& c : cases) {
        Rig rig(w, h, square_frame(w, h, 32, 24, 4));
        rig.still();
        for (const Setting& s : c.settings) rig.set(s.control, s.value);
        std::string error;
        // Pen down on the handle, a move through the midpoint, a move to the target, then the pen
        // lifted there. No overlay is drawn first, so the handles have to be found from the
        // control values alone.
        ASSERT_TRUE(rig.host.interact(1, c.from_x, c.from_y, error)) << error;
        ASSERT_TRUE(rig.host.interact(1, (c.from_x + c.to_x) / 2, (c.from_y + c.to_y) / 2, error)) << error;
        ASSERT_TRUE(rig.host.interact(1, c.to_x, c.to_y, error)) << error;
        ASSERT_TRUE(rig.host.interact(0, c.to_x, c.to_y, error)) << error;
        // The map also lists controls the drag must leave alone, such as the vortex radius in slot
        // 81 or the width in slot 52, which catches a pick of the wrong handle.
        for (const auto& [n, v] : c.expected) EXPECT_FLOAT_EQ(rig.value(n), v) << c.why << ": slot " << n;
    }
}

TEST(DrimmelPen, VelocityHandlesAnswerWhereLastDrawnWhileTheirFeatureIsOff) {
    const int w = 64, h = 48;
    Rig rig(w, h, square_frame(w, h, 32, 24, 4));
    rig.still();
    rig.set("42", "on");
    rig.set("43", "50");
    rig.set("44", "50");
    rig.set("45", "60");
    rig.set("46", "60");
    std::vector<uint8_t> rgb;
    int cw, ch;
    std::string error;
    // Draws the handles once while the feature is on, which fixes the place where they go on
    // answering.
    ASSERT_TRUE(rig.host.render_overlay(1.0f, rgb, cw, ch, error)) << error;
    rig.set("42", "off");
    // A second overlay with the feature off draws nothing, and it must not forget the earlier
    // positions either.
    ASSERT_TRUE(rig.host.render_overlay(1.0f, rgb, cw, ch, error)) << error;
    EXPECT_TRUE(rig.host.gl_recorder().primitives().empty());
    ASSERT_TRUE(rig.host.interact(1, 32, 24, error)) << error;
    // Read while the pen is down and before it moves, so a missed handle shows up here and not
    // only as unchanged values below.
    EXPECT_EQ(rig.host.cursor(), 14);
    ASSERT_TRUE(rig.host.interact(1, 48, 12, error)) << error;
    ASSERT_TRUE(rig.host.interact(0, 48, 12, error)) << error;
    // The pen ended at (48, 12) in a 64 x 48 frame: 48 / 64 is 75 % and 12 / 48 is 25 %.
    EXPECT_FLOAT_EQ(rig.value(43), 75.0f);
    EXPECT_FLOAT_EQ(rig.value(44), 25.0f);
}

TEST(DrimmelPen, ReleaseRendersOnlyWithAutoPreview) {
    const int w = 64, h = 48;
    for (const char* autopreview : {"on", "off"}) {
        Rig rig(w, h, square_frame(w, h, 32, 24, 4));
        rig.still();
        rig.set("38", "on");  // the gravity handle: pivot at (0.55, 0.5)
        rig.set("34", autopreview);
        std::vector<uint8_t> rgb;
        int cw, ch;
        std::string error;
        ASSERT_TRUE(rig.host.render_overlay(1.0f, rgb, cw, ch, error)) << error;
        // The pointer's tip lies 0.1 of the width from the pivot, at 270 degrees.
        float tip_x = 0.55f * w, tip_y = 0.5f * h - 0.1f * w;
        // Counted from here, so the single render allowed below covers the whole gesture: pen
        // down, drag and release.
        const int before = rig.renders();
        bool rendered = false;
        ASSERT_TRUE(rig.host.interact(1, tip_x, tip_y, error)) << error;
        // Moves the tip from (35.2, 17.6) to (41.6, 24), level with the pivot and to its right.
        ASSERT_TRUE(rig.host.interact(1, tip_x + 6.4f, 0.5f * h, error)) << error;
        ASSERT_TRUE(rig.host.interact(0, tip_x + 6.4f, 0.5f * h, error, &rendered)) << error;
        // The new direction is a whole turn or none, 0 or 360, which mean the same, so the test
        // only asks that the value has left 270.
        EXPECT_NE(rig.value(40), 270.0f) << autopreview;
        EXPECT_EQ(rendered, std::string(autopreview) == "on");
        // The host's own flag covers the release, and the transcript covers the drag as well: with
        // Auto Preview on there is one render in all, so the moves before the release add none.
        EXPECT_EQ(rig.renders() - before, std::string(autopreview) == "on" ? 1 : 0);
        // The cursor is back at 1 whether or not the release rendered.
        EXPECT_EQ(rig.host.cursor(), 1);
    }
}

}  // namespace
