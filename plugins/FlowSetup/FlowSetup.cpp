// The flow loop's callbacks over a FlowLoopHook.
#include "FlowSetup.h"

#include "FlowJob.h"
#include "flow_store.h"
#include "imagelib_fileio.h"
#include "kx_files.h"
#include "KxCallbacks.h"
#include "imagelib_resample.h"
#include "kx_variables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

FlowLoopHook* hook_of(void* hook) { return static_cast<FlowLoopHook*>(hook); }

const char* const kLocalServiceHost = "localhost";

// The current job's name, or null when there is no job to store flows in.
char* current_job(FlowLoopHook* h) {
    if (!h || !h->sd_job) return nullptr;
    int error = 0;
    char* name = h->sd_job->get_current_job_name(error);
    if (!name || strcasecmp(name, "<none>") == 0) return nullptr;
    return name;
}

}  // namespace

void flow_setup_hook_init(FlowLoopHook& h, FlowJob* job, PluginKx* owner) {
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    h.sd_looptype = 1;
    h.sd_reusemode = FlowClientLoop::kFlowCompute;
    flow_setup_apply_preset(h, kFlowPresetFast);
    h.sd_job = job;
    h.sd_owner = owner;
}

bool flow_setup_take_field(image_data* stored, image_data* into) {
    bool ok;
    if (stored->width == into->width && stored->height == into->height && stored->channels == into->channels &&
        stored->type == into->type)
        ok = image_data_copy(stored, into);
    else
        ok = image_scale(stored, into, 1, false);
    image_data_delete(stored);
    return ok;
}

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
    return flow_setup_take_field(stored, into);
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
    delete h.sd_matte_cache;
    h.sd_frame_cache = h.sd_matte_cache = nullptr;
    if (h.sd_image1) image_data_delete(h.sd_image1);
    if (h.sd_image2) image_data_delete(h.sd_image2);
    h.sd_image1 = h.sd_image2 = nullptr;
    flow_setup_disconnect(h);
}

const char* flow_setup_service_host() {
    static char host[kVariableStaticSize];
    if (get_variable_static("FLOW_SERVER", host) && host[0]) return host;
    return kLocalServiceHost;
}

flow_client_info* flow_setup_open(const char* plural, char* status, size_t status_size, size_t message_size) {
    const char* host = flow_setup_service_host();
    std::vector<char> message(message_size > 0 ? message_size : 1, '\0');
    flow_client_info* f = flow_client_open(host);
    if (!f) {
        std::snprintf(message.data(), message.size(), "Cannot contact Orvisk service on %s.", host);
        PrintError(message.data());
        std::snprintf(status, status_size, "ERROR: No Orvisk service on %s.", host);
        return nullptr;
    }
    if (f->connected) return f;
    const char* code = flow_client_errcode_to_string(f->errcode);
    if (f->errcode == FLOW_CANNOT_OPEN_BUSY) {
        std::snprintf(message.data(), message.size(), "Orvisk service on %s already BUSY.", host);
        std::snprintf(status, status_size, "W: Orvisk BUSY (Multiple %s?).", plural);
    } else {
        if (f->errcode == FLOW_CANNOT_OPEN_ERROR)
            std::snprintf(message.data(), message.size(), "Cannot contact/open Orvisk service on %s.", host);
        else
            std::snprintf(message.data(), message.size(), "Cannot contact/open Orvisk service on %s. Reason UNKNOWN.",
                          host);
        std::snprintf(status, status_size, "E: No Orvisk: %s.", code ? code : "");
    }
    PrintError(message.data());
    // Nothing is open: the record goes, and the next frame tries again.
    std::free(f);
    return nullptr;
}

bool flow_setup_connect(FlowLoopHook& h, const char* plural, char* status, size_t status_size, size_t message_size) {
    if (!h.sd_fci) h.sd_fci = flow_setup_open(plural, status, status_size, message_size);
    return h.sd_fci != nullptr;
}

bool flow_setup_find_flow(FlowClientLoop* loop, FlowLoopHook& h, int w, int h_pixels, int n, bool save,
                          char* status, size_t status_size) {
    loop->set_fci(h.sd_fci);
    loop->set_client_hook(&h);
    loop->set_image_par(w, h_pixels, 4, IMAGE_TYPE_U16);
    loop->prepare_buffers();
    if (!loop->find_output_frame(n) || !loop->flowfield) {
        std::snprintf(status, status_size, "E: %s", loop->error_string_from_code(loop->errcode));
        return false;
    }
    if (save) {
        // The store's file replaces any earlier one whole (a link there is
        // replaced, not followed); a full disk must stop the render, or later
        // frames would read a truncated field.
        char path[KX_PATH_MAX];
        if (!flow_store_file_name(n + 1, path) || !image_write_file(path, loop->flowfield, false)) {
            char message[KX_PATH_MAX + 64];
            std::snprintf(message, sizeof message, "Cannot write the flow field %s.", path);
            PrintError(message);
            std::snprintf(status, status_size, "E: Cannot write the flow field %s.", path);
            return false;
        }
    }
    return true;
}

void flow_setup_disconnect(FlowLoopHook& h) {
    if (!h.sd_fci) return;
    if (h.sd_fci->connected) flow_client_close(h.sd_fci);
    std::free(h.sd_fci);
    h.sd_fci = nullptr;
}
