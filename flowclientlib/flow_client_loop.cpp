// The per-frame flow loop. One output frame is `passes` fields (two in the
// interlaced modes, else one), each the weighted average of N shutter
// sub-samples; a sample is an in-between image of the input pair around its
// input time. Every step that talks to the service is preceded by a poll of
// the effect's cancel callback, so that the host can stop a long render.
#include "flow_client_loop.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <new>

#include "kx_log.h"
#include "kx_threads.h"

namespace {

// Cache keys. Not -1: a negative input time legitimately gives index -1,
// and must not pass for "already cached".
constexpr int kNone = INT_MIN;

// Input times beyond this are no frame of any clip; keeping them inside int
// range keeps the truncation defined.
constexpr double kMaxInputTime = 1.0e9;

const char* const kLoopErrors[] = {
    "No error.",
    "Image parameters not set.",
    "Less than 2 input frames set.",
    "Failed to allocate accumulator.",
    "Failed to allocate Field 1 frame buffer.",
    "Failed to allocate Field 2 frame buffer.",
    "Failed to allocate output image buffer.",
    "Failed to allocate Field 1 result buffer.",
    "Failed to allocate Field 2 result buffer.",
    "No get_input_frame() override supplied.",
    "Image 1 get_input_frame override failed.",
    "Image 2 get_input_frame override failed.",
    "Images don't match (size/channels/type).",
    "flow_client_new_pair() failed.",
    "flow_client_flow_setup() failed.",
    "flow_client_analyze() failed.",
    "Failed to get flow fields.",
    "Failed to set flow fields.",
    "flow_client_new_pair() failed.",
    "flow_client_do_inbetween_at_val() failed.",
    "set_ofc_params() failed.",
    "Failed to allocate Image 1 frame buffer.",
    "Failed to allocate Image 2 frame buffer.",
    "Failed to put flow fields to client.",
    "No put_output_flowfield() override supplied & in FLOW_SAVE or FJM mode.",
    "No get_input_flowfield() override supplied & in FLOW_REUSE or FJM mode.",
    "Failed to get flow fields from client.",
    "Failed to allocate flow field buffer.",
};
constexpr int kLastLoopError = static_cast<int>(sizeof kLoopErrors / sizeof kLoopErrors[0]) - 1;

enum {
  kErrParams = 1,
  kErrInputs = 2,
  kErrAccumulator = 3,
  kErrField1Frame = 4,
  kErrField2Frame = 5,
  kErrOutput = 6,
  kErrField1Result = 7,
  kErrField2Result = 8,
  kErrNoGetFrame = 9,
  kErrImage1 = 10,
  kErrImage2 = 11,
  kErrMismatch = 12,
  kErrFlowPair = 13,
  kErrSetup = 14,
  kErrAnalyze = 15,
  kErrGetFlows = 16,
  kErrSetFlows = 17,
  kErrInbetweenPair = 18,
  kErrInbetween = 19,
  kErrParamsCallback = 20,
  kErrImage1Buffer = 21,
  kErrImage2Buffer = 22,
  kErrPutFlows = 23,
  kErrNoPutFlows = 24,
  kErrNoGetFlows = 25,
  kErrGetClientFlows = 26,
  kErrFlowBuffer = 27,
  kErrCancel = 99
};
static_assert(kLastLoopError == kErrFlowBuffer);
static_assert(kErrPutFlows == FlowClientLoop::kErrorPutFlows && kErrGetClientFlows == FlowClientLoop::kErrorGetClientFlows);

constexpr int kFlowChannels = 4;  // forward u, v, backward u, v

bool has_shape(const image_data* img, int w, int h, int c, int t) {
  return img && img->width == w && img->height == h && img->channels == c && img->type == t;
}

// The loop's buffers are kept while their shape holds: a new frame-sized
// image for every use would cost its page faults each time. False when a
// new one cannot be had; *made is set when one was.
bool keep_or_make(image_data*& buf, int w, int h, int c, int t, bool* made) {
  if (has_shape(buf, w, h, c, t)) return true;
  if (buf) image_data_delete(buf);
  buf = image_data_create(w, h, c, t, 1);
  if (buf && made) *made = true;
  return buf != nullptr;
}

bool same_shape(const image_data* a, const image_data* b) {
  return a->width == b->width && a->height == b->height && a->channels == b->channels &&
         a->type == b->type;
}

int connection_code(const flow_client_info* fci) { return fci ? fci->errcode : -1; }

// Logs a service step before it starts and, once it has succeeded, its time.
class Step {
 public:
  explicit Step(const char* text) : start_(kxmp_getclock()) { kx_notify(KX_DEBUG, "%s", text); }
  void done() const { kx_notify(KX_DEBUG, "... ... Done. Secs: %.3f\n", kxmp_getclock() - start_); }

