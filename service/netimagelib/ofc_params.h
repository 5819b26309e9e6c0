// The flow protocol's request block and its one-byte replies, shared by the
// service and the flow-driven plug-ins.
//
// Every request is one 156-byte block written whole in the sender's byte
// order; the first word is always 1, so a receiver that reads it as 1 in the
// other byte order reverses every 32-bit field, and one that reads anything
// else has no block. The two one-byte switches (offsets 40 and 64) are never
// reversed.
#ifndef OFC_PARAMS_H
#define OFC_PARAMS_H

#include <cstddef>
#include <cstdint>

struct ofc_params {
  int32_t byte_order;          //   0  always 1 as sent
  int32_t command;             //   4  OFC_CMD_*
  float sigma1_first;          //   8  data-term robust scale, first GNC stage
  float sigma1_last;           //  12  ... last stage
  float sigma2_first;          //  16  smoothness robust scale, first stage
  float sigma2_last;           //  20  ... last stage
  float smoothness;            //  24  percentage splitting data and smoothness
  float data_weight;           //  28
  float smooth_weight;         //  32
  int32_t level_interpolator;  //  36  0 bilinear, 1 bicubic, 2 B-spline
  uint8_t fix_brightness;      //  40
  uint8_t pad40[3];            //  41
  int32_t flow_direction;      //  44  1 forward, -1 backward, 0 both
  int32_t gnc_stages;          //  48
  int32_t sor_iterations;      //  52
  int32_t finest_level;        //  56
  float max_flow;              //  60  largest expected motion, pixels
  uint8_t block_match;         //  64
  uint8_t pad64[3];            //  65
  int32_t block_size;          //  68  half-size b of (2b+1)^2 blocks
  int32_t block_range;         //  72
  float outlier_threshold;     //  76
  int32_t block_lowest_level;  //  80
  float flow_smoothing;        //  84
  int32_t pyramid_filter;      //  88
  int32_t flow_channels;       //  92  1 luminance, 3 colour
  int32_t warp_mode;           //  96
  float warp_threshold1;       // 100
  float warp_threshold2;       // 104
  float warp_blur1;            // 108
  float warp_blur2;            // 112
  int32_t inbetween_count;     // 116
  int32_t spare120;            // 120
  int32_t spare124;            // 124
  float inbetween_scale;       // 128
  float inbetween_mix;         // 132
  float field2_scale;          // 136
  float field2_mix;            // 140
  float blur_slope;            // 144
  int32_t field_mode;          // 148  cleared by the service on receipt
  int32_t spare152;            // 152
};

static_assert(sizeof(ofc_params) == 156, "the request block is 156 bytes on the wire");
static_assert(offsetof(ofc_params, fix_brightness) == 40);
static_assert(offsetof(ofc_params, flow_direction) == 44);
static_assert(offsetof(ofc_params, max_flow) == 60);
static_assert(offsetof(ofc_params, block_match) == 64);
static_assert(offsetof(ofc_params, block_size) == 68);
static_assert(offsetof(ofc_params, flow_channels) == 92);
static_assert(offsetof(ofc_params, inbetween_count) == 116);
static_assert(offsetof(ofc_params, inbetween_scale) == 128);
static_assert(offsetof(ofc_params, blur_slope) == 144);
static_assert(offsetof(ofc_params, field_mode) == 148);
static_assert(offsetof(ofc_params, spare152) == 152);

constexpr int kOfcParamsSize = static_cast<int>(sizeof(ofc_params));

// Command codes.
enum {
  OFC_CMD_OPEN = 1,
  OFC_CMD_NEW_PAIR = 2,
  OFC_CMD_FLOW_SETUP = 3,
  OFC_CMD_ANALYZE = 4,
  OFC_CMD_SET_FLOWS = 5,
  OFC_CMD_GET_FLOWS = 6,
  OFC_CMD_IN_BETWEEN = 7,
  OFC_CMD_CLOSE = 8,
  OFC_CMD_QUIT = 9,
  OFC_CMD_IN_BETWEEN_AT_VAL = 10,
  OFC_CMD_MOTION_BLUR = 11
};

// Status and progress bytes.
constexpr unsigned char REPLY_OK = 0x45;       // 'E'
constexpr unsigned char REPLY_REFUSED = 0x60;
constexpr unsigned char POLL_CONTINUE = 0x46;  // 'F'
constexpr unsigned char POLL_DONE = 0x47;      // 'G'
constexpr unsigned char POLL_HALT = 0x48;      // 'H'
constexpr unsigned char POLL_FAILED = 0x49;    // 'I', never on the wire

// Writes every field: marker 1, command 0, the defaults, padding zero.
void ofc_params_init(ofc_params* p);

// Reverses the bytes of every 32-bit field except the marker; the one-byte
// fields and the padding stay as they are.
void ofc_params_swap(ofc_params* p);

// The service's block reader: reads 156 bytes, acknowledges with 'E', brings
// them into native order and clears field_mode. False when the block did
// not arrive whole or the 'E' could not be sent, and false with errno EPROTO,
// after 0x60 in place of the 'E', for a block whose marker reads 1 in
// neither byte order: the connection is then to be closed.
bool get_ofc_message(int socket, ofc_params* out);

// The same, with the block due whole by `deadline` (net_clock seconds; 0:
// none), so that a peer that trickles it cannot hold its reader. False with
// errno ETIMEDOUT when the deadline passed first.
bool get_ofc_message_by(int socket, ofc_params* out, double deadline);

// How long the service waits for room to send a client a one-byte reply (an
// acknowledgement, a status byte, a progress poll or its echo), in seconds;
// 0: for ever.
void ofc_set_reply_limit(double seconds);

// The service's one-byte reply, under that limit. A client that has taken
// none of its replies for that long has its connection shut down, so that
// nothing after waits on it again, with a line in the log: false, with
// errno ECONNABORTED. False as well when the byte cannot be written at all.
bool ofc_send_reply(int socket, unsigned char byte);

// How long the service waits for a client's answer to a progress poll
// (seconds, 0: for ever). A client silent beyond it has its connection shut
// down and the poll returns 'H': the analysis stops, and the command ends
// as a network error at its next write.
void ofc_set_poll_answer_limit(double seconds);

// The service's half of the ANALYZE progress exchange: 'F' (or 'G' when
// final) to the client, the client's answer echoed back. Returns 'H' when
// the client asks to halt, 'F' to go on, 'G' after the final byte, 'I' when
// the exchange failed or the client answered something else.
unsigned char analyze_progress_poll(int socket, bool final);

// True when the client of a failed progress poll has gone away (closed or
// reset its end, or the service shut the connection down), as against one
// that answered with a byte of its own.
bool analyze_client_gone(int socket);

#endif  // OFC_PARAMS_H
