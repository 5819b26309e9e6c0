// The bounds on one connection's analysis: the non-finite result check, the
// work estimate behind the cost cap, the memory estimate behind the
// service's budget, and the relaxation split into many executor calls
// giving the fields of one thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "../oflow/flow_frames.h"
#include "kx_threads.h"
#include "oflow.h"
#include "oflow_guard.h"
#include "oflow_warp.h"

namespace {

struct RecordDeleter {
  void operator()(oflow_base_str* b) const { flow_delete_basestr(b); }
};
using Record = std::unique_ptr<oflow_base_str, RecordDeleter>;

ofc_params defaults() {
  ofc_params p;
  ofc_params_init(&p);
  return p;
}

// The four flow frames of one analysis, or empty when it did not finish.
std::vector<float> analyse(int w, int h, const ofc_params& p, int* status) {
  flowtest::Texture tex(7);
  const auto f1 = flowtest::make_frame(tex, w, h, 0.0, 0.0);
  const auto f2 = flowtest::make_frame(tex, w, h, 1.5, -0.75);
  Record r(flow_create_basestr(w, h, 1, -1));
  if (!r) return {};
  flow_clear_flowfields(r.get());
  flow_set_params(r.get(), &p);
  flow_build_pyramid(r.get(), f1.data(), f2.data(), 1, false);
  *status = flow_analyze(r.get());
  std::vector<float> out;
  const size_t n = static_cast<size_t>(w) * h;
  for (const float* f : {r->fwd_u[0], r->fwd_v[0], r->bwd_u[0], r->bwd_v[0]})
    out.insert(out.end(), f, f + n);
  return out;
}

// A negative robust scale makes every vector NaN; the analysis must fail
// rather than report the NaN field as done.
TEST(FlowGuard, ANonFiniteResultFailsTheAnalysis) {
  ofc_params p = defaults();
  p.sigma2_last = -1.0f;
  int status = -1;
  analyse(96, 80, p, &status);
  EXPECT_EQ(status, FLOW_STATUS_NOT_FINITE);
  p = defaults();
  const std::vector<float> good = analyse(96, 80, p, &status);
  EXPECT_EQ(status, FLOW_STATUS_DONE);
  for (float v : good) ASSERT_TRUE(std::isfinite(v));
}

TEST(FlowGuard, WorkGrowsWithEveryFactorOfTheRequest) {
  const ofc_params base = defaults();
  const double w0 = flow_estimated_work(320, 240, 1, base);
  EXPECT_GT(w0, 0.0);
  struct Case {
    const char* what;
    void (*change)(ofc_params&);
    int w, h, channels;
    double at_least;  // times the default request's work
  } cases[] = {
      {"four times the pixels", [](ofc_params&) {}, 640, 480, 1, 3.5},
      {"three channels", [](ofc_params&) {}, 320, 240, 3, 3.0},
      {"ten times the sweeps", [](ofc_params& p) { p.sor_iterations = 150; }, 320, 240, 1, 8.0},
      {"ten times the stages", [](ofc_params& p) { p.gnc_stages = 30; }, 320, 240, 1, 10.0},
      {"level 0 relaxed", [](ofc_params& p) { p.finest_level = 0; }, 320, 240, 1, 3.5},
      {"block matching", [](ofc_params& p) { p.block_match = 1; }, 320, 240, 1, 2.0},
      {"no stages still match blocks", [](ofc_params& p) { p.gnc_stages = 0; }, 320, 240, 1, 1.5},
  };
  for (const Case& c : cases) {
    ofc_params p = base;
    c.change(p);
    EXPECT_GE(flow_estimated_work(c.w, c.h, c.channels, p), c.at_least * w0) << c.what;
  }
  ofc_params one_way = base;
  one_way.flow_direction = 1;
  EXPECT_DOUBLE_EQ(flow_estimated_work(320, 240, 1, one_way) * 2.0, w0);
}

// The service holds a pair against its memory budget by the estimate of
// what the pair's estimator state will take: after an analysis and warps in
// both directions, which take every buffer a record ever registers, the
// record has taken exactly the estimate, for any size and channel count.
TEST(FlowGuard, MemoryEstimateIsWhatARecordTakes) {
  struct Case {
    int w, h, channels;
  } cases[] = {{96, 80, 1}, {333, 211, 3}, {40, 33, 4}, {17, 500, 2}, {9, 9, 7}};
  for (const Case& c : cases) {
    flowtest::Texture tex(3);
    const int k = std::min(c.channels, 4);
    const auto f1 = flowtest::make_frame(tex, c.w, c.h, 0.0, 0.0, k);
    const auto f2 = flowtest::make_frame(tex, c.w, c.h, 1.0, 0.5, k);
    Record r(flow_create_basestr(c.w, c.h, c.channels, -1));
    ASSERT_TRUE(r);
    ofc_params p = defaults();
    p.warp_mode = FLOW_WARP_FORWARD | FLOW_WARP_BACKWARD;
    flow_clear_flowfields(r.get());
    flow_set_params(r.get(), &p);
    flow_build_pyramid(r.get(), f1.data(), f2.data(), k, false);
    ASSERT_EQ(flow_analyze(r.get()), FLOW_STATUS_DONE);
    std::vector<uint8_t> out(f1.size());
    flow_warp_generate(r.get(), out.data(), f1.data(), f2.data(), k, false, 0.5f, 0.5f);
    EXPECT_EQ(static_cast<long long>(sizeof(oflow_base_str)) + r->allocated_bytes,
              flow_basestr_bytes(c.w, c.h, c.channels))
        << c.w << "x" << c.h << ", " << c.channels << " channel(s)";
  }
}

// Many iterations on a large level run in many executor calls; together
// they must leave exactly the fields that one thread computes alone. The
// one-thread analysis runs in a child process, which fixes its processor
// count before anything else does.
TEST(FlowGuard, SplitRelaxationGivesTheFieldsOfOneThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ofc_params p = defaults();
  p.finest_level = 0;
  p.sor_iterations = 40;
  p.gnc_stages = 2;
  const std::string path = ::testing::TempDir() + "/split_relaxation." + std::to_string(getpid());
  EXPECT_EXIT(
      {
        kxmp_set_nprocs(1);
        int status = -1;
        const std::vector<float> one = analyse(320, 240, p, &status);
        const std::string out =
            ::testing::TempDir() + "/split_relaxation." + std::to_string(getppid());
        FILE* f = fopen(out.c_str(), "wb");
        const bool ok = status == FLOW_STATUS_DONE && f &&
                        fwrite(one.data(), sizeof(float), one.size(), f) == one.size();
        if (f) fclose(f);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  int status = -1;
  const std::vector<float> many = analyse(320, 240, p, &status);
  ASSERT_EQ(status, FLOW_STATUS_DONE);
  std::vector<float> one(many.size());
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  const size_t got = fread(one.data(), sizeof(float), one.size(), f);
  fclose(f);
  unlink(path.c_str());
  ASSERT_EQ(got, one.size());
  EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0);
}

}  // namespace
