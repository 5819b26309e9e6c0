// Image transfer over a connected socket: a header of seven int32 words in
// the sender's byte order, then the image's pixel bytes exactly as they lie
// in memory. Frames of the flow protocol and flow fields (four float
// channels: forward u, v, backward u, v) travel this way in both directions.
#ifndef NET_IMAGE_IO_H
#define NET_IMAGE_IO_H

#include <cstdint>

#include "imagelib.h"
#include "kx_netio.h"

// Header words.
enum {
  NET_IMAGE_WIDTH = 0,
  NET_IMAGE_HEIGHT = 1,
  NET_IMAGE_CHANNELS = 2,
  NET_IMAGE_TYPE = 3,
  NET_IMAGE_BYTES = 4,
  NET_IMAGE_RESERVED = 5,
  NET_IMAGE_ORDER = 6,
  NET_IMAGE_HEADER_WORDS = 7
};

constexpr int kNetImageHeaderSize = NET_IMAGE_HEADER_WORDS * 4;  // 28
// The marker word 1 (an image header's last word, a request block's first)
// as a receiver of the other byte order reads it. A marker that reads
// neither 1 nor this was written in no byte order.
constexpr int32_t kNetMarkerSwapped = 0x01000000;
// True for a marker written in one byte order or the other.
constexpr bool net_marker_ordered(int32_t marker) {
  return marker == 1 || marker == kNetMarkerSwapped;
}
constexpr int kNetImageMaxSide = 65535;                          // image_data's sides are 16-bit
constexpr int kNetImageMaxChannels = 65535;
// The byte count is one int32 word, and Netio moves at most that many bytes
// in one call.
constexpr int64_t kNetImageMaxBytes = 2147483647;

// Bytes of one sample of a type, 0 for a type the transfer does not know.
int net_image_sample_size(int type);

// Reverses `samples` samples of a payload that came from the other byte
// order; 8-bit samples have no order.
void net_image_swap_samples(void* data, int type, int64_t samples);

// What a header announces, once it has been brought into native order and
// checked: a marker that reads 1 in one byte order or the other, sides and
// channels within the limits, a known type, and a byte count that equals
// width x height x channels x sample size (computed in 64 bits) and fits one
// transfer. False for anything else.
struct net_image_header {
  int width;
  int height;
  int channels;
  int type;
  int bytes;
  bool swapped;  // the sender's byte order differs from ours
};
bool net_image_parse_header(const int32_t words[NET_IMAGE_HEADER_WORDS], net_image_header* out);

// The length of the payload that follows a header, refused or not: its byte
// count in our byte order. -1 when the header cannot tell it: a marker that
// is 1 in neither byte order, or a negative count.
int64_t net_image_announced_bytes(const int32_t words[NET_IMAGE_HEADER_WORDS]);

// True when the payload `h` announces can be read straight into `img`: the
// same sides, channels and type, and rows that lie without gaps.
bool net_image_has_shape(const image_data* img, const net_image_header& h);

// The header of a width x height image of `channels` samples of `type`
// whose rows lie without gaps, and its payload size; false when no header
// can describe it. For senders that produce an image's rows as they go.
bool net_image_make_header(int width, int height, int channels, int type, int reserved,
                           int32_t words[NET_IMAGE_HEADER_WORDS], int* payload);

// Seconds on a clock that only moves forward, for the deadlines below.
double net_clock();

// Move n bytes unless the peer closes, the socket fails, or the clock of
// net_clock passes `deadline` first (0: no deadline). A peer that trickles
// its bytes cannot stretch the transfer past the deadline, as it can with a
// stall limit on each read. The count moved; errno is ETIMEDOUT when the
// deadline cut the transfer short.
int net_read_by(int fd, char* buf, int n, double deadline);
int net_write_by(int fd, const char* data, int n, double deadline);

// Gives up a connection whose peer has stopped taking what is sent to it:
// nothing more goes out or comes in, and the close that follows resets the
// connection, so that the peer learns at once instead of when it has read
// everything queued for it, which a closing FIN would wait behind.
void net_abandon(int fd);

// The time a whole image may take: `floor_seconds` plus its payload at
// `bytes_per_second`. A floor of 0 or less sets no limit.
struct net_transfer_limit {
  double floor_seconds;
  double bytes_per_second;
};

// The deadline (net_clock) of a transfer of `bytes` started at `start`, or
// 0 when the limit sets none.
double net_transfer_deadline(const net_transfer_limit& limit, double start, int64_t bytes);

// The two halves of a limited receive, for a receiver that decides from the
// header, before it allocates anything, whether it takes the payload at all
// (the service holds what it takes against its memory budget). A false or
// null result leaves errno ETIMEDOUT when the deadline (net_clock; 0: none)
// cut the transfer, EPROTO for a header that does not parse.
bool net_image_read_header(int fd, double deadline, net_image_header* h);
// The payload `h` announces, into `reuse` when it has that shape, else into
// a new image; null when it cannot be made or does not arrive whole.
image_data* net_image_read_payload(int fd, const net_image_header& h, double deadline,
                                   image_data* reuse);
// Reads `bytes` of payload through a small buffer and drops them, so that
// the stream stays in step without the image ever being held. Besides the
// deadline, a pause of more than `quiet_seconds` (0: any) between bytes
// ends the wait, for a payload that its sender may never send at all; both
// leave errno ETIMEDOUT.
bool net_image_drop_payload(int fd, int64_t bytes, double deadline, double quiet_seconds = 0.0);

class NetImageIo : public Netio {
 public:
  NetImageIo();
  ~NetImageIo() override;

  // Header and payload; false when either did not go out whole, or when the
  // image cannot be described by a header (nothing is written then).
  bool net_image_put(int socket, image_data* img);

  // A new image the caller deletes with image_data_delete; null when the
  // header is short or refused (its payload is left in the stream), the
  // image cannot be made, or the payload is short.
  image_data* net_image_get(int socket);

  // Into an image of exactly the announced size and type; a payload that
  // does not match is read and thrown away, and the result is false.
  bool net_image_get(int socket, image_data* into);

  // The same transfers under a limit on the whole image, counted from the
  // call (the header within the floor, the payload by its size). When the
  // limit runs out the result is false or null with errno ETIMEDOUT, and
  // the stream is out of step.
  bool net_image_put(int socket, image_data* img, const net_transfer_limit& limit);
  image_data* net_image_get(int socket, const net_transfer_limit& limit);
  // The same into `reuse` when the header announces exactly its shape and
  // type, else into a new image: the result is `reuse`, the new image (the
  // caller deletes `reuse` if it no longer wants it) or null. `reuse` is
  // never deleted here; after a failure its pixels are undefined.
  image_data* net_image_get(int socket, const net_transfer_limit& limit, image_data* reuse);

 private:
  bool read_header(int socket, net_image_header* h);
};

#endif  // NET_IMAGE_IO_H
