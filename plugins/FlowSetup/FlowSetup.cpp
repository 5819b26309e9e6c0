// The flow loop's callbacks over a FlowLoopHook.
#include "FlowSetup.h"

#include "FlowJob.h"
#include "imagelib_resample.h"

#include <cstdlib>
#include <strings.h>

namespace {

FlowLoopHook* hook_of(void* hook) { return static_cast<FlowLoopHook*>(hook); }

// The current job's name, or null when there is no job to store flows in.
char* current_job(FlowLoopHook* h) {
    if (!h || !h->sd_job) return nullptr;
    int error = 0;
    char* name = h->sd_job->get_current_job_name(error);
    if (!name || strcasecmp(name, "<none>") == 0) return nullptr;
    return name;
}

}  // namespace

bool read_input_framea(image_data* into, int frame, void* hook) {
    FlowLoopHook* h = hook_of(hook);
    if (!h || !into || !h->sd_source) return false;
    if (h->sd_frame_cache && (h->sd_frame_cache->width != into->width || h->sd_frame_cache->height != into->height)) {
        delete h->sd_frame_cache;
        h->sd_frame_cache = nullptr;
    }
    if (!h->sd_frame_cache) h->sd_frame_cache = new ImageKx(into->width, into->height, 1.0f);
    h->sd_source->GetValue(static_cast<double>(frame), h->sd_frame_cache);
    if (!h->sd_frame_cache) return false;
    return from_KxImage(into, h->sd_frame_cache);
}

bool write_output_flowfielda(image_data* flows, int frame, void* hook) {
    FlowLoopHook* h = hook_of(hook);
    char* job = current_job(h);
    if (!job) return false;
    int error = 0;
    return h->sd_job->write_job_flowfield(job, flows, static_cast<double>(frame), error);
}

bool read_input_flowfielda(image_data* into, int frame, void* hook) {
    FlowLoopHook* h = hook_of(hook);
    char* job = current_job(h);
    if (!job || !into) return false;
    int error = 0;
    image_data* stored = h->sd_job->read_job_flowfield(job, static_cast<double>(frame), error);
    if (!stored) return false;
    bool ok;
    // A field of another size is resampled; its vectors keep their values.
    if (stored->width == into->width && stored->height == into->height && stored->channels == into->channels &&
        stored->type == into->type)
        ok = image_data_copy(stored, into);
    else
        ok = image_scale(stored, into, 1, false);
    image_data_delete(stored);
    return ok;
}

bool set_ofc_paramsa(flow_client_info* fci, int, void* hook) {
    FlowLoopHook* h = hook_of(hook);
    if (!h || !fci) return false;
    flow_setup_write_block(fci->params, *h);
    return true;
}

bool get_cancel_flaga(int& cancel, void* hook) {
    FlowLoopHook* h = hook_of(hook);
    if (!h) return false;
    cancel = h->sd_owner && h->sd_owner->AbortRender() ? 1 : 0;
    return true;
}

void flow_setup_install_callbacks(FlowClientLoop* loop) {
    loop->set_get_input_frame(read_input_framea);
    loop->set_put_output_flowfield(write_output_flowfielda);
    loop->set_get_input_flowfield(read_input_flowfielda);
    loop->set_set_ofc_params(set_ofc_paramsa);
    loop->set_get_cancel_flag(get_cancel_flaga);
}

void flow_setup_release(FlowLoopHook& h) {
    delete h.sd_frame_cache;
    h.sd_frame_cache = nullptr;
    if (h.sd_image1) image_data_delete(h.sd_image1);
    if (h.sd_image2) image_data_delete(h.sd_image2);
    h.sd_image1 = h.sd_image2 = nullptr;
    if (h.sd_fci) {
        if (h.sd_fci->connected) flow_client_close(h.sd_fci);
        std::free(h.sd_fci);
        h.sd_fci = nullptr;
    }
}