 private:
  double start_;
};

}  // namespace

FlowClientLoop::FlowClientLoop() { invalidate_cache(true); }

FlowClientLoop::~FlowClientLoop() {
  for (image_data* img : {image1, image2, flowfield, output, accumulator, field1_frame,
                          field2_frame, field1_result, field2_result, inbetween_})
    if (img) image_data_delete(img);
  delete[] vsmap;
}

void FlowClientLoop::update_n_out() {
  n_out = flow_client_find_max_output(n_in, control, control2, type, vsmap, vsmap_count);
}

void FlowClientLoop::set_type(int t) {
  type = t < 1 ? 1 : (t > 9 ? 9 : t);
  update_n_out();
}

void FlowClientLoop::set_n_in(int n) {
  n_in = n;
  update_n_out();
}

void FlowClientLoop::set_control(double c) {
  control = c;
  update_n_out();
}

void FlowClientLoop::set_control2(double c) {
  control2 = c;
  update_n_out();
}

void FlowClientLoop::set_vsmap(double* map, int n) {
  delete[] vsmap;
  vsmap = nullptr;
  vsmap_count = n;
  if (map && n > 0) {
    vsmap = new (std::nothrow) double[n];
    if (vsmap) std::memcpy(vsmap, map, sizeof(double) * static_cast<size_t>(n));
  }
  update_n_out();
}

void FlowClientLoop::set_vsmap(float* map, int n) {
  delete[] vsmap;
  vsmap = nullptr;
  vsmap_count = n;
  if (map && n > 0) {
    vsmap = new (std::nothrow) double[n];
    if (vsmap)
      for (int k = 0; k < n; ++k) vsmap[k] = map[k];
  }
  update_n_out();
}

void FlowClientLoop::set_image_par(int w, int h, int c, int t) {
  width = w;
  height = h;
  channels = c;
  pixel_type = t;
}

void FlowClientLoop::set_fieldsmode(int mode) { fieldsmode = mode < 0 ? 0 : (mode > 4 ? 4 : mode); }

void FlowClientLoop::set_s_angle(double a) {
  float v = static_cast<float>(a);
  s_angle = !(v >= 0.0f) ? 0.0f : (v > 360.0f ? 360.0f : v);
}

void FlowClientLoop::set_s_phase(double p) {
  float v = static_cast<float>(p);
  s_phase = !(v >= 0.0f) ? 0.0f : (v > 360.0f ? 360.0f : v);
}

void FlowClientLoop::set_flow_reuse(int r) { flow_reuse = r <= 0 ? 1 : (r > 3 ? 3 : r); }

void FlowClientLoop::set_pass_mode(int m) { pass_mode = m < 0 ? 0 : (m > 2 ? 2 : m); }

void FlowClientLoop::invalidate_cache(bool flows) {
  last_frame_ = kNone;
  inbetween_key_ = kNone;
  inbetween_first_ = nullptr;
  inbetween_second_ = nullptr;
  image_index_ = kNone;
  setup_done_ = false;
  if (flows) flow_index_ = kNone;
}

const char* FlowClientLoop::error_string_from_code(int code, int* client_errcode) const {
  if (client_errcode) {
    *client_errcode = 0;
    if (code >= kErrFlowPair && code <= kErrInbetween && fci) *client_errcode = fci->errcode;
  }
  if (code >= 0 && code <= kLastLoopError) return kLoopErrors[code];
  if (code == kErrCancel) return "Abort request satisfied.";
  return "Unknown error code.";
}

bool FlowClientLoop::fail(int code) {
  errcode = code;
  // A lost connection takes the service's pair, set-up and flows with it;
  // the flow buffer itself stays good.
  if (fci && fci->lost && !fci->connected) invalidate_cache(false);
  return false;
}

