// The service's per-connection record and the command loop a connection's
// work thread runs: one request block after another, answered with status
// bytes, images and, during ANALYZE, the progress exchange.
#ifndef ORVISK_COMMANDS_H
#define ORVISK_COMMANDS_H

#include "imagelib.h"
#include "ofc_params.h"
#include "oflow.h"

// Connection state bits.
enum {
  STATE_OPEN = 1,
  STATE_HAVE_PAIR = 2,
  STATE_HAVE_FLOW_SETUP = 4,
  STATE_HAVE_FLOW_FIELDS = 8
};

// Results of process_active_connection.
enum { CONN_CLOSED = 0, CONN_NETIO_ERROR = -1, CONN_QUIT = -9 };

// Default floor of the time a whole message (a request block, an image)
// may take to arrive: far beyond any frame on a live connection, short
// enough that a hung or trickling client gives its slot back.
constexpr int kDefaultTransferTimeoutSecs = 60;
// A real client writes its 156-byte block at once; one that is still
// arriving after this long (or after the floor, when that is shorter) is
// trickled, and so is a progress answer that does not come. A new
// connection's first block is due this long after it was accepted.
constexpr int kBlockDeadlineSecs = 10;
// An opened connection may sit between requests this long (an artist's
// host left open over a break); after it the connection is closed.
constexpr int kDefaultIdleLimitSecs = 15 * 60;
// The memory budget for the images and estimator state of all connections
// together. A 4096 x 3112 pair of four float channels takes about 3.9 GiB
// with its flows and in-betweens, the most any flow plug-in sends; the
// budget holds two of those, or ten connections at film resolution.
constexpr long long kDefaultImageBudgetMiB = 8192;

// Complaints about one peer. One identical to the complaint before it is
// counted rather than written; the count is written when another complaint
// comes, when the peer is done with (complaint_flush), and a minute after
// the first repeat, so that a client looping on a bad request adds a line a
// minute to the log, not one a request.
struct complaint_tally {
  char last[240];
  int repeats;
  double first_repeat;  // kxmp_getclock seconds
};
// Logs the text as ERROR unless it repeats the last one.
void complain(complaint_tally* tally, const char* text);
void complaint_flush(complaint_tally* tally);

struct conn_info {
  int sock;
  int thread_id;   // -1 until the work thread is started
  int slot_index;  // -1 until given
  oflow_base_str* base;
  ofc_params params;
  image_data* image1;
  image_data* image2;
  image_data* out_image;
  image_data* blur_image;
  int analyze_status;
  image_data* flowfield_image;  // a band of the flow image's rows for GET_FLOWS
  image_data* blur_flows;
  image_data* work_flows;
  int state;
  // This connection's share of the memory budget: what its pair needs with
  // its flows and in-betweens, and an estimator state of another size that
  // it still holds.
  long long reserved_bytes;
  complaint_tally complaints;
};

conn_info* create_conn_info(int sock);
// Frees every image and the estimator state and gives the connection's
// share of the memory budget back; the record itself stays.
void delete_connection_data(conn_info* conn);
// Frees the record (after delete_connection_data).
void free_conn_info(conn_info* conn);

int process_active_connection(conn_info* conn);

// Answers a client the service cannot take: its OPEN block gets 'E', 0x60,
// 'E'. The accept loop hands over only a connection whose whole first block
// has arrived, so the refusal never waits for its peer. False when no OPEN
// came.
bool process_reject_connection(int sock);

// The floor of the time a whole request block or image may take to arrive
// (an image gets more by its size); a client that takes longer has its
// connection closed. 0 turns the limits off; below 0 keeps the default.
void orvisk_set_transfer_timeout(int seconds);
// An opened connection with no request for this many seconds is closed; 0:
// never.
void orvisk_set_idle_limit(int seconds);
// The seconds within which a whole request block is due, a new
// connection's first included; 0: no limit.
int orvisk_block_deadline_secs();
void orvisk_set_image_budget(long long bytes);

// The memory a connection needs for a width x height pair of `channels`
// samples of `type` with everything made from it: the estimator state,
// the flow, in-between and blur images.
long long orvisk_pair_session_bytes(int width, int height, int channels, int type);

// True when the socket's peer is on the loopback network.
bool socket_peer_is_loopback(int sock);

#endif  // ORVISK_COMMANDS_H
