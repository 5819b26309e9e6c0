// The per-frame flow loop against the fake service, whose in-between image
// is a cross-dissolve of the pair: every sample, every request and every
// callback of a frame can be predicted exactly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_flow_server.h"
#include "flow_client_loop.h"

namespace {

constexpr int kW = 10, kH = 8, kC = 3;

// Frame k of the clip: a pattern that tells rows and channels apart, raised
// by 8 a frame, so that the dissolve at position m adds exactly 8 m.
int clip_value(int x, int y, int c, int k) { return (x + 2 * y + 3 * c) % 100 + 8 * k; }

struct Hook {
  std::vector<int> frames_read;
  std::vector<int> flows_put;
  std::vector<int> flows_got;
  int params_calls = 0;
  int cancel_calls = 0;
  int cancel_after_params = 0;  // cancel at this poll after set_ofc_params
  int polls_since_params = -1;
  bool cancel_always = false;
  int fail_frame = -1000;
  int shrink_frame = -1000;
  bool fail_params = false;
  bool fail_flow_get = false;
  int iterations = 20;  // what set_ofc_params writes
};

bool read_frame(image_data* into, int frame, void* hook) {
  auto* h = static_cast<Hook*>(hook);
  h->frames_read.push_back(frame);
  if (frame == h->fail_frame) return false;
  auto* p = static_cast<uint8_t*>(into->data);
  for (int y = 0; y < into->height; ++y)
    for (int x = 0; x < into->width; ++x)
      for (int c = 0; c < kC; ++c)
        p[y * into->row_bytes + x * kC + c] = static_cast<uint8_t>(clip_value(x, y, c, frame));
  if (frame == h->shrink_frame) into->width -= 1;  // an effect that hands back another size
  return true;
}

bool put_flow(image_data* flows, int frame, void* hook) {
  auto* h = static_cast<Hook*>(hook);
  h->flows_put.push_back(frame);
  EXPECT_EQ(flows->channels, 4);
  EXPECT_EQ(flows->type, IMAGE_TYPE_FLOAT);
  EXPECT_EQ(static_cast<float*>(flows->data)[0], 4.0f);
  return true;
}

bool get_flow(image_data* into, int frame, void* hook) {
  auto* h = static_cast<Hook*>(hook);
  h->flows_got.push_back(frame);
  if (h->fail_flow_get) return false;
  std::memset(into->data, 0, static_cast<size_t>(into->row_bytes) * into->height);
  return true;
}

bool set_params(flow_client_info* fci, int, void* hook) {
  auto* h = static_cast<Hook*>(hook);
  ++h->params_calls;
  h->polls_since_params = 0;
  fci->params.sor_iterations = h->iterations;
  return !h->fail_params;
}

bool cancel_flag(int& cancel, void* hook) {
  auto* h = static_cast<Hook*>(hook);
  ++h->cancel_calls;
  if (h->cancel_always) cancel = 1;
  if (h->polls_since_params >= 0 && ++h->polls_since_params == h->cancel_after_params) cancel = 1;
  return true;
}

// A fake service, a connection to it and a loop set up on that connection
// with every callback installed.
struct LoopRig {
  LoopRig() {
    fci = flow_client_open(("127.0.0.1:" + std::to_string(server.port())).c_str());
    EXPECT_EQ(fci->connected, 1);
    wire(loop);
    loop.set_set_ofc_params(set_params);
    loop.set_get_cancel_flag(cancel_flag);
  }
  ~LoopRig() {
    if (fci->connected) flow_client_close(fci);
    std::free(fci);
  }

  // A retiming loop on this connection reading and counting through hook,
  // with the flow callbacks but neither parameters nor cancel.
  void wire(FlowClientLoop& l) {
    l.set_fci(fci, 1);
    l.set_type(7);
    l.set_n_in(20);
    l.set_image_par(kW, kH, kC, IMAGE_TYPE_U8);
    l.set_client_hook(&hook);
    l.set_get_input_frame(read_frame);
    l.set_put_output_flowfield(put_flow);
    l.set_get_input_flowfield(get_flow);
  }

  // Every sample of `output` against frame k's pattern plus `raise`.
  void expect_output(int k, int raise) {
    auto* p = static_cast<uint8_t*>(loop.output->data);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int c = 0; c < kC; ++c)
          ASSERT_EQ(p[y * loop.output->row_bytes + x * kC + c], clip_value(x, y, c, k) + raise)
              << "x " << x << " y " << y << " c " << c;
  }

  FakeFlowServer server;
  flow_client_info* fci = nullptr;
  FlowClientLoop loop;
  Hook hook;
};

