// The client and the flow loop against the real service: orvisk started on
// a free loopback port with its home in a temporary directory, stopped by
// its pid. The motion-blur check compares the loop's frame with a numpy
// average of the square at its known sub-sample positions.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "flow_client_loop.h"
#include "kx_variables.h"
#include "kxtest.h"
#include "plugintest.h"

namespace {

const std::string kOrvisk = std::string(KX_BUILD_DIR) + "/bin/orvisk";

// The clip: a textured 16 x 16 square on a flat background, moving 4 px to
// the right every frame.
constexpr int kW = 80, kH = 48, kSide = 16, kSquareY = 16, kStep = 4, kBackground = 30;
int square_x(int frame) { return 4 + kStep * frame; }

void draw_frame(image_data* into, int frame) {
  auto* p = static_cast<uint8_t*>(into->data);
  int x0 = square_x(frame);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c) {
        int u = x - x0, v = y - kSquareY;
        bool inside = u >= 0 && u < kSide && v >= 0 && v < kSide;
        p[y * into->row_bytes + x * 3 + c] =
            static_cast<uint8_t>(inside ? 100 + 4 * u + 3 * v + 10 * c : kBackground);
      }
}

const char* const kOracle = R"(
import sys
import numpy as np
W, H, frame, samples, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
def draw(x0):
    img = np.full((H, W, 3), 30.0)
    v, u, c = np.mgrid[0:16, 0:16, 0:3]
    img[16:32, x0:x0 + 16, :] = 100 + 4 * u + 3 * v + 10 * c
    return img
# Sample k of a 360-degree shutter sits k/samples of the way to the next
# frame: the square shifted by 4k/samples pixels.
acc = sum(draw(4 + 4 * frame + 4 * k // samples) for k in range(samples)) / samples
acc.astype(np.float32).tofile(out)
)";

struct Counters {
  std::vector<int> frames_read;
  int params_calls = 0;
  int cancel_calls = 0;
  int cancel_after_params = 0;
  int polls_since_params = -1;
  image_data* stored_flow = nullptr;  // what a reuse run hands back
  std::vector<int> flows_got;
};

bool read_frame(image_data* into, int frame, void* hook) {
  static_cast<Counters*>(hook)->frames_read.push_back(frame);
  draw_frame(into, frame);
  return true;
}

bool set_params(flow_client_info* fci, int, void* hook) {
  auto* h = static_cast<Counters*>(hook);
  ++h->params_calls;
  h->polls_since_params = 0;
  fci->params.finest_level = 0;  // full resolution: the square is small
  return true;
}

bool cancel_flag(int& cancel, void* hook) {
  auto* h = static_cast<Counters*>(hook);
  ++h->cancel_calls;
  if (h->polls_since_params >= 0 && ++h->polls_since_params == h->cancel_after_params) cancel = 1;
  return true;
}

bool get_stored_flow(image_data* into, int frame, void* hook) {
  auto* h = static_cast<Counters*>(hook);
  h->flows_got.push_back(frame);
  return h->stored_flow && image_data_copy(h->stored_flow, into);
}

// A loop of the retiming type on connection f, reading the moving square
// and counting into hook.
void wire_loop(FlowClientLoop& loop, flow_client_info* f, Counters& hook) {
  loop.set_fci(f, 1);
  loop.set_type(7);
  loop.set_n_in(30);
  loop.set_image_par(kW, kH, 3, IMAGE_TYPE_U8);
  loop.set_client_hook(&hook);
  loop.set_get_input_frame(read_frame);
  loop.set_set_ofc_params(set_params);
}

class OrviskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kOrvisk.c_str(), X_OK) != 0) GTEST_SKIP() << "orvisk not built: " << kOrvisk;
    ASSERT_TRUE(orvisk_.start(kOrvisk, {"-d", "4"})) << "orvisk did not come up on port " << orvisk_.port();
  }

  std::string spec() const { return orvisk_.spec(); }

  int log_count(const std::string& what) const {
    std::string log = kxtest::read_file(orvisk_.home() / "Logs/Orvisk.log");
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  flow_client_info* open() const { return flow_client_open(spec().c_str()); }

  static void release(flow_client_info* f) {
    if (f && f->connected) flow_client_close(f);
    std::free(f);
  }

  plugintest::OrviskProcess orvisk_;
};

