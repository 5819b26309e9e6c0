// The flow loop's callbacks over a FlowLoopHook.
#include "FlowSetup.h"

#include "FlowJob.h"
#include "flow_store.h"
#include "imagelib_fileio.h"
#include "kx_files.h"
#include "KxCallbacks.h"
#include "imagelib_resample.h"
#include "kx_variables.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

FlowLoopHook* hook_of(void* hook) { return static_cast<FlowLoopHook*>(hook); }

const char* const kLocalServiceHost = "localhost";

// Connections opened by this plug-in so far; the numbers the loop tells
// them apart by.
unsigned long connections_opened = 0;

// The hook holds `opened` (or none) under the next number.
void take_connection(FlowLoopHook& h, flow_client_info* opened) {
    h.sd_fci = opened;
    h.sd_connection = opened ? ++connections_opened : 0;
}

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

namespace {

// Two pictures of one aspect differ in size by at most the rounding of a
// proxy size, well under this share of a side.
constexpr double kAspectTolerance = 0.01;

bool same_aspect(const image_data* a, const image_data* b) {
    double ra = static_cast<double>(a->width) / a->height;
    double rb = static_cast<double>(b->width) / b->height;
    return std::fabs(ra / rb - 1.0) <= kAspectTolerance;
}

// Vectors are lengths in pixels of the picture they were found on: on a
// picture of another size they stretch with it, u with the width and v with
// the height.
void scale_vectors(image_data* field, double sx, double sy) {
    for (int y = 0; y < field->height; ++y) {
        float* p = reinterpret_cast<float*>(static_cast<char*>(field->data) + static_cast<size_t>(y) * field->row_bytes);
        for (int x = 0; x < field->width; ++x, p += field->channels)
            for (int c = 0; c < field->channels && c < 4; ++c) p[c] = static_cast<float>(p[c] * (c % 2 ? sy : sx));
    }
}

}  // namespace

FlowFieldTake flow_setup_take_field(image_data* stored, image_data* into) {
    FlowFieldTake result = kFieldTaken;
    if (stored->width == into->width && stored->height == into->height && stored->channels == into->channels &&
        stored->type == into->type) {
        if (!image_data_copy(stored, into)) result = kFieldFailed;
    } else if (stored->channels != into->channels || stored->type != IMAGE_TYPE_FLOAT ||
               into->type != IMAGE_TYPE_FLOAT || !same_aspect(stored, into)) {
        result = kFieldOtherShape;
    } else if (!image_scale(stored, into, 1, false)) {
        result = kFieldFailed;
    } else {
        scale_vectors(into, static_cast<double>(into->width) / stored->width,
                      static_cast<double>(into->height) / stored->height);
    }
    image_data_delete(stored);
    return result;
}

bool flow_setup_store_field(int first, image_data* field, char* status, size_t status_size) {
    // The store's file replaces any earlier one whole (a link there is
    // replaced, not followed); a full disk must stop the render, or later
    // frames would read a truncated field.
    char path[KX_PATH_MAX] = "";
    if (flow_store_pair_file_name(first, path) && flow_store_make_directory() &&
        image_write_file(path, field, false))
        return true;
    char message[KX_PATH_MAX + 64];
    if (path[0])
        std::snprintf(message, sizeof message, "Cannot write the flow field %s.", path);
    else
        std::snprintf(message, sizeof message, "Cannot name the flow store's file for frame %d.", first);
    PrintError(message);
    std::snprintf(status, status_size, "E: %s", message);
    return false;
}

