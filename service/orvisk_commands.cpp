// The command loop of one connection.
//
// Every request is a 156-byte block, acknowledged with 'E' as soon as it is
// read; the command then answers with status bytes ('E' for each step done,
// 0x60 in place of the step that failed) and moves images in the transfer
// format of NetImageIo. The loop touches only its own record, so
// connections run their commands side by side; their estimator band runs
// take turns inside kxmp_exec.
//
// Nothing a client sends is trusted: images are checked against each other
// and against the estimator state before any loop is sized from them, and a
// pair that no longer fits the flows (a NEW_PAIR of another size after
// ANALYZE) is refused rather than warped with flows of the wrong size.
#include "orvisk_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>

#include "kx_heap.h"
#include "kx_log.h"
#include "kx_threads.h"
#include "net_image_io.h"
#include "oflow_blur.h"
#include "oflow_guard.h"
#include "oflow_warp.h"

namespace {

constexpr int kContinue = 1;

// An image may take the floor plus its size at this rate: a slow network
// still gets its frames through, a client sending a byte now and then does
// not hold a slot for hours.
constexpr double kMinTransferBytesPerSec = 1048576.0;
// A refusal has its peer's whole block waiting and three bytes to write
// into an empty send buffer; this only keeps a peer that never reads from
// holding the accept loop.
constexpr double kRefusalSecs = 0.5;
// Repeats of one complaint are summed up at the latest after this long.
constexpr double kComplaintSummarySecs = 60.0;
constexpr long long kMiB = 1048576;
// The band the flows travel through (GET_FLOWS, SET_FLOWS): about this
// many bytes of rows at a time, small enough to stay in cache between the
// socket and the estimator's arrays.
constexpr int kFlowBandBytes = 262144;
constexpr int kFlowChannels = 4;  // forward u, v, backward u, v

int g_transfer_timeout = kDefaultTransferTimeoutSecs;
int g_idle_limit = kDefaultIdleLimitSecs;

// The memory budget and the shares of it the connections hold.
std::mutex g_budget_mutex;
long long g_image_budget = kDefaultImageBudgetMiB * kMiB;
long long g_reserved_bytes = 0;

// Images go through the transfers that keep a deadline. It keeps no
// per-socket state, so all work threads share it. Made once, in static
// storage (a work thread's first image never waits on memory), and never
// destroyed: a work thread may still be finishing while the process exits.
NetImageIo& image_io() {
  alignas(NetImageIo) static unsigned char storage[sizeof(NetImageIo)];
  static NetImageIo* io = new (storage) NetImageIo();
  return *io;
}

net_transfer_limit transfer_limit() {
  return net_transfer_limit{static_cast<double>(g_transfer_timeout), kMinTransferBytesPerSec};
}

int block_deadline_secs() {
  return g_transfer_timeout < kBlockDeadlineSecs ? g_transfer_timeout : kBlockDeadlineSecs;
}

// A client that has not taken an image within the transfer limit has its
// connection given up with a reset, which it sees at once: the images
// still queued for it would hold a plain close back until it read them.
void image_not_taken(int sock) {
  kx_notify(KX_ERROR,
            "Image not taken within %d secs and more by its size; closing the connection.\n",
            g_transfer_timeout);
  net_abandon(sock);
}

bool send_image(int sock, image_data* img) {
  if (image_io().net_image_put(sock, img, transfer_limit())) return true;
  if (errno == ETIMEDOUT) image_not_taken(sock);
  return false;
}

bool send_byte(int sock, unsigned char b) { return ofc_send_reply(sock, b); }

// A client that stopped sending part-way through a request block, an image
// or a refused image's payload has its connection given up with a reset,
// which it sees at once: a closing FIN would wait behind any replies it has
// not read, for as long as it reads none.
void stopped_sending(int sock) { net_abandon(sock); }

// A client that stopped in the middle of an image has left the stream at an
// unknown place; it is told so and its connection ends, freeing the slot.
int stalled_transfer(conn_info* c) {
  char text[200];
  snprintf(text, sizeof text,
           "Image transfer stalled: not received whole within its time limit (%d secs and "
           "more by its size); closing the connection.\n",
           g_transfer_timeout);
  complain(&c->complaints, text);
  send_byte(c->sock, REPLY_REFUSED);
  stopped_sending(c->sock);
  return CONN_NETIO_ERROR;
}

void drop(image_data*& img) {
  if (img) image_data_delete(img);
  img = nullptr;
}

bool same_layout(const image_data* a, const image_data* b) {
  return a->width == b->width && a->height == b->height && a->channels == b->channels &&
         a->type == b->type;
}

// The pair held now belongs to the estimator state: both images there, of
// the state's size.
bool pair_fits(const conn_info* c) {
  return c->base && c->image1 && c->image2 && c->image1->data && c->image2->data &&
         c->image1->width == c->base->width && c->image1->height == c->base->height &&
         same_layout(c->image1, c->image2);
}

// Limits on the counts, sizes and radii of a request block, far beyond any
// tuning the flow plug-ins offer (at most 24 stages and 100 iterations).
// The estimator sizes kernels and loops from them, and its band runs hold
// the process-wide executor, so one client's absurd value would otherwise
// stall every connection's analysis or overflow a kernel size.
constexpr int kMaxGncStages = 1000;
constexpr int kMaxSorIterations = 10000;
constexpr int kMaxBlockSize = 32;
constexpr int kMaxBlockRange = 64;
constexpr float kMaxFlowSmoothing = 256.0f;
constexpr int kMaxInbetweenCount = 10000;

// The first field of the block that is out of range for a command that
// hands the block to the estimator, or null. Values at or below zero keep
// their meaning (no stages, no iterations, smallest block, no smoothing);
// choices and indexes the estimator maps or clamps itself (interpolator,
// pyramid filter, direction, levels, channels) and the warp settings,
// which the warp limits where it uses them, pass. with_count: the command
// loops over inbetween_count.
const char* block_field_out_of_range(const ofc_params& p, bool with_count) {
  if (p.gnc_stages > kMaxGncStages) return "gnc_stages";
  if (p.sor_iterations > kMaxSorIterations) return "sor_iterations";
  if (p.block_size > kMaxBlockSize) return "block_size";
  if (p.block_range > kMaxBlockRange) return "block_range";
  if (!std::isfinite(p.flow_smoothing) || p.flow_smoothing > kMaxFlowSmoothing)
    return "flow_smoothing";
  if (with_count && p.inbetween_count > kMaxInbetweenCount) return "inbetween_count";
  return nullptr;
}

// The most work one ANALYZE may ask for, in relaxation pixel visits
// (flow_estimated_work): the largest tuning the flow plug-ins offer (24
// stages of 100 iterations, colour, both directions) on a 4096 x 3112 frame,
// with room to spare. Beyond it one request could keep the processors busy
// for hours; the plug-ins never ask for it.
constexpr double kMaxAnalysisWork = 3.0e11;
// The most block comparisons one pixel's search may make: six times the
// default search (half-size 8, range 12). One pixel's search runs whole on
// one processor, so a larger one would hold every other connection's band
// runs up while it lasts.
constexpr double kMaxBlockComparesPerPixel = 1.0e6;

// The first estimator field whose value would make its arithmetic
// non-finite (a robust scale below zero has no power to graduate by, a
// weight that is not a number gives a flow that is none), or null.
const char* estimator_field_refused(const ofc_params& p) {
  const struct {
    const char* name;
    float value;
    bool scale;
  } fields[] = {
      {"sigma1_first", p.sigma1_first, true}, {"sigma1_last", p.sigma1_last, true},
      {"sigma2_first", p.sigma2_first, true}, {"sigma2_last", p.sigma2_last, true},
      {"smoothness", p.smoothness, false},    {"data_weight", p.data_weight, false},
      {"smooth_weight", p.smooth_weight, false},
  };
  for (const auto& f : fields)
    if (!std::isfinite(f.value) || (f.scale && f.value < 0.0f)) return f.name;
  return nullptr;
}

bool flow_image_fits(const image_data* img, const oflow_base_str* b) {
  return img && img->width == b->width && img->height == b->height && img->channels == 4 &&
         img->type == IMAGE_TYPE_FLOAT;
}

// Log the text as ERROR (counted when it repeats) and answer 0x60.
int refuse(conn_info* c, const char* text) {
  complain(&c->complaints, text);
  return send_byte(c->sock, REPLY_REFUSED) ? kContinue : CONN_NETIO_ERROR;
}

// Refuses a block whose field is out of range, naming the field.
int refuse_field(conn_info* c, const char* command, const char* field) {
  char text[160];
  snprintf(text, sizeof text, "%s command: Request block field %s is out of range.\n", command,
           field);
  return refuse(c, text);
}

// Refuses an analysis estimated beyond kMaxAnalysisWork, saying why.
bool analysis_too_costly(conn_info* c, int* result) {
  const ofc_params& p = c->params;
  const double per_pixel = flow_block_compares_per_pixel(p);
  if ((p.block_match || p.gnc_stages <= 0) && per_pixel > kMaxBlockComparesPerPixel) {
    char text[240];
    snprintf(text, sizeof text,
             "ANALYZE command: Refused: block matching of size %d and range %d makes %.3g "
             "comparisons a pixel; the limit is %.3g.\n",
             p.block_size, p.block_range, per_pixel, kMaxBlockComparesPerPixel);
    *result = refuse(c, text);
    return true;
  }
  const int channels = c->base->channels < c->image1->channels ? c->base->channels
                                                                : c->image1->channels;
  const double work = flow_estimated_work(c->base->width, c->base->height, channels, c->params);
  if (work <= kMaxAnalysisWork) return false;
  char text[320];
  snprintf(text, sizeof text,
           "ANALYZE command: Refused: the request would take about %.3g pixel visits (%dx%d, "
           "%d channel(s), %d stages of %d iterations, block matching %s, size %d, range %d); "
           "the limit is %.3g.\n",
           work, c->base->width, c->base->height, channels, c->params.gnc_stages,
           c->params.sor_iterations, c->params.block_match ? "on" : "off", c->params.block_size,
           c->params.block_range, kMaxAnalysisWork);
  *result = refuse(c, text);
  return true;
}

#define SEND_OR_FAIL(c, byte)                                     \
  do {                                                            \
    if (!send_byte((c)->sock, (byte))) return CONN_NETIO_ERROR;   \
  } while (0)

int cmd_open(conn_info* c) {
  kx_notify(KX_DEBUG, "Got OPEN command.\n");
  if (c->state & STATE_OPEN) {
    complain(&c->complaints, "OPEN command when already OPEN. (CANNOT HAPPEN)\n");
    SEND_OR_FAIL(c, REPLY_REFUSED);
    SEND_OR_FAIL(c, REPLY_REFUSED);
  } else {
    SEND_OR_FAIL(c, REPLY_OK);
    SEND_OR_FAIL(c, REPLY_OK);
    c->state = STATE_OPEN;
  }
  kx_notify(KX_DEBUG, "Done OPEN command.\n");
  return kContinue;
}

// The estimator state of a width x height pair with the images made from
// its flows alone: the blur's two flow images and the band the flows
// travel through.
long long estimator_share(int width, int height, int flow_channels) {
  const long long flows = static_cast<long long>(width) * height * kFlowChannels * sizeof(float);
  const long long band = std::max<long long>(kFlowBandBytes, width * kFlowChannels * sizeof(float));
  return flow_basestr_bytes(width, height, flow_channels) + 2 * flows + band;
}

void set_reservation(conn_info* c, long long bytes) {
  std::lock_guard<std::mutex> lock(g_budget_mutex);
  g_reserved_bytes += bytes - c->reserved_bytes;
  c->reserved_bytes = bytes;
}

// Takes the share of the memory budget that a pair of the header's shape
// needs, before anything is allocated for it; false, with the reason in
// `why`, when the connections together would pass the budget.
bool reserve_pair(conn_info* c, const net_image_header& h, char* why, size_t why_size) {
  long long need = orvisk_pair_session_bytes(h.width, h.height, h.channels, h.type);
  // An estimator state of another shape stays until FLOW_SETUP replaces it.
  const oflow_base_str* b = c->base;
  if (b && (b->width != h.width || b->height != h.height ||
            b->channels > std::min<int>(h.channels, kFlowMaxChannels)))
    need += estimator_share(b->width, b->height, b->channels);
  std::lock_guard<std::mutex> lock(g_budget_mutex);
  const long long others = g_reserved_bytes - c->reserved_bytes;
  if (others + need > g_image_budget) {
    snprintf(why, why_size,
             "NEW_PAIR command: Refused: a %dx%d image of %d channel(s), %d byte(s) a sample, "
             "needs %lld MiB with its flows and in-betweens; the service holds %lld MiB of its "
             "%lld MiB budget.\n",
             h.width, h.height, h.channels, net_image_sample_size(h.type), (need + kMiB - 1) / kMiB,
             (others + kMiB - 1) / kMiB, g_image_budget / kMiB);
    return false;
  }
  g_reserved_bytes = others + need;
  c->reserved_bytes = need;
  return true;
}

long long image_budget() {
  std::lock_guard<std::mutex> lock(g_budget_mutex);
  return g_image_budget;
}

enum class HeaderIn {
  kParsed,
  kRefused,  // refused, its payload (of a length it tells) still in the stream
  kLost,     // refused, with a payload that cannot be skipped: the stream is lost
  kCut       // the header did not arrive whole
};

// An image header, due by the floor of the transfer limit from `start`. A
// header the service refuses still has its payload behind it, which would
// otherwise be read as requests. It can be skipped when the header tells
// its length (a marker of either byte order, a count not negative) and that
// length is within the memory budget, which no image the service takes
// passes: *skip is then that length. kCut leaves errno ETIMEDOUT when the
// deadline cut it.
HeaderIn receive_header(conn_info* c, double start, net_image_header* h, int64_t* skip) {
  int32_t words[NET_IMAGE_HEADER_WORDS];
  if (net_read_by(c->sock, reinterpret_cast<char*>(words), kNetImageHeaderSize,
                  net_transfer_deadline(transfer_limit(), start, 0)) != kNetImageHeaderSize)
    return HeaderIn::kCut;
  if (net_image_parse_header(words, h)) return HeaderIn::kParsed;
  *skip = net_image_announced_bytes(words);
  return *skip < 0 || *skip > image_budget() ? HeaderIn::kLost : HeaderIn::kRefused;
}

// Ends a connection whose stream is lost to a refused image header.
int payload_not_skipped(conn_info* c) {
  complain(&c->complaints,
           "Image header refused, and its payload cannot be skipped (its length unknown or past "
           "the memory budget); closing the connection.\n");
  send_byte(c->sock, REPLY_REFUSED);
  return CONN_NETIO_ERROR;
}

// Refuses an image whose header the service will not take, then reads its
// payload and drops it, so that the stream stays in step. The refusal goes
// out first: the client owes that payload nothing and may never send it.
// So it is not waited on as an image would be, by its size: a pause longer
// than a request block may take (a silent connection's limit) or a payload
// not through within the transfer floor (-t) in all ends the connection,
// whatever length the header announced. Through the same small buffer
// whatever the length, so dropping holds no memory.
int refuse_and_drop(conn_info* c, const char* text, int64_t bytes) {
  complain(&c->complaints, text);
  if (!send_byte(c->sock, REPLY_REFUSED)) return CONN_NETIO_ERROR;
  const double deadline = g_transfer_timeout > 0 ? net_clock() + g_transfer_timeout : 0.0;
  if (net_image_drop_payload(c->sock, bytes, deadline, block_deadline_secs())) return kContinue;
  if (errno == ETIMEDOUT) {
    char why[200];
    snprintf(why, sizeof why,
             "Refused image's payload not received within %d secs, or silent for %d; closing "
             "the connection.\n",
             g_transfer_timeout, block_deadline_secs());
    complain(&c->complaints, why);
    stopped_sending(c->sock);
  }
  return CONN_NETIO_ERROR;
}

enum class ImageIn {
  kTaken,
  kUnwanted,  // a header that parsed but was not wanted; its payload to drop
  kRefused,   // a refused header; its payload to drop
  kNoMemory,  // no memory for the image its header announced; its payload to drop
  kFailed,    // cut short
  kLost,      // a refused header whose payload cannot be skipped
  kStalled    // the transfer's deadline passed
};

// Receives an image into *slot (reusing the image there when it has the
// announced shape) if `wanted` takes its header. Nothing is allocated for a
// payload not wanted or refused: *skip is its length, still in the stream.
// After anything but kTaken the slot is empty.
template <class Wanted>
ImageIn receive_wanted(conn_info* c, image_data** slot, int64_t* skip, Wanted wanted) {
  const double start = net_clock();
  net_image_header h;
  const HeaderIn header = receive_header(c, start, &h, skip);
  if (header == HeaderIn::kParsed) {
    if (!wanted(h)) {
      drop(*slot);
      *skip = h.bytes;
      return ImageIn::kUnwanted;
    }
    // The payload lands in the slot's image when it has the announced
    // shape; a new image is made before a byte of it is read.
    image_data* into = net_image_has_shape(*slot, h) ? *slot : nullptr;
    if (!into) {
      drop(*slot);
      into = image_data_create(h.width, h.height, h.channels, h.type, 1);
      if (!into) {
        *skip = h.bytes;
        return ImageIn::kNoMemory;
      }
      *slot = into;
    }
    if (net_image_read_payload(c->sock, h, net_transfer_deadline(transfer_limit(), start, h.bytes),
                               into))
      return ImageIn::kTaken;
  }
  const bool stalled = errno == ETIMEDOUT;
  drop(*slot);
  if (header == HeaderIn::kLost) return ImageIn::kLost;
  if (header == HeaderIn::kRefused) return ImageIn::kRefused;
  return stalled ? ImageIn::kStalled : ImageIn::kFailed;
}

// The reason a NEW_PAIR image is refused when its memory cannot be had.
const char* no_memory_for_image(const char* which, int64_t bytes, char* why, size_t why_size) {
  snprintf(why, why_size,
           "NEW_PAIR command: Out of memory for the %s image (%lld bytes); refused.\n", which,
           static_cast<long long>(bytes));
  return why;
}

int cmd_new_pair(conn_info* c) {
  kx_notify(KX_DEBUG, "Got NEW_PAIR command.\n");
  if (!(c->state & STATE_OPEN)) return refuse(c, "No OPEN command yet!\n");
  SEND_OR_FAIL(c, REPLY_OK);
  c->state &= ~STATE_HAVE_PAIR;
  int result = kContinue;
  int64_t skip = 0;
  // Frame after frame of one size lands in the previous pair's buffers:
  // fresh ones would cost their page faults again for every pair.
  char why[320] = "";
  ImageIn in = receive_wanted(c, &c->image1, &skip, [&](const net_image_header& h) {
    return reserve_pair(c, h, why, sizeof why);
  });
  if (in == ImageIn::kStalled) return stalled_transfer(c);
  if (in == ImageIn::kLost) return payload_not_skipped(c);
  if (in != ImageIn::kTaken) {
    drop(c->image2);
    if (in == ImageIn::kNoMemory) no_memory_for_image("first", skip, why, sizeof why);
    const char* text = in == ImageIn::kUnwanted || in == ImageIn::kNoMemory
                           ? why
                           : "NEW_PAIR command: Failed to get first image.\n";
    result = in == ImageIn::kFailed ? refuse(c, text) : refuse_and_drop(c, text, skip);
  } else {
    // Images made from a pair of another shape are not counted in its share.
    if (c->out_image && !same_layout(c->out_image, c->image1)) drop(c->out_image);
    if (c->blur_image && !same_layout(c->blur_image, c->image1)) drop(c->blur_image);
    SEND_OR_FAIL(c, REPLY_OK);
    in = receive_wanted(c, &c->image2, &skip, [&](const net_image_header& h) {
      return net_image_has_shape(c->image1, h);
    });
    if (in == ImageIn::kStalled) return stalled_transfer(c);
    if (in == ImageIn::kLost) return payload_not_skipped(c);
    if (in == ImageIn::kFailed) {
      result = refuse(c, "NEW_PAIR command: Failed to get second image.\n");
    } else if (in == ImageIn::kRefused) {
      result = refuse_and_drop(c, "NEW_PAIR command: Failed to get second image.\n", skip);
    } else if (in == ImageIn::kNoMemory) {
      result = refuse_and_drop(c, no_memory_for_image("second", skip, why, sizeof why), skip);
    } else if (in == ImageIn::kUnwanted) {
      // Received as far as the service goes; it is the pair that is refused.
      drop(c->image1);
      SEND_OR_FAIL(c, REPLY_OK);
      result = refuse_and_drop(
          c, "NEW_PAIR command: Images don't match (size/channels/type).\n", skip);
    } else {
      SEND_OR_FAIL(c, REPLY_OK);
      SEND_OR_FAIL(c, REPLY_OK);
      c->state |= STATE_HAVE_PAIR;
    }
  }
  kx_notify(KX_DEBUG, "Done NEW_PAIR command.\n");
  return result;
}

int cmd_flow_setup(conn_info* c) {
  kx_notify(KX_DEBUG, "Got FLOW_SETUP command.\n");
  if (!(c->state & STATE_HAVE_PAIR) || !c->image1)
    return refuse(c, "No image pair (NEW_PAIR command) yet!\n");
  SEND_OR_FAIL(c, REPLY_OK);
  c->state &= ~STATE_HAVE_FLOW_SETUP;
  const int w = c->image1->width;
  const int h = c->image1->height;
  // Channels the pair does not carry would never be estimated (the
  // pyramid takes no more than the images hold), and the pair's share of
  // the memory budget has no room for them.
  const int channels = std::min<int>(c->params.flow_channels, c->image1->channels);
  // A client sends FLOW_SETUP for every pair; a record of the same shape
  // is kept, so that the analysis runs in memory already mapped instead of
  // faulting in a new record's pages every time.
  if (c->base && !flow_reuse_basestr(c->base, w, h, channels, c->sock)) {
    flow_delete_basestr(c->base);
    c->base = nullptr;
    // Images sized by the old record are no part of the new pair's share.
    drop(c->blur_flows);
    drop(c->work_flows);
    drop(c->flowfield_image);
  }
  if (!c->base) c->base = flow_create_basestr(w, h, channels, c->sock);
  // An estimator state of another size the pair's share made room for is
  // gone now.
  set_reservation(c, orvisk_pair_session_bytes(w, h, c->image1->channels, c->image1->type));
  int result = kContinue;
  if (!c->base) {
    char text[160];
    snprintf(text, sizeof text, "NEW_FLOWS command: Failed flow_create_basestr(%d,%d,%d)\n", w, h,
             c->params.flow_channels);
    result = refuse(c, text);
  } else {
    flow_clear_flowfields(c->base);
    SEND_OR_FAIL(c, REPLY_OK);
    c->state |= STATE_HAVE_FLOW_SETUP;
  }
  kx_notify(KX_DEBUG, "Done FLOW_SETUP command.\n");
  return result;
}

int cmd_analyze(conn_info* c) {
  kx_notify(KX_DEBUG, "Got ANALYZE command.\n");
  if (!(c->state & STATE_HAVE_FLOW_SETUP)) return refuse(c, "No flow setup (FLOW_SETUP command) yet!\n");
  if (!pair_fits(c))
    return refuse(c, "ANALYZE command: The image pair does not fit the flow setup.\n");
  if (const char* field = block_field_out_of_range(c->params, false))
    return refuse_field(c, "ANALYZE", field);
  if (const char* field = estimator_field_refused(c->params))
    return refuse_field(c, "ANALYZE", field);
  int refused = kContinue;
  if (analysis_too_costly(c, &refused)) return refused;
  SEND_OR_FAIL(c, REPLY_OK);
  c->state &= ~STATE_HAVE_FLOW_FIELDS;
  flow_set_params(c->base, &c->params);
  c->base->socket = c->sock;
  flow_build_pyramid(c->base, c->image1->data, c->image2->data, c->image1->channels,
                     c->image1->type == IMAGE_TYPE_U16);
  c->analyze_status = flow_analyze(c->base);
  analyze_progress_poll(c->sock, true);
  int result = kContinue;
  if (c->analyze_status == FLOW_STATUS_ABORTED) {
    kx_notify(KX_DEBUG, "ANALYZE command: Aborted by client.\n");
  } else if (c->analyze_status != FLOW_STATUS_DONE) {
    // A result that is not all numbers (FLOW_STATUS_NOT_FINITE) fails too.
    result = refuse(c, c->analyze_status == FLOW_STATUS_NO_MEMORY
                           ? "ANALYZE command: Out of memory for the analysis; no flow fields.\n"
                           : "ANALYZE command: Failed to find flow fields.\n");
    kx_notify(KX_DEBUG, "Done ANALYZE command.\n");
    return result;
  }
  SEND_OR_FAIL(c, REPLY_OK);
  if (c->analyze_status == FLOW_STATUS_DONE) c->state |= STATE_HAVE_FLOW_FIELDS;
  kx_notify(KX_DEBUG, "Done ANALYZE command.\n");
  return result;
}

// flowfield_image holds a band of whole rows of the flow image (at least
// one, at most the frame's height), kept while the width holds.
bool ensure_flow_band(conn_info* c) {
  const int w = c->base->width;
  const int row_bytes = w * kFlowChannels * static_cast<int>(sizeof(float));
  int rows = kFlowBandBytes / row_bytes;
  rows = rows < 1 ? 1 : (rows > c->base->height ? c->base->height : rows);
  image_data*& band = c->flowfield_image;
  if (band && band->width == w && band->height == rows && band->channels == kFlowChannels &&
      band->type == IMAGE_TYPE_FLOAT)
    return true;
  drop(band);
  band = image_data_create(w, rows, kFlowChannels, IMAGE_TYPE_FLOAT, 1);
  return band != nullptr;
}

// The flows as one 4-channel float image in the transfer format, made a
// band at a time straight from the estimator's arrays: a whole-frame image
// would be written once and read again only to be sent. The band runs
// under the deadline of the whole image.
bool send_flow_fields(conn_info* c) {
  const oflow_base_str* b = c->base;
  image_data* band = c->flowfield_image;
  int32_t words[NET_IMAGE_HEADER_WORDS];
  int bytes = 0;
  if (!net_image_make_header(b->width, b->height, kFlowChannels, IMAGE_TYPE_FLOAT, 0, words, &bytes))
    return false;
  const double deadline =
      net_transfer_deadline(transfer_limit(), net_clock(), int64_t{bytes} + kNetImageHeaderSize);
  if (net_write_by(c->sock, reinterpret_cast<const char*>(words), kNetImageHeaderSize, deadline) !=
      kNetImageHeaderSize)
    return false;
  for (int y = 0; y < b->height; y += band->height) {
    const int rows = b->height - y < band->height ? b->height - y : band->height;
    copy_flowfield_rows_to_image(b, band, y, rows);
    const int n = rows * band->row_bytes;
    if (net_write_by(c->sock, static_cast<const char*>(band->data), n, deadline) != n) return false;
  }
  return true;
}

enum class FlowsIn {
  kLoaded,   // into the estimator
  kMisfit,   // another shape; its payload still to drop
  kRefused,  // a refused header, or no band to take it; its payload still to drop
  kCut,      // cut short before the estimator's flows were touched
  kLost,     // a refused header whose payload cannot be skipped
  kBroken    // cut short after the estimator's flows were touched
};

// The image of SET_FLOWS, received a band of rows at a time straight into
// the estimator's arrays under the deadline of the whole image, instead of
// into a frame-sized image that is then copied. *skip: the length of a
// payload not taken. stalled: the deadline cut the transfer.
FlowsIn receive_flow_fields(conn_info* c, int64_t* skip, bool* stalled) {
  oflow_base_str* b = c->base;
  const double start = net_clock();
  net_image_header h;
  *stalled = false;
  const HeaderIn header = receive_header(c, start, &h, skip);
  if (header == HeaderIn::kLost) return FlowsIn::kLost;
  if (header == HeaderIn::kRefused) return FlowsIn::kRefused;
  if (header == HeaderIn::kCut) {
    *stalled = errno == ETIMEDOUT;
    return FlowsIn::kCut;
  }
  *skip = h.bytes;
  if (h.width != b->width || h.height != b->height || h.channels != kFlowChannels ||
      h.type != IMAGE_TYPE_FLOAT)
    return FlowsIn::kMisfit;
  if (!ensure_flow_band(c)) return FlowsIn::kRefused;
  const double deadline = net_transfer_deadline(transfer_limit(), start, h.bytes);
  image_data* band = c->flowfield_image;
  char* into = static_cast<char*>(band->data);
  const int band_bytes = band->row_bytes * band->height;
  for (int done = 0, y = 0; done < h.bytes; y += band->height) {
    const int n = h.bytes - done < band_bytes ? h.bytes - done : band_bytes;
    if (net_read_by(c->sock, into, n, deadline) != n) {
      *stalled = errno == ETIMEDOUT;
      return done > 0 ? FlowsIn::kBroken : FlowsIn::kCut;
    }
    done += n;
    if (h.swapped) net_image_swap_samples(into, h.type, static_cast<int64_t>(n) / 4);
    copy_image_rows_to_flowfield(b, band, y, n / band->row_bytes);
  }
  return FlowsIn::kLoaded;
}

int cmd_set_flows(conn_info* c) {
  kx_notify(KX_DEBUG, "Got SET_FLOWS command.\n");
  if (!(c->state & STATE_HAVE_FLOW_SETUP) || !c->base)
    return refuse(c, "No flow setup (FLOW_SETUP command) yet!\n");
  SEND_OR_FAIL(c, REPLY_OK);
  int64_t skip = 0;
  bool stalled = false;
  const FlowsIn in = receive_flow_fields(c, &skip, &stalled);
  // Flows half replaced are none.
  if (in == FlowsIn::kBroken) c->state &= ~STATE_HAVE_FLOW_FIELDS;
  if (stalled) return stalled_transfer(c);
  if (in == FlowsIn::kLost) return payload_not_skipped(c);
  const char* failed = "SET_FLOWS command: Failed to get flow field image.\n";
  if (in == FlowsIn::kCut || in == FlowsIn::kBroken) return refuse(c, failed);
  if (in == FlowsIn::kRefused) return refuse_and_drop(c, failed, skip);
  SEND_OR_FAIL(c, REPLY_OK);
  if (in == FlowsIn::kMisfit) {
    char text[160];
    snprintf(text, sizeof text,
             "SET_FLOWS command: Flow field image is not %dx%d with 4 float channels.\n",
             c->base->width, c->base->height);
    return refuse_and_drop(c, text, skip);
  }
  SEND_OR_FAIL(c, REPLY_OK);
  c->state |= STATE_HAVE_FLOW_FIELDS;
  return kContinue;
}

int cmd_get_flows(conn_info* c) {
  kx_notify(KX_DEBUG, "Got GET_FLOWS command.\n");
  if (!(c->state & STATE_HAVE_FLOW_FIELDS)) return refuse(c, "No flow fields (GET_FLOWS command) yet!\n");
  if (!c->base) return refuse(c, "GET_FLOWS command: No flow setup to take flow fields from.\n");
  SEND_OR_FAIL(c, REPLY_OK);
  int result = kContinue;
  if (!ensure_flow_band(c)) {
    result = refuse(c, "GET_FLOWS command: Failed to allocate flowfield_image.\n");
  } else {
    SEND_OR_FAIL(c, REPLY_OK);
    if (!send_flow_fields(c)) {
      if (errno == ETIMEDOUT) image_not_taken(c->sock);
      kx_notify(KX_ERROR, "Failed to send flow field vector data to client.\n");
      return CONN_NETIO_ERROR;
    }
    SEND_OR_FAIL(c, REPLY_OK);
  }
  kx_notify(KX_DEBUG, "Done GET_FLOWS command.\n");
  return result;
}

// out_image kept while it has image1's layout, else remade as its copy.
bool ensure_out_image(conn_info* c) {
  if (c->out_image && same_layout(c->out_image, c->image1)) return true;
  drop(c->out_image);
  c->out_image = image_data_copy(c->image1);
  return c->out_image != nullptr;
}

// False when the warp ran out of memory.
bool generate(conn_info* c, float scale, float mix) {
  return flow_warp_generate(c->base, c->out_image->data, c->image1->data, c->image2->data,
                            c->image1->channels, c->image1->type == IMAGE_TYPE_U16, scale, mix);
}

// A warp that ran out of memory once its frames have begun to go out: the
// client cannot be told in the stream, so its connection ends.
int warp_failed_mid_stream(conn_info* c, const char* name) {
  char text[160];
  snprintf(text, sizeof text,
           "%s command: Out of memory for a warp after its frames began; closing the "
           "connection.\n",
           name);
  complain(&c->complaints, text);
  return CONN_NETIO_ERROR;
}

int cmd_in_between(conn_info* c, bool at_value) {
  const char* name = at_value ? "IN_BETWEEN_AT_VAL" : "IN_BETWEEN";
  kx_notify(KX_DEBUG, "Got %s command.\n", name);
  if (!(c->state & STATE_HAVE_FLOW_FIELDS)) return refuse(c, "No flow fields (ANALYZE command) yet!\n");
  if (!pair_fits(c))
    return refuse(c, "IN_BETWEEN command: The image pair does not fit the flow fields.\n");
  if (const char* field = block_field_out_of_range(c->params, !at_value))
    return refuse_field(c, name, field);
  SEND_OR_FAIL(c, REPLY_OK);
  const int count = at_value ? 1 : c->params.inbetween_count;
  auto scale_of = [&](int i) {
    return at_value ? c->params.inbetween_scale
                    : static_cast<float>(i) / static_cast<float>(c->params.inbetween_count);
  };
  auto mix_of = [&](int i) { return at_value ? c->params.inbetween_mix : scale_of(i); };
  int result = kContinue;
  if (!ensure_out_image(c)) {
    result = refuse(c, "IN_BETWEEN command: Failed to allocate out_image.\n");
  } else {
    flow_set_params(c->base, &c->params);
    if (at_value)
      kx_notify(KX_DEBUG, "In-between parameters: scale=%f, mix=%f\n", c->params.inbetween_scale,
                c->params.inbetween_mix);
    // The first frame is made before its step is answered, so that a warp
    // without memory is refused in the step's place; the memory it found
    // serves the frames after it.
    if (count > 0 && !generate(c, scale_of(0), mix_of(0))) {
      char text[120];
      snprintf(text, sizeof text, "%s command: Out of memory for the in-between image.\n", name);
      result = refuse(c, text);
      kx_notify(KX_DEBUG, "Done %s command.\n", name);
      return result;
    }
    SEND_OR_FAIL(c, REPLY_OK);
    for (int i = 0; i < count; ++i) {
      if (i > 0 && !generate(c, scale_of(i), mix_of(i))) return warp_failed_mid_stream(c, name);
      if (!send_image(c->sock, c->out_image)) {
        kx_notify(KX_ERROR, "Failed to send in-between image %d/%d to client.\n", i, count);
        return CONN_NETIO_ERROR;
      }
    }
    SEND_OR_FAIL(c, REPLY_OK);
  }
  kx_notify(KX_DEBUG, "Done %s command.\n", name);
  return result;
}

int cmd_motion_blur(conn_info* c) {
  kx_notify(KX_DEBUG, "Got MOTION_BLUR command.\n");
  if (!(c->state & STATE_HAVE_FLOW_FIELDS)) return refuse(c, "No flow fields (ANALYZE command) yet!\n");
  if (!pair_fits(c))
    return refuse(c, "MOTION_BLUR command: The image pair does not fit the flow fields.\n");
  if (const char* field = block_field_out_of_range(c->params, true))
    return refuse_field(c, "MOTION_BLUR", field);
  SEND_OR_FAIL(c, REPLY_OK);
  if (!ensure_out_image(c)) {
    const int r = refuse(c, "MOTION_BLUR command: Failed to allocate out_image.\n");
    kx_notify(KX_DEBUG, "Done MOTION_BLUR command.\n");
    return r;
  }
  SEND_OR_FAIL(c, REPLY_OK);
  const image_data* i1 = c->image1;
  if (!(c->blur_image && c->blur_image->width == i1->width && c->blur_image->height == i1->height &&
        c->blur_image->channels == i1->channels)) {
    drop(c->blur_image);
    c->blur_image = image_data_create(i1->width, i1->height, i1->channels, IMAGE_TYPE_FLOAT, 1);
  }
  for (image_data** f : {&c->blur_flows, &c->work_flows}) {
    if (!flow_image_fits(*f, c->base)) {
      drop(*f);
      *f = image_data_create(c->base->width, c->base->height, 4, IMAGE_TYPE_FLOAT, 1);
    }
  }
  if (!c->blur_image || !c->blur_flows || !c->work_flows) {
    const int r = refuse(c, "MOTION_BLUR command: Failed to allocate blur_image.\n");
    kx_notify(KX_DEBUG, "Done MOTION_BLUR command.\n");
    return r;
  }
  // The samples are made before the blur's step is answered: one whose warp
  // ran out of memory is refused in the step's place.
  image_data_zero(c->blur_image);
  flow_set_params(c->base, &c->params);
  copy_flowfield_to_image(c->base, c->blur_flows);
  // Fewer than two samples have no spread of weights or positions: one
  // sample at weight 1, never a division by a count of zero.
  const int n = c->params.inbetween_count < 1 ? 1 : c->params.inbetween_count;
  const float half = static_cast<float>(n - 1) * 0.5f;
  for (int i = 0; i < n; ++i) {
    const float weight =
        half > 0.0f ? 1.0f + ((static_cast<float>(i) - half) / half) * c->params.blur_slope : 1.0f;
    const float position = static_cast<float>(i) / static_cast<float>(n);
    kx_notify(KX_DEBUG, "Motion blur: sample = %d, weight = %f\n", i, weight);
    motion_blur_sample_flows(c->blur_flows, c->work_flows, n, 1.0f);
    copy_image_to_flowfield(c->base, c->work_flows);
    if (!generate(c, position, position)) {
      copy_image_to_flowfield(c->base, c->blur_flows);
      const int r = refuse(c, "MOTION_BLUR command: Out of memory for a warp of the blur.\n");
      kx_notify(KX_DEBUG, "Done MOTION_BLUR command.\n");
      return r;
    }
    motion_blur_accumulate(c->out_image, c->blur_image, weight);
  }
  motion_blur_normalise(c->blur_image, c->out_image, n);
  copy_image_to_flowfield(c->base, c->blur_flows);
  SEND_OR_FAIL(c, REPLY_OK);
  if (!send_image(c->sock, c->out_image)) {
    kx_notify(KX_ERROR, "Failed to send motion blurred image to client.\n");
    return CONN_NETIO_ERROR;
  }
  SEND_OR_FAIL(c, REPLY_OK);
  kx_notify(KX_DEBUG, "Done MOTION_BLUR command.\n");
  return kContinue;
}

int cmd_close(conn_info* c, bool quit) {
  kx_notify(KX_DEBUG, quit ? "Got QUIT command.\n" : "Got CLOSE command.\n");
  // Stopping the whole service is for the machine's own users; a peer from
  // elsewhere (a service listening on another address) ends only its own
  // connection.
  if (quit && !socket_peer_is_loopback(c->sock)) {
    kx_notify(KX_ERROR, "QUIT command from a remote peer: closing its connection only.\n");
    quit = false;
  }
  delete_connection_data(c);
  SEND_OR_FAIL(c, REPLY_OK);
  c->state = 0;
  kx_notify(KX_DEBUG, quit ? "Done QUIT command.\n" : "Done CLOSE command.\n");
  kx_notify(KX_DEBUG, "Exiting process_active_connection().\n");
  return quit ? CONN_QUIT : CONN_CLOSED;
}

#undef SEND_OR_FAIL

// The connection's next request block: its first byte within the idle
// limit once the connection has opened, else within the block deadline
// (the idle limit is for an artist's host left open between frames, not
// for a peer that never began), and the whole block within the block
// deadline after that.
bool next_request(conn_info* c) {
  errno = 0;
  const bool opened = (c->state & STATE_OPEN) != 0;
  const int wait = opened ? g_idle_limit : block_deadline_secs();
  if (wait > 0) {
    const double deadline = net_clock() + wait;
    pollfd p{c->sock, POLLIN, 0};
    for (;;) {
      const double left = deadline - net_clock();
      const int r = left > 0.0 ? poll(&p, 1, static_cast<int>(left * 1000.0) + 1) : 0;
      if (r > 0) break;
      if (r == 0) {
        char text[120];
        snprintf(text, sizeof text,
                 opened ? "Connection idle for %d secs; closing it.\n"
                        : "Connection not opened and silent for %d secs; closing it.\n",
                 wait);
        complain(&c->complaints, text);
        return false;
      }
      if (errno != EINTR) return false;
    }
  }
  const int limit = block_deadline_secs();
  if (get_ofc_message_by(c->sock, &c->params, limit > 0 ? net_clock() + limit : 0.0)) return true;
  if (errno == ETIMEDOUT) {
    char text[120];
    snprintf(text, sizeof text,
             "Request block not received whole within %d secs; closing the connection.\n", limit);
    complain(&c->complaints, text);
    stopped_sending(c->sock);
    errno = ETIMEDOUT;  // the block did not arrive, which the caller reports
  }
  return false;
}

int command_loop(conn_info* c) {
  for (;;) {
    kx_notify(KX_DEBUG, "Waiting for OFC client message. Free mem = %u KBytes.\n",
              kxmp_memfree(nullptr));
    if (!next_request(c)) {
      // A block refused for its byte order, and an acknowledgement not
      // taken, have said why already: the message itself was got.
      if (errno != EPROTO && errno != ECONNABORTED)
        complain(&c->complaints, "Failed to get OFC client message.\n");
      return CONN_NETIO_ERROR;
    }
    kx_notify(KX_DEBUG, "Got OFC client message.\n");
    kx_arm_allocation_failures("request");
    const double started = kxmp_getclock();
    int result = kContinue;
    switch (c->params.command) {
      case OFC_CMD_OPEN: result = cmd_open(c); break;
      case OFC_CMD_NEW_PAIR: result = cmd_new_pair(c); break;
      case OFC_CMD_FLOW_SETUP: result = cmd_flow_setup(c); break;
      case OFC_CMD_ANALYZE: result = cmd_analyze(c); break;
      case OFC_CMD_SET_FLOWS: result = cmd_set_flows(c); break;
      case OFC_CMD_GET_FLOWS: result = cmd_get_flows(c); break;
      case OFC_CMD_IN_BETWEEN: result = cmd_in_between(c, false); break;
      case OFC_CMD_IN_BETWEEN_AT_VAL: result = cmd_in_between(c, true); break;
      case OFC_CMD_MOTION_BLUR: result = cmd_motion_blur(c); break;
      case OFC_CMD_CLOSE: return cmd_close(c, false);
      case OFC_CMD_QUIT: return cmd_close(c, true);
      default: break;  // acknowledged, nothing more
    }
    if (result != kContinue) return result;
    kx_notify(KX_DEBUG, "Command completed. Elapsed time = %9.4f secs.\n",
              kxmp_getclock() - started);
  }
}

}  // namespace

