// The plug-in interface between our effects and the compositing host: the
// frame record handed to every entry point, the buffer record, the control
// records a plug-in exports for the host to read, and the functions the host
// offers. Layouts are fixed to the byte, since the host and a plug-in built
// elsewhere must agree on them; every size and offset is asserted below.
//
// Usable from C and C++. The host functions have C linkage; a plug-in leaves
// them undefined and they resolve, when the host loads it, to the host
// process's own definitions.
#ifndef KX_SPARK_H
#define KX_SPARK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Frame record, passed by value to every entry point and control callback.
// The first 4096 bytes belong to the host alone.

typedef struct SparkInfo {
    unsigned char HostPrivate[4096];
    int32_t ViewerOffsetX;       // 4096: image origin inside the viewer
    int32_t ViewerOffsetY;       // 4100
    unsigned char Reserved1[16]; // 4104
    unsigned char Mode;          // 4120: pen events only while nonzero; 1 = live
    unsigned char Reserved2[3];  // 4121
    int32_t Frame;               // 4124: current frame
    int32_t FrameCount;          // 4128: frames in the clip
    int32_t Width;               // 4132: frame width in pixels
    int32_t Height;              // 4136: frame height in pixels
    int32_t BitsPerPixel;        // 4140: 24 = 8-bit frames, 48 or 64 = 12-bit frames
    unsigned char Reserved3[8];  // 4144
    signed char Processors;      // 4152: worker threads of a fork
    unsigned char Reserved4[103];// 4153
} SparkInfo;

// A host frame buffer. Row 0 is the bottom row of the picture; rows follow
// each other without padding. 8-bit frames hold R, G, B bytes; 12-bit frames
// hold three 16-bit words a pixel with the value in the top 12 bits and the
// host's own data in the low 4.
typedef struct SparkBuffer {
    int32_t Id;                  // 0: host buffer id
    int32_t Reserved0;           // 4
    void* Pixels;                // 8
    int32_t Width;               // 16
    int32_t Height;              // 20
    int32_t BitsPerPixel;        // 24
    int32_t BytesPerPixel;       // 28
    int64_t Size;                // 32: bytes of pixels
    unsigned char Reserved1[88]; // 40
} SparkBuffer;

// The first field is the only one the framework reads.
typedef struct SparkGraphInfo {
    float PixelAspect;           // 0: pixel aspect ratio of the frames
    float ViewerRatio;           // 4
    int32_t Width;               // 8
    int32_t Height;              // 12
    unsigned char Reserved[48];  // 16
} SparkGraphInfo;

// ---------------------------------------------------------------------------
// Control records: one exported global Spark<Kind>N per host control N
// (N = 0..127), read and written by the host.

// Called by the host when the artist changes control N; reason 1 is a change
// of value. The result is a frame of pixels to show, or null.
typedef void* (*SparkCallback)(int reason, SparkInfo info);

// Called by the host's file browser with the chosen path.
typedef void (*SparkFileBrowserCallback)(const char* path);

typedef struct SparkFloatStruct {    // SparkFloatN, SparkUserFloatN
    float Value;                     // 0
    float Min;                       // 4
    float Max;                       // 8
    float Increment;                 // 12
    int32_t Flags;                   // 16
    int32_t Reserved;                // 20
    const char* Title;               // 24: printf format of the value
    SparkCallback Callback;          // 32
} SparkFloatStruct;

typedef struct SparkIntStruct {      // SparkIntN
    int32_t Value;
    int32_t Min;
    int32_t Max;
    int32_t Increment;
    int32_t Flags;
    int32_t Reserved;
    const char* Title;
    SparkCallback Callback;
} SparkIntStruct;

typedef struct SparkBooleanStruct {  // SparkBooleanN
    unsigned char Value;             // 0
    unsigned char Reserved[7];       // 1
    const char* Title;               // 8
    SparkCallback Callback;          // 16
} SparkBooleanStruct;

#define SPARK_PUP_MAX_ITEMS 20

typedef struct SparkPupStruct {      // SparkPupN
    int32_t Value;                   // 0: selected item, from 0
    int32_t Count;                   // 4: items offered
    SparkCallback Callback;          // 8
    const char* Titles[SPARK_PUP_MAX_ITEMS]; // 16
} SparkPupStruct;

typedef struct SparkPushStruct {     // SparkPushN
    const char* Title;               // 0
    SparkCallback Callback;          // 8
} SparkPushStruct;

#define SPARK_STRING_LENGTH 200