// The request words that each request writes for itself say nothing about
// the set-up.
namespace {
void clear_request_words(ofc_params& p) {
  p.command = 0;
  p.inbetween_count = 0;
  p.inbetween_scale = 0.0f;
  p.inbetween_mix = 0.0f;
  p.blur_slope = 0.0f;
  p.field_mode = 0;
}
}  // namespace

bool FlowClientLoop::setup_current(const image_data* pair) const {
  if (!setup_done_ || !fci || !pair) return false;
  if (pair->width != setup_width_ || pair->height != setup_height_ ||
      pair->channels != setup_channels_ || pair->type != setup_type_)
    return false;
  ofc_params now = fci->params;
  clear_request_words(now);
  return std::memcmp(&now, &setup_params_, sizeof now) == 0;
}

// FLOW_SETUP makes the service's estimator afresh (and clears its flows),
// so it is sent only when the pair's shape or the tuning changed since the
// last one on this connection.
bool FlowClientLoop::send_setup(const image_data* pair) {
  if (setup_current(pair)) return true;
  setup_done_ = false;
  Step setup("... Asking Orvisk to allocate internal buffers as needed.\n");
  if (!flow_client_flow_setup(fci)) {
    kx_notify(KX_ERROR, "flow_client_flow_setup() failed. fci->errcode=%d.\n", connection_code(fci));
    return fail(kErrSetup);
  }
  setup.done();
  setup_done_ = true;
  setup_width_ = pair->width;
  setup_height_ = pair->height;
  setup_channels_ = pair->channels;
  setup_type_ = pair->type;
  setup_params_ = fci->params;
  clear_request_words(setup_params_);
  flow_index_ = kNone;  // a new set-up holds no flows
  return true;
}

bool FlowClientLoop::poll() {
  int local = 0;
  int& flag = fci ? fci->cancel : local;
  flag = 0;
  if (get_cancel_flag) get_cancel_flag(flag, client_hook);
  if (flag) return fail(kErrCancel);
  return true;
}

bool FlowClientLoop::prepare_buffers() {
  if (width <= 0 || height <= 0 || channels <= 0 || pixel_type < 0 || pixel_type > 3) {
    kx_notify(KX_ERROR, "prepare_buffers(): %s\n", kLoopErrors[kErrParams]);
    return fail(kErrParams);
  }
  if (n_in < 2) {
    kx_notify(KX_ERROR, "prepare_buffers(): %s\n", kLoopErrors[kErrInputs]);
    return fail(kErrInputs);
  }
  passes_ = fieldsmode ? 2 : 1;

  bool created = false;
  auto ensure = [&](image_data*& buf, int type_wanted, int code) {
    if (keep_or_make(buf, width, height, channels, type_wanted, &created)) return true;
    kx_notify(KX_ERROR, "prepare_buffers(): %s\n", kLoopErrors[code]);
    return fail(code);
  };
  bool ok = ensure(accumulator, IMAGE_TYPE_FLOAT, kErrAccumulator) &&
            ensure(image1, pixel_type, kErrImage1Buffer) &&
            ensure(image2, pixel_type, kErrImage2Buffer) &&
            (!fieldsmode || (ensure(field1_frame, pixel_type, kErrField1Frame) &&
                             ensure(field2_frame, pixel_type, kErrField2Frame))) &&
            ensure(output, pixel_type, kErrOutput) &&
            (!fieldsmode || (ensure(field1_result, pixel_type, kErrField1Result) &&
                             ensure(field2_result, pixel_type, kErrField2Result)));
  if (created) invalidate_cache(true);
  return ok;
}

bool FlowClientLoop::prepare_for_loop() {
  bool ok = prepare_buffers();
  invalidate_cache(true);
  return ok;
}

// The buffers must match the image parameters they are used with: the
// callbacks fill them by those parameters.
bool FlowClientLoop::buffers_ready() const {
  auto fits = [&](const image_data* img) {
    return has_shape(img, width, height, channels, pixel_type);
  };
  if (!has_shape(accumulator, width, height, channels, IMAGE_TYPE_FLOAT)) return false;
  if (!fits(image1) || !fits(image2) || !fits(output)) return false;
  if (fieldsmode && (!fits(field1_frame) || !fits(field2_frame) || !fits(field1_result) ||
                     !fits(field2_result)))
    return false;
  return true;
}

