// The Mendrow effect: the running sums of the three styles, the motion
// path through the flow loop, and the member callbacks of its controls.
#include "Mendrow.h"

#include "FlowJob.h"
#include "KxCallbacks.h"
#include "imagelib_resample.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr double kEmphasisCap = 100.0;
constexpr unsigned kAllChannels = 15;
constexpr unsigned kRedAlpha = 9, kGreenAlpha = 10, kBlueAlpha = 12;

void delete_image(image_data*& img) {
    if (img) image_data_delete(img);
    img = nullptr;
}

image_data* new_zeroed(int w, int h, int type) {
    image_data* img = image_data_create(w, h, 4, type, 1);
    if (img) image_data_zero(img);
    return img;
}

}  // namespace

MendrowInfo::MendrowInfo() : status_value{} {
    std::snprintf(status_value, sizeof status_value, "Ready. ");
    status.value = status_value;
}

Mendrow::Mendrow() {
    loop = new FlowClientLoop();
    loop->set_get_input_frame(read_input_framee);
    loop->set_put_output_flowfield(write_output_flowfielde);
    loop->set_get_input_flowfield(read_input_flowfielde);
    loop->set_set_ofc_params(set_ofc_paramse);
    loop->set_get_cancel_flag(get_cancel_flage);
    job = new FlowJob();
    flow_trail_hook_init(hook, job, this);
    centre_handle.SetColour(65535, 65535, 65535, 65535);
}

Mendrow::~Mendrow() {
    flow_setup_release(hook);
    delete job;
    delete loop;
    delete source_frame;
    delete matte_frame;
    delete_image(scratch_image);
    delete_buffers();
    delete_image(motion_enter);
    delete_image(motion_leave);
    for (image_data*& kept : kept_sums) delete_image(kept);
}

// The loop's callbacks under Mendrow's names.
bool read_input_framee(image_data* into, int frame, void* hook) { return flow_trail_read_frame(into, frame, hook); }
bool write_output_flowfielde(image_data* flows, int frame, void* hook) {
    return flow_trail_write_flowfield(flows, frame, hook);
}
bool read_input_flowfielde(image_data* into, int frame, void* hook) {
    return flow_trail_read_flowfield(into, frame, hook);
}
bool set_ofc_paramse(flow_client_info* info, int frame, void* hook) { return set_ofc_paramsa(info, frame, hook); }
bool get_cancel_flage(int& cancel, void* hook) { return get_cancel_flaga(cancel, hook); }

double Mendrow::hyperb_double(double x, double a) { return flow_trail_hyperb(x, a, kEmphasisCap); }
double Mendrow::invhyperb_double(double y, double a) { return flow_trail_invhyperb(y, a, kEmphasisCap); }
void Mendrow::convert_float_to_yuv(image_data* from, image_data* to, double a) {
    flow_trail_to_yuv(from, to, a, kEmphasisCap);
}
void Mendrow::convert_yuv_to_float(image_data* from, image_data* to, double a) {
    flow_trail_from_yuv(from, to, a, kEmphasisCap);
}

void Mendrow::SetStatusDisplay(const char* text) { status.SetValue(frame, text); }

void Mendrow::delete_buffers() {
    for (image_data** p : {&frame_image, &leave_image, &enter_image, &average_image, &trail_sum, &red_sum, &green_sum,
                           &blue_sum, &yuv_sum, &yuv_leave, &yuv_enter})
        delete_image(*p);
}

bool Mendrow::rebuild_buffers() {
    delete_buffers();
    for (image_data** p : {&trail_sum, &red_sum, &green_sum, &blue_sum, &yuv_sum, &yuv_leave, &yuv_enter, &leave_image,
                           &enter_image, &average_image})
        *p = new_zeroed(width, height, IMAGE_TYPE_FLOAT);
    frame_image = new_zeroed(width, height, IMAGE_TYPE_U16);
    for (image_data* p : {frame_image, leave_image, enter_image, average_image, trail_sum, red_sum, green_sum,
                          blue_sum, yuv_sum, yuv_leave, yuv_enter})
        if (!p) return false;
    return true;
}

// The window's mean of the Boost sum back in RGB, 16-bit, into `out`.
void Mendrow::boost_mean_into(image_data* out, int e, double a) {
    image_data_copy(yuv_sum, average_image);
    flow_trail_divide(average_image, e);
    convert_yuv_to_float(average_image, enter_image, a);
    flow_trail_float_to_u16(enter_image, out);
}