class FlowLoopTest : public ::testing::Test, public LoopRig {};

TEST_F(FlowLoopTest, ShutterSamplesInsideOnePairReadAndAnalyseOnce) {
  loop.set_s_angle(360);
  loop.set_u_sample(4);
  ASSERT_TRUE(loop.prepare_buffers());
  ASSERT_TRUE(loop.find_output_frame(10)) << loop.error_string_from_code(loop.errcode);

  EXPECT_EQ(hook.frames_read, (std::vector<int>{10, 11}));
  EXPECT_EQ(hook.params_calls, 1);
  EXPECT_EQ(server.count(OFC_CMD_ANALYZE), 1);
  EXPECT_EQ(server.count(OFC_CMD_FLOW_SETUP), 1);
  EXPECT_EQ(server.count(OFC_CMD_GET_FLOWS), 1);
  EXPECT_EQ(server.count(OFC_CMD_NEW_PAIR), 2) << "one pair to analyse, one to in-between";
  EXPECT_EQ(server.count(OFC_CMD_SET_FLOWS), 0);
  {
    std::lock_guard<std::mutex> lock(server.mutex);
    EXPECT_EQ(server.mixes, (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f}));
    EXPECT_EQ(server.scales, server.mixes);
  }
  // Samples 80, 82, 84, 86 above the pattern: their mean.
  expect_output(10, 3);
  EXPECT_EQ(loop.image_index(), 10);
  EXPECT_EQ(loop.flow_index(), 10);
  ASSERT_NE(loop.flowfield, nullptr);
  EXPECT_EQ(loop.flowfield->width, kW);

  // The same frame again: nothing is asked of anyone.
  int requests = server.total_requests();
  int polls = hook.cancel_calls;
  EXPECT_TRUE(loop.find_output_frame(10));
  EXPECT_EQ(server.total_requests(), requests);
  EXPECT_EQ(hook.cancel_calls, polls);
  EXPECT_EQ(hook.frames_read.size(), 2u);

  // Forgetting all but the flow: the pair is read and sent again, and the
  // kept flow is uploaded instead of analysed.
  loop.invalidate_cache(false);
  EXPECT_TRUE(loop.find_output_frame(10));
  EXPECT_EQ(hook.frames_read, (std::vector<int>{10, 11, 10, 11}));
  EXPECT_EQ(server.count(OFC_CMD_ANALYZE), 1);
  EXPECT_EQ(server.count(OFC_CMD_SET_FLOWS), 1);
  EXPECT_EQ(server.count(OFC_CMD_FLOW_SETUP), 2);
  expect_output(10, 3);

  // Forgetting the flow too: a new analysis.
  loop.invalidate_cache(true);
  EXPECT_TRUE(loop.find_output_frame(10));
  EXPECT_EQ(server.count(OFC_CMD_ANALYZE), 2);
}

TEST_F(FlowLoopTest, ReuseModeNeverAnalyses) {
  loop.set_flow_reuse(3);
  loop.set_s_angle(360);
  loop.set_u_sample(4);
  ASSERT_TRUE(loop.prepare_buffers());
  ASSERT_TRUE(loop.find_output_frame(10));
  ASSERT_TRUE(loop.find_output_frame(11));
  EXPECT_EQ(server.count(OFC_CMD_ANALYZE), 0);
  EXPECT_EQ(server.count(OFC_CMD_GET_FLOWS), 0);
  EXPECT_EQ(server.count(OFC_CMD_SET_FLOWS), 2) << "one upload per pair";
  EXPECT_EQ(server.count(OFC_CMD_NEW_PAIR), 2) << "only in-between pairs";
  EXPECT_EQ(hook.flows_got, (std::vector<int>{10, 11}));
  EXPECT_EQ(hook.params_calls, 2) << "set before each fetch";
  expect_output(11, 3);
}

TEST_F(FlowLoopTest, SaveModeAndFlowsPassHandEachFlowOver) {
  loop.set_flow_reuse(2);
  ASSERT_TRUE(loop.prepare_buffers());
  ASSERT_TRUE(loop.find_output_frame(4));
  EXPECT_EQ(hook.flows_put, (std::vector<int>{4}));
  expect_output(4, 0);

  // Pass mode 1: flows only, the output untouched, and the same frame is
  // worked again on a second call.
  FlowClientLoop flows_only;
  wire(flows_only);
  flows_only.set_pass_mode(1);
  ASSERT_TRUE(flows_only.prepare_buffers());
  int at_val = server.count(OFC_CMD_IN_BETWEEN_AT_VAL);
  ASSERT_TRUE(flows_only.find_output_frame(6));
  flows_only.invalidate_cache(true);
  ASSERT_TRUE(flows_only.find_output_frame(6));
  EXPECT_EQ(hook.flows_put, (std::vector<int>{4, 6, 6}));
  EXPECT_EQ(server.count(OFC_CMD_IN_BETWEEN_AT_VAL), at_val);
}

