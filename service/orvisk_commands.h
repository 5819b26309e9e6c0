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
};

conn_info* create_conn_info(int sock);
// Frees every image and the estimator state; the record itself stays.
void delete_connection_data(conn_info* conn);
// Frees the record (after delete_connection_data).
void free_conn_info(conn_info* conn);

int process_active_connection(conn_info* conn);

// Answers a client the service cannot take: its OPEN block gets 'E', 0x60,
// 'E'. The block must arrive within the wait given to
// orvisk_set_reject_wait, so that a silent peer cannot hold up the accept
// loop. False when no OPEN came.
bool process_reject_connection(int sock);

// The floor of the time a whole request block or image may take to arrive
// (an image gets more by its size); a client that takes longer has its
// connection closed. 0 turns the limits off; below 0 keeps the default.
void orvisk_set_transfer_timeout(int seconds);
// A connection with no request for this many seconds is closed; 0: never.
void orvisk_set_idle_limit(int seconds);
void orvisk_set_reject_wait(int milliseconds);

// True when the socket's peer is on the loopback network.
bool socket_peer_is_loopback(int sock);

#endif  // ORVISK_COMMANDS_H