image_data* clip_frame(int frame) {
  image_data* img = image_data_create(kW, kH, 3, IMAGE_TYPE_U8, 1);
  draw_frame(img, frame);
  return img;
}

TEST_F(OrviskTest, ConnectByTextAndByVariable) {
  flow_client_info* by_text = open();
  ASSERT_NE(by_text, nullptr);
  EXPECT_EQ(by_text->connected, 1);
  EXPECT_EQ(by_text->errcode, FLOW_OK);
  EXPECT_TRUE(flow_client_close(by_text));
  EXPECT_EQ(by_text->connected, 0);
  release(by_text);

  kxtest::ScopedKxHome home;
  ASSERT_TRUE(set_variable("FLOW_SERVER", spec().c_str()));
  flow_client_info* by_variable = flow_client_open(nullptr);
  EXPECT_EQ(by_variable->connected, 1);
  release(by_variable);
  EXPECT_EQ(log_count("Got OPEN command"), 2);
}

TEST_F(OrviskTest, EleventhClientIsTurnedAway) {
  std::vector<flow_client_info*> clients;
  for (int k = 0; k < 10; ++k) {
    clients.push_back(open());
    EXPECT_EQ(clients.back()->connected, 1) << "client " << k;
  }
  flow_client_info* eleventh = open();
  EXPECT_EQ(eleventh->connected, 0);
  EXPECT_EQ(eleventh->errcode, FLOW_CANNOT_OPEN_BUSY);
  EXPECT_EQ(eleventh->netio, nullptr);
  release(eleventh);
  for (flow_client_info* f : clients) release(f);
}

TEST_F(OrviskTest, CancelDuringAnalyzeReturnsAbort) {
  flow_client_info* f = open();
  ASSERT_EQ(f->connected, 1);
  image_data* a = clip_frame(10);
  image_data* b = clip_frame(11);
  ASSERT_TRUE(flow_client_new_pair(f, a, b));
  ASSERT_TRUE(flow_client_flow_setup(f));
  int polls = 0;
  f->cancel_callback = [](int& cancel, void* data) {
    ++*static_cast<int*>(data);
    cancel = 1;
    return true;
  };
  f->cancel_data = &polls;
  EXPECT_TRUE(flow_client_analyze(f));
  EXPECT_EQ(f->errcode, FLOW_ABORT_REQUEST_DONE);
  EXPECT_EQ(f->cancel, 0);
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(flow_client_get_flow_field(f), nullptr) << "a halted analysis leaves no flows";
  EXPECT_EQ(f->errcode, FLOW_NOT_IN_HAVE_FLOW_FIELDS_STATE);
  image_data_delete(a);
  image_data_delete(b);
  release(f);
}

TEST_F(OrviskTest, LoopCancelDuringAnalyzeEndsWithAbort) {
  flow_client_info* f = open();
  ASSERT_EQ(f->connected, 1);
  Counters hook;
  hook.cancel_after_params = 2;  // the poll before FLOW_SETUP, then ANALYZE's first
  FlowClientLoop loop;
  wire_loop(loop, f, hook);
  loop.set_get_cancel_flag(cancel_flag);
  ASSERT_TRUE(loop.prepare_buffers());
  EXPECT_FALSE(loop.find_output_frame(5));
  EXPECT_EQ(loop.errcode, 99);
  EXPECT_EQ(f->errcode, FLOW_OK);
  EXPECT_EQ(log_count("Got ANALYZE command"), 1);
  release(f);
}

