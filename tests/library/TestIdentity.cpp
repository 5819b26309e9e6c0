// An identity effect on the framework's conversions: the input is imported
// at the proxy factor of its resolution list and exported unchanged, so
// whatever comes back is the conversions' own doing.
#include "KxConvert.h"

#include "spark.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
const int kFactors[] = {1, 2, 3, 4, 6, 8, 12, 16, 32};
int g_twelve_bit = 0;
ImageKx* g_image = nullptr;
int g_w = 0, g_h = 0, g_f = 0;
}  // namespace

extern "C" {
__attribute__((visibility("default"))) SparkPupStruct SparkPup33 = {
    0, 9, nullptr, {"FULL", "1/2", "1/3", "1/4", "1/6", "1/8", "1/12", "1/16", "1/32"}};
}

EXPORT int SparkClips(void) { return 1; }

EXPORT int SparkInitialise(SparkInfo info) {
    g_twelve_bit = info.BitsPerPixel == 48 || info.BitsPerPixel == 64;
    return 2;
}

EXPORT void* SparkProcess(SparkInfo info) {
    SparkBuffer in, out;
    if (!sparkMemGetBuffer(2, &in) || !sparkMemGetBuffer(1, &out)) return nullptr;
    int v = SparkPup33.Value;
    DLwidth = info.Width;
    DLheight = info.Height;
    DLscalesr = v >= 0 && v < 9 ? kFactors[v] : 1;
    DLnumProc = info.Processors;
    // As the glue does: the conversions over the host's row bands, into an
    // image kept from frame to frame while the size and factor stay.
    if (g_image && (g_w != DLwidth || g_h != DLheight || g_f != DLscalesr)) {
        delete g_image;
        g_image = nullptr;
    }
    g_w = DLwidth, g_h = DLheight, g_f = DLscalesr;
    g_image = kx_import_frame(in.Pixels, DLwidth, DLheight, 1.0, DLscalesr, g_image, 1, g_twelve_bit);
    kx_export_frame(g_image, out.Pixels, DLwidth, DLheight, DLscalesr, g_twelve_bit);
    return out.Pixels;
}

EXPORT void SparkUnInitialise(SparkInfo) {
    delete g_image;
    g_image = nullptr;
}