bool flow_setup_read_stored_field(int first, image_data* into, bool resample, char* status, size_t status_size) {
    char path[KX_PATH_MAX] = "";
    if (!flow_store_pair_file_name(first, path)) {
        std::snprintf(status, status_size, "E: Cannot name the flow store's file for frame %d.", first);
        return false;
    }
    auto problem = [&](const char* what) {
        std::snprintf(status, status_size, "E: Stored flow field %s is %s.", path, what);
        return false;
    };
    image_data* stored = image_read_file(path);
    if (!stored) {
        struct stat st;
        return problem(stat(path, &st) != 0 && errno == ENOENT ? "missing" : "unreadable");
    }
    if (stored->channels != 4 || stored->type != IMAGE_TYPE_FLOAT) {
        image_data_delete(stored);
        return problem("not a flow field");
    }
    char size[96];
    std::snprintf(size, sizeof size, "%dx%d, the frame is %dx%d", stored->width, stored->height, into->width,
                  into->height);
    if (!resample && (stored->width != into->width || stored->height != into->height)) {
        image_data_delete(stored);
        return problem(size);
    }
    const bool other_size = stored->width != into->width || stored->height != into->height;
    char resampled[128];
    std::snprintf(resampled, sizeof resampled, "W: stored flow is %dx%d, the frame is %dx%d; resampled", stored->width,
                  stored->height, into->width, into->height);
    switch (flow_setup_take_field(stored, into)) {
    case kFieldTaken:
        // A proxy frame may take the full frame's flows, but the artist
        // learns that they were not made for this size.
        if (other_size) std::snprintf(status, status_size, "%s", resampled);
        return true;
    case kFieldOtherShape: return problem(size);
    default: return problem("unreadable");
    }
}

bool flow_setup_is_warning(const char* status) { return status && std::strncmp(status, "W:", 2) == 0; }

bool flow_setup_is_failure(const char* status) {
    return status && (std::strncmp(status, "E:", 2) == 0 || std::strncmp(status, "ERROR", 5) == 0);
}

const char* flow_setup_ready_status(const char* status) { return flow_setup_is_warning(status) ? status : "Ready."; }