TEST_F(OrviskTest, MotionBlurredSquareMatchesTheAverageOfItsPositions) {
  flow_client_info* f = open();
  ASSERT_EQ(f->connected, 1);
  Counters hook;
  FlowClientLoop loop;
  wire_loop(loop, f, hook);
  loop.set_s_angle(360);
  loop.set_u_sample(4);
  loop.set_get_cancel_flag(cancel_flag);
  ASSERT_TRUE(loop.prepare_buffers());
  ASSERT_TRUE(loop.find_output_frame(10)) << loop.error_string_from_code(loop.errcode);

  EXPECT_EQ(hook.frames_read, (std::vector<int>{10, 11})) << "each input frame read once";
  EXPECT_EQ(hook.params_calls, 1);
  EXPECT_EQ(log_count("Got ANALYZE command"), 1) << "one analysis for the four samples";
  EXPECT_EQ(log_count("Got IN_BETWEEN_AT_VAL command"), 4);

  // The oracle.
  kxtest::TempDir tmp;
  std::string expected_path = tmp / "expected.f32";
  auto r = kxtest::run({KX_PYTHON, "-c", kOracle, std::to_string(kW), std::to_string(kH), "10",
                        "4", expected_path},
                       true);
  ASSERT_EQ(r.status, 0) << r.output;
  std::string raw = kxtest::read_file(expected_path);
  ASSERT_EQ(raw.size(), sizeof(float) * kW * kH * 3);
  std::vector<float> expected(kW * kH * 3);
  std::memcpy(expected.data(), raw.data(), raw.size());

  // Measured where the blur lives, the band the square sweeps: over the
  // whole band, and inside the part that the square covers at every sample
  // position, away from the edges where an in-between has to guess what was
  // occluded.
  auto* got = static_cast<uint8_t*>(loop.output->data);
  image_data* sharp = clip_frame(10);
  auto* still = static_cast<uint8_t*>(sharp->data);
  struct Region {
    int x0, x1, y0, y1;
    double err = 0, worst = 0, still_err = 0;
  };
  Region band{square_x(10) - kStep, square_x(11) + kSide + kStep, kSquareY - 2, kSquareY + kSide + 2};
  Region core{square_x(11), square_x(10) + kSide, kSquareY + 1, kSquareY + kSide - 1};
  for (Region* r : {&band, &core}) {
    int n = 0;
    for (int y = r->y0; y < r->y1; ++y)
      for (int x = r->x0; x < r->x1; ++x)
        for (int c = 0; c < 3; ++c, ++n) {
          float e = expected[(y * kW + x) * 3 + c];
          double d = std::fabs(got[y * loop.output->row_bytes + x * 3 + c] - e);
          r->err += d;
          r->worst = std::fmax(r->worst, d);
          r->still_err += std::fabs(still[y * sharp->row_bytes + x * 3 + c] - e);
        }
    r->err /= n;
    r->still_err /= n;
  }
  std::printf("blur: band mean %.2f (sharp frame %.2f), core mean %.2f worst %.1f\n", band.err,
              band.still_err, core.err, core.worst);
  // The blur is real: the sharp frame is far from the average.
  EXPECT_GT(band.still_err, 8.0);
  EXPECT_LT(band.err, band.still_err / 2.5);
  EXPECT_LT(core.err, 1.5);
  EXPECT_LT(core.worst, 12.0);

  // The same frame again: no callback, no request.
  int calls = hook.cancel_calls;
  int requests = log_count("Got ");
  EXPECT_TRUE(loop.find_output_frame(10));
  EXPECT_EQ(hook.cancel_calls, calls);
  EXPECT_EQ(hook.frames_read.size(), 2u);
  EXPECT_EQ(log_count("Got "), requests);

  // Reuse: the stored flow goes up with SET_FLOWS and nothing is analysed;
  // same pair, same flow, same frame.
  std::vector<uint8_t> first(got, got + static_cast<size_t>(loop.output->row_bytes) * kH);
  Counters reuse_hook;
  reuse_hook.stored_flow = image_data_copy(loop.flowfield);
  FlowClientLoop reuse;
  wire_loop(reuse, f, reuse_hook);
  reuse.set_s_angle(360);
  reuse.set_u_sample(4);
  reuse.set_flow_reuse(3);
  reuse.set_get_input_flowfield(get_stored_flow);
  ASSERT_TRUE(reuse.prepare_buffers());
  ASSERT_TRUE(reuse.find_output_frame(10)) << reuse.error_string_from_code(reuse.errcode);
  EXPECT_EQ(log_count("Got ANALYZE command"), 1);
  EXPECT_EQ(log_count("Got SET_FLOWS command"), 1);
  EXPECT_EQ(reuse_hook.flows_got, (std::vector<int>{10}));
  auto* again = static_cast<uint8_t*>(reuse.output->data);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), again));

  image_data_delete(reuse_hook.stored_flow);
  image_data_delete(sharp);
  release(f);
}

