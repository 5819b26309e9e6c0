// The Caskell effect: the persistence trail, its motion path through the
// flow loop, and the member callbacks of its controls.
#include "Caskell.h"

#include "FlowJob.h"
#include "KxCallbacks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr double kEmphasisCap = 50.0;
// Channel masks with one bit a channel: 15 takes all four, 8 only the fourth, alpha. Endurance and
// Fluctuate scale with kAlpha and so leave the colours alone, while the blur takes every channel.
constexpr unsigned kAllChannels = 15;
constexpr unsigned kAlpha = 8;
constexpr int kOver = 1;

// Takes the pointer by reference so that it is null afterwards; a null image is skipped.
void delete_image(image_data*& img) {
    if (img) image_data_delete(img);
    img = nullptr;
}

}  // namespace

CaskellInfo::CaskellInfo() : status_value{} {
    std::snprintf(status_value, sizeof status_value, "Ready. ");
    // The control shows this object's own buffer, so the buffer has to live as long as the control
    // does.
    status.value = status_value;
}

bool read_input_frameb(image_data* into, int frame, void* hook) { return flow_trail_read_frame(into, frame, hook); }
bool write_output_flowfieldb(image_data* flows, int frame, void* hook) {
    return flow_trail_write_flowfield(flows, frame, hook);
}
bool read_input_flowfieldb(image_data* into, int frame, void* hook) {
    return flow_trail_read_flowfield(into, frame, hook);
}
bool set_ofc_paramsb(flow_client_info* info, int frame, void* hook) { return set_ofc_paramsa(info, frame, hook); }
bool get_cancel_flagb(int& cancel, void* hook) { return get_cancel_flaga(cancel, hook); }

// The loop gets its callbacks and the job is made before the hook is set up, because the hook is
// handed both the job and this object.
Caskell::Caskell() {
    loop = new FlowClientLoop();
    loop->set_get_input_frame(read_input_frameb);
    loop->set_put_output_flowfield(write_output_flowfieldb);
    loop->set_get_input_flowfield(read_input_flowfieldb);
    loop->set_set_ofc_params(set_ofc_paramsb);
    loop->set_get_cancel_flag(get_cancel_flagb);
    job = new FlowJob();
    flow_trail_hook_init(hook, job, this);
    hook.sd_report_found = 1;
    centre_handle.SetColour(65535, 65535, 65535, 65535);
}

Caskell::~Caskell() {
    // The hook is released first, while the job and the loop still exist.
    flow_setup_release(hook);
    delete job;
    delete loop;
    delete_image(trail_image);
    delete_image(frame_image);
    delete_image(scratch_image);
    delete_image(next_image);
}

double Caskell::hyperb_double(double x, double a) { return flow_trail_hyperb(x, a, kEmphasisCap); }
double Caskell::invhyperb_double(double y, double a) { return flow_trail_invhyperb(y, a, kEmphasisCap); }
void Caskell::convert_float_to_yuv(image_data* from, image_data* to, double a) {
    flow_trail_to_yuv(from, to, a, kEmphasisCap);
}
void Caskell::convert_yuv_to_float(image_data* from, image_data* to, double a) {
    flow_trail_from_yuv(from, to, a, kEmphasisCap);
}

void Caskell::SetStatusDisplay(const char* text) { status.SetValue(frame, text); }

// The host's current Input frame with the current Matte as its alpha.
bool Caskell::read_with_matte(image_data* into) {
    // scratch_image holds the matte only during this call. output_trail() later reuses it for the
    // background, so the matte must be applied before then. A failed read skips the matte.
    return from_KxImage(into, input.image) && flow_trail_apply_matte(into, matte_clip.image, matte_premultiply.value, scratch_image);
}

void Caskell::fluctuate_alpha(image_data* img) {
    // Scales alpha in place: at 40 an alpha of 0.5 becomes 0.2. Values of 100 or more change
    // nothing.
    if (fluctuate.value < 100) image_multiply(img, fluctuate.value / 100.0, kAlpha);
}