bool FlowClientLoop::find_output_frame(int frame) {
  if (render_frame(frame)) return true;
  // The frame's reads can outlast a short idle limit (a loaded machine, a
  // large frame): the service then closes the connection as a request is
  // on its way. It acted on nothing, so the frame starts again
  // from its first step on a new connection, whose number empties the
  // caches of the old one.
  if (!reopen_connection || !flow_client_closed_before_request(fci) || !reopen_connection(this, client_hook))
    return false;
  kx_notify(KX_INFO, "find_output_frame(): the service closed the connection before the request; "
                     "frame %d again on a new one.\n", frame);
  return render_frame(frame);
}

bool FlowClientLoop::render_frame(int frame) {
  if (!get_input_frame) {
    kx_notify(KX_ERROR, "find_output_frame(): %s\n", kLoopErrors[kErrNoGetFrame]);
    return fail(kErrNoGetFrame);
  }
  if ((flow_reuse == kFlowSave || pass_mode != kPassNormal) && !put_output_flowfield) {
    kx_notify(KX_ERROR, "find_output_frame(): %s\n", kLoopErrors[kErrNoPutFlows]);
    return fail(kErrNoPutFlows);
  }
  if ((flow_reuse == kFlowReuse || pass_mode != kPassNormal) && !get_input_flowfield) {
    kx_notify(KX_ERROR, "find_output_frame(): %s\n", kLoopErrors[kErrNoGetFlows]);
    return fail(kErrNoGetFlows);
  }
  // ANALYZE polls the same callback while the service works.
  if (fci) {
    fci->cancel_callback = get_cancel_flag;
    fci->cancel_data = client_hook;
  }
  frame_ = frame;
  if (frame == last_frame_ && pass_mode == kPassNormal) return true;
  if (n_in < 2) {
    kx_notify(KX_ERROR, "find_output_frame(): %s\n", kLoopErrors[kErrInputs]);
    return fail(kErrInputs);
  }
  if (!buffers_ready()) {
    kx_notify(KX_ERROR, "find_output_frame(): %s\n", kLoopErrors[kErrParams]);
    return fail(kErrParams);
  }

  samples_ = s_angle > 0.0f ? u_sample : 1;
  double period = fieldsmode ? 720.0 : 360.0;
  phase_offset_ = s_phase / period;
  end_offset_ = static_cast<float>(s_phase + s_angle) / period;
  step_ = samples_ > 0 ? (end_offset_ - phase_offset_) / samples_ : 0.0;
  passes_ = fieldsmode ? 2 : 1;
  const bool parity1 = fieldsmode == 3 || fieldsmode == 4;
  const bool parity2 = fieldsmode == 1 || fieldsmode == 3;

  for (pass_ = 0; pass_ < passes_; ++pass_) {
    if (!poll()) return false;
    if (pass_mode != kPassFlows) {
      std::memset(accumulator->data, 0,
                  static_cast<size_t>(accumulator->row_bytes) * accumulator->height);
      total_weight_ = 0.0;
    }
    kx_notify(KX_DEBUG, "... ... Taking: %d samples, field/frame index:%d\n", samples_, pass_);

    for (sample_ = 0; sample_ < samples_; ++sample_) {
      if (!poll()) return false;
      out_time_ = frame + phase_offset_ + sample_ * step_ + pass_ * 0.5;
      double s = samples_ == 1 ? 1.0 : static_cast<double>(sample_) / (samples_ - 1);
      weight_ = std::fmin(1.0, 10.0 * (1.0 - std::fabs(s - 0.5)));

      in_time_ = flow_client_map_output_time_to_input_time(out_time_, control, control2, type,
                                                           vsmap, vsmap_count);
      double x = in_time_;
      if (std::isnan(x)) x = 0.0;
      x = std::fmax(-kMaxInputTime, std::fmin(kMaxInputTime, x));
      in_i_ = static_cast<int>(x);  // toward zero
      frac_ = x - in_i_;
      in_j_ = in_i_ + 1;
      if (in_i_ > n_in) in_i_ = n_in;
      if (in_j_ > n_in) in_j_ = n_in;

      if (in_i_ != image_index_ && !read_inputs(in_i_, in_j_)) return false;
      if (in_i_ != flow_index_ && !obtain_flow(in_i_)) return false;
      if (pass_mode == kPassFlows) continue;
      if (!render_sample(in_i_, frac_, sample_)) return false;
    }

    if (!poll()) return false;
    if (pass_mode != kPassFlows) {
      image_data* target = !fieldsmode ? output : (pass_ == 0 ? field1_result : field2_result);
      // A zero total weight (no samples) leaves the target as it was.
      flow_client_normalize_acc(accumulator, target, total_weight_);
    }
  }
  if (fieldsmode && pass_mode != kPassFlows)
    image_relace(field1_result, field2_result, output, parity1, parity2);
  last_frame_ = frame;
  return true;
}