void orvisk_set_transfer_timeout(int seconds) {
  if (seconds >= 0) g_transfer_timeout = seconds;
  ofc_set_poll_answer_limit(block_deadline_secs());
  ofc_set_reply_limit(g_transfer_timeout);
}

void orvisk_set_idle_limit(int seconds) { g_idle_limit = seconds < 0 ? 0 : seconds; }

int orvisk_block_deadline_secs() { return block_deadline_secs(); }

void orvisk_set_image_budget(long long bytes) {
  std::lock_guard<std::mutex> lock(g_budget_mutex);
  g_image_budget = bytes;
}

long long orvisk_pair_session_bytes(int width, int height, int channels, int type) {
  const long long pixels = static_cast<long long>(width) * height;
  const long long image = pixels * channels * net_image_sample_size(type);
  const long long blur = pixels * channels * static_cast<long long>(sizeof(float));
  // The pair and the output image made as its copy, the blur's float
  // accumulator, and the estimator's share for the channels it can use.
  return 3 * image + blur + estimator_share(width, height, std::min(channels, kFlowMaxChannels));
}

void complain(complaint_tally* t, const char* text) {
  const double now = kxmp_getclock();
  if (t->last[0] != '\0' && strncmp(t->last, text, sizeof t->last - 1) == 0) {
    if (t->repeats++ == 0) t->first_repeat = now;
    if (now - t->first_repeat >= kComplaintSummarySecs) complaint_flush(t);
    return;
  }
  complaint_flush(t);
  snprintf(t->last, sizeof t->last, "%s", text);
  kx_notify(KX_ERROR, "%s", text);
}