TEST_F(FlowLoopTest, FieldsAreRenderedApartAndWovenTogether) {
  loop.set_fieldsmode(1);
  ASSERT_TRUE(loop.prepare_buffers());
  ASSERT_TRUE(loop.find_output_frame(3)) << loop.error_string_from_code(loop.errcode);
  {
    std::lock_guard<std::mutex> lock(server.mutex);
    // Field 1 at position 0, field 2 at position 1 of the same field pair.
    EXPECT_EQ(server.mixes, (std::vector<float>{0.0f, 1.0f}));
  }
  EXPECT_EQ(server.count(OFC_CMD_NEW_PAIR), 2) << "the field pair is sent once for both passes";
  EXPECT_EQ(loop.inbetween_key(), 6);
  EXPECT_EQ(hook.frames_read, (std::vector<int>{3, 4}));
  // Each field keeps its own rows, and the weave takes exactly those.
  expect_output(3, 0);
}

TEST_F(FlowLoopTest, InputTimesPastTheEndUseTheLastFrameTwice) {
  loop.set_n_in(5);
  ASSERT_TRUE(loop.prepare_buffers());
  ASSERT_TRUE(loop.find_output_frame(7));
  EXPECT_EQ(hook.frames_read, (std::vector<int>{5, 5}));
  expect_output(5, 0);
}

TEST_F(FlowLoopTest, CancelDuringAnalysisEndsTheFrame) {
  server.polls = 5;
  hook.cancel_after_params = 2;  // the poll before FLOW_SETUP, then ANALYZE's first
  ASSERT_TRUE(loop.prepare_buffers());
  EXPECT_FALSE(loop.find_output_frame(2));
  EXPECT_EQ(loop.errcode, 99);
  EXPECT_EQ(fci->errcode, FLOW_OK);
  EXPECT_EQ(fci->cancel, 0);
  EXPECT_STREQ(loop.error_string_from_code(99), "Abort request satisfied.");
  {
    std::lock_guard<std::mutex> lock(server.mutex);
    EXPECT_EQ(server.poll_answers, (std::vector<unsigned char>{'H'}));
  }
  EXPECT_EQ(server.count(OFC_CMD_GET_FLOWS), 0);

  // The next try starts the analysis over.
  hook.cancel_after_params = 0;
  hook.polls_since_params = -1;
  EXPECT_TRUE(loop.find_output_frame(2));
  EXPECT_EQ(server.count(OFC_CMD_ANALYZE), 2);
  expect_output(2, 0);
}

// The service's set-up is made once for a size and a tuning: later pairs go
// straight to ANALYZE until the tuning changes or the effect invalidates.
TEST_F(FlowLoopTest, FlowSetupOnlyWhenTheSetUpChanges) {
  ASSERT_TRUE(loop.prepare_buffers());
  for (int f : {4, 5, 6}) ASSERT_TRUE(loop.find_output_frame(f)) << f;
  EXPECT_EQ(server.count(OFC_CMD_ANALYZE), 3);
  EXPECT_EQ(server.count(OFC_CMD_FLOW_SETUP), 1);
  expect_output(6, 0);

  hook.iterations = 30;
  ASSERT_TRUE(loop.find_output_frame(7));
  ASSERT_TRUE(loop.find_output_frame(8));
  EXPECT_EQ(server.count(OFC_CMD_FLOW_SETUP), 2) << "new tuning, one new set-up";

  loop.invalidate_cache(true);
  ASSERT_TRUE(loop.find_output_frame(8));
  EXPECT_EQ(server.count(OFC_CMD_FLOW_SETUP), 3);
  EXPECT_EQ(server.count(OFC_CMD_ANALYZE), 6);
}

// A connection lost in the middle of a frame: the frame fails, and the
// next connection is given the pair, the set-up and the analysis afresh.
TEST_F(FlowLoopTest, ALostConnectionStartsTheNextOneClean) {
  ASSERT_TRUE(loop.prepare_buffers());
  ASSERT_TRUE(loop.find_output_frame(2));
  server.close_command = OFC_CMD_GET_FLOWS;
  server.close_reply = 3;
  EXPECT_FALSE(loop.find_output_frame(3));
  EXPECT_EQ(loop.errcode, 16);
  EXPECT_EQ(fci->connected, 0);
  EXPECT_NE(flow_client_lost_reason(fci), nullptr);
  server.close_command = 0;

  flow_client_info* again = flow_client_open(("127.0.0.1:" + std::to_string(server.port())).c_str());
  ASSERT_EQ(again->connected, 1);
  loop.set_fci(again, 2);
  EXPECT_TRUE(loop.find_output_frame(3)) << loop.error_string_from_code(loop.errcode);
  EXPECT_EQ(server.count(OFC_CMD_FLOW_SETUP), 2) << "one set-up on each connection";
  EXPECT_EQ(server.count(OFC_CMD_ANALYZE), 3);
  expect_output(3, 0);
  flow_client_close(again);
  std::free(again);
}

