// The client half of the flow protocol: one connection record per plug-in,
// C-style request functions that each write the whole request block, follow
// the service's exchange byte for byte and report the first thing that went
// wrong as a code in the record. Also the time maps of retiming and the
// accumulation of in-between samples, which the per-frame loop builds on.
//
// The record lives inside the host process: no call raises a signal (socket
// writes go out with MSG_NOSIGNAL), none ends the process, and none blocks
// without end. A connect that gets no answer and a reply that stalls both
// run into a time-out, which fails the step with its usual code.
#ifndef FLOW_CLIENT_H
#define FLOW_CLIENT_H

#include <cstddef>

#include "imagelib.h"
#include "net_image_io.h"
#include "ofc_params.h"

// Called at every progress poll of ANALYZE; setting cancel non-zero asks the
// service to halt. The result is ignored.
typedef bool (*flow_cancel_callback)(int& cancel, void* data);

// Receives each in-between image of a request (index -1 when the request
// makes only one); the library deletes the image afterwards.
typedef bool (*flow_image_callback)(image_data* image, int index);

struct flow_client_info {
  int connected;  // 1 after a successful OPEN
  int errcode;    // FLOW_* code of the last failure
  int socket;     // -1 when there is no connection
  // Why a held connection was dropped: the errno of the socket failure, or
  // kFlowLostClosed when the service closed it; 0 while nothing was lost.
  int lost;
  NetImageIo* netio;
  ofc_params params;  // written whole by every request
  int cancel;
  flow_cancel_callback cancel_callback;
  void* cancel_data;  // the callback is called only when this is set
};

// The plug-ins allocate nothing of it themselves but free it, and read the
// first two words: the layout is part of their contract.
static_assert(sizeof(flow_client_info) == 200);
static_assert(offsetof(flow_client_info, errcode) == 4);
static_assert(offsetof(flow_client_info, lost) == 12);
static_assert(offsetof(flow_client_info, params) == 24);
static_assert(offsetof(flow_client_info, cancel) == 180);

enum {
  FLOW_OK = 0,
  FLOW_NO_SERVER_SPEC = 1,
  FLOW_BAD_SERVER_SPEC = 2,
  FLOW_BAD_MEMORY = 3,
  FLOW_CANNOT_CONNECT = 4,
  FLOW_CANNOT_OPEN_ERROR = 5,
  FLOW_CANNOT_CLOSE = 6,
  FLOW_DID_NOT_EXEC_CLOSE = 7,
  FLOW_CLIENT_BAD_ARGS = 8,
  FLOW_IMAGE1_SEND_FAILED = 9,
  FLOW_IMAGE2_SEND_FAILED = 10,
  FLOW_DID_NOT_EXEC_NEW_PAIR = 11,
  FLOW_CANNOT_SEND_NEW_PAIR = 12,
  FLOW_DID_NOT_EXEC_FLOW_SETUP = 13,
  FLOW_CANNOT_SEND_FLOW_SETUP = 14,
  FLOW_DID_NOT_EXEC_ANALYZE = 15,
  FLOW_CANNOT_SEND_ANALYZE = 16,
  FLOW_DID_NOT_EXEC_IN_BETWEEN = 17,
  FLOW_CANNOT_SEND_IN_BETWEEN = 18,
  FLOW_DID_NOT_GET_IN_BETWEEN = 19,
  FLOW_DID_NOT_EXEC_QUIT = 20,
  FLOW_CANNOT_QUIT = 21,
  FLOW_NOT_IN_HAVE_FLOW_FIELDS_STATE = 22,
  FLOW_NOT_IN_HAVE_FLOW_SETUP_STATE = 23,
  FLOW_NOT_IN_HAVE_PAIR_STATE = 24,
  FLOW_NOT_IN_OPEN_STATE = 25,
  FLOW_OUT_IMAGE_ALLOC_FAILED = 26,
  FLOW_FLOW_FIELD_IMAGE_ALLOC_FAILED = 27,
  FLOW_DID_NOT_GET_FLOW_FIELD = 28,
  FLOW_DID_NOT_EXEC_GET_FLOW_FIELD = 29,
  FLOW_CANNOT_SEND_GET_FLOW_FIELD = 30,
  FLOW_DID_NOT_GET_IN_BETWEEN_AT_VAL = 31,
  FLOW_DID_NOT_EXEC_IN_BETWEEN_AT_VAL = 32,
  FLOW_CANNOT_SEND_IN_BETWEEN_AT_VAL = 33,
  FLOW_DID_NOT_PUT_FLOW_FIELD = 34,
  FLOW_SET_FLOW_FIELD_IMAGE_FAILED = 35,
  FLOW_DID_NOT_EXEC_SET_FLOW_FIELD = 36,
  FLOW_CANNOT_SEND_SET_FLOW_FIELD = 37,
  FLOW_BLUR_IMAGE_ALLOC_FAILED = 38,
  FLOW_DID_NOT_GET_MOTION_BLUR = 39,
  FLOW_DID_NOT_EXEC_MOTION_BLUR = 40,
  FLOW_CANNOT_SEND_MOTION_BLUR = 41,
  FLOW_CANNOT_OPEN_BUSY = 42,
  FLOW_ABORT_REQUEST_DONE = 99
};

constexpr int kFlowDefaultPort = 9603;
constexpr int kFlowLowestPort = 7000;        // lower ports belong to other services
constexpr int kFlowHostSize = 4096;          // host buffer of parse_server_spec
constexpr int kFlowReceiveBuffer = 16777216;  // room for a frame in flight

