// FlowClientLoop: renders one output frame of a flow-driven effect. Each
// shutter sub-sample is placed in output time, mapped to an input time, and
// made from the two input frames around it: their flow (computed by the
// service, or the effect's own) and the service's in-between image at the
// fractional position. The samples are averaged into `output`. Interlaced
// modes render each field on its own and weave them together.
//
// Input frames, the flow, the pair last sent for in-betweening and the last
// output are cached, so that consecutive frames inside one input pair cost
// one read, one analysis and one upload. The loop uses the effect's
// connection but never opens or closes it (it asks the effect for a new one
// when the service closed it before taking a request), and runs on the
// caller's thread.
#ifndef FLOW_CLIENT_LOOP_H
#define FLOW_CLIENT_LOOP_H

#include <climits>

#include "flow_client.h"
#include "imagelib.h"

// Fill `into` (allocated by the loop) with frame `frame`; receive a flow the
// loop computed; write the request block's tuning. All return success.
typedef bool (*flow_loop_image_callback)(image_data* into, int frame, void* hook);
typedef bool (*flow_loop_params_callback)(flow_client_info* fci, int frame, void* hook);
class FlowClientLoop;
// Opens a new connection in place of one the service closed before taking
// a request, and gives it to the loop (set_fci); false when none can be had.
typedef bool (*flow_loop_reopen_callback)(FlowClientLoop* loop, void* hook);

class FlowClientLoop {
 public:
  enum FlowSource { kFlowCompute = 1, kFlowSave = 2, kFlowReuse = 3 };
  enum PassMode { kPassNormal = 0, kPassFlows = 1, kPassRender = 2 };
  // The failures of the owner's flow-field callbacks (errcode), which the
  // owner may explain better than the loop can.
  static constexpr int kErrorPutFlows = 23;
  static constexpr int kErrorGetClientFlows = 26;

  FlowClientLoop();
  virtual ~FlowClientLoop();
  FlowClientLoop(const FlowClientLoop&) = delete;
  FlowClientLoop& operator=(const FlowClientLoop&) = delete;

  void set_type(int t);
  void set_n_in(int n);
  void set_control(double c);
  void set_control2(double c);
  void set_vsmap(double* map, int n);
  void set_vsmap(float* map, int n);
  // The connection and the number its owner gave it when it was opened.
  // A new connection holds none of the old one's pair, set-up or flows,
  // and the loop knows it by its number: the owner frees a dead record and
  // opens the next, which the allocator may well place at the same
  // address. An owner never gives two connections one number (0: none).
  void set_fci(flow_client_info* f, unsigned long connection) {
    if (f != fci || connection != connection_) invalidate_cache(false);
    fci = f;
    connection_ = connection;
  }
  void set_image_par(int w, int h, int c, int t);
  void set_fieldsmode(int mode);
  void set_s_angle(double a);
  void set_s_phase(double p);
  void set_u_sample(int n) { u_sample = n; }
  void set_flow_reuse(int r);
  void set_pass_mode(int m);
  void set_client_hook(void* h) { client_hook = h; }
  void set_get_input_frame(flow_loop_image_callback cb) { get_input_frame = cb; }
  void set_get_input_flowfield(flow_loop_image_callback cb) { get_input_flowfield = cb; }
  void set_put_output_flowfield(flow_loop_image_callback cb) { put_output_flowfield = cb; }
  void set_set_ofc_params(flow_loop_params_callback cb) { set_ofc_params = cb; }
  void set_get_cancel_flag(flow_cancel_callback cb) { get_cancel_flag = cb; }
  void set_reopen_connection(flow_loop_reopen_callback cb) { reopen_connection = cb; }

  bool prepare_buffers();
  bool prepare_for_loop();
  // Renders output frame `frame`. A frame whose request the service never
  // took because it had just closed the connection (its idle close) is
  // rendered again, once, on the new connection that reopen_connection
  // gives; without one, or when that fails too, the frame fails.
  bool find_output_frame(int frame);
  void invalidate_cache(bool flows);
  const char* error_string_from_code(int code, int* client_errcode = nullptr) const;