bool Caskell::fade_and_blur_trail() {
    // Works on a copy, so trail_image stays intact until settle(). The scaling compounds from
    // frame to frame: with Endurance at 90, a mark's alpha is down to 0.9 * 0.9 * 0.9 = 0.729 of
    // its start after three frames.
    if (!image_data_copy(trail_image, next_image)) return false;
    image_multiply(next_image, endurance.value / 100.0, kAlpha);
    if (blurring.value > 0 && use_blur.value) {
        // A failed blur is only logged; the frame goes on with the faded trail.
        if (!image_gaussian_blur(next_image, blurring.value, blurring.value, kAllChannels))
            std::fprintf(stderr, "image_gaussian_blur() failed!\n");
    }
    return true;
}

// frame_image := the frame's trail (over the background with Composite),
// then into the result.
bool Caskell::output_trail() {
    if (composite.value && background.image) {
        // The background goes only into frame_image. next_image stays free of it, otherwise the
        // background would build up in the trail kept for later frames.
        image_data* bg = image_data_keep(scratch_image, width, height, 4, IMAGE_TYPE_U16);
        if (bg && from_KxImage(bg, background.image))
            image_composite_porterduff(frame_image, next_image, kOver, bg, pre_multiplied.value, -1, -1, -1, -1);
        else
            image_data_copy(next_image, frame_image);
    } else {
        image_data_copy(next_image, frame_image);
    }
    if (!to_KxImage(frame_image, result.image)) {
        PrintError(const_cast<char*>("Failed to set output image."));
        SetStatusDisplay("ERROR: Failed to set output image.");
        return false;
    }
    return true;
}

void Caskell::settle(bool made) {
    // The trail took the frame in once it was made, whether or not the
    // result could show it; a frame short of memory takes nothing.
    if (!made || kx_frame_short_of_memory()) return;
    // Swapping avoids a copy: the old trail becomes the buffer the next frame overwrites. On the
    // early return above, restart_pending keeps its value, so a restart that failed is tried again
    // on the next frame.
    std::swap(trail_image, next_image);
    restart_pending = 0;
}

void Caskell::end_call(bool ok) {
    if (ok) SetStatusDisplay(flow_setup_ready_status(flow_trail_status_text));
    // Done on failure too: the result carries the input's alpha, and the trail's own alpha lives
    // on only in trail_image.
    if (result.image && input.image) result.image->CopyAlpha(input.image);
}

int Caskell::ProcessFrame() {
    if (!flow_trail_begin_frame(*this)) return 0;
    flow_trail_status_text[0] = '\0';  // this frame's word only
    imagelib_executor_scope rows(static_cast<PluginKx*>(this), lib_mp_exec);
    if (restart_pending && AbortRender()) return 0;
    // A restart fills the frame's trail before it is read; the kept one is
    // of the size before when the size changed.
    image_data_keep(frame_image, width, height, 4, IMAGE_TYPE_U16);
    image_data_keep(next_image, width, height, 4, IMAGE_TYPE_U16);
    // A missing trail or one of another size can't be faded into this frame's buffers, so the
    // frame starts a new one.
    if (!restart_pending && (!trail_image || trail_image->width != width || trail_image->height != height))
        restart_pending = 1;
    if (!frame_image || !next_image) {
        PrintError(const_cast<char*>("Caskell: not enough memory for the trail."));
        end_call(false);
        return 0;
    }
    if (with_motion_value == 1) motion_path();
    else still_path();
    return 0;
}

void Caskell::still_path() {
    hook.sd_mode = 1;
    flow_setup_disconnect(hook);
    // Puts the plain input in the result first, so that there is a picture even if the trail can't
    // be made or shown.
    result.image->CopyValues(input.image, 1.0f, 1.0f, 1.0f, 1.0f);
    SetStatusDisplay("Ready.");
    bool ok;
    bool made = true;
    if (restart_pending) {
        ok = read_with_matte(next_image);
        fluctuate_alpha(next_image);
        // With no earlier trail to lie over, the frame is laid over itself. By the usual over rule
        // an alpha of 0.5 comes out as 0.5 + 0.5 * 0.5 = 0.75.
        image_composite_porterduff(next_image, next_image, kOver, next_image, pre_multiplied.value, -1, -1, -1, -1);
    } else {
        ok = read_with_matte(frame_image);
        fluctuate_alpha(frame_image);
        made = fade_and_blur_trail();
        if (made)
            image_composite_porterduff(next_image, frame_image, kOver, next_image, pre_multiplied.value, -1, -1, -1,
                                       -1);
    }
    // output_trail() comes before the read's own ok, so a trail that was made is still shown when
    // the read failed; ok then only withholds the ready status.
    ok = made && output_trail() && ok;
    settle(made);
    end_call(ok);
}

