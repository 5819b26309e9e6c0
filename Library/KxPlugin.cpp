// Effect base, random frame access and the library row executor.
#include "KxPlugin.h"

#include "KxCallbacks.h"
#include "KxConvert.h"

#include <cstdint>

PluginKx::PluginKx()
    : frame(0), frames(0), idle(1), lib_func(nullptr), lib_arg(nullptr), pressure(0), track_data(nullptr),
      track_image(nullptr) {}

PluginKx::~PluginKx() = default;

void PluginKx::MultiProcess(void (PluginKx::*fn)(int first, int last), int rows) {
    kx_band_fork(fn, this, rows, &plugin_band_worker);
}

void plugin_band_worker(void* fn, void* object, void* rows, void* threads) {
    kx_band_worker<PluginKx>(fn, object, rows, threads);
}

void PluginKx::execute_library_mp_func(int first, int last) {
    if (lib_func) lib_func(lib_arg, first, last);
}

void lib_mp_exec(void* plugin, void (*fn)(void* arg, int first, int last), int rows, void* arg) {
    PluginKx* p = static_cast<PluginKx*>(plugin);
    if (!p) return;
    p->lib_func = fn;
    p->lib_arg = arg;
    p->MultiProcess(&PluginKx::execute_library_mp_func, rows);
}

int lib_abort_render(void* plugin) {
    PluginKx* p = static_cast<PluginKx*>(plugin);
    return p && p->AbortRender() ? 1 : 0;
}

float* PluginKx::GetTrackData(SourceKx* source, double t) {
    if (!source || !source->image) return nullptr;
    int w = source->image->width, h = source->image->height;
    ImageKx* image = new ImageKx(w, h, 1.0f, nullptr, nullptr);
    image->Fill(0, 0, 0, 0);
    float* data = new float[static_cast<size_t>(w) * static_cast<size_t>(h) * 2];
    source->GetValue(2.0 * t, image);
    if (image->width != w || image->height != h) {
        // The host's frame is no longer the size of the current one: there
        // is no field of the size the caller was promised.
        delete image;
        delete[] data;
        return nullptr;
    }
    track_data = data;
    track_image = image;
    MultiProcess(&PluginKx::mp_ImgToTV, h);
    delete image;
    track_image = nullptr;
    track_data = nullptr;
    return data;
}

void PluginKx::mp_ImgToTV(int first, int last) {
    const int w = track_image->width;
    for (int y = first; y <= last; ++y) {
        const PixelKx* row = track_image->rows[y];
        float* out = track_data + static_cast<size_t>(y) * w * 2;
        for (int x = 0; x < w; ++x) {
            const PixelKx& p = row[x];
            // Each 15-bit channel carries 8 bits of one 16-bit word.
            int16_t vx = static_cast<int16_t>(static_cast<uint16_t>((p.r >> 7) | (p.g << 1)));
            int16_t vy = static_cast<int16_t>(static_cast<uint16_t>((p.b >> 7) | (p.a << 1)));
            out[2 * x] = vx * (1.0f / 256.0f);
            out[2 * x + 1] = vy * (1.0f / 256.0f);
        }
    }
}

// ---------------------------------------------------------------------------

SourceKx::SourceKx() : temp_id(nullptr), temp_buffer(nullptr), image(nullptr), clip(0), deep12(0) {}

bool SourceKx::GetValue(double at, ImageKx*& target) {
    if (!temp_id || *temp_id == 0 || !temp_buffer || !temp_buffer->Pixels) {
        char text[] = "Random Frame Access requested via GetValue(), but no temp buf allocated. (DLRandom in .plugin?)\n";
        PrintError(text);
        return false;
    }
    double aspect = target ? target->aspect : image ? image->aspect : 1.0;
    if (!sparkGetFrame(clip, static_cast<int>(at + 0.5), temp_buffer->Pixels)) return false;
    // The conversion fills the image over its own size from a host frame of
    // the current size: an image of another size would be read past the
    // buffer, so it gives way to one of the right size.
    int f = DLscalesr;
    int w = f < 2 ? DLwidth : kx_proxy_size(DLwidth, f);
    int h = f < 2 ? DLheight : kx_proxy_size(DLheight, f);
    if (target && (target->width != w || target->height != h)) {
        delete target;
        target = nullptr;
    }
    target = deep12 ? ConvertFromDLImage12(temp_buffer->Pixels, DLwidth, DLheight, aspect, f, target, 1)
                    : ConvertFromDLImage8(temp_buffer->Pixels, DLwidth, DLheight, aspect, f, target, 1);
    // An image whose memory could not be had comes back empty: no frame.
    return target && target->width == w && target->height == h;
}