// The owner frees a closed connection's record and opens the next one,
// which the allocator is free to hand out at the same address: the loop
// gives the new connection its own pair, set-up and analysis.
TEST_F(FlowLoopTest, ANewConnectionInTheOldRecordsPlaceStartsClean) {
  ASSERT_TRUE(loop.prepare_buffers());
  ASSERT_TRUE(loop.find_output_frame(2));
  ASSERT_TRUE(flow_client_close(fci));
  flow_client_info* again = flow_client_open(("127.0.0.1:" + std::to_string(server.port())).c_str());
  ASSERT_EQ(again->connected, 1);
  std::memcpy(static_cast<void*>(fci), again, sizeof *fci);
  std::free(again);
  loop.set_fci(fci, 2);
  EXPECT_TRUE(loop.find_output_frame(3)) << loop.error_string_from_code(loop.errcode);
  EXPECT_EQ(server.count(OFC_CMD_FLOW_SETUP), 2) << "one set-up on each connection";
  expect_output(3, 0);
}

TEST(FlowLoop, TooFewInputFramesIsSaidSo) {
  FlowClientLoop loop;
  loop.set_type(7);
  loop.set_n_in(-1);  // a clip length not known yet
  loop.set_image_par(kW, kH, kC, IMAGE_TYPE_U8);
  loop.set_get_input_frame(read_frame);
  EXPECT_FALSE(loop.prepare_buffers());
  EXPECT_FALSE(loop.find_output_frame(1));
  EXPECT_EQ(loop.errcode, 2);
  EXPECT_STREQ(loop.error_string_from_code(loop.errcode), "Less than 2 input frames set.");
}

TEST_F(FlowLoopTest, CancelBeforeAnythingSendsNothing) {
  hook.cancel_always = true;
  ASSERT_TRUE(loop.prepare_buffers());
  EXPECT_FALSE(loop.find_output_frame(2));
  EXPECT_EQ(loop.errcode, 99);
  EXPECT_EQ(server.total_requests(), 1);  // the OPEN
  EXPECT_TRUE(hook.frames_read.empty());
}

