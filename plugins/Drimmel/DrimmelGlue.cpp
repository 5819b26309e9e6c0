// Kx-Drimmel's host glue: its controls on three pages, four clips, and the
// overlay handles, generated through the framework's template.
#include "Drimmel.h"
#include "KxGlue.h"

// One row a control, in the order of the control objects (which is also
// each page's Reset order).
#define DRIMMEL_CONTROLS(C)                                                                                         \
    C(FLOAT, 7, viscosity_control, nullptr, 1, "Viscosity: %.3f", 0.01, 1e-6, 1, 0.01)                               \
    C(FLOAT, 8, swirl, nullptr, 1, "Swirl: %.3f", 0, 0, 1, 0.001)                                                     \
    C(CHECKBOX, 18, finer_grid, nullptr, 1, "Finer Grid   ", 0)                                                      \
    C(CHECKBOX, 19, edge_escape, nullptr, 1, "Edge Escape   ", 1)                                                    \
    C(LIST, 10, buoyancy_mode, &Drimmel::BuoyModeCB, 1, 1,                                                           \
      ("Buoyancy Mode: None  ", "Buoyancy Mode: Input Luma  ", "Buoyancy Mode: Aux Luma  ",                        \
       "Buoyancy Mode: Pressure Input  ", "Buoyancy Mode: Pressure Aux  "))                                         \
    C(FLOAT, 12, pressure_force, nullptr, 1, "Pressure Force: %.3f", 0, 0, 1, 0.001)                                 \
    C(FLOAT, 11, rise_fall, nullptr, 1, "RiseFall: %.3f", 1, -10, 10, 0.001)                                          \
    C(LIST, 14, random_force_type, &Drimmel::RandomModeCB, 1, 0, ("Random Force: Type 1  ", "Random Force: Type 2  ")) \
    C(FLOAT, 15, initial_random, nullptr, 1, "InitialRandom: %.3f", 0, 0, 1, 0.001)                                  \
    C(FLOAT, 16, each_random, nullptr, 1, "EachRandom: %.3f", 0, 0, 1, 0.001)                                        \
    C(FLOAT, 17, eddy_size, nullptr, 1, "Eddy Size: %.3f", 16, 2, 30, 0.1)                                           \
    C(LIST, 29, output, nullptr, 1, 0,                                                                               \
      ("Output: Result  ", "Output: Result Over Background  ", "Output: Matte  ", "Output: Flowed At Grid Res  ",  \
       "Output: Grid  ", "Output: Barriers  "))                                                                     \
    C(CHECKBOX, 30, premultiply, nullptr, 1, "PreMultiplyForeground   ", 0)                                         \
    /* Ticking it only asks for a rebuild at the next frame: no re-render. */                                       \
    C(CHECKBOX, 13, restart_on_process, &Drimmel::RestartPCB, 0, "Restart On Process   ", 0)                        \
    C(BUTTON, 6, restart_buttons[0], &Drimmel::RestartCB, 1, "Restart   ")                                           \
    C(BUTTON, 35, restart_buttons[1], &Drimmel::RestartCB, 1, "Restart   ")                                          \
    C(BUTTON, 64, restart_buttons[2], &Drimmel::RestartCB, 1, "Restart   ")                                          \
    C(CHECKBOX, 56, remove_net_force, nullptr, 1, "Remove Net Force   ", 0)                                          \
    C(CHECKBOX, 36, use_barriers, &Drimmel::UseBarriersCB, 1, "Use Barriers   ", 0)                                  \
    C(LIST, 37, boundary_layer, nullptr, 1, 0,                                                                       \
      ("BoundaryLayer: Slippery  ", "BoundaryLayer: Rough  ", "BoundaryLayer: Sticky  "))                           \
    C(CHECKBOX, 38, use_gravity, &Drimmel::UseGravityCB, 1, "Use Gravity   ", 0)                                     \
    C(FLOAT, 39, grav_force, nullptr, 1, "GravForce: %.3f", 0.1, 0, 1, 0.001)                                        \
    C(ANGLE, 40, gravity_angle, nullptr, 1, "Gravity Direction: %.2f", 270, -360, 360, 0.05)                         \
    C(CHECKBOX, 42, use_velocity_a, &Drimmel::UseVelocityACB, 1, "Use Velocity A   ", 0)                             \
    C(POSITION, 43, centre_a, nullptr, 1, 44, "Centre A X: %.2f", "Centre A Y: %.2f", 2, 50, -100, 200, -100, 200,   \
      0.05)                                                                                                         \
    C(SIZE, 45, scale_a_x, nullptr, 1, "Scale A X: %.2f", 8, 1, 200, 0.05)                                           \
    C(SIZE, 46, scale_a_y, nullptr, 1, "Scale A Y: %.2f", 8, 1, 200, 0.05)                                           \
    C(ANGLE, 47, velocity_a_angle, nullptr, 1, "Velocity A Direction: %.2f", 0, -360, 360, 0.05)                     \
    C(FLOAT, 48, vel_add_a, nullptr, 1, "Vel Add A: %.3f", 0.5, 0, 1, 0.001)                                         \
    C(CHECKBOX, 49, use_velocity_b, &Drimmel::UseVelocityBCB, 1, "Use Velocity B   ", 0)                             \
    C(POSITION, 50, centre_b, nullptr, 1, 51, "Centre B X: %.2f", "Centre B Y: %.2f", 62, 20, -100, 200, -100, 200,  \
      0.05)                                                                                                         \
    C(SIZE, 52, scale_b_x, nullptr, 1, "Scale A B: %.2f", 8, 1, 200, 0.05)                                           \
    C(SIZE, 53, scale_b_y, nullptr, 1, "Scale B Y: %.2f", 8, 1, 200, 0.05)                                           \
    C(ANGLE, 54, velocity_b_angle, nullptr, 1, "Velocity B Direction: %.2f", 270, -360, 360, 0.05)                   \
    C(FLOAT, 55, vel_add_b, nullptr, 1, "Vel Add B: %.3f", 0.5, 0, 1, 0.001)                                         \
    C(CHECKBOX, 71, wind[0].on, &Drimmel::WindOnACB, 1, "Use Wind1   ", 0)                                           \
    C(POSITION, 72, wind[0].start, nullptr, 1, 73, "Wind 1 Start X: %.2f", "Wind 1 Start Y: %.2f", 0, 0, -50, 150,   \
      -50, 150, 0.05)                                                                                               \
    C(POSITION, 74, wind[0].end, nullptr, 1, 75, "Wind 1 End X: %.2f", "Wind 1 End Y: %.2f", 50, 50, -50, 150, -50,  \
      150, 0.05)                                                                                                    \
    C(FLOAT, 76, wind[0].strength, nullptr, 1, "Wind 1 Strength: %.3f", 0.1, 0, 1, 0.001)                            \
    C(FLOAT, 77, wind[0].tight, nullptr, 1, "Wind 1 Tight: %.2f", 1, 0, 200, 0.1)                                    \
    C(CHECKBOX, 65, wind[0].local, nullptr, 1, "Wind 1 Local   ", 1)                                                 \
    C(CHECKBOX, 78, vortex[0].on, &Drimmel::VortexOnACB, 1, "Use Vortex1   ", 0)                                     \
    C(POSITION, 79, vortex[0].centre, nullptr, 1, 80, "Vortex 1 Center X: %.2f", "Vortex 1 Center Y: %.2f", 33.3,    \
      50, -50, 150, -50, 150, 0.05)                                                                                 \
    C(SIZE, 81, vortex[0].radius, nullptr, 1, "Vortex 1 Radius: %.2f", 10, 0.1, 100, 0.05)                           \
    C(FLOAT, 82, vortex[0].strength, nullptr, 1, "Vortex 1 Strength: %.3f", 0.1, -1, 1, 0.001)