  // Settings, as the setters left them.
  flow_client_info* fci = nullptr;
  int type = 1;
  int n_in = -1;
  int width = -1;
  int height = -1;
  int pixel_type = -1;
  int channels = -1;
  double control = 0.0;
  double control2 = 0.0;
  double* vsmap = nullptr;
  int vsmap_count = 0;
  int fieldsmode = 0;
  float s_angle = 0.0f;
  float s_phase = 0.0f;
  int u_sample = 16;
  int flow_reuse = kFlowCompute;
  int pass_mode = kPassNormal;
  void* client_hook = nullptr;
  flow_loop_image_callback get_input_frame = nullptr;
  flow_loop_image_callback get_input_flowfield = nullptr;
  flow_loop_image_callback put_output_flowfield = nullptr;
  flow_loop_params_callback set_ofc_params = nullptr;
  flow_cancel_callback get_cancel_flag = nullptr;
  flow_loop_reopen_callback reopen_connection = nullptr;

  // Buffers the loop owns. `output` holds the last rendered frame and
  // `flowfield` the flow of the last input pair (forward u, v, backward
  // u, v); both stay valid until the next call.
  image_data* image1 = nullptr;
  image_data* image2 = nullptr;
  image_data* flowfield = nullptr;
  image_data* output = nullptr;
  image_data* accumulator = nullptr;
  image_data* field1_frame = nullptr;
  image_data* field2_frame = nullptr;
  image_data* field1_result = nullptr;
  image_data* field2_result = nullptr;

  int n_out = -1;  // output length the time map gives for n_in frames
  int errcode = 0;

  // Cache state, for the effects' overlays and for tests.
  int image_index() const { return shown(image_index_); }
  int flow_index() const { return shown(flow_index_); }
  int inbetween_key() const { return shown(inbetween_key_); }
  int last_frame() const { return shown(last_frame_); }

 private:
  // Empty caches hold INT_MIN inside (index -1 is a real, if odd, input
  // frame) and read as -1 outside.
  static int shown(int key) { return key == INT_MIN ? -1 : key; }
  void update_n_out();
  bool poll();
  bool fail(int code);
  bool render_frame(int frame);
  bool buffers_ready() const;
  bool read_inputs(int i, int j);
  bool obtain_flow(int i);
  bool compute_flow(int i);
  bool fetch_flow(int i);
  bool render_sample(int i, double f, int k);
  // buf kept while it has the frame's size, buf_channels and type, else a
  // new one; a failure logs "Failed to allocate <what>." and fails with code.
  bool ensure_buffer(image_data*& buf, int buf_channels, int type, const char* what, int code);
  bool ensure_flow_buffer();
  bool setup_current(const image_data* pair) const;
  bool send_setup(const image_data* pair);

  // Per-call state.
  int passes_ = 1;
  int frame_ = -1;
  int pass_ = 0;
  int sample_ = 0;
  int samples_ = 1;
  double weight_ = 1.0;
  double total_weight_ = 0.0;
  double out_time_ = 0.0;
  double in_time_ = 0.0;
  double frac_ = 0.0;
  int in_i_ = 0;
  int in_j_ = 0;
  double position_ = 0.0;
  double phase_offset_ = 0.0;
  double end_offset_ = 0.0;
  double step_ = 0.0;

  unsigned long connection_ = 0;  // the number of fci's connection

  // Caches.
  int image_index_ = -1;
  int flow_index_ = -1;
  int inbetween_key_ = -1;
  image_data* inbetween_first_ = nullptr;   // the pair last sent for in-betweening
  image_data* inbetween_second_ = nullptr;  // (not owned)
  int last_frame_ = -1;
  image_data* inbetween_ = nullptr;  // the in-between sample being accumulated
  bool setup_done_ = false;
  // What the service's set-up was made for: FLOW_SETUP is sent again only
  // when the pair's shape or the request block differs from these.
  int setup_width_ = 0, setup_height_ = 0, setup_channels_ = 0, setup_type_ = -1;
  ofc_params setup_params_{};
};

#endif  // FLOW_CLIENT_LOOP_H
