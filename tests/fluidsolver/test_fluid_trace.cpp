// The advection bands against the plain trace, cell by cell: the velocity's
// advection is trace_position_thru_velocity then a sample of the velocity
// there, a carried field's is the trace's weighted value, whichever rows
// run eight cells at a time, whatever the carried field holds, and whether
// a step's fields share their traces or not.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "fluid_test_util.h"

using fluidtest::at;
using fluidtest::ux;
using fluidtest::uy;

namespace {

struct TraceForm {
  const char* name;
  bool rk4;
  int steps;
  float weighting;
};
const TraceForm kForms[] = {
    {"rk4, 5 steps, end point", true, 5, 1.0f},
    {"rk4, 6 steps, averaged", true, 6, 0.0f},
    {"midpoint, 4 steps, weighted 0.5", false, 4, 0.5f},
};

// 29 columns: three rows of eight and a remainder of five.
constexpr int kW = 29, kH = 13;

void stir(FluidFlowCore& s) {
  for (int r = 0; r <= kH + 1; ++r)
    for (int c = 0; c <= kW + 1; ++c) {
      ux(s.velocity, c, r) = 0.9f * std::sin(0.37f * static_cast<float>(c * r + c));
      uy(s.velocity, c, r) = 0.8f * std::cos(0.23f * static_cast<float>(c - 2 * r));
    }
  s.set_time_step(0.6f);
}

void fill(ScalarField* f, int seed) {
  for (int r = 0; r <= kH + 1; ++r)
    for (int c = 0; c <= kW + 1; ++c)
      at(f, c, r) = static_cast<float>((c * 13 + r * 7 + seed) % 17) / 17.0f - 0.25f;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What the carried field's advection must give at interior cell (c, r).
float plain_carried(FluidFlowCore& s, ScalarField* before, int c, int r) {
  float px, py;
  return s.trace_position_thru_velocity(static_cast<float>(c - 1) / kW, static_cast<float>(r - 1) / kH,
                                        px, py, s.velocity, s.trace_steps, before, s.trace_weighting);
}

// Three carried fields in turn, as a step carries them: diffusion and
// dissipation 0, so each field's interior after its solve is its advection.
// The second one holds an infinity and a NaN, which the trace's samples of
// weight 0 must still see.
void expect_carried_fields_traced_plainly(FluidFlowCore& s, bool shared, const std::string& what) {
  ScalarField a(kW, kH, 2), wild(kW, kH, 2), b(kW, kH, 2);
  fill(&a, 1);
  fill(&wild, 2);
  fill(&b, 3);
  // The NaN is the one the processor makes of 0 times infinity, so that
  // every NaN the samples make has the same bits whichever operand of a sum
  // it arrives as.
  at(&wild, 12, 6) = std::numeric_limits<float>::infinity();
  at(&wild, 3, 10) = -std::numeric_limits<float>::quiet_NaN();
  ScalarField before(kW, kH, 2);
  if (shared) s.share_scalar_traces(true);
  for (ScalarField* f : {&a, &wild, &b}) {
    before.copy(f);
    ASSERT_TRUE(s.DIRECT_Scalar_Solver(f, nullptr, 0.0f, 0.0f));
    for (int r = 1; r <= kH; ++r)
      for (int c = 1; c <= kW; ++c) {
        const float want = plain_carried(s, &before, c, r);
        ASSERT_TRUE(same_bits(at(f, c, r), want))
            << what << (f == &wild ? ", field with inf and NaN" : "") << ": cell " << c << "," << r
            << " has " << at(f, c, r) << ", the plain trace " << want;
      }
  }
  if (shared) s.share_scalar_traces(false);
}

int g_polls, g_abort_at;
int abort_once(void*) { return ++g_polls == g_abort_at ? 1 : 0; }

}  // namespace

TEST(FluidTrace, VelocityAdvectionIsThePlainTraceAtEveryCell) {
  for (const TraceForm& form : kForms)
    for (bool wrap : {false, true}) {
      const std::string what = std::string(form.name) + (wrap ? ", wrapped" : "");
      FluidFlowCore s(kW, kH, 2, 0, 0);
      stir(s);
      s.trace_rk4 = form.rk4;
      s.set_wrapping(wrap, wrap);
      FluidFlowCore::VelocityAdvectStage& st = s.velocity_advect_stage;
      st = {false, s.velocity, s.previous_velocity, false, wrap, wrap, kH, kW};
      s.mp_exec(FluidFlowCore::DIRECT_velocity_advect_band, kH);
      for (int r = 1; r <= kH; ++r)
        for (int c = 1; c <= kW; ++c) {
          float px, py, vx, vy;
          s.trace_position_thru_velocity(static_cast<float>(c - 1) / kW, static_cast<float>(r - 1) / kH, px,
                                         py, s.velocity, 5, nullptr, 1.0f);
          if (wrap) {
            px = px < 0.0f ? px + 1.0f : (px > 1.0f ? px - 1.0f : px);
            py = py < 0.0f ? py + 1.0f : (py > 1.0f ? py - 1.0f : py);
          }
          s.velocity->evaluate_at_normalized_pos(px, py, vx, vy, false);
          ASSERT_TRUE(same_bits(ux(s.previous_velocity, c, r), vx)) << what << ": cell " << c << "," << r;
          ASSERT_TRUE(same_bits(uy(s.previous_velocity, c, r), vy)) << what << ": cell " << c << "," << r;
        }
    }
}

TEST(FluidTrace, CarriedFieldsAreThePlainTraceAtEveryCell) {
  for (const TraceForm& form : kForms)
    for (bool shared : {false, true}) {
      FluidFlowCore s(kW, kH, 2, 0, 0);
      stir(s);
      s.trace_rk4 = form.rk4;
      s.trace_set_params(form.steps, form.weighting);
      expect_carried_fields_traced_plainly(s, shared, std::string(form.name) + (shared ? ", shared" : ""));
    }
}

TEST(FluidTrace, ATraceCutShortByTheAbortTestIsNotSharedOn) {
  // The abort test answers yes once, at a row of the first field's
  // advection; the field after it traces its own way again, whether it was
  // to share the first one's end points or to ride along its paths.
  for (bool paired : {false, true})
    for (int abort_at : {2, 7}) {
      FluidFlowCore s(kW, kH, 2, 0, 0);
      stir(s);
      if (paired) s.trace_set_params(5, 0.0f);
      g_polls = 0;
      g_abort_at = abort_at;
      s.set_abort_test(nullptr, abort_once);
      s.share_scalar_traces(true);
      ScalarField first(kW, kH, 2), b(kW, kH, 2), before(kW, kH, 2);
      fill(&first, 4);
      fill(&b, 5);
      before.copy(&b);
      if (paired) s.scalar_pair_partner = &b;
      ASSERT_TRUE(s.DIRECT_Scalar_Solver(&first, nullptr, 0.0f, 0.0f));
      s.scalar_pair_partner = nullptr;
      ASSERT_GE(g_polls, abort_at) << "the abort test was polled";
      ASSERT_TRUE(s.DIRECT_Scalar_Solver(&b, nullptr, 0.0f, 0.0f));
      for (int r = 1; r <= kH; ++r)
        for (int c = 1; c <= kW; ++c)
          ASSERT_TRUE(same_bits(at(&b, c, r), plain_carried(s, &before, c, r)))
              << (paired ? "paired" : "shared") << ", abort at poll " << abort_at << ": cell " << c << "," << r;
      s.share_scalar_traces(false);
    }
}

namespace {

// Runs every band in one piece, counting the carried fields' advection runs.
struct AdvectRuns {
  int count = 0;
};
void counting_exec(void* user, FluidWorkerFn worker, int n, void* arg) {
  if (worker == FluidFlowCore::DIRECT_scalar_advect_band) ++static_cast<AdvectRuns*>(user)->count;
  worker(arg, 0, n - 1);
}

}  // namespace

TEST(FluidTrace, FieldsWeightedAlongOnePathAreTracedOnceForTwo) {
  // Three carried fields in a step, the middle one holding an infinity and
  // a NaN. Weighted along the path, the first two share one trace and the
  // third runs alone; with samples of weight 0, a field that must see them
  // (the wild one) goes alone, and so do the others next to it; weighted at
  // the end, each field runs, sharing end points. Every cell stays the
  // plain trace's.
  struct Case {
    TraceForm form;
    int runs;
  };
  const Case cases[] = {{kForms[1], 2}, {kForms[2], 3}, {kForms[0], 3}};
  for (const Case& k : cases) {
    FluidFlowCore s(kW, kH, 2, 0, 0);
    AdvectRuns runs;
    s.set_mp_exec(&runs, counting_exec);
    s.trace_rk4 = k.form.rk4;
    s.trace_set_params(k.form.steps, k.form.weighting);
    ScalarField* fields[3];
    ScalarField before[3] = {ScalarField(kW, kH, 2), ScalarField(kW, kH, 2), ScalarField(kW, kH, 2)};
    for (int i = 0; i < 3; ++i) fields[i] = s.scalar_fields[s.create_scalar_field("carried")];
    fill(fields[0], 1);
    fill(fields[1], 2);
    fill(fields[2], 3);
    at(fields[1], 12, 6) = std::numeric_limits<float>::infinity();
    at(fields[1], 3, 10) = -std::numeric_limits<float>::quiet_NaN();
    for (int i = 0; i < 3; ++i) before[i].copy(fields[i]);
    stir(s);
    ASSERT_TRUE(s.advance_time_step(false));
    EXPECT_EQ(runs.count, k.runs) << k.form.name << ": advection runs for three fields";
    for (int i = 0; i < 3; ++i)
      for (int r = 1; r <= kH; ++r)
        for (int c = 1; c <= kW; ++c) {
          const float want = plain_carried(s, &before[i], c, r);
          ASSERT_TRUE(same_bits(at(fields[i], c, r), want))
              << k.form.name << ", field " << i << ": cell " << c << "," << r << " has " << at(fields[i], c, r)
              << ", the plain trace " << want;
        }
  }
}
