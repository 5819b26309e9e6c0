// The solver's settings, slots and roles, texture coordinates, colour map
// and the force operations.
#include <cmath>
#include <cstdio>
#include <string>

#include "fluid_test_util.h"

using fluidtest::at;
using fluidtest::ux;
using fluidtest::uy;

// The two trailing zeros ask for scalar fields of the velocity grid's own size. Role pointers
// start out null, and the code that uses them has to expect that.
TEST(FluidCore, FreshSolverDefaultsAndSizes) {
  FluidFlowCore s(32, 16, 2, 0, 0);
  EXPECT_TRUE(s.wall_left && s.wall_right && s.wall_top && s.wall_bottom);
  EXPECT_FALSE(s.wrap_x || s.wrap_y);
  EXPECT_EQ(s.time_step, 1.0f);
  EXPECT_EQ(s.viscosity, 0.001f);
  EXPECT_EQ(s.vorticity_confinement, 0.0f);
  EXPECT_EQ(s.trace_steps, 5);
  EXPECT_EQ(s.trace_weighting, 1.0f);
  EXPECT_EQ(s.boundary_layer_type, 1);
  EXPECT_EQ(s.sor_mp_threshold, 256);
  EXPECT_EQ(s.scalar_field_count, 0);
  EXPECT_EQ(s.density_field, nullptr);
  EXPECT_EQ(s.barrier_field, nullptr);
  EXPECT_EQ(s.scalar_width, 32);
  EXPECT_EQ(s.scalar_height, 16);

  // Sizes below 1 become 1; the scalar height is ignored when the scalar
  // width is 0.
  FluidFlowCore tiny(0, -3, 2, 0, 7);
  EXPECT_EQ(tiny.width, 1);
  EXPECT_EQ(tiny.height, 1);
  EXPECT_EQ(tiny.scalar_width, 1);
  EXPECT_EQ(tiny.scalar_height, 1);
  // A scalar width above 0 switches to a separate scalar size. From then on the height counts as
  // well, and -2 is raised to 1.
  FluidFlowCore own(8, 8, 2, 5, -2);
  EXPECT_EQ(own.scalar_width, 5);
  EXPECT_EQ(own.scalar_height, 1);
}

// Numeric settings are pulled into range and kept, while a boundary layer type outside 1 to 3 is
// refused and the old one stays. Callers need to look at a result only in the second case.
TEST(FluidCore, SettingsClampOrRefuse) {
  FluidFlowCore s(8, 8, 2, 0, 0);
  s.set_time_step(0);
  EXPECT_EQ(s.time_step, 1e-6f);
  s.set_viscosity(0);
  EXPECT_EQ(s.viscosity, 1e-10f);
  s.set_vorticity_confinement(-2);
  EXPECT_EQ(s.vorticity_confinement, 0.0f);
  s.trace_set_params(1, 1.5f);
  EXPECT_EQ(s.trace_steps, 2);
  EXPECT_EQ(s.trace_weighting, 1.0f);
  s.trace_set_params(7, -1);
  EXPECT_EQ(s.trace_steps, 7);
  EXPECT_EQ(s.trace_weighting, 0.0f);
  // NaN fails every ordinary comparison, so a limit written the wrong way round would let it
  // through into the trace. It has to end up as 0.
  s.trace_set_params(3, NAN);
  EXPECT_EQ(s.trace_weighting, 0.0f);
  // The return value is the threshold now in force, 16, and not the 3 that was asked for.
  EXPECT_EQ(s.DIRECT_SOR_set_mp_threshold(3), 16);
  EXPECT_TRUE(s.set_boundary_layer_type(3));
  EXPECT_FALSE(s.set_boundary_layer_type(4));
  EXPECT_FALSE(s.set_boundary_layer_type(0));
  EXPECT_EQ(s.boundary_layer_type, 3);
  s.set_gravity_angle(180);
  // The angle is given in degrees and stored in radians.
  EXPECT_FLOAT_EQ(s.gravity_angle, 3.14159265f);
  s.no_boundaries_mode(true);
  EXPECT_FALSE(s.wall_left || s.wall_right || s.wall_top || s.wall_bottom);
  s.set_texture_diffusion_rate(-1);
  EXPECT_EQ(s.texture_diffusion_rate, 0.0f);
}