bool FlowClientLoop::read_inputs(int i, int j) {
  kx_notify(KX_DEBUG, "... Reading input images %d and %d.\n", i, j);
  double start = kxmp_getclock();
  // The buffers are about to change: until both are read they hold no pair.
  image_index_ = kNone;
  if (!get_input_frame(image1, i, client_hook)) {
    kx_notify(KX_ERROR, "find_output_frame(): Image 1 get_input_frame(%d) override failed.\n", i);
    return fail(kErrImage1);
  }
  if (!get_input_frame(image2, j, client_hook)) {
    kx_notify(KX_ERROR, "find_output_frame(): Image 2 get_input_frame(%d) override failed.\n", j);
    return fail(kErrImage2);
  }
  if (!same_shape(image1, image2) ||
      !has_shape(image1, width, height, channels, pixel_type)) {
    kx_notify(KX_ERROR, "Images don't match (size/channels/type)\n");
    return fail(kErrMismatch);
  }
  kx_notify(KX_DEBUG, "... ... Done. Secs: %.3f\n", kxmp_getclock() - start);
  image_index_ = i;
  return true;
}

bool FlowClientLoop::obtain_flow(int i) {
  if (!poll()) return false;
  // The service's pair and flows are about to be replaced (or the buffer
  // refilled); until this succeeds neither cache describes them.
  inbetween_key_ = kNone;
  flow_index_ = kNone;
  if ((flow_reuse == kFlowCompute || flow_reuse == kFlowSave) && pass_mode != kPassRender)
    return compute_flow(i);
  return fetch_flow(i);
}

bool FlowClientLoop::compute_flow(int i) {
  image_data* first = image1;
  image_data* second = image2;
  if (fieldsmode) {
    const bool parity1 = fieldsmode == 3 || fieldsmode == 4;
    const bool parity2 = fieldsmode == 1 || fieldsmode == 3;
    image_delace(image1, field1_frame, 0, parity1, parity2);
    image_delace(image2, field2_frame, 0, parity1, parity2);
    first = field1_frame;
    second = field2_frame;
  }

  Step send("... Sending images to Orvisk.\n");
  if (!flow_client_new_pair(fci, first, second)) {
    kx_notify(KX_ERROR, "flow_client_new_pair() failed. fci->errcode=%d.\n", connection_code(fci));
    return fail(kErrFlowPair);
  }
  send.done();
  if (set_ofc_params && fci && !set_ofc_params(fci, i, client_hook)) {
    kx_notify(KX_ERROR, "set_ofc_params() failed.\n");
    return fail(kErrParamsCallback);
  }
  if (!poll()) return false;
  if (!send_setup(first)) return false;

  Step analyze("... Asking orvisk service to analyse motion.\n");
  if (!flow_client_analyze(fci)) {
    setup_done_ = false;
    kx_notify(KX_ERROR, "flow_client_analyze() failed. fci->errcode=%d.\n", connection_code(fci));
    return fail(kErrAnalyze);
  }
  if (fci->errcode == FLOW_ABORT_REQUEST_DONE) {
    // An estimator that was halted answers no later ANALYZE: the next pair
    // starts with a fresh set-up.
    setup_done_ = false;
    fci->errcode = FLOW_OK;
    return fail(kErrCancel);
  }
  analyze.done();
  if (!poll()) return false;

  Step retrieve("... Retrieving flow fields.\n");
  // The field lands in the buffer of the previous pair: a fresh frame-sized
  // buffer every pair costs its page faults again. The effects read the
  // flow by the loop's image size, so a field of any other shape is
  // refused rather than taken.
  if (!ensure_flow_buffer()) return false;
  if (!flow_client_get_flow_field(fci, flowfield)) {
    kx_notify(KX_ERROR, "Failed to get flow fields. fci->errcode=%d.\n", connection_code(fci));
    return fail(kErrGetFlows);
  }
  retrieve.done();
  if (!poll()) return false;

  if (flow_reuse == kFlowSave || pass_mode == kPassFlows) {
    if (!put_output_flowfield(flowfield, i, client_hook)) {
      kx_notify(KX_ERROR, "Failed to put flow fields to client.\n");
      return fail(kErrPutFlows);
    }
  }
  flow_index_ = i;
  return true;
}