// The window's mean of the Straight sum, 16-bit, into `out`.
void Mendrow::straight_mean_into(image_data* out, int e) {
    image_data_copy(trail_sum, average_image);
    flow_trail_divide(average_image, e);
    flow_trail_float_to_u16(average_image, out);
}

// The merged means of the Stagger sums, 16-bit, into `out`. Each mean holds
// only its own colour (and its window's alpha): their sum is the frame.
void Mendrow::stagger_mean_into(image_data* out) {
    struct Window {
        image_data* sum;
        image_data* mean;
        int length;
    } windows[3] = {{red_sum, yuv_sum, endurance_red.value},
                    {green_sum, yuv_leave, endurance_green.value},
                    {blue_sum, yuv_enter, endurance_blue.value}};
    for (Window& w : windows) {
        image_data_copy(w.sum, w.mean);
        flow_trail_divide(w.mean, w.length);
    }
    image_data_copy(yuv_sum, average_image);
    flow_trail_add(average_image, yuv_leave);
    flow_trail_add(average_image, yuv_enter);
    flow_trail_float_to_u16(average_image, out);
}

void Mendrow::mean_of_sums_into(image_data* out, bool motion) {
    int e = endurance.value;
    double a = bright_emphasis.value;
    if (motion) {
        if (style_motion.value == 2) boost_mean_into(out, e, a);
        else straight_mean_into(out, e);
        return;
    }
    switch (style.value) {
    case MENDROW_STAGGER: stagger_mean_into(out); break;
    case MENDROW_BOOST: boost_mean_into(out, e, a); break;
    default: straight_mean_into(out, e); break;
    }
}

// Frame n with its matte into frame_image (16-bit) and `into_float`. The
// current frame of a restart comes straight from the host's frames.
bool Mendrow::read_with_matte(int n, bool current, image_data* into_float) {
    bool ok;
    ImageKx* matte = nullptr;
    if (current) {
        ok = from_KxImage(frame_image, input.image);
        matte = matte_clip.image;
    } else {
        // A frame the host cannot give fails the read: the stale picture in
        // source_frame must not enter the running sums.
        ok = input.GetValue(static_cast<double>(n), source_frame) && from_KxImage(frame_image, source_frame);
        if (matte_clip.image) {
            if (!keep_frame_image(matte_frame)) return false;
            matte_frame->CopyValues(matte_clip.image, 1.0f, 1.0f, 1.0f, 1.0f);
            matte_clip.GetValue(static_cast<double>(n), matte_frame);
            matte = matte_frame;
        }
    }
    if (ok) ok = flow_trail_apply_matte(frame_image, matte, matte_premultiply.value, scratch_image);
    return ok && flow_trail_u16_to_float(frame_image, into_float);
}

image_data** Mendrow::working_sum(int i) {
    image_data** sums[kSums] = {&trail_sum, &red_sum, &green_sum, &blue_sum, &yuv_sum};
    return sums[i];
}

unsigned Mendrow::sums_in_use(bool motion) const {
    int s = motion ? (style_motion.value == 2 ? MENDROW_BOOST : MENDROW_STRAIGHT) : style.value;
    switch (s) {
    case MENDROW_STAGGER: return 2 | 4 | 8;
    case MENDROW_BOOST: return 16;
    default: return 1;
    }
}

bool Mendrow::take_kept_sums(bool motion) {
    unsigned use = sums_in_use(motion);
    for (int i = 0; i < kSums; ++i)
        if ((use >> i) & 1) {
            // The working set handed over at the last restart may be of the
            // size before it.
            image_data* w = image_data_keep(*working_sum(i), width, height, 4, IMAGE_TYPE_FLOAT);
            if (!w || !image_data_copy(kept_sums[i], w)) return false;
        }
    return true;
}

void Mendrow::keep_working_sums() {
    // The sums the style leaves alone serve it as scratch images: they stay.
    unsigned use = sums_in_use(with_motion_value == 1);
    for (int i = 0; i < kSums; ++i)
        if ((use >> i) & 1) std::swap(kept_sums[i], *working_sum(i));
}