// This one list feeds the records here and both glue macros at the end, so a changed row reaches
// all of them. The control numbers, however, are typed again by hand in the widget binding, the
// name tables of the spec and the SparkFloat names: renumbering a row means changing those too. A
// POSITION row carries two numbers, one an axis: centre_a is 43 for X and 44 for Y.
KX_CONTROL_RECORDS(DRIMMEL_CONTROLS)
KX_BLEND_RECORD
KX_GLUE_PAGE_1
KX_GLUE_PAGE_2
KX_GLUE_PAGE_3
KX_GLUE_OVERLAY_PAGE_1
KX_GLUE_OVERLAY_PAGE_2
KX_GLUE_OVERLAY_PAGE_3
KX_AMPLITUDE_RECORDS
KX_CLIP_LABEL_RECORD(0, "1: Flow Clip")
KX_CLIP_LABEL_RECORD(1, "2: BackGround")
KX_CLIP_LABEL_RECORD(2, "3: Alt Clip")
KX_CLIP_LABEL_RECORD(3, "4: Barrier Clip")

namespace {

// Red, green, blue and alpha in that order, on a 16-bit scale where 0xffff is full. The order
// matters because live() hands the four on by position.
constexpr int kWhite[4] = {0xffff, 0xffff, 0xffff, 0xffff};
// Marks the vortex handles and the gravity direction.
constexpr int kRed[4] = {0xffff, 0, 0, 0xffff};
// Kept for the two velocity directions, so that an arrow stands out from the centre and box it
// belongs to.
constexpr int kGreen[4] = {0, 0xffff, 0, 0xffff};
// Tells the centre and box of velocity B from those of velocity A, which are white.
constexpr int kYellow[4] = {0xffff, 0xffff, 0, 0xffff};

// The colour is taken as a reference to an array of exactly four ints, so a colour with fewer or
// more entries does not compile. A plain pointer would lose that check. Each widget below goes
// through here before its Bind call.
void live(OverlayControlKx& w, OverlayKx* owner, const int (&c)[4]) { kx_glue_widget(w, owner, c[0], c[1], c[2], c[3]); }

// The twelve live widgets; the second and third winds and vortices are never
// bound, drawn or given events.
void bind_drimmel_widgets(Drimmel& d) {
    // Converted to the overlay base once, so that all twelve widgets are given the same owner
    // pointer.
    OverlayKx* owner = &d;
    // A reference, not a copy: the widgets inside the plug-in itself must be bound. Index 0 is the
    // only wind with rows in the control list, so no other has numbers to bind to.
    DrimmelWindHandles& wh = d.wind_handles[0];
    live(wh.start, owner, kWhite);
    // A point handle takes the first number of its POSITION row and then the addresses for both
    // axes. Here 72 is the row's own number and 73 the second one it names for Y.
    wh.start.Bind(72, &SparkFloat72, &SparkFloat73);
    live(wh.end, owner, kWhite);
    wh.end.Bind(74, &SparkFloat74, &SparkFloat75);
    live(wh.line, owner, kWhite);
    // The line has no controls of its own. It is bound to the four values of the two end handles,
    // 72 to 75, so all three widgets work on the same numbers and must be changed together.
    wh.line.Bind(72, &SparkFloat72, &SparkFloat73, 74, &SparkFloat74, &SparkFloat75);

    // As with the winds, only the first vortex has control rows, 78 to 82.
    DrimmelVortexHandles& vh = d.vortex_handles[0];
    live(vh.centre, owner, kRed);
    vh.centre.Bind(79, &SparkFloat79, &SparkFloat80);
    live(vh.radius, owner, kRed);
    // A radius handle takes one control for each axis, as the velocity boxes do, but a circle has
    // a single radius. Control 81 is therefore given for both, which keeps the two axes on one
    // value.
    vh.radius.Bind(81, &SparkFloat81, 81, &SparkFloat81);

    live(d.velocity_a_centre, owner, kWhite);
    // Velocity A and velocity B repeat the same three handles. The numbers of B lie seven above
    // those of A: centre 43 and 50, scale 45 and 52, direction 47 and 54.
    d.velocity_a_centre.Bind(43, &SparkFloat43, &SparkFloat44);
    live(d.velocity_a_box, owner, kWhite);
    // Width and height are separate SIZE rows, so each axis brings its own number, unlike a
    // POSITION row, where the one number covers both.
    d.velocity_a_box.Bind(45, &SparkFloat45, 46, &SparkFloat46);
    live(d.velocity_a_direction, owner, kGreen);
    // A direction is a single ANGLE control, so one number and one address are enough.
    d.velocity_a_direction.Bind(47, &SparkFloat47);

    live(d.velocity_b_centre, owner, kYellow);
    d.velocity_b_centre.Bind(50, &SparkFloat50, &SparkFloat51);
    live(d.velocity_b_box, owner, kYellow);
    d.velocity_b_box.Bind(52, &SparkFloat52, 53, &SparkFloat53);
    live(d.velocity_b_direction, owner, kGreen);
    d.velocity_b_direction.Bind(54, &SparkFloat54);

    // Gravity has a strength and an angle but no position row, so its direction is the only handle
    // it gets.
    live(d.gravity_direction, owner, kRed);
    d.gravity_direction.Bind(40, &SparkFloat40);
}

// The values are matched to the spec's members by position alone, so none can be moved or left
// out. Each count comes just before its list and must agree with it: 3 pages with three names, 4
// clips with four names and four members. The fourth clip name is null although the clip has a
// label and a member. The first table groups control numbers under a name and the second names
// each number. Both cover the same 31 numbers, so a new numeric control needs an entry in each.
// The last two entries are the widget binder and the initialiser, which is null here.
constexpr KxPluginSpec<Drimmel> kDrimmelSpec = {
    "Kx-Drimmel", "1", 1, 2, 2,
    3, {"Drimmel", "Forces1", "Forces2"},
    4, {"Input", "Back", "Alt", nullptr},
    {&Drimmel::flow_clip, &Drimmel::background, &Drimmel::alt_clip, &Drimmel::barrier_clip},
    &Drimmel::result,
    "drimmel.htm", true,
    {{"Viscosity", {7}},
     {"Swirl", {8}},
     {"Forces", {12, 11, 39}},
     {"Random", {15, 16, 17}},
     {"Gravity", {40}},
     {"VelocityA", {43, 44, 45, 46, 47, 48}},
     {"VelocityB", {50, 51, 52, 53, 54, 55}},
     {"Wind1S", {72, 73}},
     {"Wind1E", {74, 75}},
     {"Wind1", {76, 77}},
     {"Vortex1", {79, 80, 81, 82}}},
    {{7, "Viscosity"}, {8, "Swirl"}, {12, "Pressure Force"}, {11, "RiseFall"}, {15, "InitialRandom"},
     {16, "EachRandom"}, {17, "Eddy Size"}, {39, "GravForce"}, {40, "Gravity Direction"}, {43, "Centre A X"},
     {44, "Centre A Y"}, {45, "Scale A X"}, {46, "Scale A Y"}, {47, "Velocity A Direction"}, {48, "Vel Add A"},
     {50, "Centre B X"}, {51, "Centre B Y"}, {52, "Scale A B"}, {53, "Scale B Y"}, {54, "Velocity B Direction"},
     {55, "Vel Add B"}, {72, "Wind 1 Start X"}, {73, "Wind 1 Start Y"}, {74, "Wind 1 End X"}, {75, "Wind 1 End Y"},
     {76, "Wind 1 Strength"}, {77, "Wind 1 Tight"}, {79, "Vortex 1 Center X"}, {80, "Vortex 1 Center Y"},
     {81, "Vortex 1 Radius"}, {82, "Vortex 1 Strength"}},
    bind_drimmel_widgets, nullptr,
};

}  // namespace

// Both macros take the same class, rows and spec, and come after the spec because they refer to
// it. The overlay one is there because this plug-in has handles to draw. They stand outside the
// unnamed namespace, since names defined inside it could not be linked to from elsewhere.
KX_GLUE(Drimmel, DRIMMEL_CONTROLS, kDrimmelSpec)
KX_GLUE_OVERLAY(Drimmel, DRIMMEL_CONTROLS, kDrimmelSpec)