bool FlowClientLoop::ensure_buffer(image_data*& buf, int buf_channels, int type, const char* what,
                                   int code) {
  if (keep_or_make(buf, width, height, buf_channels, type, nullptr)) return true;
  kx_notify(KX_ERROR, "Failed to allocate %s.\n", what);
  return fail(code);
}

bool FlowClientLoop::ensure_flow_buffer() {
  return ensure_buffer(flowfield, kFlowChannels, IMAGE_TYPE_FLOAT, "flow field buffer",
                       kErrFlowBuffer);
}

bool FlowClientLoop::fetch_flow(int i) {
  if (!poll()) return false;
  if (!ensure_flow_buffer()) return false;
  if (set_ofc_params && fci && !set_ofc_params(fci, i, client_hook)) {
    kx_notify(KX_ERROR, "set_ofc_params() failed.\n");
    return fail(kErrParamsCallback);
  }
  if (!get_input_flowfield(flowfield, i, client_hook)) {
    kx_notify(KX_ERROR, "Failed to get flow fields from client.\n");
    return fail(kErrGetClientFlows);
  }
  return true;
}

bool FlowClientLoop::render_sample(int i, double f, int k) {
  if (!poll()) return false;
  const bool parity1 = fieldsmode == 3 || fieldsmode == 4;
  const bool parity2 = fieldsmode == 1 || fieldsmode == 3;

  image_data* first = image1;
  image_data* second = image2;
  int key = i;
  position_ = f;
  int first_field = -1, second_field = -1;
  image_data* first_source = image1;
  image_data* second_source = image2;
  if (fieldsmode) {
    first = field1_frame;
    second = field2_frame;
    if (f <= 0.5) {
      // Both fields of frame i: the second field lies half a frame later.
      first_field = 0, second_field = 1;
      second_source = image1;
      position_ = 2.0 * f;
      key = 2 * i;
    } else {
      first_field = 1, second_field = 0;
      position_ = 2.0 * (f - 0.5);
      key = 2 * i + 1;
    }
  }

  if (key != inbetween_key_) {
    if (fieldsmode) {
      image_delace(first_source, first, first_field, parity1, parity2);
      image_delace(second_source, second, second_field, parity1, parity2);
    }
    inbetween_key_ = kNone;
    Step send("... Sending images for in-betweening.\n");
    if (!flow_client_new_pair(fci, first, second)) {
      kx_notify(KX_ERROR, "flow_client_new_pair() failed. fci->errcode=%d.\n", connection_code(fci));
      return fail(kErrInbetweenPair);
    }
    send.done();
    inbetween_key_ = key;
    inbetween_first_ = first;
    inbetween_second_ = second;
  }
  if (!poll()) return false;

  if (!send_setup(first)) return false;
  if (flow_index_ != i || pass_mode == kPassRender) {
    Step set("... Setting the flow field in Orvisk.\n");
    if (!flowfield || !flow_client_set_flow_field(fci, flowfield)) {
      kx_notify(KX_ERROR, "Failed to set flow fields. fci->errcode=%d.\n", connection_code(fci));
      return fail(kErrSetFlows);
    }
    set.done();
    flow_index_ = i;
  }
  if (!poll()) return false;

  double start = kxmp_getclock();
  float v = static_cast<float>(position_);
  // Every sample lands in one buffer of the loop's own shape; an image of
  // any other shape is refused rather than accumulated past its end.
  if (!ensure_buffer(inbetween_, channels, pixel_type, "in-between buffer", kErrInbetween))
    return false;
  if (!flow_client_do_inbetween_at_val_into(fci, v, v, inbetween_)) {
    kx_notify(KX_ERROR, "flow_client_do_inbetween_at_val() failed. fci->errcode=%d.\n",
              connection_code(fci));
    return fail(kErrInbetween);
  }
  kx_notify(KX_DEBUG, "... ... ... Sample Done. OutFrame:%d Sample:%d Secs:%.3f\n", frame_, k,
            kxmp_getclock() - start);
  flow_client_add_sample(inbetween_, weight_, accumulator);
  total_weight_ += weight_;
  return true;
}