typedef struct SparkStringStruct {   // SparkStringN
    char Value[SPARK_STRING_LENGTH]; // 0
    const char* Title;               // 200: printf format of the text
    int32_t Flags;                   // 208
    int32_t Reserved;                // 212
    SparkCallback Callback;          // 216
} SparkStringStruct;

typedef struct SparkColorStruct {    // SparkColorN
    unsigned char Red;               // 0
    unsigned char Green;             // 1
    unsigned char Blue;              // 2
    unsigned char Alpha;             // 3
    unsigned char Reserved[4];       // 4
    SparkCallback Callback;          // 8
} SparkColorStruct;

// ---------------------------------------------------------------------------
// Entry points a plug-in exports, C linkage, looked up by name. Only
// SparkInitialise and SparkProcess are required.
//   int   SparkInitialise(SparkInfo)            returns 2
//   void  SparkUnInitialise(SparkInfo)
//   void* SparkProcess(SparkInfo)               result pixels, or null
//   int   SparkProcessStart(void)
//   int   SparkClips(void)                      number of input clips
//   void  SparkMemoryTempBuffers(void)
//   void  SparkChannelEditor(void)
//   void  SparkOverlay(SparkInfo, float zoom)
//   void* SparkInteract(SparkInfo, float pressure, float x, float y)
typedef int (*SparkInitialiseEntry)(SparkInfo);
typedef void (*SparkUnInitialiseEntry)(SparkInfo);
typedef void* (*SparkProcessEntry)(SparkInfo);
typedef int (*SparkProcessStartEntry)(void);
typedef int (*SparkClipsEntry)(void);
typedef void (*SparkMemoryTempBuffersEntry)(void);
typedef void (*SparkChannelEditorEntry)(void);
typedef void (*SparkOverlayEntry)(SparkInfo, float);
typedef void* (*SparkInteractEntry)(SparkInfo, float, float, float);

// ---------------------------------------------------------------------------
// Host functions.

// Multi-processing: sparkMpFork runs `worker` once on each of the host's
// worker threads and returns when all are done. Every argument after the
// count travels as one pointer-sized word: pass pointers, or integers cast
// through intptr_t, and let the worker take exactly `nargs` (0..6) void*
// parameters. sparkMpInfo, inside a worker, gives two words whose integer
// quotient p / q is that worker's index.
typedef void (*SparkMpWorker)(void);

float sparkAPIVersionInfo(void);
void sparkError(const char* text);
void sparkMessage(const char* text);
int sparkMessageConfirm(const char* text);
void sparkLoadSetup(SparkInfo* info);
void sparkSaveSetup(SparkInfo* info);
int sparkMemGetFreeMemory(void);
int sparkMemRegisterBuffer(void);
int sparkMemGetBuffer(int id, SparkBuffer* buffer);
int sparkGetFrame(int clip, int frame, void* pixels);
void sparkGraphSetup(SparkGraphInfo* record);
float sparkGetViewerRatio(void);
void sparkCursorBusy(void);
void sparkViewingCursor(int shape);
void sparkViewingDraw(void);
void sparkControlTitle(int page, const char* text);
void sparkClipControlTitle(int clip, const char* text);
void sparkControlUpdate(int control);
// `kind` is 1 for a page control, 0 for the user control 93.
void sparkEnableParameter(int kind, int control);
void sparkDisableParameter(int kind, int control);
float sparkGetCurveValuef(int kind, int control, float frame);
int sparkSetCurveKey(int kind, int control, float frame, float value);
void sparkWorkingDir(char* buffer);  // fills 256 bytes
void sparkFileBrowserDisplay(const char* dir, const char* extension,
                             SparkFileBrowserCallback callback);
int sparkMpFork(SparkMpWorker worker, int nargs, ...);
void sparkMpInfo(uint64_t* p, uint64_t* q);
int sparkCeAddFolder(int kind, const char* name);
void sparkCeAddControl(int kind, int flag, int control);
void sparkSetControlName(int kind, int control, const char* name);
// The stand-in's own, beyond the host's functions: the frame number at
// which input `clip` starts (0 for a clip not given). This host numbers a
// clip's frames as its files are numbered; a host that numbers every clip
// from 0 need not offer it, so a plug-in refers to it weakly and takes 0
// without it.
int sparkClipFirstFrame(int clip);

// Cursor shapes of sparkViewingCursor.
#define SPARK_CURSOR_NORMAL 1
#define SPARK_CURSOR_GRAB 14
#define SPARK_CURSOR_HANDLE 20

#define SPARK_API_VERSION 4.0f
#define SPARK_MAX_CONTROLS 128
#define SPARK_MAX_CLIPS 5