// Time-outs. The connect and the OPEN handshake share the connect
// time-out: a service that accepts and never answers is found out as soon
// as one that never accepts. Afterwards every wait is bounded by the
// silence time-out: the longest the service may send nothing at all. A
// long analysis keeps its request alive with its progress polls, so only a
// service that has stopped talking runs into it. FLOW_SILENCE_TIMEOUT (in
// seconds, from the environment or else the variables file) overrides the
// silence time-out of the connections opened afterwards.
constexpr int kFlowConnectTimeoutMs = 10000;
constexpr int kFlowSilenceTimeoutMs = 30000;
constexpr const char* kFlowSilenceVariable = "FLOW_SILENCE_TIMEOUT";
// Time-outs of every connection opened afterwards, in milliseconds; values
// of 0 or less restore the defaults (the silence time-out then follows
// FLOW_SILENCE_TIMEOUT again).
void flow_client_set_timeouts(int connect_ms, int silence_ms);
// The silence time-out a connection opened now would get.
int flow_client_silence_timeout_ms();

constexpr int kFlowLostClosed = -1;
// A request that fails on the socket itself (reset, closed, no byte within
// the silence time-out) drops the connection: connected becomes 0 and
// `lost` says why, so that the owner can open a new one. Null while the
// record has lost nothing, else a short text of the cause ("connection
// reset", "closed by the service", "no answer for 30 s").
const char* flow_client_lost_reason(const flow_client_info* fci);

// True when the connection was lost before the service took the last
// request: the block went unsent or unacknowledged because the service had
// closed the connection (or reset it). A service that closes connections
// idle past its limit leaves this when its close crosses a request on the
// way; the service acted on nothing, so the request may be made again on a
// new connection.
bool flow_client_closed_before_request(const flow_client_info* fci);

// True when the service has closed a held connection while it was idle
// (it closes connections idle past its limit, or it went away): the next
// request would fail on it. Looks without waiting or reading.
bool flow_client_peer_closed(const flow_client_info* fci);

// Opens a connection to "host[:port]" (FLOW_SERVER when text is null: from
// the environment, else the variables file). Always returns the record
// unless it cannot be allocated; connected is 1 on success, otherwise
// errcode says why. Release it with free().
flow_client_info* flow_client_open(const char* server);
bool flow_client_close(flow_client_info* fci);
bool flow_client_quit(flow_client_info* fci);

// Host before the first colon, the decimal port after it (default_port, or
// 9603 when that is 0 or less, without a colon). False for an empty host, a
// host of kFlowHostSize characters or more, or a port below 7000.
bool parse_server_spec(const char* text, char* host, int* port, int default_port);

const char* flow_client_errcode_to_string(int code);

bool read_ack(flow_client_info* fci);
unsigned char analyze_progress_loop(flow_client_info* fci);

bool flow_client_new_pair(flow_client_info* fci, image_data* image1, image_data* image2);
bool flow_client_flow_setup(flow_client_info* fci);
bool flow_client_analyze(flow_client_info* fci);
bool flow_client_set_flow_field(flow_client_info* fci, image_data* flows);
image_data* flow_client_get_flow_field(flow_client_info* fci);
// Into `into` (four float channels of the pair's size), so that a loop
// keeps one field buffer from pair to pair. A field of any other shape is
// read and dropped, `into` left as it was, and the request fails with
// FLOW_DID_NOT_GET_FLOW_FIELD on a connection that stays usable.
bool flow_client_get_flow_field(flow_client_info* fci, image_data* into);
bool flow_client_do_inbetween(flow_client_info* fci, int count, flow_image_callback callback);
bool flow_client_do_inbetween_at_val(flow_client_info* fci, float scale, float mix,
                                     flow_image_callback callback);
image_data* flow_client_do_inbetween_at_val(flow_client_info* fci, float scale, float mix);
// Into `into`, which must have the pair's shape; otherwise as
// flow_client_get_flow_field into an image (FLOW_DID_NOT_GET_IN_BETWEEN_AT_VAL).
bool flow_client_do_inbetween_at_val_into(flow_client_info* fci, float scale, float mix,
                                          image_data* into);
bool flow_client_do_motion_blur(flow_client_info* fci, int count, float slope,
                                flow_image_callback callback);
image_data* flow_client_do_motion_blur(flow_client_info* fci, int count, float slope);

// Time maps. type 1..9 (see flow_timemap.cpp); vsmap holds n input times,
// one per output frame, for the vari-speed type 2.
double flow_client_map_output_time_to_input_time(double t, double control, double control2,
                                                 int type, double* vsmap, int n);
double flow_client_map_input_time_to_output_time(double t, double control, double control2,
                                                 int type, double* vsmap, int n);
// Output frames that n_in input frames give; -1 when the map gives a
// negative length or no number at all.
int flow_client_find_max_output(int n_in, double control, double control2, int type,
                                double* vsmap, int n);

// acc += weight x sample, for 8- and 16-bit samples (other types add
// nothing). The accumulator must be float with the sample's width, height
// and channels; anything else is refused (false) and nothing is touched.
bool flow_client_add_sample(image_data* sample, double weight, image_data* acc);
// out = acc / divisor, clamped to the top of an 8- or 16-bit out (other
// types are left alone). Refused (false, nothing written) when the shapes
// differ or the divisor is zero or not a number.
bool flow_client_normalize_acc(image_data* acc, image_data* out, double divisor);

#endif  // FLOW_CLIENT_H