// Aborted frames return without settle() or end_call(), leaving the trail and any pending restart
// for the next call.
void Caskell::motion_path() {
    if (AbortRender()) return;
    if (!flow_trail_connect_for_motion(*this, "Caskells")) {
        end_call(false);
        return;
    }
    bool ok = flow_trail_program_effect(*this);
    if (!ok && AbortRender()) return;
    ok = ok && loop->find_output_frame(current_frame) && loop->output;
    if (!ok) {
        // A failure already reported in the status text is kept; the loop's general one is filled
        // in only when there is none.
        if (!flow_setup_is_failure(flow_trail_status_text))
            flow_setup_loop_failure(loop, hook, flow_trail_status_text, sizeof flow_trail_status_text);
        SetStatusDisplay(flow_trail_status_text);
    }
    if (AbortRender()) return;
    if (!ok) {
        end_call(false);
        return;
    }
    // This type ends once the loop has run: the trail isn't touched and a pending restart stays
    // pending.
    if (type.value == CASKELL_ONLY_SAVE) {
        end_call(true);
        return;
    }
    image_data* rendered = loop->output;
    // Scales the loop's own output image in place; it belongs to the loop and isn't freed here.
    fluctuate_alpha(rendered);
    if (restart_pending) {
        // The new trail is the rendering alone, saved before any compositing for display.
        image_data_copy(rendered, next_image);
        if (composite.value && background.image) {
            image_data* bg = image_data_keep(scratch_image, width, height, 4, IMAGE_TYPE_U16);
            if (bg && from_KxImage(bg, background.image))
                image_composite_porterduff(frame_image, rendered, kOver, bg, pre_multiplied.value, -1, -1, -1, -1);
        } else {
            image_composite_porterduff(frame_image, next_image, kOver, next_image, pre_multiplied.value, -1, -1, -1,
                                       -1);
        }
        if (!to_KxImage(frame_image, result.image)) {
            PrintError(const_cast<char*>("Failed to set output image."));
            SetStatusDisplay("ERROR: Failed to set output image.");
            ok = false;
        }
        settle(true);
    } else {
        bool made = fade_and_blur_trail();
        if (made)
            image_composite_porterduff(next_image, rendered, kOver, next_image, pre_multiplied.value, -1, -1, -1, -1);
        ok = made && output_trail();
        settle(made);
    }
    end_call(ok);
}

// ---------------------------------------------------------------------------
// Member callbacks.

void Caskell::OppsCB(ControlKx*, double) {
    // Switching motion changes where the frames come from, so both the loop's results and the
    // trail start afresh.
    flow_setup_invalidate(loop);
    restart();
    bool on = with_motion.value;
    type.Hide(!on);
    status.Hide(!on);
    image_type.Hide(!on);
    blurring.Hide(!use_blur.value);
}

void Caskell::ProcessTypeCB(ControlKx*, double) {
    flow_setup_invalidate(loop);
    restart();
    flow_trail_show_for_type(type.value, status, image_type, use_blur, blurring);
}

void Caskell::ImageTypeCB(ControlKx*, double) { flow_tuning_image_type_cb(image_type, hook, loop); }

void Caskell::DoBlurCB(ControlKx*, double) { blurring.Hide(!use_blur.value); }

FLOW_TUNING_MEMBER_CALLBACK_BODIES(Caskell)
FLOW_TRAIL_MEMBER_CALLBACK_BODIES(Caskell)

void Caskell::SyncControls() {
    blurring.Hide(!use_blur.value);
    pre_multiplied.Hide(!composite.value);
    restart();
    matte_premultiply.Hide(!use_matte.value);
    restart();
    ProcessTypeCB(&type, frame);
    // Runs after ProcessTypeCB so that its hiding of the motion controls has the last word when
    // With Motion is off.
    OppsCB(&with_motion, frame);
}