int Mendrow::ProcessFrame() {
    if (!flow_trail_begin_frame(*this)) return 0;
    flow_trail_status_text[0] = '\0';  // this frame's word only
    imagelib_executor_scope rows(static_cast<PluginKx*>(this), lib_mp_exec);
    if (!keep_frame_image(source_frame)) {
        end_call(false);
        return 0;
    }
    // Where the kept sums stand decides the call: the frame they hold last
    // is shown again from them (a re-render must not add it twice), the next
    // frame steps them on (through any frames just before it that they
    // missed), and any other frame starts them afresh there. The
    // window's first frame is the frame as read, not a mean: taken back out
    // of the float sums it would lose a level here and there, so it is made
    // again as it was made the first time.
    bool motion = with_motion_value == 1;
    bool only_save = motion && type.value == MENDROW_ONLY_SAVE;
    frame_restart = restart_pending || !sums_valid || (current_frame == sums_frame && current_frame == start_frame);
    bool again = !frame_restart && current_frame == sums_frame && !only_save;
    if (!frame_restart && !again &&
        !(current_frame > sums_frame && current_frame <= sums_frame + 1 + kMostFramesStepped))
        frame_restart = true;
    // Sums of another style or size than the frame's are no window of it.
    unsigned use = sums_in_use(motion);
    for (int i = 0; i < kSums; ++i)
        if ((use >> i) & 1) {
            const image_data* k = kept_sums[i];
            if (!k || k->width != width || k->height != height) frame_restart = true;
        }
    if (frame_restart) again = false;
    if (frame_restart) {
        if (AbortRender()) {
            end_call(false);
            return 0;
        }
        frame_start = current_frame;
        if (!rebuild_buffers()) {
            PrintError(const_cast<char*>("Mendrow: not enough memory for the trail."));
            delete_buffers();
            end_call(false);
            return 0;
        }
    } else {
        frame_start = start_frame;
        if ((!frame_image && !rebuild_buffers()) || !take_kept_sums(motion)) {
            end_call(false);
            return 0;
        }
    }
    if (again) {
        mean_of_sums_into(frame_image, motion);
        finish(frame_image, true);
        return 0;
    }
    if (motion) motion_path();
    else still_path();
    return 0;
}

// Keeps `image` a framework image of the frame's size, made as a fresh one
// would be; false when its memory cannot be had.
bool Mendrow::keep_frame_image(ImageKx*& image) {
    if (image && image->width == width && image->height == height) return true;
    delete image;
    image = new ImageKx(width, height, 1.0f);
    return image->width == width && image->height == height;
}

// Ends a call that leaves the result as it stands.
void Mendrow::end_call(bool ok) {
    if (ok) SetStatusDisplay(flow_setup_ready_status(flow_trail_status_text));
    if (result.image && input.image) result.image->CopyAlpha(input.image);
}

bool Mendrow::still_step(int n) {
    int e = endurance.value;
    int er = endurance_red.value, eg = endurance_green.value, eb = endurance_blue.value;
    double a = bright_emphasis.value;
    int L = std::max(n - e, frame_start);
    int LR = std::max(n - er, frame_start);
    int LG = std::max(n - eg, frame_start);
    int LB = std::max(n - eb, frame_start);
    bool ok = read_with_matte(n, false, enter_image);
    switch (style.value) {
    case MENDROW_STAGGER: {
        struct Window {
            int leave;
            unsigned mask;
            image_data* sum;
        } windows[3] = {{LR, kRedAlpha, red_sum}, {LG, kGreenAlpha, green_sum}, {LB, kBlueAlpha, blue_sum}};
        for (Window& w : windows) {
            ok = read_with_matte(w.leave, false, leave_image) && ok;
            image_data_zero(trail_sum);
            image_data_copy_channels(leave_image, trail_sum, w.mask);
            flow_trail_sub(w.sum, trail_sum);
            image_data_copy_channels(enter_image, trail_sum, w.mask);
            flow_trail_add(w.sum, trail_sum);
        }
        break;
    }
    case MENDROW_BOOST:
        ok = read_with_matte(L, false, leave_image) && ok;
        convert_float_to_yuv(leave_image, yuv_leave, a);
        convert_float_to_yuv(enter_image, yuv_enter, a);
        flow_trail_sub(yuv_sum, yuv_leave);
        flow_trail_add(yuv_sum, yuv_enter);
        break;
    default:
        ok = read_with_matte(L, false, leave_image) && ok;
        flow_trail_sub(trail_sum, leave_image);
        flow_trail_add(trail_sum, enter_image);
        break;
    }
    return ok;
}