void complaint_flush(complaint_tally* t) {
  if (t->repeats > 0)
    kx_notify(KX_ERROR, "Last complaint repeated %d more times: %s", t->repeats, t->last);
  t->repeats = 0;
}

bool socket_peer_is_loopback(int sock) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  if (addr.ss_family == AF_INET) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.ss_family == AF_INET6) {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

conn_info* create_conn_info(int sock) {
  conn_info* c = static_cast<conn_info*>(kx_calloc(1, sizeof(conn_info), __FILE__, __LINE__));
  if (!c) return nullptr;
  ofc_params_init(&c->params);
  c->sock = sock;
  c->thread_id = -1;
  c->slot_index = -1;
  return c;
}

void delete_connection_data(conn_info* c) {
  if (!c) return;
  set_reservation(c, 0);
  drop(c->image1);
  drop(c->image2);
  drop(c->out_image);
  drop(c->blur_image);
  drop(c->flowfield_image);
  drop(c->blur_flows);
  drop(c->work_flows);
  if (c->base) {
    kx_notify(KX_DEBUG, "#### flow_delete_basestr( %p )\n", static_cast<void*>(c->base));
    flow_delete_basestr(c->base);
    c->base = nullptr;
  }
}

void free_conn_info(conn_info* c) {
  if (c) kx_free(c, __FILE__, __LINE__);
}

int process_active_connection(conn_info* c) {
  kx_notify(KX_DEBUG, "Entered process_active_connection().\n");
  const int result = command_loop(c);
  complaint_flush(&c->complaints);
  return result;
}

bool process_reject_connection(int sock) {
  ofc_params block;
  const double deadline = net_clock() + kRefusalSecs;
  if (!get_ofc_message_by(sock, &block, deadline)) {
    kx_notify(KX_ERROR, "Failed to get OFC client message.\n");
    return false;
  }
  if (block.command != OFC_CMD_OPEN) {
    kx_notify(KX_ERROR, "process_reject_connection() got something other than OPEN! Panic now!.\n");
    return false;
  }
  kx_notify(KX_DEBUG, "Got OPEN command. REJECT.\n");
  const char reply[2] = {static_cast<char>(REPLY_REFUSED), static_cast<char>(REPLY_OK)};
  if (net_write_by(sock, reply, 2, deadline) != 2) return false;
  kx_notify(KX_DEBUG, "Done OPEN (REJECT) command.\n");
  return true;
}