// Four 16-bit channels, as the flow plug-ins send their frames: a smooth
// texture of phase `seed`, moved by `shift` pixels to the right.
image_data* texture16(int w, int h, int seed, double shift) {
  image_data* img = image_data_create(w, h, 4, IMAGE_TYPE_U16, 1);
  auto* p = static_cast<uint16_t*>(img->data);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        const double u = x - shift;
        const double v = 32768.0 + 12000.0 * std::sin(u * 0.31 + seed + c) * std::cos(y * 0.23 - seed) +
                         9000.0 * std::sin((u + y) * 0.07 + 2.0 * seed);
        p[(static_cast<size_t>(y) * w + x) * 4 + c] = static_cast<uint16_t>(std::lround(v));
      }
  return img;
}

bool same_pixels(const image_data* a, const image_data* b) {
  return a && b && a->width == b->width && a->height == b->height && a->channels == b->channels &&
         a->type == b->type &&
         std::memcmp(a->data, b->data, static_cast<size_t>(a->row_bytes) * a->height) == 0;
}

// One connection kept from pair to pair, as the flow loop keeps it (FLOW_SETUP
// only when the size changes, the field received into the buffer of the
// previous pair), gives every pair exactly the flows of a fresh connection,
// also after pairs of another size: the service reuses its image buffers
// and estimator record only where they fit.
TEST_F(OrviskTest, APairOnAKeptConnectionGetsTheFlowsOfAFreshOne) {
  const struct {
    int w, h, seed;
    double shift;
  } pairs[] = {{96, 64, 1, 2.5}, {64, 40, 2, 1.5}, {96, 64, 3, 3.0}, {96, 64, 1, 2.5}};
  flow_client_info* kept = open();
  ASSERT_EQ(kept->connected, 1);
  image_data* field = nullptr;
  int set_up_width = 0;
  for (const auto& pair : pairs) {
    SCOPED_TRACE(std::to_string(pair.w) + "x" + std::to_string(pair.h) + " seed " + std::to_string(pair.seed));
    image_data* a = texture16(pair.w, pair.h, pair.seed, 0.0);
    image_data* b = texture16(pair.w, pair.h, pair.seed, pair.shift);

    flow_client_info* fresh = open();
    ASSERT_EQ(fresh->connected, 1);
    ASSERT_TRUE(flow_client_new_pair(fresh, a, b) && flow_client_flow_setup(fresh) &&
                flow_client_analyze(fresh));
    image_data* expected = flow_client_get_flow_field(fresh);
    ASSERT_NE(expected, nullptr);
    release(fresh);

    ASSERT_TRUE(flow_client_new_pair(kept, a, b));
    if (set_up_width != pair.w) {
      ASSERT_TRUE(flow_client_flow_setup(kept));
      set_up_width = pair.w;
      if (field) image_data_delete(field);
      field = image_data_create(pair.w, pair.h, 4, IMAGE_TYPE_FLOAT, 1);
    }
    ASSERT_TRUE(flow_client_analyze(kept));
    ASSERT_TRUE(flow_client_get_flow_field(kept, field)) << flow_client_errcode_to_string(kept->errcode);
    EXPECT_TRUE(same_pixels(field, expected));
    image_data_delete(expected);
    image_data_delete(a);
    image_data_delete(b);
  }

  // A buffer of another shape, or of the right sides with padded rows that
  // the payload cannot be read into as it lies, is refused, left as it
  // was, and the connection goes on.
  image_data* narrow = image_data_create(95, 64, 4, IMAGE_TYPE_FLOAT, 1);
  image_data* padded = image_data_create(97, 64, 4, IMAGE_TYPE_FLOAT, 1);
  padded->width = 96;  // rows one pixel longer than the picture
  for (image_data* refused : {narrow, padded}) {
    SCOPED_TRACE(refused == narrow ? "narrow" : "padded rows");
    std::memset(refused->data, 0x5a, static_cast<size_t>(refused->row_bytes) * refused->height);
    EXPECT_FALSE(flow_client_get_flow_field(kept, refused));
    EXPECT_EQ(kept->errcode, FLOW_DID_NOT_GET_FLOW_FIELD);
    const unsigned char* bytes = static_cast<const unsigned char*>(refused->data);
    const size_t n = static_cast<size_t>(refused->row_bytes) * refused->height;
    EXPECT_EQ(std::count(bytes, bytes + n, 0x5a), static_cast<std::ptrdiff_t>(n)) << "left as it was";
    ASSERT_EQ(kept->connected, 1);
    image_data* again = image_data_copy(field);
    EXPECT_TRUE(flow_client_get_flow_field(kept, field));
    EXPECT_TRUE(same_pixels(field, again));
    image_data_delete(again);
  }
  image_data_delete(padded);
  image_data_delete(narrow);
  image_data_delete(field);
  release(kept);
}

