// The base of every effect, its view of its input clips and result, and the
// row splitting over the host's worker threads that effects and the library
// code they drive share.
#pragma once

#include "KxBands.h"
#include "KxImage.h"
#include "spark.h"

#include <cstdio>

class SourceKx;

class PluginKx {
public:
    PluginKx();
    virtual ~PluginKx();

    // What an effect overrides; the glue calls only ProcessFrame,
    // SyncControls and FrameAbandoned. ProcessFrame's result is not looked
    // at.
    virtual int ProcessFrame() { return 0; }
    // The frame `frame` ran out of memory before the effect's ProcessFrame
    // was reached or while it ran (it threw): an effect that keeps a history
    // of the frames rendered one after another notes the failed one there.
    virtual void FrameAbandoned() {}
    virtual void ProcessFrameOGL(int, int, double, double, double, double) {}
    virtual void SyncControls() {}
    virtual void Load(FILE*, int) {}
    virtual void Save(FILE*) {}
    virtual void LoadPrivate() {}
    virtual void SavePrivate() {}
    virtual void Reset(int) {}
    virtual void FrameChange(double) {}

    void LoadPrivateData(void*, int*, char*) {}
    void SavePrivateData(void*, int, char*) {}

    // Runs fn over bands of rows 0..rows-1, one band a host worker thread,
    // and returns when every band is done. The arguments a worker reads must
    // be stored in the object before the call.
    void MultiProcess(void (PluginKx::*fn)(int first, int last), int rows);
    // The same for a row worker of a derived effect.
    template <class X>
    void MultiProcess(void (X::*fn)(int first, int last), int rows) {
        MultiProcess(static_cast<void (PluginKx::*)(int, int)>(fn), rows);
    }

    // Long loops poll it; nothing ever asks a render to stop.
    bool AbortRender() { return false; }

    // Decodes frame 2t of the source as a field of (x, y) float pairs, one a
    // pixel of the source's current image: each pair packs a signed 8.8
    // fixed-point value into two 15-bit channels. Returns a new[] array the
    // caller deletes (delete[]), or null when the source has no image.
    float* GetTrackData(SourceKx* source, double t);

    // Library row worker: calls the worker lib_mp_exec stored.
    void execute_library_mp_func(int first, int last);
    void mp_ImgToTV(int first, int last);

    double frame;       // current frame, from the host record
    double frames;      // frames in the clip
    int idle;           // 1 until the first frame; cleared before every ProcessFrame
    void (*lib_func)(void* arg, int first, int last);
    void* lib_arg;
    float pressure;     // pen pressure of the last interaction; 0 at every frame
    float* track_data;
    ImageKx* track_image;
};

// One input clip of an effect, filled by SparkProcess for the current frame.
class SourceKx {
public:
    SourceKx();

    // Reads frame (int)(frame + 0.5) of this clip through the host's
    // temporary buffer and converts it into `image` like the current frame
    // (made when null, replaced when its size is not that of the current
    // frame). Without a temporary buffer, or when the host cannot give the
    // frame, the image is left as it was and the result is false: its
    // pixels are not that frame's.
    bool GetValue(double frame, ImageKx*& image);

    int* temp_id;              // the plug-in's temporary-buffer id (0: none registered)
    SparkBuffer* temp_buffer;  // that buffer, fetched for the current call
    ImageKx* image;            // current frame; owned by SparkProcess
    int clip;                  // input index: host buffer id - 2
    unsigned char deep12;      // 12-bit host frames
};

// The result an effect writes, owned by SparkProcess.
class ResultKx {
public:
    ResultKx() : image(nullptr) {}
    ImageKx* image;
};

// The band worker that PluginKx::MultiProcess hands to the host.
void plugin_band_worker(void* fn, void* object, void* rows, void* threads);

// The row executor and abort test that effects hand to library objects,
// with the effect (as a PluginKx*) for `plugin`.
void lib_mp_exec(void* plugin, void (*fn)(void* arg, int first, int last), int rows, void* arg);
int lib_abort_render(void* plugin);