TEST(FlowLoop, FailuresAndTheirCodes) {
  const struct {
    const char* why;
    void (*arrange)(LoopRig&);
    int code;
    bool service_touched;  // beyond the OPEN
  } cases[] = {
      {"no frame callback", [](LoopRig& t) { t.loop.set_get_input_frame(nullptr); }, 9, false},
      {"save without a store",
       [](LoopRig& t) {
         t.loop.set_flow_reuse(2);
         t.loop.set_put_output_flowfield(nullptr);
       },
       24, false},
      {"reuse without a source",
       [](LoopRig& t) {
         t.loop.set_flow_reuse(3);
         t.loop.set_get_input_flowfield(nullptr);
       },
       25, false},
      {"first frame unreadable", [](LoopRig& t) { t.hook.fail_frame = 2; }, 10, false},
      {"second frame unreadable", [](LoopRig& t) { t.hook.fail_frame = 3; }, 11, false},
      {"frames of different sizes", [](LoopRig& t) { t.hook.shrink_frame = 3; }, 12, false},
      {"tuning refused", [](LoopRig& t) { t.hook.fail_params = true; }, 20, true},
      {"flow field of another size", [](LoopRig& t) { t.server.flow_width_delta = 2; }, 16, true},
      {"in-between of another size",
       [](LoopRig& t) { t.server.inbetween_width_delta = -1; }, 19, true},
      {"flow pair refused",
       [](LoopRig& t) {
         t.server.refuse_command = OFC_CMD_NEW_PAIR;
         t.server.refuse_reply = 1;
       },
       13, true},
      {"analysis refused",
       [](LoopRig& t) {
         t.server.refuse_command = OFC_CMD_ANALYZE;
         t.server.refuse_reply = 1;
       },
       15, true},
      {"stored flow missing",
       [](LoopRig& t) {
         t.loop.set_flow_reuse(3);
         t.hook.fail_flow_get = true;
       },
       26, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    LoopRig rig;
    c.arrange(rig);
    ASSERT_TRUE(rig.loop.prepare_buffers());
    EXPECT_FALSE(rig.loop.find_output_frame(2));
    EXPECT_EQ(rig.loop.errcode, c.code) << rig.loop.error_string_from_code(rig.loop.errcode);
    EXPECT_EQ(rig.server.total_requests() > 1, c.service_touched);
  }
}

TEST(FlowLoop, PrepareBuffersChecksItsParameters) {
  FlowClientLoop loop;
  EXPECT_FALSE(loop.prepare_buffers());
  EXPECT_EQ(loop.errcode, 1);
  loop.set_image_par(4, 4, 3, 4);
  EXPECT_FALSE(loop.prepare_buffers());
  EXPECT_EQ(loop.errcode, 1);
  loop.set_image_par(4, 4, 3, IMAGE_TYPE_U16);
  loop.set_n_in(1);
  EXPECT_FALSE(loop.prepare_buffers());
  EXPECT_EQ(loop.errcode, 2);
  loop.set_n_in(2);
  EXPECT_TRUE(loop.prepare_buffers());
  EXPECT_EQ(loop.field1_frame, nullptr);
  image_data* kept = loop.image1;
  loop.set_fieldsmode(3);
  EXPECT_TRUE(loop.prepare_buffers());
  EXPECT_EQ(loop.image1, kept) << "a buffer of the right shape is kept";
  EXPECT_NE(loop.field2_result, nullptr);
  EXPECT_EQ(loop.field2_result->type, IMAGE_TYPE_U16);

  // Parameters changed without preparing again: refused, not overrun.
  loop.set_get_input_frame(read_frame);
  loop.set_image_par(8, 4, 3, IMAGE_TYPE_U16);
  EXPECT_FALSE(loop.find_output_frame(0));
  EXPECT_EQ(loop.errcode, 1);
}

TEST(FlowLoop, SettersClampAndKeepTheOutputLength) {
  FlowClientLoop loop;
  EXPECT_EQ(loop.type, 1);
  EXPECT_EQ(loop.u_sample, 16);
  EXPECT_EQ(loop.n_out, -1);
  loop.set_type(0);
  EXPECT_EQ(loop.type, 1);
  loop.set_type(12);
  EXPECT_EQ(loop.type, 9);
  loop.set_fieldsmode(7);
  EXPECT_EQ(loop.fieldsmode, 4);
  loop.set_fieldsmode(-1);
  EXPECT_EQ(loop.fieldsmode, 0);
  loop.set_s_angle(400);
  EXPECT_EQ(loop.s_angle, 360.0f);
  loop.set_s_phase(-5);
  EXPECT_EQ(loop.s_phase, 0.0f);
  loop.set_flow_reuse(0);
  EXPECT_EQ(loop.flow_reuse, 1);
  loop.set_flow_reuse(9);
  EXPECT_EQ(loop.flow_reuse, 3);
  loop.set_pass_mode(5);
  EXPECT_EQ(loop.pass_mode, 2);

  loop.set_type(1);
  loop.set_n_in(10);
  loop.set_control(2);
  EXPECT_EQ(loop.n_out, 20);
  loop.set_type(3);
  loop.set_control(50);
  EXPECT_EQ(loop.n_out, 20);
  float map[] = {0, 2.5f, 5};
  loop.set_type(2);
  loop.set_vsmap(map, 3);
  loop.set_control2(30);
  EXPECT_EQ(loop.n_out, 30);
  ASSERT_NE(loop.vsmap, nullptr);
  EXPECT_EQ(loop.vsmap[1], 2.5);
  EXPECT_EQ(loop.vsmap_count, 3);
}

TEST(FlowLoop, ErrorTexts) {
  FlowClientLoop loop;
  EXPECT_STREQ(loop.error_string_from_code(0), "No error.");
  EXPECT_STREQ(loop.error_string_from_code(12), "Images don't match (size/channels/type).");
  EXPECT_STREQ(loop.error_string_from_code(24),
               "No put_output_flowfield() override supplied & in FLOW_SAVE or FJM mode.");
  EXPECT_STREQ(loop.error_string_from_code(27), "Failed to allocate flow field buffer.");
  EXPECT_STREQ(loop.error_string_from_code(28), "Unknown error code.");
  flow_client_info record{};
  record.errcode = 33;
  loop.set_fci(&record, 1);
  int client = -1;
  loop.error_string_from_code(19, &client);
  EXPECT_EQ(client, 33);
  loop.error_string_from_code(20, &client);
  EXPECT_EQ(client, 0);
}

}  // namespace