TEST(FluidCore, SlotsAreHandedOutReusedAndCapped) {
  FluidFlowCore s(8, 8, 2, 0, 0);
  for (int i = 0; i < 16; ++i) {
    // The buffer is reused on every turn, yet slot 7 still reads f7 at the end. The field must
    // therefore hold its own copy of the label.
    char label[8];
    std::snprintf(label, sizeof label, "f%d", i);
    EXPECT_EQ(s.create_scalar_field(label), i);
  }
  // The link is made before the table overflows, so the failed creation can be shown to leave it
  // alone.
  ASSERT_TRUE(s.set_scalar_field_source_field(3, 4));
  EXPECT_TRUE(s.scalar_fields[4]->is_source);
  EXPECT_EQ(s.create_scalar_field("one too many"), -1);
  EXPECT_EQ(s.scalar_field_count, 16);
  EXPECT_EQ(s.source_fields[3], s.scalar_fields[4]) << "a full table leaves the links alone";
  EXPECT_STREQ(s.scalar_fields[7]->label, "f7");

  s.set_scalar_field_dissipation_rate(5, 0.25f);
  s.delete_scalar_field(5);
  EXPECT_EQ(s.scalar_fields[5], nullptr);
  // The count does not drop when a slot in the middle is emptied. Loops up to scalar_field_count
  // must skip null entries.
  EXPECT_EQ(s.scalar_field_count, 16);
  EXPECT_EQ(s.create_scalar_field("again"), 5);
  // The new field in slot 5 inherits the 0.25 set for the deleted one. Whoever reuses a slot must
  // set its rates again if they should differ.
  EXPECT_EQ(s.dissipation_rates[5], 0.25f) << "rates stay with the slot number";
}