bool Mendrow::still_path() {
    hook.sd_mode = 1;
    flow_setup_disconnect(hook);
    result.image->CopyValues(input.image, 1.0f, 1.0f, 1.0f, 1.0f);
    SetStatusDisplay("Ready.");
    int e = endurance.value;
    int er = endurance_red.value, eg = endurance_green.value, eb = endurance_blue.value;
    double a = bright_emphasis.value;
    bool ok = true;
    if (frame_restart) {
        ok = read_with_matte(current_frame, true, trail_sum);
        switch (style.value) {
        case MENDROW_STAGGER:
            image_data_copy_channels(trail_sum, red_sum, kRedAlpha);
            image_data_copy_channels(trail_sum, green_sum, kGreenAlpha);
            image_data_copy_channels(trail_sum, blue_sum, kBlueAlpha);
            flow_trail_scale(red_sum, er);
            flow_trail_scale(green_sum, eg);
            flow_trail_scale(blue_sum, eb);
            break;
        case MENDROW_BOOST:
            convert_float_to_yuv(trail_sum, yuv_sum, a);
            flow_trail_scale(yuv_sum, e);
            boost_mean_into(frame_image, e, a);
            break;
        default:
            flow_trail_scale(trail_sum, e);
            break;
        }
    } else {
        for (int n = sums_frame + 1; n <= current_frame; ++n) ok = still_step(n) && ok;
        mean_of_sums_into(frame_image, false);
    }
    finish(frame_image, ok);
    return ok;
}

void Mendrow::finish(image_data* out, bool ok) {
    if (blurring.value > 0 && do_blur.value) {
        if (!image_gaussian_blur(out, blurring.value, blurring.value, kAllChannels))
            std::fprintf(stderr, "image_gaussian_blur() failed!\n");
    }
    if (composite.value && background.image) {
        image_data* bg = image_data_keep(scratch_image, width, height, 4, IMAGE_TYPE_U16);
        if (bg && from_KxImage(bg, background.image))
            image_composite_porterduff(out, out, 1, bg, pre_multiplied.value, -1, -1, -1, -1);
    }
    if (!to_KxImage(out, result.image)) {
        PrintError(const_cast<char*>("Failed to set output image."));
        SetStatusDisplay("ERROR: Failed to set output image.");
        ok = false;
    }
    settle(ok);
    end_call(ok);
}

void Mendrow::settle(bool ok) {
    // A frame short of memory fails as a whole: the kept window stays as the
    // last good frame left it, for the next frame to step on. Any other
    // failure leaves sums that cannot be trusted: the next frame starts them
    // again.
    if (kx_frame_short_of_memory()) return;
    if (!ok) {
        sums_valid = false;
        return;
    }
    keep_working_sums();
    restart_pending = 0;
    start_frame = frame_start;
    sums_valid = true;
    sums_frame = current_frame;
}

bool Mendrow::render_motion(int n, image_data*& copy) {
    // A warning of either render (a resampled stored flow) stays for the
    // frame's status; a failure replaces it with its own text, or the
    // loop's.
    if (loop->find_output_frame(n) && loop->output) {
        if (copy && image_data_copy(loop->output, copy)) return true;
        delete_image(copy);
        copy = image_data_copy(loop->output);
        if (copy) return true;
    }
    if (!flow_setup_is_failure(flow_trail_status_text))
        flow_setup_loop_failure(loop, hook, flow_trail_status_text, sizeof flow_trail_status_text);
    SetStatusDisplay(flow_trail_status_text);
    return false;
}

bool Mendrow::motion_step(int n) {
    int leave = std::max(n - endurance.value, frame_start);
    bool entered = render_motion(n, motion_enter);
    if (AbortRender()) return false;
    bool ok = entered && render_motion(leave, motion_leave);
    if (entered && n == current_frame) to_KxImage(motion_enter, result.image);
    if (!ok) return false;
    double a = bright_emphasis.value;
    flow_trail_u16_to_float(motion_leave, leave_image);
    flow_trail_u16_to_float(motion_enter, enter_image);
    if (style_motion.value == 2) {
        convert_float_to_yuv(leave_image, yuv_leave, a);
        convert_float_to_yuv(enter_image, yuv_enter, a);
        flow_trail_sub(yuv_sum, yuv_leave);
        flow_trail_add(yuv_sum, yuv_enter);
    } else {
        flow_trail_sub(trail_sum, leave_image);
        flow_trail_add(trail_sum, enter_image);
    }
    return true;
}