// A field asked for one direction carries that direction's vectors, as the
// both-ways analysis of the same pair gives them, and zeros in the other's
// two channels, also after a both-ways analysis on the same connection
// left vectors there.
TEST_F(OrviskTest, OneDirectionOfFlowComesWithZerosForTheOther) {
  image_data* a = texture16(96, 64, 1, 0.0);
  image_data* b = texture16(96, 64, 1, 2.5);
  flow_client_info* f = open();
  ASSERT_EQ(f->connected, 1);
  ASSERT_TRUE(flow_client_new_pair(f, a, b) && flow_client_flow_setup(f) && flow_client_analyze(f));
  image_data* both = flow_client_get_flow_field(f);
  ASSERT_NE(both, nullptr);
  const size_t pixels = static_cast<size_t>(both->width) * both->height;
  const auto* all = static_cast<const float*>(both->data);
  for (int direction : {1, -1}) {
    SCOPED_TRACE(direction);
    f->params.flow_direction = direction;
    ASSERT_TRUE(flow_client_analyze(f));
    image_data* one = flow_client_get_flow_field(f);
    ASSERT_NE(one, nullptr);
    const auto* got = static_cast<const float*>(one->data);
    const int kept = direction == 1 ? 0 : 2, zeroed = direction == 1 ? 2 : 0;
    size_t differ = 0, nonzero = 0, moving = 0;
    for (size_t i = 0; i < pixels; ++i) {
      for (int c = kept; c < kept + 2; ++c) {
        differ += got[i * 4 + c] != all[i * 4 + c];
        moving += got[i * 4 + c] != 0.0f;
      }
      for (int c = zeroed; c < zeroed + 2; ++c) nonzero += got[i * 4 + c] != 0.0f;
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(moving, pixels / 2);
    EXPECT_EQ(nonzero, 0u);
    image_data_delete(one);
  }
  image_data_delete(both);
  image_data_delete(a);
  image_data_delete(b);
  release(f);
}

}  // namespace