TEST(FluidCore, RolesRefuseBadSlotsAndDeletionDropsAliases) {
  FluidFlowCore s(8, 8, 2, 0, 0);
  const int d = s.create_scalar_field("density");
  const int b = s.create_scalar_field("barrier");
  struct {
    int slot;
    bool ok;
  } cases[] = {{-1, false}, {16, false}, {5, false} /* empty */, {d, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(s.set_scalar_field_is_density_field(c.slot, 1.0f), c.ok) << c.slot;
    EXPECT_EQ(s.set_scalar_field_is_temperature_field(c.slot, 1, 2), c.ok) << c.slot;
  }
  EXPECT_FALSE(s.set_scalar_field_source_field(0, 9)) << "empty source slot";
  EXPECT_FALSE(s.set_scalar_field_source_field(16, 0));
  // A source of -1 is a valid request that removes the link, unlike the out-of-range target and
  // the empty source slot above.
  EXPECT_TRUE(s.set_scalar_field_source_field(0, -1));
  EXPECT_TRUE(s.set_scalar_field_is_barrier_field(b));
  EXPECT_TRUE(s.scalar_fields[b]->is_barrier);
  EXPECT_TRUE(s.set_scalar_field_is_viscon_field(d, 0.5f, 0, 1));
  EXPECT_EQ(s.viscon_field, s.scalar_fields[d]);
  EXPECT_TRUE(s.set_scalar_field_is_viscon_field(-1, 0, 0, 0));
  EXPECT_EQ(s.viscon_field, nullptr);
  EXPECT_FALSE(s.set_scalar_field_is_viscon_field(16, 0, 0, 0));
  // The viscon role differs from density and temperature here: an empty slot in range is accepted
  // and clears the role, and only a number past the table is refused.
  EXPECT_TRUE(s.set_scalar_field_is_viscon_field(9, 0, 0, 0)) << "an empty slot clears the role";
  EXPECT_EQ(s.viscon_field, nullptr);

  // A deleted slot takes its aliases with it: the forces and the step must
  // not read the freed field.
  ASSERT_TRUE(s.set_scalar_field_source_field(b, d));
  // Slot d has three aliases at this point: the density role, the temperature role and the source
  // link of b. All must be null before the forces and the step below run, as each of those could
  // follow them.
  s.delete_scalar_field(d);
  EXPECT_EQ(s.density_field, nullptr);
  EXPECT_EQ(s.temperature_field, nullptr);
  EXPECT_EQ(s.source_fields[b], nullptr);
  s.add_buoyancy_forces();
  s.add_gravitational_forces(1);
  EXPECT_TRUE(s.advance_time_step(false));
}

TEST(FluidCore, SlotArithmeticNeedsTwoFilledSlots) {
  FluidFlowCore s(4, 4, 2, 0, 0);
  const int a = s.create_scalar_field("a"), b = s.create_scalar_field("b");
  s.scalar_fields[a]->set(2);
  s.scalar_fields[b]->set(3);
  // Adds the second slot times the factor to the first: 2 + 2 x 3 = 8. The multiplication then
  // makes 8 x 3 = 24.
  EXPECT_TRUE(s.add_scalar_field(a, b, 2));
  EXPECT_EQ(at(s.scalar_fields[a], 2, 2), 8.0f);
  EXPECT_TRUE(s.multiply_scalar_field(a, b));
  EXPECT_EQ(at(s.scalar_fields[a], 2, 2), 24.0f);
  // The source comes first and the destination second, the reverse of the add and multiply calls,
  // where the first slot is the one changed.
  EXPECT_TRUE(s.copy_scalar_field(b, a));
  EXPECT_EQ(at(s.scalar_fields[a], 2, 2), 3.0f);
  EXPECT_FALSE(s.copy_scalar_field(a, 7));
  EXPECT_FALSE(s.add_scalar_field(-1, a, 1));
  EXPECT_FALSE(s.set_scalar_time_value(a, 9, 1));
  // Reading 3 also shows that the refused calls above left slot a alone.
  EXPECT_EQ(s.evaluate_scalar_field(a, 2, 2, false, false, 0, 1), 3.0f);
  EXPECT_EQ(s.evaluate_scalar_field(12, 2, 2, false, false, 0, 1), 0.0f);
  EXPECT_EQ(s.scalar_field_magnitude_image(12, false, false, 0, 1, 1), nullptr);
}

TEST(FluidCore, PutInBoxDrawsUnevenStripsIntoTheBarrierSlot) {
  FluidFlowCore s(128, 128, 2, 0, 0);
  const int b = s.create_scalar_field("barrier");
  // The label plays no part: a slot called barrier does not count until the role call has marked
  // it.
  EXPECT_FALSE(s.put_in_box()) << "no barrier-marked slot";
  EXPECT_EQ(at(s.scalar_fields[b], 0, 64), 0.0f);
  ASSERT_TRUE(s.set_scalar_field_is_barrier_field(b));
  ASSERT_TRUE(s.put_in_box());
  ScalarField* f = s.scalar_fields[b];
  const int r = 64;
  // The strips are not symmetric. On this row columns 0 and 1 are wall on the left and the right
  // wall starts at 127; along y only row 0 is wall at the bottom, while the top wall starts at
  // 126.
  EXPECT_EQ(at(f, 0, r), 1.0f);
  EXPECT_EQ(at(f, 1, r), 1.0f);
  EXPECT_EQ(at(f, 2, r), 0.0f);
  EXPECT_EQ(at(f, 126, r), 0.0f);
  EXPECT_EQ(at(f, 127, r), 1.0f);
  EXPECT_EQ(at(f, 128, r), 1.0f);
  EXPECT_EQ(at(f, 64, 0), 1.0f);
  EXPECT_EQ(at(f, 64, 1), 0.0f);
  EXPECT_EQ(at(f, 64, 125), 0.0f);
  EXPECT_EQ(at(f, 64, 126), 1.0f);
  EXPECT_EQ(at(f, 64, 128), 1.0f);
}

TEST(FluidCore, TextureFieldsStartAtTheIdentity) {
  FluidFlowCore s(8, 8, 2, 0, 0);
  EXPECT_FALSE(s.init_texture_field()) << "no fields yet";
  ASSERT_TRUE(s.create_texture_flow());
  // Diffusion would smooth the coordinates themselves and so distort the warp.
  EXPECT_TRUE(s.texture_u_field->no_diffusion);
  ASSERT_TRUE(s.init_texture_field());
  ScalarField* u = s.texture_u_field;
  ScalarField* v = s.texture_v_field;
  for (int r = 0; r <= 9; ++r) {
    EXPECT_EQ(at(u, 0, r), 0.0f);
    EXPECT_EQ(at(u, 1, r), 0.0f);
    // Interior column c holds (c - 1) / 7, so the eight columns run from exactly 0 to exactly 1,
    // and the border cells repeat the ends.
    EXPECT_FLOAT_EQ(at(u, 4, r), 3.0f / 7.0f);
    EXPECT_EQ(at(u, 8, r), 1.0f);
    EXPECT_EQ(at(u, 9, r), 1.0f);
  }
  EXPECT_EQ(at(v, 3, 0), 0.0f);
  EXPECT_FLOAT_EQ(at(v, 3, 6), 5.0f / 7.0f);
  EXPECT_EQ(at(v, 3, 9), 1.0f);

  // Wrapping moves the border one more step out along the ramp.
  s.set_wrapping(true, false);
  ASSERT_TRUE(s.init_texture_field());
  // Following the ramp, column 0 would hold -1/7 and column 9 would hold 8/7. With wrapping each
  // is one further step out, at -2/7 and 9/7.
  EXPECT_FLOAT_EQ(at(u, 0, 3), -2.0f / 7.0f);
  EXPECT_FLOAT_EQ(at(u, 9, 3), 9.0f / 7.0f);
  EXPECT_EQ(at(v, 3, 0), 0.0f) << "no wrapping along y";

  // Texture coordinates need scalar fields as large as the velocity grid. With 16 against 8
  // nothing is created, and so the initialisation fails too.
  FluidFlowCore differ(8, 8, 2, 16, 16);
  EXPECT_FALSE(differ.create_texture_flow());
  EXPECT_FALSE(differ.init_texture_field());
}

TEST(FluidCore, ColourMapEndsAndInterpolation) {
  float stops[3] = {0.2f, 0.5f, 0.8f};
  float red[3] = {0.1f, 0.5f, 0.9f}, green[3] = {1, 0, 1}, blue[3] = {0, 0, 1};
  struct {
    float value, r, g, b;
    const char* why;
  } cases[] = {
      {0.0f, 0.1f, 1, 0, "below the first stop"},
      {0.8f, 0.9f, 1, 1, "exactly at the last stop"},
      {1.0f, 0.9f, 1, 1, "beyond"},
      {0.35f, 0.3f, 0.5f, 0, "halfway between the first two"},
      {NAN, 0.1f, 1, 0, "not a number counts as 0"},
  };
  for (const auto& c : cases) {
    // The outputs start at -1, a value no stop contains, so a channel left unwritten would be
    // noticed.
    float r = -1, g = -1, b = -1;
    // The value 0.35 lies halfway between the stops 0.2 and 0.5, so red is the mean of 0.1 and
    // 0.5, which is 0.3, and green is the mean of 1 and 0.
    FluidFlowCore::apply_colour_map(c.value, r, g, b, 0, 1, stops, red, green, blue, 3);
    EXPECT_NEAR(r, c.r, 1e-5) << c.why;
    EXPECT_NEAR(g, c.g, 1e-5) << c.why;
    EXPECT_NEAR(b, c.b, 1e-5) << c.why;
  }
}

// ---------------------------------------------------------------------------
// Forces

namespace {

// The solver must stay the first member: the slot numbers after it are initialised by calling it,
// and members are built in the order they are declared. No role is assigned here, so each test
// chooses its own.
struct ForceFixture {
  FluidFlowCore s{8, 8, 2, 0, 0};
  int density = s.create_scalar_field("density");
  int temperature = s.create_scalar_field("temperature");
  ScalarField* rho() { return s.scalar_fields[density]; }
  ScalarField* temp() { return s.scalar_fields[temperature]; }
};

}  // namespace

TEST(FluidForces, BuoyancyFromDensity) {
  ForceFixture f;
  f.s.add_buoyancy_forces();  // no role: nothing
  ASSERT_TRUE(f.s.set_scalar_field_is_density_field(f.density, 0.0f));
  f.rho()->set(1);
  f.s.add_buoyancy_forces();
  EXPECT_EQ(uy(f.s.force, 4, 4), 0.0f) << "weight 0 adds nothing";

  // Forces add up from call to call. The earlier call with weight 0 left the field at 0, so the
  // -0.5 comes from this call alone.
  ASSERT_TRUE(f.s.set_scalar_field_is_density_field(f.density, 1.0f));
  f.s.add_buoyancy_forces();
  for (int r = 1; r <= 8; ++r)
    for (int c = 1; c <= 8; ++c) {
      EXPECT_FLOAT_EQ(uy(f.s.force, c, r), -0.5f);
      EXPECT_FLOAT_EQ(ux(f.s.force, c, r), 0.0f);
    }
  EXPECT_EQ(uy(f.s.force, 0, 0), 0.0f) << "the border is not visited";
}

TEST(FluidForces, GravityFollowsTheAngleAndZeroDensityGivesNothing) {
  ForceFixture f;
  ASSERT_TRUE(f.s.set_scalar_field_is_density_field(f.density, 1.0f));
  // All three forces run with the role set but the density still 0, so any term that did not
  // depend on density would show up in the sum.
  f.s.add_buoyancy_forces();
  f.s.add_pressure_forces(3);
  f.s.add_gravitational_forces(2);
  EXPECT_EQ(ux(f.s.force, 3, 3), 0.0f);
  EXPECT_EQ(uy(f.s.force, 3, 3), 0.0f);

  f.rho()->set(1);
  f.s.set_gravity_angle(90);
  f.s.add_gravitational_forces(1);
  EXPECT_FLOAT_EQ(ux(f.s.force, 5, 2), -1.0f);
  // The stored angle is a float close to a quarter turn, so its cosine is tiny but not 0, and a
  // tolerance is needed.
  EXPECT_NEAR(uy(f.s.force, 5, 2), 0.0f, 1e-7);
}

TEST(FluidForces, PressurePushesDownTheDensityGradient) {
  ForceFixture f;
  ASSERT_TRUE(f.s.set_scalar_field_is_density_field(f.density, 1.0f));
  // Density rising by 1 a cell along x: the central difference over one
  // cell step each side is 2, so gx = -1 away from the edges.
  for (int r = 0; r <= 9; ++r)
    for (int c = 0; c <= 9; ++c) at(f.rho(), c, r) = static_cast<float>(c);
  f.s.add_pressure_forces(2);
  // At column 4 the neighbours hold 5 and 3, which gives the gradient -1, and the strength 2 makes
  // it -2.
  EXPECT_NEAR(ux(f.s.force, 4, 4), -2.0f, 1e-5);
  EXPECT_NEAR(uy(f.s.force, 4, 4), 0.0f, 1e-6);
}

TEST(FluidForces, TemperatureBuoyancyAbsoluteAndRelative) {
  ForceFixture f;
  ASSERT_TRUE(f.s.set_scalar_field_is_density_field(f.density, 1.0f));
  f.s.add_temperature_dependent_buoyancy_forces(false);
  EXPECT_EQ(uy(f.s.force, 2, 2), 0.0f) << "needs the temperature role too";
  ASSERT_TRUE(f.s.set_scalar_field_is_temperature_field(f.temperature, 0.5f, 2.0f));
  f.rho()->set(1);
  f.temp()->set(-3);
  f.s.add_temperature_dependent_buoyancy_forces(false);
  // Density 1 with weight 0.5 pulls down by 0.5, and the temperature term adds 2 x 0. Left at -3,
  // the temperature would have changed the result.
  EXPECT_FLOAT_EQ(uy(f.s.force, 2, 2), -0.5f) << "negative temperatures count as 0";

  // Cleared because forces accumulate, and the next check expects the relative form's result by
  // itself.
  f.s.set_force(0, 0);
  f.temp()->set(7);
  f.s.add_temperature_dependent_buoyancy_forces(true);
  EXPECT_FLOAT_EQ(uy(f.s.force, 6, 3), -0.5f) << "a uniform temperature leaves only -a x density";
}

TEST(FluidForces, RemoveNetForceZeroesTheInteriorMean) {
  FluidFlowCore s(6, 5, 2, 0, 0);
  // Fills the border with 9 as well. The loop below replaces only the interior, so the 9s can show
  // later that the border is neither averaged nor shifted.
  s.set_force(9, 9);
  for (int r = 1; r <= 5; ++r)
    for (int c = 1; c <= 6; ++c) {
      ux(s.force, c, r) = static_cast<float>(c * c - r);
      uy(s.force, c, r) = static_cast<float>(r * 3 + c);
    }
  s.remove_net_force();
  double sx = 0, sy = 0;
  for (int r = 1; r <= 5; ++r)
    for (int c = 1; c <= 6; ++c) sx += ux(s.force, c, r), sy += uy(s.force, c, r);
  // This is the sum over 30 cells, not the mean. Before the call it was 365 along x and 375 along
  // y.
  EXPECT_NEAR(sx, 0, 1e-4);
  EXPECT_NEAR(sy, 0, 1e-4);
  EXPECT_EQ(ux(s.force, 0, 3), 9.0f);
  EXPECT_EQ(uy(s.force, 7, 6), 9.0f);
}

TEST(FluidForces, RectanglesMapWithTheBorderOffset) {
  FluidFlowCore s(128, 128, 2, 0, 0);
  s.add_force_rectangle(0, 0, 1, 1, 1, 2);
  // A fraction f maps to cell f x 128 + 1, so 0 starts at cell 1 and 1 ends at 129. The lower
  // border is therefore left out and the upper one is included.
  EXPECT_EQ(ux(s.force, 0, 5), 0.0f);
  EXPECT_EQ(ux(s.force, 1, 1), 1.0f);
  EXPECT_EQ(uy(s.force, 129, 129), 2.0f) << "reaches the right and top border";
  EXPECT_EQ(ux(s.force, 64, 0), 0.0f);

  // The velocity rectangles clear the force under them, the Kolmogorov one
  // does not.
  s.set_force(1, 1);
  // The rectangle covers cells 33 to 65. Cell 40 lies inside and loses its force, while cell 80
  // lies outside and keeps it.
  s.add_velocity_rectangle(0.25f, 0.25f, 0.5f, 0.5f, 3, 0);
  EXPECT_EQ(ux(s.velocity, 40, 40), 3.0f);
  EXPECT_EQ(ux(s.force, 40, 40), 0.0f);
  EXPECT_EQ(ux(s.force, 80, 80), 1.0f);
  s.set_velocity_rectangle(0.6f, 0.6f, 0.7f, 0.7f, 0, 5, 3);
  EXPECT_EQ(uy(s.velocity, 84, 84), 5.0f);
  EXPECT_EQ(uy(s.force, 84, 84), 0.0f);
  s.add_kolmogorov_random_velocity_rectangle(0.1f, 0.1f, 0.2f, 0.2f, 1, 0);
  // Cell 20 lies inside this rectangle, which runs from about 14 to 27, and its force of 1 is
  // still there.
  EXPECT_EQ(ux(s.force, 20, 20), 1.0f);
}

TEST(FluidForces, VerticalWedgeFansOutFromTheCentreColumn) {
  FluidFlowCore s(16, 16, 2, 0, 0);
  s.set_velocity_vertical_wedge(0.25f, 0.25f, 0.75f, 0.75f, 2, 0);
  // On 16 cells the corners 0.25 and 0.75 map to columns 5 and 13, both included. With a spread of
  // 0 the whole wedge points straight up.
  for (int c = 5; c <= 13; ++c) {
    EXPECT_EQ(ux(s.velocity, c, 8), 0.0f);
    EXPECT_EQ(uy(s.velocity, c, 8), 2.0f);
  }
  EXPECT_EQ(uy(s.velocity, 4, 8), 0.0f);
  EXPECT_EQ(uy(s.velocity, 14, 8), 0.0f);

  s.set_velocity_vertical_wedge(0.25f, 0.25f, 0.75f, 0.75f, 2, 1);
  EXPECT_EQ(ux(s.velocity, 9, 6), 0.0f) << "xm = 9 keeps (0, speed)";
  EXPECT_EQ(uy(s.velocity, 9, 6), 2.0f);
  // At the right end t = 0.5: a unit direction (0.5, 1)/|.| times speed.
  EXPECT_NEAR(ux(s.velocity, 13, 6), 2 * 0.5f / std::sqrt(1.25f), 1e-6);
  // Left of the centre column t is negative, so the flow leans the other way.
  EXPECT_LT(ux(s.velocity, 5, 6), 0.0f);

  // Corners past the grid write nothing outside the storage.
  s.set_velocity_vertical_wedge(-1, -1, 2, 2, 1, 0);
  // The corners are limited to the storage, which runs from 0 to 17 with its border, so here even
  // the lower border is written.
  EXPECT_EQ(uy(s.velocity, 0, 0), 1.0f);
  EXPECT_EQ(uy(s.velocity, 17, 17), 1.0f);
}