bool Mendrow::motion_path() {
    if (AbortRender()) {
        end_call(false);
        return false;
    }
    // Until a frame has gone through, a restart stays pending: the sums
    // start from a frame that was rendered, never from zero.
    if (!flow_trail_connect_for_motion(*this, "Mendrows")) {
        sums_valid = false;
        end_call(false);
        return false;
    }
    bool ok = flow_trail_program_effect(*this);
    if (!ok && AbortRender()) {
        end_call(false);
        return false;
    }
    bool only_save = type.value == MENDROW_ONLY_SAVE;
    if (!frame_restart && !only_save) {
        for (int n = sums_frame + 1; ok && n <= current_frame; ++n) {
            ok = motion_step(n);
            if (AbortRender()) {
                end_call(false);
                return false;
            }
        }
        if (!ok) {
            // The sums took nothing in.
            settle(false);
            end_call(false);
            return false;
        }
        if (style_motion.value == 2) boost_mean_into(frame_image, endurance.value, bright_emphasis.value);
        else straight_mean_into(frame_image, endurance.value);
        finish(frame_image, true);
        return true;
    }
    bool entered = ok && render_motion(current_frame, motion_enter);
    ok = entered;
    if (AbortRender()) {
        end_call(false);
        return false;
    }
    // At a restart the leaving frame is the current frame, rendered a
    // second time.
    if (!only_save && ok) ok = render_motion(current_frame, motion_leave);
    if (entered) to_KxImage(motion_enter, result.image);
    if (!ok || only_save) {
        // The sums took nothing in: the next frame that needs them starts
        // them; a failed restart stays pending.
        if (!kx_frame_short_of_memory()) sums_valid = false;
        end_call(ok);
        return ok;
    }
    int e = endurance.value;
    double a = bright_emphasis.value;
    flow_trail_u16_to_float(motion_enter, trail_sum);
    if (style_motion.value == 2) {
        convert_float_to_yuv(trail_sum, yuv_sum, a);
        flow_trail_scale(yuv_sum, e);
        boost_mean_into(motion_enter, e, a);
    } else {
        flow_trail_scale(trail_sum, e);
    }
    image_data_copy(motion_enter, frame_image);
    finish(frame_image, true);
    return true;
}

// ---------------------------------------------------------------------------
// Member callbacks.

void Mendrow::restart() { restart_pending = 1; }

void Mendrow::show_endurance_for_style(int s) {
    bright_emphasis.Hide(s != MENDROW_BOOST);
    endurance.Hide(s == MENDROW_STAGGER);
    bool per_channel = s == MENDROW_STAGGER;
    endurance_red.Hide(!per_channel);
    endurance_green.Hide(!per_channel);
    endurance_blue.Hide(!per_channel);
}

void Mendrow::show_endurance_for_motion_style() {
    bright_emphasis.Hide(style_motion.value != 2);
    endurance.Hide(false);
    endurance_red.Hide(true);
    endurance_green.Hide(true);
    endurance_blue.Hide(true);
}

void Mendrow::OppsCB(ControlKx*, double) {
    flow_setup_invalidate(loop);
    restart();
    bool on = with_motion.value;
    type.Hide(!on);
    blurring.Hide(!do_blur.value);
    style.Hide(on);
    style_motion.Hide(!on);
    if (on) show_endurance_for_motion_style();
    else show_endurance_for_style(style.value);
    status.Hide(!on);
    image_type.Hide(!on);
}

void Mendrow::ProcessTypeCB(ControlKx*, double) {
    flow_setup_invalidate(loop);
    restart();
    flow_trail_show_for_type(type.value, status, image_type, do_blur, blurring);
}

void Mendrow::ImageTypeCB(ControlKx*, double) { flow_tuning_image_type_cb(image_type, hook, loop); }

void Mendrow::DoStyleCB(ControlKx*, double) {
    show_endurance_for_style(style.value);
    restart();
}

void Mendrow::DoStyleMCB(ControlKx*, double) {
    show_endurance_for_motion_style();
    restart();
}

void Mendrow::DoBlurCB(ControlKx*, double) { blurring.Hide(!do_blur.value); }

FLOW_TUNING_MEMBER_CALLBACK_BODIES(Mendrow)
FLOW_TRAIL_MEMBER_CALLBACK_BODIES(Mendrow)

void Mendrow::SyncControls() {
    blurring.Hide(!do_blur.value);
    DoStyleCB(&style, frame);
    show_endurance_for_motion_style();
    restart();
    pre_multiplied.Hide(!composite.value);
    restart();
    matte_premultiply.Hide(!use_matte.value);
    restart();
    ProcessTypeCB(&type, frame);
    OppsCB(&with_motion, frame);
}
