// An identity effect on the framework's conversions: the input is imported
// at the proxy factor of its resolution list and exported unchanged, so
// whatever comes back is the conversions' own doing.
#include "KxConvert.h"

#include "spark.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
const int kFactors[] = {1, 2, 3, 4, 6, 8, 12, 16, 32};
int g_twelve_bit = 0;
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
    ImageKx* image = g_twelve_bit
                         ? ConvertFromDLImage12(in.Pixels, DLwidth, DLheight, 1.0, DLscalesr, nullptr, 1)
                         : ConvertFromDLImage8(in.Pixels, DLwidth, DLheight, 1.0, DLscalesr, nullptr, 1);
    if (g_twelve_bit) ConvertToDLImage12(image, out.Pixels, DLwidth, DLheight, DLscalesr);
    else ConvertToDLImage8(image, out.Pixels, DLwidth, DLheight, DLscalesr);
    delete image;
    return out.Pixels;
}