// Buffer ids of sparkMemGetBuffer: the result, then the inputs in clip order;
// temporary buffers get the ids sparkMemRegisterBuffer hands out.
#define SPARK_RESULT_BUFFER 1
#define SPARK_FIRST_INPUT_BUFFER 2

#ifdef __cplusplus
}  // extern "C"
#endif

// ---------------------------------------------------------------------------
// Layout checks.

#ifdef __cplusplus
#define KX_SPARK_ASSERT(cond, text) static_assert(cond, text)
#else
#define KX_SPARK_ASSERT(cond, text) _Static_assert(cond, text)
#endif

KX_SPARK_ASSERT(sizeof(SparkInfo) == 4256, "SparkInfo size");
KX_SPARK_ASSERT(offsetof(SparkInfo, ViewerOffsetX) == 4096, "viewer x");
KX_SPARK_ASSERT(offsetof(SparkInfo, ViewerOffsetY) == 4100, "viewer y");
KX_SPARK_ASSERT(offsetof(SparkInfo, Mode) == 4120, "mode byte");
KX_SPARK_ASSERT(offsetof(SparkInfo, Frame) == 4124, "frame");
KX_SPARK_ASSERT(offsetof(SparkInfo, FrameCount) == 4128, "frame count");
KX_SPARK_ASSERT(offsetof(SparkInfo, Width) == 4132, "width");
KX_SPARK_ASSERT(offsetof(SparkInfo, Height) == 4136, "height");
KX_SPARK_ASSERT(offsetof(SparkInfo, BitsPerPixel) == 4140, "depth");
KX_SPARK_ASSERT(offsetof(SparkInfo, Processors) == 4152, "processors");

KX_SPARK_ASSERT(sizeof(SparkBuffer) == 128, "SparkBuffer size");
KX_SPARK_ASSERT(offsetof(SparkBuffer, Pixels) == 8, "buffer pixels");

KX_SPARK_ASSERT(offsetof(SparkGraphInfo, PixelAspect) == 0, "pixel aspect first");

KX_SPARK_ASSERT(sizeof(SparkFloatStruct) == 40, "float record size");
KX_SPARK_ASSERT(offsetof(SparkFloatStruct, Increment) == 12, "float increment");
KX_SPARK_ASSERT(offsetof(SparkFloatStruct, Flags) == 16, "float flags");
KX_SPARK_ASSERT(offsetof(SparkFloatStruct, Title) == 24, "float title");
KX_SPARK_ASSERT(offsetof(SparkFloatStruct, Callback) == 32, "float callback");
KX_SPARK_ASSERT(sizeof(SparkIntStruct) == 40, "int record size");
KX_SPARK_ASSERT(offsetof(SparkIntStruct, Title) == 24, "int title");
KX_SPARK_ASSERT(offsetof(SparkIntStruct, Callback) == 32, "int callback");
KX_SPARK_ASSERT(sizeof(SparkBooleanStruct) == 24, "boolean record size");
KX_SPARK_ASSERT(offsetof(SparkBooleanStruct, Title) == 8, "boolean title");
KX_SPARK_ASSERT(offsetof(SparkBooleanStruct, Callback) == 16, "boolean callback");
KX_SPARK_ASSERT(sizeof(SparkPupStruct) == 176, "pup record size");
KX_SPARK_ASSERT(offsetof(SparkPupStruct, Count) == 4, "pup count");
KX_SPARK_ASSERT(offsetof(SparkPupStruct, Callback) == 8, "pup callback");
KX_SPARK_ASSERT(offsetof(SparkPupStruct, Titles) == 16, "pup titles");
KX_SPARK_ASSERT(sizeof(SparkPushStruct) == 16, "push record size");
KX_SPARK_ASSERT(offsetof(SparkPushStruct, Callback) == 8, "push callback");
KX_SPARK_ASSERT(sizeof(SparkStringStruct) == 224, "string record size");
KX_SPARK_ASSERT(offsetof(SparkStringStruct, Title) == 200, "string title");
KX_SPARK_ASSERT(offsetof(SparkStringStruct, Flags) == 208, "string flags");
KX_SPARK_ASSERT(offsetof(SparkStringStruct, Callback) == 216, "string callback");
KX_SPARK_ASSERT(sizeof(SparkColorStruct) == 16, "colour record size");
KX_SPARK_ASSERT(offsetof(SparkColorStruct, Alpha) == 3, "colour alpha");
KX_SPARK_ASSERT(offsetof(SparkColorStruct, Callback) == 8, "colour callback");

#undef KX_SPARK_ASSERT

#endif  // KX_SPARK_H