bool read_input_framea(image_data* into, int frame, void* hook) {
    FlowLoopHook* h = hook_of(hook);
    if (!h || !into || !h->sd_source) return false;
    if (h->sd_frame_cache && (h->sd_frame_cache->width != into->width || h->sd_frame_cache->height != into->height)) {
        delete h->sd_frame_cache;
        h->sd_frame_cache = nullptr;
    }
    if (!h->sd_frame_cache) h->sd_frame_cache = new ImageKx(into->width, into->height, 1.0f);
    // A frame the host cannot give, or one of another size, is no input: the
    // cache would still hold the last frame read.
    const double host_frame = static_cast<double>(frame) + h->sd_first_frame;
    if (!h->sd_source->GetValue(host_frame, h->sd_frame_cache) || !h->sd_frame_cache ||
        h->sd_frame_cache->width != into->width || h->sd_frame_cache->height != into->height)
        return false;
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
    return flow_setup_take_field(stored, into) == kFieldTaken;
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
    // A run's own server comes in the environment, before the home's
    // variables file, which a run must not change for others.
    if (const char* run = std::getenv("FLOW_SERVER"); run && *run) {
        std::snprintf(host, sizeof host, "%s", run);
        return host;
    }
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

namespace {

// "E: lost the Orvisk service at HOST:PORT (why): what failed".
void lost_service_status(const char* lost, const char* why, char* status, size_t status_size) {
    const char* server = flow_setup_service_host();
    char host[kFlowHostSize];
    int port = 0;
    if (parse_server_spec(server, host, &port, -1))
        std::snprintf(status, status_size, "E: lost the Orvisk service at %s:%d (%s): %s", host, port, lost, why);
    else
        std::snprintf(status, status_size, "E: lost the Orvisk service at %s (%s): %s", server, lost, why);
}

}  // namespace

bool flow_setup_connect(FlowLoopHook& h, const char* plural, char* status, size_t status_size, size_t message_size) {
    // A connection lost on an earlier frame, or closed by the service while
    // the artist was away (it closes idle connections, or it went away), is
    // given up here, so that the service is reached again without a failed
    // frame when it is there.
    const bool closed = h.sd_fci && h.sd_fci->connected && flow_client_peer_closed(h.sd_fci);
    if (h.sd_fci && (!h.sd_fci->connected || closed)) flow_setup_disconnect(h);
    // A control's re-render (Auto Preview) uses a connection but opens
    // none: a service that does not answer would hold the artist for the
    // connect time-out at every change. The next frame connects.
    if (!h.sd_fci && kx_rendering_for_callback()) {
        std::snprintf(status, status_size, "W: Not connected to Orvisk yet: the next frame connects.");
        return false;
    }
    if (!h.sd_fci) take_connection(h, flow_setup_open(plural, status, status_size, message_size));
    // Where the service cannot be reached again, the artist learns that the
    // one the effect was using went away.
    if (!h.sd_fci && closed && status && status_size > 0) {
        std::string why = status;
        for (const char* failure : {"E: ", "ERROR: "})
            if (why.rfind(failure, 0) == 0) {
                why.erase(0, std::strlen(failure));
                lost_service_status("closed by the service", why.c_str(), status, status_size);
                break;
            }
    }
    return h.sd_fci != nullptr;
}

void flow_setup_loop_failure(FlowClientLoop* loop, FlowLoopHook& h, char* status, size_t status_size) {
    const char* why = loop->error_string_from_code(loop->errcode);
    const char* lost = flow_client_lost_reason(h.sd_fci);
    if (!lost || h.sd_fci->connected) {
        const bool job_flows = loop->errcode == FlowClientLoop::kErrorPutFlows ||
                               loop->errcode == FlowClientLoop::kErrorGetClientFlows;
        if (job_flows && !current_job(&h))
            std::snprintf(status, status_size, "E: %s There is no current flow job (the job is <none>) to %s them.",
                          why, loop->errcode == FlowClientLoop::kErrorPutFlows ? "keep" : "read");
        else
            std::snprintf(status, status_size, "E: %s", why);
        return;
    }
    lost_service_status(lost, why, status, status_size);
    // The record is of no more use; the next frame opens a new connection.
    flow_setup_disconnect(h);
    flow_setup_use_connection(loop, h);
}

bool flow_setup_images_whole(const ResultKx& result, const SourceKx& first,
                             std::initializer_list<const SourceKx*> others) {
    const ImageKx* out = result.image;
    if (!out || !first.image || out->height < 1 || first.image->width != out->width ||
        first.image->height != out->height)
        return false;
    for (const SourceKx* clip : others)
        if (clip->image && clip->image->height < 1) return false;
    return true;
}

bool flow_setup_find_flow(FlowClientLoop* loop, FlowLoopHook& h, int w, int h_pixels, int n, bool save,
                          char* status, size_t status_size) {
    flow_setup_use_connection(loop, h);
    loop->set_client_hook(&h);
    loop->set_image_par(w, h_pixels, 4, IMAGE_TYPE_U16);
    loop->prepare_buffers();
    if (!loop->find_output_frame(n) || !loop->flowfield) {
        flow_setup_loop_failure(loop, h, status, status_size);
        return false;
    }
    return !save || flow_setup_store_field(n, loop->flowfield, status, status_size);
}

void flow_setup_disconnect(FlowLoopHook& h) {
    if (!h.sd_fci) return;
    if (h.sd_fci->connected) flow_client_close(h.sd_fci);
    std::free(h.sd_fci);
    h.sd_fci = nullptr;
    h.sd_connection = 0;
}

void flow_setup_use_connection(FlowClientLoop* loop, const FlowLoopHook& h) {
    loop->set_fci(h.sd_fci, h.sd_connection);
    loop->set_reopen_connection(flow_setup_reopen);
}

bool flow_setup_reopen(FlowClientLoop* loop, void* hook) {
    FlowLoopHook* h = hook_of(hook);
    if (!h) return false;
    flow_client_info* fresh = flow_client_open(flow_setup_service_host());
    if (!fresh) return false;
    if (!fresh->connected) {
        std::free(fresh);
        return false;
    }
    flow_setup_disconnect(*h);
    take_connection(*h, fresh);
    flow_setup_use_connection(loop, *h);
    return true;
}
