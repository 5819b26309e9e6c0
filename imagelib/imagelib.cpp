// The image record and its whole-image operations: creation, copies, fills,
// statistics, fields, range, type conversion, the bridge to the framework
// image, arithmetic and Porter-Duff compositing.
#include "imagelib.h"

#include "KxImage.h"
#include "kx_heap.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

// Names this module in the kx_malloc and kx_free calls, next to the line number.
const char kSource[] = "imagelib";

// Pixel blocks are page-aligned; mem_align_alloc reads an alignment below 4
// as "the page size".
constexpr int kPageAlignment = -1;

// Largest sample value of each integer type; float samples use 1.0 as full scale. kFullU32 is
// exact in double but would round up to 2^32 in single precision, which convert_sample has to
// allow for.
constexpr double kFullU8 = 255.0;
constexpr double kFullU16 = 65535.0;
constexpr double kFullU32 = 4294967295.0;

// The single-precision values of 1/255, 1/65535 and 1/4294967295 (the last is
// exactly 2^-32), used as doubles by the normalising operations.
constexpr double kNormU8 = 0.003921568859368563;
constexpr double kNormU16 = 1.5259021893143654e-05;
constexpr double kNormU32 = 2.3283064365386963e-10;

// Module settings: one set a process, meant to be set once before use.
void* g_exec_context = nullptr;
// Runs a worker over the rows in bands. While it is null, imagelib_run_rows does all rows in the
// calling thread.
imagelib_executor g_executor = nullptr;
int imagelib_max_threads = 16;
// Block size in bytes from which a copy goes through imagelib_run_rows. The start value is 1 MiB,
// which a 512 x 512 image with four 8-bit channels just reaches.
int image_data_copy_mp_thresh = 1048576;
int image_data_fill_mp_thresh = 1048576;

// Also serves as the type check: 0 marks an unknown type, which image_data_create refuses.
int sample_bytes_of(int type) {
    switch (type) {
    case IMAGE_TYPE_U8: return 1;
    case IMAGE_TYPE_U16: return 2;
    case IMAGE_TYPE_U32: return 4;
    case IMAGE_TYPE_FLOAT: return 4;
    default: return 0;
    }
}

// The first factor is widened to size_t so that the product is not formed in int. Rows are taken
// as packed, without padding, which agrees with the row_bytes that image_data_create sets.
size_t block_bytes(const image_data* img) {
    return static_cast<size_t>(img->width) * img->height * img->channels * sample_bytes_of(img->type);
}

size_t sample_count(const image_data* img) {
    return static_cast<size_t>(img->width) * img->height * img->channels;
}

// Equal size, channel count and type are what let block copies and same-index loops treat two
// images alike. Range, aspect and ownership may still differ.
bool same_shape(const image_data* a, const image_data* b) {
    return a->width == b->width && a->height == b->height && a->channels == b->channels && a->type == b->type;
}

// T has to match the sample type or at least its size, since the cast does not check it.
template <class T>
T* row_of(image_data* img, int row) {
    return reinterpret_cast<T*>(static_cast<unsigned char*>(img->data) + static_cast<size_t>(row) * img->row_bytes);
}

// Calls f with the image's block as a pointer of its sample type; false for
// an unknown type.
template <class F>
bool visit_samples(image_data* img, F&& f) {
    // Each case passes a differently typed pointer, so a generic lambda is instantiated once for
    // each sample type and can derive its T from its argument.
    switch (img->type) {
    case IMAGE_TYPE_U8: f(static_cast<uint8_t*>(img->data)); return true;
    case IMAGE_TYPE_U16: f(static_cast<uint16_t*>(img->data)); return true;
    case IMAGE_TYPE_U32: f(static_cast<uint32_t*>(img->data)); return true;
    case IMAGE_TYPE_FLOAT: f(static_cast<float*>(img->data)); return true;
    default: return false;
    }
}

template <class T>
constexpr double full_scale_of() {
    // The fallback 1.0 is for float, the one sample type left after the integers.
    if constexpr (std::is_same_v<T, uint8_t>) return kFullU8;
    else if constexpr (std::is_same_v<T, uint16_t>) return kFullU16;
    else if constexpr (std::is_same_v<T, uint32_t>) return kFullU32;
    else return 1.0;
}

// Limits v to [0, full] (a NaN counts as 0) and truncates toward zero.
template <class T>
T clamp_truncate(double v) {
    // Written as a negated comparison so that NaN, for which v > 0.0 is false, also ends here.
    if (!(v > 0.0)) return 0;
    // Handled before the cast, because converting a value beyond the range of the type is
    // undefined. For 8 bits, 300.0 gives 255 and 2.9 gives 2.
    if (v >= full_scale_of<T>()) return static_cast<T>(full_scale_of<T>());
    return static_cast<T>(v);
}

// Limits v to [0, full] and rounds half up.
template <class T>
T clamp_round(double v) {
    if (!(v > 0.0)) return 0;
    // Limiting comes first so that the added half cannot pass the maximum: 255.0 becomes 255.5 and
    // is cut to 255. A value of 2.5 gives 3.
    if (v > full_scale_of<T>()) v = full_scale_of<T>();
    return static_cast<T>(v + 0.5);
}

// The value a fill writes: integers limited and truncated, floats unlimited.
template <class T>
T fill_value(double v) {
    if constexpr (std::is_floating_point_v<T>) return static_cast<T>(v);
    else return clamp_truncate<T>(v);
}

}  // namespace

// ===========================================================================
// Execution hooks

void imagelib_set_mp_exec(void* context, imagelib_executor executor) {
    // The context is handed back to the executor on each run, so the two are set as a pair. A null
    // executor returns to running all rows in the calling thread.
    g_exec_context = context;
    g_executor = executor;
}

// Values below 1 are ignored and the earlier limit stays.
void imagelib_set_max_threads(int n) {
    if (n >= 1) imagelib_max_threads = n;
}

int imagelib_get_max_threads() { return imagelib_max_threads; }

// Returns the threshold now in force. A negative value becomes 0, and at 0 even the smallest block
// reaches the threshold and goes through the row dispatch.
int image_data_copy_set_mp_thresh(int bytes) {
    image_data_copy_mp_thresh = std::max(0, bytes);
    return image_data_copy_mp_thresh;
}

int image_data_fill_set_mp_thresh(int bytes) {
    image_data_fill_mp_thresh = std::max(0, bytes);
    return image_data_fill_mp_thresh;
}

// Installs an executor for the lifetime of this object, and the destructor puts back the pair
// found here. Scopes may nest if they end in reverse order, as local variables do. The setting is
// process-wide, so other threads see the change too.
imagelib_executor_scope::imagelib_executor_scope(void* context, imagelib_executor executor)
    : saved_context_(g_exec_context), saved_executor_(g_executor) {
    imagelib_set_mp_exec(context, executor);
}

imagelib_executor_scope::~imagelib_executor_scope() { imagelib_set_mp_exec(saved_context_, saved_executor_); }

// A worker gets an inclusive range, first to last. Callers pass a job that lives on their stack,
// so an executor must have finished all its bands before it returns. Without an executor the
// worker gets rows 0 to count - 1 in one call.
void imagelib_run_rows(imagelib_worker worker, int count, void* job) {
    if (count <= 0) return;
    if (g_executor) g_executor(g_exec_context, worker, count, job);
    else worker(job, 0, count - 1);
}

// Run-time counterpart of full_scale_of, for callers that know the type as a code. An unknown type
// gives 0.0.
double image_type_full_scale(int type) {
    switch (type) {
    case IMAGE_TYPE_U8: return kFullU8;
    case IMAGE_TYPE_U16: return kFullU16;
    case IMAGE_TYPE_U32: return kFullU32;
    case IMAGE_TYPE_FLOAT: return 1.0;
    default: return 0.0;
    }
}

// ===========================================================================
// Records

image_data* image_data_create(int width, int height, int channels, int type, int allocate) {
    // The sizes are kept in 16-bit fields of the record, hence the limit of 65535.
    if (width < 1 || width > 65535 || height < 1 || height > 65535) return nullptr;
    int sbytes = sample_bytes_of(type);
    if (sbytes == 0 || channels < 1 || channels > 65535) return nullptr;
    // The product is taken in 64 bits: a block the record's signed 32-bit
    // byte counts cannot describe is refused instead of wrapping into a
    // smaller allocation.
    int64_t size = static_cast<int64_t>(width) * height * channels * sbytes;
    int64_t row = static_cast<int64_t>(width) * channels * sbytes;
    // For example, 20000 x 20000 pixels with four 16-bit channels need 3,200,000,000 bytes, more
    // than 2,147,483,647, and are refused.
    if (size <= 0 || size > INT32_MAX || row > INT32_MAX) return nullptr;

    void* block = nullptr;
    if (allocate) {
        // Allocated ahead of the record, so a failure here has nothing to undo; if the record then
        // fails, this block has to be given back.
        block = mem_align_alloc(static_cast<size_t>(size), kPageAlignment, true);
        if (!block) return nullptr;
    }
    auto* img = static_cast<image_data*>(kx_malloc(sizeof(image_data), kSource, __LINE__));
    if (!img) {
        if (block) mem_align_free(block, true);
        return nullptr;
    }
    img->width = static_cast<uint16_t>(width);
    img->height = static_cast<uint16_t>(height);
    img->channels = static_cast<uint16_t>(channels);
    img->type = static_cast<uint16_t>(type);
    img->reserved = 0;
    // Tells image_data_delete whether the block is its to free. With allocate 0 the data pointer
    // starts as null, and a block attached later stays the property of whoever attached it.
    img->owns_data = static_cast<uint16_t>(allocate ? 1 : 0);
    img->range_min = 0.0;
    img->range_max = 0.0;
    // While this is 0 the two range values carry no information. image_get_range sets it, and a
    // whole-image copy takes it over from the source.
    img->range_known = 0;
    // Square pixels are assumed until image_display_aspect sets another ratio, so 720 x 576 starts
    // at 1.25.
    img->display_aspect = static_cast<double>(width) / static_cast<double>(height);
    img->sample_bytes = static_cast<uint16_t>(sbytes);
    img->pixel_bytes = static_cast<uint16_t>(channels * sbytes);
    img->row_bytes = static_cast<int32_t>(row);
    img->data = block;
    return img;
}

// Gives a new image of the same shape with its own block. Samples, range and aspect are not
// carried over.
image_data* image_data_create(image_data* like) {
    if (!like) return nullptr;
    return image_data_create(like->width, like->height, like->channels, like->type, 1);
}

// Returns -1 for null and 0 otherwise. A block that the record does not own is left alone.
int image_data_delete(image_data* img) {
    if (!img) return -1;
    if (img->owns_data && img->data) mem_align_free(img->data, true);
    kx_free(img, kSource, __LINE__);
    return 0;
}

bool image_display_aspect(image_data* img, double aspect) {
    // The negated test also refuses NaN, and a refused value leaves the aspect as it was.
    if (!(aspect > 0.0)) return false;
    img->display_aspect = aspect;
    return true;
}

// ===========================================================================
// Copies

namespace {

// Both blocks are packed, so row r starts r * row_bytes after the start on either side and bands
// need no other shared state.
struct copy_rows_job {
    const unsigned char* src;
    unsigned char* dst;
    size_t row_bytes;
};

void mp_copy_rows(void* j, int first, int last) {
    auto* job = static_cast<copy_rows_job*>(j);
    for (int r = first; r <= last; ++r)
        std::memcpy(job->dst + r * job->row_bytes, job->src + r * job->row_bytes, job->row_bytes);
}

// Copies the samples and the range, but not the aspect. The shapes must already agree and the
// blocks must not overlap, since both paths use memcpy. Small blocks go in one call, and blocks
// from the threshold up are copied by rows.
void copy_block_and_range(image_data* src, image_data* dst) {
    size_t bytes = block_bytes(src);
    if (bytes < static_cast<size_t>(image_data_copy_mp_thresh)) {
        std::memcpy(dst->data, src->data, bytes);
    } else {
        copy_rows_job job{static_cast<const unsigned char*>(src->data), static_cast<unsigned char*>(dst->data),
                          static_cast<size_t>(src->width) * src->channels * src->sample_bytes};
        imagelib_run_rows(mp_copy_rows, src->height, &job);
    }
    dst->range_known = src->range_known;
    if (src->range_known) {
        dst->range_min = src->range_min;
        dst->range_max = src->range_max;
    }
}

// Shared by two workers: the masked copy reads mask, and the permuting copy reads source_of.
struct copy_channels_job {
    image_data* src;
    image_data* dst;
    uint32_t mask;
    int source_of[IMAGE_ARITH_MAX_CHANNELS];   // permute only
};

template <class T>
void copy_channels_rows(copy_channels_job* job, int first, int last) {
    int w = job->src->width, c = job->src->channels;
    for (int r = first; r <= last; ++r) {
        const T* s = row_of<T>(job->src, r);
        T* d = row_of<T>(job->dst, r);
        for (int ch = 0; ch < c; ++ch) {
            // Bit n selects channel n, and past 32 channels the bits repeat, so channel 33 follows
            // bit 1.
            if (!((job->mask >> (ch & 31)) & 1u)) continue;
            for (int x = 0; x < w; ++x) d[x * c + ch] = s[x * c + ch];
        }
    }
}

// Chosen by sample size and not by type, because samples are moved without being interpreted:
// float images pass through the 32-bit integer version bit for bit.
void mp_copy_channels(void* j, int first, int last) {
    auto* job = static_cast<copy_channels_job*>(j);
    switch (job->src->sample_bytes) {
    case 1: copy_channels_rows<uint8_t>(job, first, last); break;
    case 2: copy_channels_rows<uint16_t>(job, first, last); break;
    case 4: copy_channels_rows<uint32_t>(job, first, last); break;
    default: break;
    }
}

template <class T>
void permute_rows(copy_channels_job* job, int first, int last) {
    int w = job->src->width, c = job->src->channels;
    for (int r = first; r <= last; ++r) {
        const T* s = row_of<T>(job->src, r);
        T* d = row_of<T>(job->dst, r);
        for (int x = 0; x < w; ++x) {
            for (int ch = 0; ch < c; ++ch) {
                int from = job->source_of[ch];
                // A negative source index leaves the destination channel as it was.
                if (from >= 0) d[x * c + ch] = s[x * c + from];
            }
        }
    }
}

void mp_copy_channels_permute(void* j, int first, int last) {
    auto* job = static_cast<copy_channels_job*>(j);
    switch (job->src->sample_bytes) {
    case 1: permute_rows<uint8_t>(job, first, last); break;
    case 2: permute_rows<uint16_t>(job, first, last); break;
    case 4: permute_rows<uint32_t>(job, first, last); break;
    default: break;
    }
}

}  // namespace

// Keeps a work image between calls: a matching one comes back with its samples intact, and another
// shape is deleted and replaced. Since img is a reference, the caller's pointer follows the change
// and becomes null if the new allocation fails. Other copies of the old pointer are invalid after
// a replacement.
image_data* image_data_keep(image_data*& img, int width, int height, int channels, int type) {
    if (img && img->width == width && img->height == height && img->channels == channels && img->type == type)
        return img;
    if (img) image_data_delete(img);
    img = image_data_create(width, height, channels, type, 1);
    return img;
}

// The caller owns the result and releases it with image_data_delete. Null comes back for a null
// source or when memory runs out.
image_data* image_data_copy(image_data* src) {
    if (!src) return nullptr;
    image_data* dst = image_data_create(src);
    if (!dst) return nullptr;
    copy_block_and_range(src, dst);
    return dst;
}

bool image_data_copy(image_data* src, image_data* dst) {
    if (!src || !dst || !same_shape(src, dst)) return false;
    // Copying an image onto itself succeeds without work, as memcpy must not be given overlapping
    // blocks.
    if (src != dst) copy_block_and_range(src, dst);
    return true;
}

bool image_data_copy_channels(image_data* src, image_data* dst, unsigned int mask) {
    // Tested before the pointers, so an empty mask succeeds even with null images.
    if (mask == 0) return true;
    if (!src || !dst || !same_shape(src, dst)) return false;
    // With all bits set no channel is left out, so the faster block copy does the job and also
    // brings the range over.
    if (mask == 0xFFFFFFFFu) return image_data_copy(src, dst);
    copy_channels_job job{};
    job.src = src;
    job.dst = dst;
    job.mask = mask;
    imagelib_run_rows(mp_copy_channels, src->height, &job);
    return true;
}

// The map is one-based: entry 3 names source channel 2, and entry 0 leaves the destination channel
// unchanged. With fewer entries than channels the last one repeats, so the map 3, 2, 1 on four
// channels gives the sources 2, 1, 0, 0.
bool image_data_copy_channels_and_permute(image_data* src, image_data* dst, int* map, int n) {
    if (n == 0) return true;
    if (n < 0 || !map || !src || !dst || !same_shape(src, dst)) return false;
    // The table holds one source index a destination channel.
    if (src->channels > IMAGE_ARITH_MAX_CHANNELS) return false;
    copy_channels_job job{};
    job.src = src;
    job.dst = dst;
    int c = src->channels;
    for (int i = 0; i < c; ++i) {
        int s = (i < n ? map[i] : map[n - 1]) - 1;
        // Entries past the last channel are pinned to it: with three channels, entry 7 reads
        // channel 2.
        if (s >= c) s = c - 1;
        job.source_of[i] = s;
    }
    imagelib_run_rows(mp_copy_channels_permute, src->height, &job);
    return true;
}

// ===========================================================================
// Fills

namespace {

struct fill_job {
    image_data* img;
    int channel;   // -1: every sample of the row
    double value;
};

// One loop serves both forms. A whole row is width * channels samples with step 1, while channel 2
// of four is width samples with step 4 from offset 2.
template <class T>
void fill_rows(fill_job* job, int first, int last) {
    image_data* img = job->img;
    T v = fill_value<T>(job->value);
    size_t count = job->channel < 0 ? static_cast<size_t>(img->width) * img->channels : img->width;
    size_t stride = job->channel < 0 ? 1 : img->channels;
    size_t start = job->channel < 0 ? 0 : static_cast<size_t>(job->channel);
    for (int r = first; r <= last; ++r) {
        T* p = row_of<T>(img, r) + start;
        for (size_t i = 0; i < count; ++i) p[i * stride] = v;
    }
}

// Each wrapper fixes the sample type, which gives the dispatcher an ordinary function to call.
void mp_fill_u8(void* j, int first, int last) { fill_rows<uint8_t>(static_cast<fill_job*>(j), first, last); }
void mp_fill_u16(void* j, int first, int last) { fill_rows<uint16_t>(static_cast<fill_job*>(j), first, last); }
void mp_fill_u32(void* j, int first, int last) { fill_rows<uint32_t>(static_cast<fill_job*>(j), first, last); }
void mp_fill_float(void* j, int first, int last) { fill_rows<float>(static_cast<fill_job*>(j), first, last); }

// Picks the worker by type. A negative channel means whole rows, and one past the end becomes the
// last channel. An unknown type leaves the image untouched.
void image_data_fill_mp(image_data* img, int channel, double value) {
    if (channel >= img->channels) channel = img->channels - 1;
    fill_job job{img, channel < 0 ? -1 : channel, value};
    imagelib_worker worker = nullptr;
    switch (img->type) {
    case IMAGE_TYPE_U8: worker = mp_fill_u8; break;
    case IMAGE_TYPE_U16: worker = mp_fill_u16; break;
    case IMAGE_TYPE_U32: worker = mp_fill_u32; break;
    case IMAGE_TYPE_FLOAT: worker = mp_fill_float; break;
    default: return;
    }
    imagelib_run_rows(worker, img->height, &job);
}

}  // namespace

// All-zero bytes read as 0 in the integer types and as 0.0 in float, so one memset fits them all.
// A null image or one without a block is passed over.
void image_data_zero(image_data* img) {
    if (!img || !img->data) return;
    size_t bytes = block_bytes(img);
    if (bytes < static_cast<size_t>(image_data_fill_mp_thresh)) std::memset(img->data, 0, bytes);
    else image_data_fill_mp(img, -1, 0.0);
}

void image_data_fill(image_data* img, double value) {
    size_t bytes = block_bytes(img);
    if (bytes >= static_cast<size_t>(image_data_fill_mp_thresh)) {
        image_data_fill_mp(img, -1, value);
        return;
    }
    // An 8-bit sample is a single byte, so memset can write other values than zero here.
    if (img->type == IMAGE_TYPE_U8) {
        std::memset(img->data, fill_value<uint8_t>(value), bytes);
        return;
    }
    size_t n = sample_count(img);
    visit_samples(img, [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        // Limited and converted once, ahead of the loop, as the value is the same for all samples.
        T v = fill_value<T>(value);
        for (size_t i = 0; i < n; ++i) p[i] = v;
    });
}

// Takes a fraction of full scale, limited to 0..1. For integer types the product is then
// truncated: 0.5 in an 8-bit image is 127.5 and is written as 127.
void image_data_fill_norm(image_data* img, double value) {
    value = std::clamp(value, 0.0, 1.0);
    image_data_fill(img, value * image_type_full_scale(img->type));
}

// The channel is pinned into range and not refused, so -1 fills channel 0 here, unlike the -1 of
// fill_job, which means whole rows.
void image_data_channel_fill(image_data* img, double value, int channel) {
    channel = std::clamp(channel, 0, img->channels - 1);
    if (block_bytes(img) >= static_cast<size_t>(image_data_fill_mp_thresh)) {
        image_data_fill_mp(img, channel, value);
        return;
    }
    size_t pixels = static_cast<size_t>(img->width) * img->height;
    size_t c = img->channels;
    visit_samples(img, [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        T v = fill_value<T>(value);
        for (size_t i = 0; i < pixels; ++i) p[i * c + channel] = v;
    });
}

void image_data_channel_fill_norm(image_data* img, double value, int channel) {
    value = std::clamp(value, 0.0, 1.0);
    image_data_channel_fill(img, value * image_type_full_scale(img->type), channel);
}

// Makes one pass over the image for each value. Surplus values are ignored, and channels without a
// value keep their samples.
void image_data_channel_fill_vector(image_data* img, double* values, int n) {
    int count = std::min(n, static_cast<int>(img->channels));
    for (int i = 0; i < count; ++i) image_data_channel_fill(img, values[i], i);
}

// The values are not limited to 0..1 at this point. fill_value still limits integer samples, so
// 1.5 gives full scale there, while a float image receives 1.5.
void image_data_channel_fill_vector_norm(image_data* img, double* values, int n) {
    int count = std::min(n, static_cast<int>(img->channels));
    double full = image_type_full_scale(img->type);
    for (int i = 0; i < count; ++i) image_data_channel_fill(img, values[i] * full, i);
}

// ===========================================================================
// Statistics

image_stats* image_stats_create(image_data* img) {
    // The record and its four arrays belong to the caller, who returns them through
    // image_stats_delete.
    auto* s = static_cast<image_stats*>(kx_malloc(sizeof(image_stats), kSource, __LINE__));
    if (!s) return nullptr;
    int c = img->channels;
    s->channels = c;
    size_t bytes = sizeof(double) * static_cast<size_t>(c);
    s->mean = static_cast<double*>(kx_malloc(bytes, kSource, __LINE__));
    s->max = static_cast<double*>(kx_malloc(bytes, kSource, __LINE__));
    s->min = static_cast<double*>(kx_malloc(bytes, kSource, __LINE__));
    s->variance = static_cast<double*>(kx_malloc(bytes, kSource, __LINE__));
    // All four pointers are set before this test, so image_stats_delete can free those that were
    // obtained and skip the null ones.
    if (!s->mean || !s->max || !s->min || !s->variance) {
        image_stats_delete(s);
        return nullptr;
    }
    // mean and variance hold the running sums and sums of squares until the end.
    for (int ch = 0; ch < c; ++ch) s->mean[ch] = s->variance[ch] = 0.0;

    size_t pixels = static_cast<size_t>(img->width) * img->height;
    visit_samples(img, [&](auto* p) {
        for (size_t i = 0; i < pixels; ++i) {
            for (int ch = 0; ch < c; ++ch) {
                double v = static_cast<double>(p[i * c + ch]);
                // The first pixel seeds both limits, so no start value has to be chosen for each
                // type.
                if (i == 0) {
                    s->min[ch] = s->max[ch] = v;
                } else if (v < s->min[ch]) {
                    s->min[ch] = v;
                } else if (v > s->max[ch]) {
                    s->max[ch] = v;
                }
                s->mean[ch] += v;
                s->variance[ch] += v * v;
            }
        }
    });
    double inv = 1.0 / static_cast<double>(pixels);
    for (int ch = 0; ch < c; ++ch) {
        s->mean[ch] *= inv;
        // Mean of the squares minus the square of the mean, which is the population variance.
        // Samples 2 and 4 have the mean 3 and give 20 / 2 - 9 = 1. The mean has to be final before
        // this step.
        s->variance[ch] = s->variance[ch] * inv - s->mean[ch] * s->mean[ch];
    }
    return s;
}

// Accepts null and also a partly built record, which is what image_stats_create passes in after a
// failed allocation.
void image_stats_delete(image_stats* s) {
    if (!s) return;
    if (s->mean) kx_free(s->mean, kSource, __LINE__);
    if (s->max) kx_free(s->max, kSource, __LINE__);
    if (s->min) kx_free(s->min, kSource, __LINE__);
    if (s->variance) kx_free(s->variance, kSource, __LINE__);
    kx_free(s, kSource, __LINE__);
}

// ===========================================================================
// Mirrors

void image_mirror_in_y(image_data* img) {
    size_t row = static_cast<size_t>(img->row_bytes);
    auto* base = static_cast<unsigned char*>(img->data);
    // Stops at half the height, because going on would swap the rows back. With an odd height the
    // middle row stays in place.
    for (int y = 0; y < img->height / 2; ++y) {
        unsigned char* a = base + y * row;
        std::swap_ranges(a, a + row, base + (img->height - 1 - y) * row);
    }
}

void image_mirror_in_x(image_data* img) {
    size_t px = img->pixel_bytes;
    auto* base = static_cast<unsigned char*>(img->data);
    for (int y = 0; y < img->height; ++y) {
        unsigned char* row = base + static_cast<size_t>(y) * img->row_bytes;
        for (int x = 0; x < img->width / 2; ++x) {
            unsigned char* a = row + x * px;
            // Whole pixels are swapped as bytes, so the channel order inside a pixel is kept and
            // one loop serves all sample types.
            std::swap_ranges(a, a + px, row + (img->width - 1 - x) * px);
        }
    }
}

// Leaves img as it is and returns a mirrored copy that the caller owns, or null when the source is
// null or memory runs out.
image_data* image_mirror_in_y_new(image_data* img) {
    image_data* out = image_data_create(img);
    if (!out) return nullptr;
    image_data_copy(img, out);
    image_mirror_in_y(out);
    return out;
}

image_data* image_mirror_in_x_new(image_data* img) {
    image_data* out = image_data_create(img);
    if (!out) return nullptr;
    image_data_copy(img, out);
    image_mirror_in_x(out);
    return out;
}

// ===========================================================================
// Fields

namespace {

template <class T>
T field_mean(T a, T b) {
    // Integer means round down, so 3 and 4 give 3. The 8- and 16-bit sums are formed in 32 bits,
    // where they fit.
    if constexpr (std::is_same_v<T, float>) return (a + b) * 0.5f;
    // Each half taken first, so the sum cannot wrap (two odd values lose one).
    else if constexpr (std::is_same_v<T, uint32_t>) return a / 2 + b / 2;
    else return static_cast<T>((static_cast<uint32_t>(a) + b) >> 1);
}

}  // namespace

// Rebuilds one field of dst from the other. After the copy, each second row from p on becomes the
// mean of its two neighbours. Those belong to the other field and are not rewritten, which is why
// the work can be done in place.
bool image_delace(image_data* src, image_data* dst, int field, bool parity1, bool parity2) {
    if (!src || !dst || !same_shape(src, dst)) return false;
    if (!image_data_copy(src, dst)) return false;
    // Combined by exclusive or, so changing one of the three conditions selects the other field.
    // With parity1 true, parity2 false and field 1 the result is 1 ^ 0 ^ 1 = 0, and rows 0, 2, 4
    // and so on are rebuilt.
    int p = (parity1 ? 1 : 0) ^ (parity2 ? 1 : 0) ^ (field == 1 ? 1 : 0);
    int h = dst->height;
    size_t n = static_cast<size_t>(dst->width) * dst->channels;
    // The argument is a dummy value: its type, not its content, selects the sample type.
    auto rebuild = [&](auto tag) {
        using T = decltype(tag);
        for (int r = p; r < h; r += 2) {
            // At the edges the missing neighbour is the row itself.
            const T* below = row_of<T>(dst, r > 0 ? r - 1 : r);
            const T* above = row_of<T>(dst, r < h - 1 ? r + 1 : r);
            T* out = row_of<T>(dst, r);
            for (size_t i = 0; i < n; ++i) out[i] = field_mean<T>(below[i], above[i]);
        }
    };
    switch (dst->type) {
    case IMAGE_TYPE_U8: rebuild(uint8_t{}); break;
    case IMAGE_TYPE_U16: rebuild(uint16_t{}); break;
    case IMAGE_TYPE_U32: rebuild(uint32_t{}); break;
    case IMAGE_TYPE_FLOAT: rebuild(float{}); break;
    default: break;
    }
    return true;
}

// Weaves two fields into dst: rows p, p + 2 and so on come from second_field, the others from
// first_field. With equal parities p is 0, so the even rows are taken from the second image and
// the odd rows from the first.
bool image_relace(image_data* first_field, image_data* second_field, image_data* dst, bool parity1,
                  bool parity2) {
    if (!first_field || !second_field || !dst) return false;
    if (!same_shape(first_field, second_field) || !same_shape(first_field, dst)) return false;
    int p = (parity1 ? 1 : 0) ^ (parity2 ? 1 : 0);
    size_t row = static_cast<size_t>(dst->row_bytes);
    auto* out = static_cast<unsigned char*>(dst->data);
    // memmove: a field may be the destination itself.
    for (int r = 1 - p; r < dst->height; r += 2)
        std::memmove(out + r * row, static_cast<unsigned char*>(first_field->data) + r * row, row);
    for (int r = p; r < dst->height; r += 2)
        std::memmove(out + r * row, static_cast<unsigned char*>(second_field->data) + r * row, row);
    return true;
}

// Stores the absolute difference of each sample pair. dst may be a or b, since both samples are
// read before that index is written.
bool image_difference(image_data* dst, image_data* a, image_data* b) {
    if (!dst || !a || !b || !same_shape(dst, a) || !same_shape(dst, b)) return false;
    size_t n = sample_count(dst);
    visit_samples(dst, [&](auto* d) {
        using T = std::remove_pointer_t<decltype(d)>;
        const T* pa = static_cast<const T*>(a->data);
        const T* pb = static_cast<const T*>(b->data);
        for (size_t i = 0; i < n; ++i) {
            if constexpr (std::is_same_v<T, float>) {
                d[i] = std::fabs(pa[i] - pb[i]);
            } else if constexpr (std::is_same_v<T, uint32_t>) {
                // Double holds 32-bit values and their difference exactly, while an unsigned
                // subtraction would wrap when b is the larger one.
                d[i] = static_cast<T>(std::fabs(static_cast<double>(pa[i]) - static_cast<double>(pb[i])));
            } else {
                int v = static_cast<int>(pa[i]) - static_cast<int>(pb[i]);
                d[i] = static_cast<T>(v < 0 ? -v : v);
            }
        }
    });
    return true;
}

// ===========================================================================
// Value range

bool image_get_range(image_data* img) {
    // One range covers all channels together. At least one sample is needed, as the first one
    // seeds both limits; image_data_create guarantees that by refusing empty sizes.
    size_t n = sample_count(img);
    visit_samples(img, [&](auto* p) {
        double lo = static_cast<double>(p[0]), hi = lo;
        for (size_t i = 1; i < n; ++i) {
            double v = static_cast<double>(p[i]);
            if (v < lo) lo = v;
            else if (v > hi) hi = v;
        }
        img->range_min = lo;
        img->range_max = hi;
    });
    img->range_known = 1;
    return true;
}

namespace {

// Maps [old_low, old_high] linearly onto [low, high]; a span below 1e-06 on
// either side fills the image with low.
void rescale(image_data* img, double old_low, double old_high, double low, double high) {
    double old_span = old_high - old_low, new_span = high - low;
    if (old_span < 1e-06 || new_span < 1e-06) {
        image_data_fill(img, low);
    } else {
        // Mapping 50..200 onto 0..255 gives the factor 1.7, so sample 100 becomes (100 - 50) * 1.7
        // = 85.
        double factor = new_span / old_span;
        size_t n = sample_count(img);
        visit_samples(img, [&](auto* p) {
            using T = std::remove_pointer_t<decltype(p)>;
            for (size_t i = 0; i < n; ++i) {
                double r = (static_cast<double>(p[i]) - old_low) * factor + low;
                if constexpr (std::is_same_v<T, float>) {
                    p[i] = static_cast<float>(r);
                } else if constexpr (std::is_same_v<T, uint32_t>) {
                    // Truncated without the rounding step of the smaller types. The limits still
                    // catch results that fall just outside the range.
                    p[i] = clamp_truncate<T>(r);
                } else {
                    // Slightly more than a half is added, so a result that floating-point error
                    // has left a hair below .5 still rounds up. clamp_truncate then cuts the
                    // fraction.
                    r = r >= 0.0 ? r + 0.500000001 : r - 0.4999999999;
                    p[i] = clamp_truncate<T>(r);
                }
            }
        });
    }
    // The range fields must describe the new samples, not the old ones.
    image_get_range(img);
}

}  // namespace

// Stretches the values found in the image onto low..high. For integer types the targets are
// limited to what a sample can hold, and reversed targets are swapped, so the picture cannot be
// inverted this way.
bool image_set_range(image_data* img, double low, double high) {
    // Measured again and not read from the record, because fills and arithmetic change samples
    // without updating the stored range.
    image_get_range(img);
    if (img->type != IMAGE_TYPE_FLOAT) {
        double full = image_type_full_scale(img->type);
        low = std::clamp(low, 0.0, full);
        high = std::clamp(high, 0.0, full);
    }
    if (low > high) std::swap(low, high);
    rescale(img, img->range_min, img->range_max, low, high);
    return true;
}

// Stretches to full scale: 0..1 for float, 0 to the maximum for integers. from_zero affects
// integer images, where it keeps black in place: with 8-bit samples 50..100, the value 50 becomes
// 128 with it and 0 without it.
bool image_normalize(image_data* img, bool from_zero) {
    if (img->type > IMAGE_TYPE_FLOAT) return false;
    image_get_range(img);
    if (img->type == IMAGE_TYPE_FLOAT) {
        rescale(img, img->range_min, img->range_max, 0.0, 1.0);
    } else {
        double old_low = from_zero ? 0.0 : img->range_min;
        rescale(img, old_low, img->range_max, 0.0, image_type_full_scale(img->type));
    }
    return true;
}

// ===========================================================================
// Sample type conversion

namespace {

struct convert_job {
    image_data* src;
    image_data* dst;
    size_t src_row_bytes;
    size_t dst_row_bytes;
    int n;          // channels converted: the smaller channel count
    int n_minus_1;
    int mode;
    bool scale;
    bool expand;
    // The two values written to added channels when the destination is float; integer destinations
    // use 0 and their own maximum.
    float float_zero;
    float float_full;
};

// Converts one sample, with the branch chosen at compile time. Equal types pass through unchanged
// whatever scale says.
template <class S, class D>
D convert_sample(S v, bool scale) {
    if constexpr (std::is_same_v<S, D>) {
        return v;
    } else if constexpr (std::is_same_v<S, float>) {
        // Float sources: product and limits in single precision, then
        // truncated toward zero; negatives and NaN give 0.
        float p = scale ? v * static_cast<float>(full_scale_of<D>() + (std::is_same_v<D, uint32_t> ? 1.0 : 0.0)) : v;
        if (!(p > 0.0f)) return 0;
        // Compared in double, because float cannot hold 4294967295. With scaling to 32 bits, 1.0f
        // becomes 2^32 and is caught here before the cast could overflow.
        if (static_cast<double>(p) >= full_scale_of<D>()) return static_cast<D>(full_scale_of<D>());
        return static_cast<D>(p);
    } else if constexpr (std::is_same_v<D, float>) {
        // Unscaled values keep their number, so 200 becomes 200.0f. Scaled ones are multiplied by
        // the reciprocal of their full scale.
        if (!scale) return static_cast<float>(v);
        if constexpr (std::is_same_v<S, uint8_t>) return static_cast<float>(v) * 0.003921569f;
        else if constexpr (std::is_same_v<S, uint16_t>) return static_cast<float>(v) * 1.5259022e-05f;
        else return static_cast<float>(static_cast<double>(v) * 2.3283064365386963e-10);
    } else if constexpr (sizeof(S) < sizeof(D)) {
        // Widening repeats the byte pattern, so full scale stays full scale.
        if (!scale) return static_cast<D>(v);
        // An 8-bit 200 is 0xC8, and times 257 it is 0xC8C8 = 51400. In the same way 255 gives
        // exactly 65535.
        if constexpr (sizeof(S) == 1 && sizeof(D) == 2) return static_cast<D>(v * 257u);
        else if constexpr (sizeof(S) == 1) return static_cast<D>(v * 16843009u);
        else return static_cast<D>(v * 65537u);
    } else {
        // Narrowing keeps the high bytes, or limits the value when unscaled.
        if (scale) return static_cast<D>(v >> (8 * (sizeof(S) - sizeof(D))));
        return static_cast<D>(std::min<uint32_t>(v, static_cast<uint32_t>(full_scale_of<D>())));
    }
}

template <class S, class D>
void convert_rows(convert_job* job, int first, int last) {
    int w = job->src->width, sc = job->src->channels, dc = job->dst->channels;
    D fill{};
    // Mode 3 fills added channels with full scale, as for an opaque alpha; the other filling modes
    // use zero.
    if constexpr (std::is_same_v<D, float>) fill = job->mode == 3 ? job->float_full : job->float_zero;
    else fill = job->mode == 3 ? static_cast<D>(full_scale_of<D>()) : 0;
    for (int r = first; r <= last; ++r) {
        const S* s = reinterpret_cast<const S*>(static_cast<unsigned char*>(job->src->data) + r * job->src_row_bytes);
        D* d = reinterpret_cast<D*>(static_cast<unsigned char*>(job->dst->data) + r * job->dst_row_bytes);
        for (int x = 0; x < w; ++x, s += sc, d += dc) {
            D v{};
            for (int c = 0; c < job->n; ++c) d[c] = v = convert_sample<S, D>(s[c], job->scale);
            // If expand is off, v still holds the last converted channel, so that one is repeated:
            // a single grey channel g becomes g, g, g. When the source has enough channels this
            // loop does not run.
            for (int c = job->n; c < dc; ++c) d[c] = job->expand ? fill : v;
        }
    }
}

template <class S>
void convert_from(void* j, int first, int last) {
    // Second half of a two-step choice: the worker fixes the source type and this switch the
    // destination type, so four workers cover all sixteen pairings.
    auto* job = static_cast<convert_job*>(j);
    switch (job->dst->type) {
    case IMAGE_TYPE_U8: convert_rows<S, uint8_t>(job, first, last); break;
    case IMAGE_TYPE_U16: convert_rows<S, uint16_t>(job, first, last); break;
    case IMAGE_TYPE_U32: convert_rows<S, uint32_t>(job, first, last); break;
    case IMAGE_TYPE_FLOAT: convert_rows<S, float>(job, first, last); break;
    default: break;
    }
}

void mp_convert_from_u8(void* j, int first, int last) { convert_from<uint8_t>(j, first, last); }
void mp_convert_from_u16(void* j, int first, int last) { convert_from<uint16_t>(j, first, last); }
void mp_convert_from_u32(void* j, int first, int last) { convert_from<uint32_t>(j, first, last); }
void mp_convert_from_float(void* j, int first, int last) { convert_from<float>(j, first, last); }

}  // namespace

// Changes type and channel count between two images of equal size. Surplus source channels are
// dropped and missing ones are supplied according to mode. With scale set, full scale maps to full
// scale; without it the numbers are kept, limited to what an integer destination can hold.
bool image_convert(image_data* src, image_data* dst, bool scale, int mode, float float_zero,
                   float float_full) {
    if (src->width != dst->width || src->height != dst->height) return false;
    // Nothing has to be converted, so scale and mode play no part, and the range comes along with
    // the samples.
    if (src->type == dst->type && src->channels == dst->channels) return image_data_copy(src, dst);

    convert_job job{};
    job.src = src;
    job.dst = dst;
    job.src_row_bytes = static_cast<size_t>(src->width) * src->channels * sample_bytes_of(src->type);
    job.dst_row_bytes = static_cast<size_t>(dst->width) * dst->channels * sample_bytes_of(dst->type);
    job.n = std::min(src->channels, dst->channels);
    job.n_minus_1 = job.n - 1;
    job.mode = mode;
    job.scale = scale;
    // Off for mode 1, which repeats the last source channel across the added ones.
    job.expand = src->channels < dst->channels && mode != 1;
    job.float_zero = float_zero;
    job.float_full = float_full;

    imagelib_worker worker = nullptr;
    switch (src->type) {
    case IMAGE_TYPE_U8: worker = mp_convert_from_u8; break;
    case IMAGE_TYPE_U16: worker = mp_convert_from_u16; break;
    case IMAGE_TYPE_U32: worker = mp_convert_from_u32; break;
    case IMAGE_TYPE_FLOAT: worker = mp_convert_from_float; break;
    default: return true;
    }
    imagelib_run_rows(worker, src->height, &job);
    return true;
}

// ===========================================================================
// Exchange with the framework image

namespace {

// 1/32767 in single precision.
constexpr float kFrom15Bit = 3.0518509e-05f;

// Also the null check for kx and its row table. The sizes must agree exactly, since samples are
// exchanged position for position.
bool kx_matches(const image_data* img, const ImageKx* kx) {
    return kx && kx->rows && kx->width == img->width && kx->height == img->height;
}

// A whole-frame exchange with the framework image, a band of rows at a time:
// both hold their rows one after another, four samples a pixel.
struct kx_exchange_job {
    uint16_t* kx;
    void* data;
    size_t row_samples;
};

// Framework samples reach full scale at 32767, so doubling spreads them over 16 bits: 32767
// becomes 65534, and mp_to_kx_u16 turns that back into 32767.
void mp_from_kx_u16(void* j, int first, int last) {
    auto* job = static_cast<kx_exchange_job*>(j);
    const uint16_t* in = job->kx + first * job->row_samples;
    auto* out = static_cast<uint16_t*>(job->data) + first * job->row_samples;
    // The band includes its last row, hence the added 1. Packed rows let the whole band be handled
    // as one run of samples.
    const size_t n = (last - first + 1) * job->row_samples;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint16_t>(in[i] << 1);
}

// Multiplies by the reciprocal of the framework's full scale, so 32767 becomes about 1.0 and 16384
// about 0.5.
void mp_from_kx_float(void* j, int first, int last) {
    auto* job = static_cast<kx_exchange_job*>(j);
    const uint16_t* in = job->kx + first * job->row_samples;
    auto* out = static_cast<float*>(job->data) + first * job->row_samples;
    const size_t n = (last - first + 1) * job->row_samples;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) * kFrom15Bit;
}

// Drops the lowest bit, so 65535 becomes 32767 and both 0 and 1 become 0.
void mp_to_kx_u16(void* j, int first, int last) {
    auto* job = static_cast<kx_exchange_job*>(j);
    const uint16_t* in = static_cast<const uint16_t*>(job->data) + first * job->row_samples;
    uint16_t* out = job->kx + first * job->row_samples;
    const size_t n = (last - first + 1) * job->row_samples;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint16_t>(in[i] >> 1);
}

}  // namespace

// Fills an existing four-channel image, 16-bit or float, of the same size; other images give false
// and stay unchanged. The frame is addressed from rows[0] as one block, so its rows must follow
// each other without gaps.
bool from_KxImage(image_data* img, ImageKx* kx) {
    if (!img || !kx_matches(img, kx) || img->channels != 4) return false;
    if (img->type != IMAGE_TYPE_U16 && img->type != IMAGE_TYPE_FLOAT) return false;
    kx_exchange_job job{reinterpret_cast<uint16_t*>(kx->rows[0]), img->data, static_cast<size_t>(img->width) * 4};
    imagelib_run_rows(img->type == IMAGE_TYPE_U16 ? mp_from_kx_u16 : mp_from_kx_float, img->height, &job);
    return true;
}

// Returns a new 16-bit image that the caller owns. If the exchange is refused the image is
// released here, so the caller sees either a filled image or null.
image_data* from_KxImage(ImageKx* kx) {
    if (!kx) return nullptr;
    image_data* img = image_data_create(kx->width, kx->height, 4, IMAGE_TYPE_U16, 1);
    if (img && !from_KxImage(img, kx)) {
        image_data_delete(img);
        img = nullptr;
    }
    return img;
}

// Same steps as the 16-bit version, with samples normalised to 0..1.
image_data* from_KxImage_float(ImageKx* kx) {
    if (!kx) return nullptr;
    image_data* img = image_data_create(kx->width, kx->height, 4, IMAGE_TYPE_FLOAT, 1);
    if (img && !from_KxImage(img, kx)) {
        image_data_delete(img);
        img = nullptr;
    }
    return img;
}

// Takes three or four channels of 8 or 16 bits. Float images are refused, so the result of
// from_KxImage_float has to be converted before it can go back.
bool to_KxImage(image_data* img, ImageKx* kx) {
    if (!img || (img->channels != 3 && img->channels != 4) || !kx_matches(img, kx)) return false;
    if (img->type != IMAGE_TYPE_U8 && img->type != IMAGE_TYPE_U16) return false;
    // Repeats the top bits at the bottom so that full scale is kept: 255 gives 32640 | 127 =
    // 32767, and 128 gives 16384 | 64 = 16448.
    auto from8 = [](uint8_t v) { return static_cast<uint16_t>(((v << 7) | (v >> 1)) & 0xffff); };
    int w = img->width;

    // Both sides then have four 16-bit samples a pixel, so whole bands can be shifted without
    // looking at pixels. The other layouts are handled row by row in the calling thread.
    if (img->channels == 4 && img->type == IMAGE_TYPE_U16) {
        kx_exchange_job job{reinterpret_cast<uint16_t*>(kx->rows[0]), img->data, static_cast<size_t>(w) * 4};
        imagelib_run_rows(mp_to_kx_u16, img->height, &job);
        return true;
    }
    for (int r = 0; r < img->height; ++r) {
        PixelKx* out = kx->rows[r];
        if (img->type == IMAGE_TYPE_U8) {
            const uint8_t* in = row_of<uint8_t>(img, r);
            for (int x = 0; x < w; ++x, in += img->channels) {
                out[x].r = from8(in[0]);
                out[x].g = from8(in[1]);
                out[x].b = from8(in[2]);
                out[x].a = img->channels == 4 ? from8(in[3]) : 0x7fff;
            }
        } else {
            const uint16_t* in = row_of<uint16_t>(img, r);
            // The four-channel 16-bit case has returned above, so three channels remain and the
            // step can be fixed.
            for (int x = 0; x < w; ++x, in += 3) {
                out[x].r = static_cast<uint16_t>(in[0] >> 1);
                out[x].g = static_cast<uint16_t>(in[1] >> 1);
                out[x].b = static_cast<uint16_t>(in[2] >> 1);
                out[x].a = 0x7fff;
            }
        }
    }
    return true;
}

// ===========================================================================
// Pixel arithmetic

namespace {

// Subtraction becomes addition of the negated operand and division
// multiplication by the reciprocal, so two kernels remain. A zero or tiny
// divisor leaves the samples as they are.
bool prepare_operand(int op, double& x) {
    switch (op) {
    case IMAGE_ARITH_ADD: return false;
    case IMAGE_ARITH_SUBTRACT: x = -x; return false;
    case IMAGE_ARITH_MULTIPLY: return true;
    // The result tells whether to multiply, and x is replaced by the operand to use. Dividing by 4
    // becomes multiplying by 0.25, and dividing by 0 becomes multiplying by 1.
    case IMAGE_ARITH_DIVIDE: x = std::fabs(x) >= 1e-10 ? 1.0 / x : 1.0; return true;
    default: return false;
    }
}

// The normalised multiply is left out, as it is defined between two images. For a code not listed
// here the scalar and vector workers return without touching a sample.
bool scalar_op_known(int op) {
    return op == IMAGE_ARITH_ADD || op == IMAGE_ARITH_SUBTRACT || op == IMAGE_ARITH_MULTIPLY ||
           op == IMAGE_ARITH_DIVIDE;
}

// Integers are rounded and limited, floats are stored without a limit. An 8-bit 10 divided by 4 is
// 2.5 and is stored as 3.
template <class T>
T store_arith(double r) {
    if constexpr (std::is_same_v<T, float>) return static_cast<float>(r);
    else return clamp_round<T>(r);
}

// One kernel for the scalar, masked and per-channel forms: xs, when given,
// holds the prepared operand of each channel.
template <class T>
void arith_scalar_rows(image_arith_job* job, const double* xs, double x, bool multiply, int first, int last) {
    image_data* img = job->image;
    int w = img->width, c = img->channels;
    for (int r = first; r <= last; ++r) {
        T* p = row_of<T>(img, r);
        for (int i = 0; i < w; ++i, p += c) {
            for (int ch = 0; ch < c; ++ch) {
                if (!((job->mask >> (ch & 31)) & 1u)) continue;
                double operand = xs ? xs[ch] : x;
                double v = static_cast<double>(p[ch]);
                p[ch] = store_arith<T>(multiply ? v * operand : v + operand);
            }
        }
    }
}

void arith_scalar_dispatch(image_arith_job* job, const double* xs, double x, bool multiply, int first, int last) {
    switch (job->image->type) {
    case IMAGE_TYPE_U8: arith_scalar_rows<uint8_t>(job, xs, x, multiply, first, last); break;
    case IMAGE_TYPE_U16: arith_scalar_rows<uint16_t>(job, xs, x, multiply, first, last); break;
    case IMAGE_TYPE_U32: arith_scalar_rows<uint32_t>(job, xs, x, multiply, first, last); break;
    case IMAGE_TYPE_FLOAT: arith_scalar_rows<float>(job, xs, x, multiply, first, last); break;
    default: break;
    }
}

// Runs once for each band, so the operand is prepared in a local copy. Writing it back to the job
// would negate or invert it again in the next band.
void mp_arith_scalar_masked(void* j, int first, int last) {
    auto* job = static_cast<image_arith_job*>(j);
    if (!scalar_op_known(job->op)) return;
    double x = job->scalar;
    bool multiply = prepare_operand(job->op, x);
    arith_scalar_dispatch(job, nullptr, x, multiply, first, last);
}

void mp_arith_scalar(void* j, int first, int last) {
    // The record of the unmasked forms carries an all-channels mask.
    mp_arith_scalar_masked(j, first, last);
}

void mp_arith_vector_masked(void* j, int first, int last) {
    auto* job = static_cast<image_arith_job*>(j);
    if (!scalar_op_known(job->op)) return;
    // A fixed array is enough, because arith_vector refuses images with more channels before it
    // starts this worker.
    double xs[IMAGE_ARITH_MAX_CHANNELS];
    bool multiply = false;
    int c = std::min<int>(job->image->channels, IMAGE_ARITH_MAX_CHANNELS);
    for (int ch = 0; ch < c; ++ch) {
        xs[ch] = job->values[ch];
        // All channels share one op, so each pass sets multiply to the same value.
        multiply = prepare_operand(job->op, xs[ch]);
    }
    arith_scalar_dispatch(job, xs, 0.0, multiply, first, last);
}

// Each kind of sample has its own arithmetic: floats are not limited, 32-bit integers go through
// double and are rounded, and smaller integers are computed in 64-bit integers. An unknown op
// returns a.
template <class T>
T arith_pair(int op, T a, T b) {
    if constexpr (std::is_same_v<T, float>) {
        switch (op) {
        case IMAGE_ARITH_ADD: return a + b;
        case IMAGE_ARITH_SUBTRACT: return a - b;
        case IMAGE_ARITH_MULTIPLY:
        case IMAGE_ARITH_MULTIPLY_NORM: return a * b;
        // A divisor near zero leaves a float sample as it is, whereas an integer sample divided by
        // 0 becomes full scale in the branches below.
        case IMAGE_ARITH_DIVIDE: return std::fabs(b) > 1e-6f ? a * (1.0f / b) : a;
        default: return a;
        }
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        double da = a, db = b;
        switch (op) {
        case IMAGE_ARITH_ADD: return clamp_round<T>(da + db);
        case IMAGE_ARITH_SUBTRACT: return clamp_round<T>(da - db);
        case IMAGE_ARITH_MULTIPLY: return clamp_round<T>(da * db);
        case IMAGE_ARITH_MULTIPLY_NORM: return clamp_round<T>(da * db * kNormU32);
        case IMAGE_ARITH_DIVIDE: return b ? clamp_round<T>(da * (1.0 / db)) : 0xFFFFFFFFu;
        default: return a;
        }
    } else {
        constexpr int64_t full = static_cast<int64_t>(full_scale_of<T>());
        constexpr double norm = std::is_same_v<T, uint8_t> ? kNormU8 : kNormU16;
        // Two 16-bit samples can multiply to 4,294,836,225, which a signed 32-bit integer cannot
        // hold.
        int64_t ia = a, ib = b;
        switch (op) {
        case IMAGE_ARITH_ADD: return static_cast<T>(std::min(ia + ib, full));
        case IMAGE_ARITH_SUBTRACT: return static_cast<T>(std::max<int64_t>(ia - ib, 0));
        case IMAGE_ARITH_MULTIPLY: return static_cast<T>(std::min(ia * ib, full));
        // Treats full scale as 1: in 8 bits, 128 * 128 / 255 = 64.25 is stored as 64, and a factor
        // of 255 leaves the other sample as it was.
        case IMAGE_ARITH_MULTIPLY_NORM: return clamp_round<T>(static_cast<double>(ia * ib) * norm);
        // Integer division drops the fraction, so 10 / 4 gives 2 here, while dividing by the
        // constant 4 rounds to 3.
        case IMAGE_ARITH_DIVIDE: return static_cast<T>(ib ? ia / ib : full);
        default: return a;
        }
    }
}

template <class T>
void arith_image_rows(image_arith_job* job, int first, int last) {
    image_data* img = job->image;
    int w = img->width, c = img->channels;
    int op = job->op;
    for (int r = first; r <= last; ++r) {
        T* p = row_of<T>(img, r);
        const T* q = row_of<T>(job->operand, r);
        for (int i = 0; i < w * c; ++i) {
            // The row is walked as one run of samples, so i % c recovers the channel for the mask
            // test.
            if (!((job->mask >> ((i % c) & 31)) & 1u)) continue;
            p[i] = arith_pair<T>(op, p[i], q[i]);
        }
    }
}

void mp_arith_image_masked(void* j, int first, int last) {
    auto* job = static_cast<image_arith_job*>(j);
    // Whatever op arith_pair is to handle must have a code between these two, otherwise the image
    // is left unchanged.
    if (job->op < IMAGE_ARITH_ADD || job->op > IMAGE_ARITH_DIVIDE) return;
    switch (job->image->type) {
    case IMAGE_TYPE_U8: arith_image_rows<uint8_t>(job, first, last); break;
    case IMAGE_TYPE_U16: arith_image_rows<uint16_t>(job, first, last); break;
    case IMAGE_TYPE_U32: arith_image_rows<uint32_t>(job, first, last); break;
    case IMAGE_TYPE_FLOAT: arith_image_rows<float>(job, first, last); break;
    default: break;
    }
}

void mp_arith_image(void* j, int first, int last) { mp_arith_image_masked(j, first, last); }

// The bands read the job without changing it, so one record on the stack serves them all until the
// dispatch returns.
bool arith_scalar(image_data* img, int op, double value, unsigned int mask, imagelib_worker worker) {
    image_arith_job job{};
    job.op = op;
    job.scalar = value;
    job.mask = mask;
    job.image = img;
    imagelib_run_rows(worker, img->height, &job);
    return true;
}

bool arith_vector(image_data* img, int op, const double* values, int count, unsigned int mask) {
    // The record holds one value a channel for at most 64 channels.
    if (!values || count < 1 || img->channels > IMAGE_ARITH_MAX_CHANNELS) return false;
    image_arith_job job{};
    job.op = op;
    job.mask = mask;
    job.image = img;
    // The last value stands in for missing ones: 10, 20 on four channels acts as 10, 20, 20, 20.
    // Surplus values are ignored.
    for (int ch = 0; ch < img->channels; ++ch) job.values[ch] = values[std::min(ch, count - 1)];
    imagelib_run_rows(mp_arith_vector_masked, img->height, &job);
    return true;
}

// The result replaces img. The operand may be img itself, since both samples are read before one
// is stored; adding an image to itself doubles it within the limits of the type.
bool arith_image(image_data* img, int op, image_data* operand, unsigned int mask, imagelib_worker worker) {
    if (!img || !operand || !same_shape(img, operand)) return false;
    image_arith_job job{};
    job.op = op;
    job.mask = mask;
    job.image = img;
    job.operand = operand;
    imagelib_run_rows(worker, img->height, &job);
    return true;
}

// Every channel passes the mask test with this value, including those past 31 that reuse the bits.
constexpr unsigned int kAllChannels = 0xFFFFFFFFu;

}  // namespace

// One constant for all channels. Integer results stop at the ends of the type, so adding 100 to an
// 8-bit 200 gives 255, and a later subtraction does not bring 200 back.
bool image_add(image_data* img, double value) { return arith_scalar(img, IMAGE_ARITH_ADD, value, kAllChannels, mp_arith_scalar); }
bool image_subtract(image_data* img, double value) { return arith_scalar(img, IMAGE_ARITH_SUBTRACT, value, kAllChannels, mp_arith_scalar); }
bool image_multiply(image_data* img, double value) { return arith_scalar(img, IMAGE_ARITH_MULTIPLY, value, kAllChannels, mp_arith_scalar); }
bool image_divide(image_data* img, double value) { return arith_scalar(img, IMAGE_ARITH_DIVIDE, value, kAllChannels, mp_arith_scalar); }

// With a mask of 7 the first three channels change and the fourth, often alpha, keeps its samples.
bool image_add(image_data* img, double value, unsigned int mask) { return arith_scalar(img, IMAGE_ARITH_ADD, value, mask, mp_arith_scalar_masked); }
bool image_subtract(image_data* img, double value, unsigned int mask) { return arith_scalar(img, IMAGE_ARITH_SUBTRACT, value, mask, mp_arith_scalar_masked); }
bool image_multiply(image_data* img, double value, unsigned int mask) { return arith_scalar(img, IMAGE_ARITH_MULTIPLY, value, mask, mp_arith_scalar_masked); }
bool image_divide(image_data* img, double value, unsigned int mask) { return arith_scalar(img, IMAGE_ARITH_DIVIDE, value, mask, mp_arith_scalar_masked); }

// One constant for each channel. Null values, a count below 1 or more channels than the job record
// can hold give false, with the image unchanged.
bool image_add(image_data* img, double* values, int count, unsigned int mask) { return arith_vector(img, IMAGE_ARITH_ADD, values, count, mask); }
bool image_subtract(image_data* img, double* values, int count, unsigned int mask) { return arith_vector(img, IMAGE_ARITH_SUBTRACT, values, count, mask); }
bool image_multiply(image_data* img, double* values, int count, unsigned int mask) { return arith_vector(img, IMAGE_ARITH_MULTIPLY, values, count, mask); }
bool image_divide(image_data* img, double* values, int count, unsigned int mask) { return arith_vector(img, IMAGE_ARITH_DIVIDE, values, count, mask); }

// Both images must have the same shape, or false is returned. The plain product is made of raw
// sample values, so 20 * 20 in 8 bits is limited to 255, while image_multiply_norm gives 400 / 255
// = 1.57, stored as 2.
bool image_add(image_data* img, image_data* operand) { return arith_image(img, IMAGE_ARITH_ADD, operand, kAllChannels, mp_arith_image); }
bool image_subtract(image_data* img, image_data* operand) { return arith_image(img, IMAGE_ARITH_SUBTRACT, operand, kAllChannels, mp_arith_image); }
bool image_multiply(image_data* img, image_data* operand) { return arith_image(img, IMAGE_ARITH_MULTIPLY, operand, kAllChannels, mp_arith_image); }
bool image_multiply_norm(image_data* img, image_data* operand) { return arith_image(img, IMAGE_ARITH_MULTIPLY_NORM, operand, kAllChannels, mp_arith_image); }
bool image_divide(image_data* img, image_data* operand) { return arith_image(img, IMAGE_ARITH_DIVIDE, operand, kAllChannels, mp_arith_image); }

bool image_add(image_data* img, image_data* operand, unsigned int mask) { return arith_image(img, IMAGE_ARITH_ADD, operand, mask, mp_arith_image_masked); }
bool image_subtract(image_data* img, image_data* operand, unsigned int mask) { return arith_image(img, IMAGE_ARITH_SUBTRACT, operand, mask, mp_arith_image_masked); }
bool image_multiply(image_data* img, image_data* operand, unsigned int mask) { return arith_image(img, IMAGE_ARITH_MULTIPLY, operand, mask, mp_arith_image_masked); }
bool image_multiply_norm(image_data* img, image_data* operand, unsigned int mask) { return arith_image(img, IMAGE_ARITH_MULTIPLY_NORM, operand, mask, mp_arith_image_masked); }
bool image_divide(image_data* img, image_data* operand, unsigned int mask) { return arith_image(img, IMAGE_ARITH_DIVIDE, operand, mask, mp_arith_image_masked); }

// ===========================================================================
// Porter-Duff compositing and cross-dissolve

namespace {

struct composite_job {
    image_data* dst;
    image_data* a;
    image_data* b;
    int op;
    double value;   // unary factor or dissolve position
    // The rectangle is half open: column x1 and row y1 are the first ones outside it.
    int x0, y0, x1, y1;
};

// Resolves the rectangle against a W x H destination; false when it is empty.
bool resolve_rect(int W, int H, int& x0, int& y0, int& x1, int& y1) {
    // Four negative values select the whole image. Otherwise a negative start means 0 and a
    // negative end the far edge: at a width of 100, -1 to 40 is read as 0..40 and 40 to -1 as
    // 40..100.
    if (x0 < 0 && y0 < 0 && x1 < 0 && y1 < 0) {
        x0 = 0;
        y0 = 0;
        x1 = W;
        y1 = H;
    } else {
        if (x0 < 0) x0 = 0;
        if (y0 < 0) y0 = 0;
        if (x1 < 0) x1 = W;
        if (y1 < 0) y1 = H;
        // Corners may come in either order. The swap precedes the trim, so 150 to 20 at a width of
        // 100 becomes 20..150 and then 20..100.
        if (x1 < x0) std::swap(x0, x1);
        if (y1 < y0) std::swap(y0, y1);
        x1 = std::min(x1, W);
        y1 = std::min(y1, H);
    }
    // A start beyond the edge is not trimmed and fails this test: 120 to 150 at a width of 100
    // ends as 120..100 and counts as empty.
    return x0 < x1 && y0 < y1;
}

// 8- and 16-bit images are composited in single precision, 32-bit ones in
// double, floats in single precision.
template <class T>
using pd_real = std::conditional_t<std::is_same_v<T, uint32_t>, double, float>;

// Factor that brings a stored alpha to 0..1. Float alpha is already in that form.
template <class T>
constexpr pd_real<T> alpha_norm() {
    if constexpr (std::is_same_v<T, uint8_t>) return static_cast<float>(kNormU8);
    else if constexpr (std::is_same_v<T, uint16_t>) return static_cast<float>(kNormU16);
    else if constexpr (std::is_same_v<T, uint32_t>) return kNormU32;
    else return 1.0f;
}

// Limited to the type maximum from above and truncated; the lower limit only
// keeps a rounding residue below zero from reaching the integer conversion.
template <class T>
T store_pd(pd_real<T> v) {
    using R = pd_real<T>;
    constexpr R full = static_cast<R>(full_scale_of<T>());
    if constexpr (std::is_same_v<T, float>) return v > full ? full : v;
    else {
        if (!(v > R(0))) return 0;
        if (v >= full) return static_cast<T>(full_scale_of<T>());
        return static_cast<T>(v);
    }
}

// Gives the share of A and of B that an operator keeps, from alphas in 0..1. With aA = 0.25, A
// over B keeps all of A and 0.75 of B. An unknown op gives false and leaves both shares unset.
template <class R>
bool pd_fractions(int op, R aA, R aB, R& fa, R& fb) {
    const R one = 1;
    switch (op) {
    case IMAGE_PD_A_OVER_B: fa = one; fb = one - aA; return true;
    case IMAGE_PD_B_OVER_A: fa = one - aB; fb = one; return true;
    case IMAGE_PD_A_IN_B: fa = aB; fb = 0; return true;
    case IMAGE_PD_B_IN_A: fa = 0; fb = aA; return true;
    case IMAGE_PD_A_OUT_B: fa = one - aB; fb = 0; return true;
    case IMAGE_PD_B_OUT_A: fa = 0; fb = one - aA; return true;
    case IMAGE_PD_A_ATOP_B: fa = aB; fb = one - aA; return true;
    case IMAGE_PD_B_ATOP_A: fa = one - aB; fb = aA; return true;
    case IMAGE_PD_A_XOR_B: fa = one - aB; fb = one - aA; return true;
    default: return false;
    }
}

template <class T>
void composite_rows(composite_job* job, bool premultiplied, int first, int last) {
    using R = pd_real<T>;
    const R k = alpha_norm<T>();
    const R full = static_cast<R>(full_scale_of<T>());
    int c = job->dst->channels;
    // Bands are cut from the full image height, so each is narrowed to the rows of the rectangle.
    // One that lies wholly outside runs no rows.
    for (int r = std::max(first, job->y0); r <= std::min(last, job->y1 - 1); ++r) {
        T* d = row_of<T>(job->dst, r) + static_cast<size_t>(job->x0) * c;
        const T* pa = row_of<T>(job->a, r) + static_cast<size_t>(job->x0) * c;
        const T* pb = row_of<T>(job->b, r) + static_cast<size_t>(job->x0) * c;
        for (int x = job->x0; x < job->x1; ++x, d += c, pa += c, pb += c) {
            // Both alphas are read before anything is written: the
            // destination may be one of the inputs.
            R aA = static_cast<R>(pa[3]) * k, aB = static_cast<R>(pb[3]) * k;
            R fa, fb;
            if (!pd_fractions<R>(job->op, aA, aB, fa, fb)) return;
            if (premultiplied) {
                // Premultiplied colour already contains its alpha, so the same sum serves colour
                // and alpha, and channel 3 needs no case of its own.
                for (int j = 0; j < c; ++j) {
                    R out = static_cast<R>(pa[j]) * fa + static_cast<R>(pb[j]) * fb;
                    d[j] = store_pd<T>(out);
                }
            } else {
                // For A over B in 8 bits with alphas 128 and 255, fb is about 0.498 and the new
                // alpha is 128 + 127 = 255.
                R alpha = static_cast<R>(pa[3]) * fa + static_cast<R>(pb[3]) * fb;
                if (alpha > full) alpha = full;
                R ao = alpha * k;
                // Below 1e-6 the result is practically transparent, and dividing by such an alpha
                // would magnify rounding noise, so the colour is left undivided.
                R inv = ao > R(1e-6) ? R(1) / ao : R(1);
                for (int j = 0; j < c; ++j) {
                    if (j == 3) continue;
                    // Straight colour is weighted by its own alpha here and divided by the new
                    // alpha afterwards. With the alphas above, colours 200 and 100 give 100.4 +
                    // 49.8 = 150.2, stored as 150.
                    R col = static_cast<R>(pa[j]) * aA * fa + static_cast<R>(pb[j]) * aB * fb;
                    if (ao > R(1e-6)) col = col * inv;
                    d[j] = store_pd<T>(col);
                }
                d[3] = store_pd<T>(alpha);
            }
        }
    }
}

template <class T>
void unary_rows(composite_job* job, int first, int last) {
    using R = pd_real<T>;
    // The factor is taken in single precision whatever the type.
    float f = static_cast<float>(job->value);
    // The negated test sends NaN to 0 along with negative factors.
    if (!(f > 0.0f)) f = 0.0f;
    if (f > 1.0f) f = 1.0f;
    R factor = static_cast<R>(f);
    int c = job->dst->channels;
    for (int r = std::max(first, job->y0); r <= std::min(last, job->y1 - 1); ++r) {
        T* d = row_of<T>(job->dst, r) + static_cast<size_t>(job->x0) * c;
        for (int x = job->x0; x < job->x1; ++x, d += c) {
            for (int j = 0; j < c; ++j) {
                // SCALE_ALL takes all channels, SCALE_ALPHA the fourth, and the remaining op all
                // but the fourth. Channels that are not named keep their samples.
                bool named = job->op == IMAGE_PD_SCALE_ALL || (job->op == IMAGE_PD_SCALE_ALPHA ? j == 3 : j != 3);
                if (named) d[j] = store_pd<T>(static_cast<R>(d[j]) * factor);
            }
        }
    }
}

template <class T>
void dissolve_rows(composite_job* job, int first, int last) {
    using R = pd_real<T>;
    float tf = static_cast<float>(job->value);
    if (!(tf > 0.0f)) tf = 0.0f;
    if (tf > 1.0f) tf = 1.0f;
    // t is the weight of b and s that of a: at t = 0.25, samples 100 and 200 give 75 + 50 = 125.
    R t = static_cast<R>(tf), s = R(1) - t;
    int c = job->dst->channels;
    for (int r = std::max(first, job->y0); r <= std::min(last, job->y1 - 1); ++r) {
        T* d = row_of<T>(job->dst, r) + static_cast<size_t>(job->x0) * c;
        const T* pa = row_of<T>(job->a, r) + static_cast<size_t>(job->x0) * c;
        const T* pb = row_of<T>(job->b, r) + static_cast<size_t>(job->x0) * c;
        // Alpha is mixed like the colours, so the part of the row inside the rectangle is one run
        // of samples.
        for (int i = 0; i < (job->x1 - job->x0) * c; ++i)
            d[i] = store_pd<T>(static_cast<R>(pa[i]) * s + static_cast<R>(pb[i]) * t);
    }
}

// Turns the type code into a template argument and calls Fn<T>::run. A template parameter of this
// kind accepts a class template but not a function template, which is why the row functions are
// wrapped in small structs below.
template <template <class> class Fn, class... Args>
void by_type(int type, Args&&... args) {
    switch (type) {
    case IMAGE_TYPE_U8: Fn<uint8_t>::run(args...); break;
    case IMAGE_TYPE_U16: Fn<uint16_t>::run(args...); break;
    case IMAGE_TYPE_U32: Fn<uint32_t>::run(args...); break;
    case IMAGE_TYPE_FLOAT: Fn<float>::run(args...); break;
    default: break;
    }
}

template <class T>
struct premultiplied_fn {
    static void run(composite_job* j, int f, int l) { composite_rows<T>(j, true, f, l); }
};
template <class T>
struct straight_fn {
    static void run(composite_job* j, int f, int l) { composite_rows<T>(j, false, f, l); }
};
template <class T>
struct unary_fn {
    static void run(composite_job* j, int f, int l) { unary_rows<T>(j, f, l); }
};
template <class T>
struct dissolve_fn {
    static void run(composite_job* j, int f, int l) { dissolve_rows<T>(j, f, l); }
};

void mp_composite_premultiplied(void* j, int first, int last) {
    auto* job = static_cast<composite_job*>(j);
    by_type<premultiplied_fn>(job->dst->type, job, first, last);
}

void mp_composite_straight(void* j, int first, int last) {
    auto* job = static_cast<composite_job*>(j);
    by_type<straight_fn>(job->dst->type, job, first, last);
}

void mp_unary_op(void* j, int first, int last) {
    auto* job = static_cast<composite_job*>(j);
    by_type<unary_fn>(job->dst->type, job, first, last);
}

void mp_cross_dissolve(void* j, int first, int last) {
    auto* job = static_cast<composite_job*>(j);
    by_type<dissolve_fn>(job->dst->type, job, first, last);
}

// Three images of one type, channel count (at least four) and size. The
// size is checked too: the workers read a and b at the destination's
// positions.
bool composite_images_ok(const image_data* dst, const image_data* a, const image_data* b) {
    if (!dst || !a || !b) return false;
    // Channel 3 is read as alpha, hence the minimum of four channels.
    return same_shape(dst, a) && same_shape(dst, b) && dst->channels >= 4;
}

}  // namespace

// Combines a and b into dst inside the rectangle, and dst may be either of them. False means that
// the images do not fit together. An unknown op or an empty rectangle leaves dst as it was and
// still counts as success.
bool image_composite_porterduff(image_data* dst, image_data* a, int op, image_data* b,
                                bool premultiplied, int x0, int y0, int x1, int y1) {
    if (!composite_images_ok(dst, a, b)) return false;
    if (op < IMAGE_PD_A_OVER_B || op > IMAGE_PD_A_XOR_B) return true;
    if (!resolve_rect(dst->width, dst->height, x0, y0, x1, y1)) return true;
    composite_job job{dst, a, b, op, 0.0, x0, y0, x1, y1};
    imagelib_run_rows(premultiplied ? mp_composite_premultiplied : mp_composite_straight, dst->height, &job);
    return true;
}

// Scales the chosen channels in place. The factor is limited to 0..1, so samples can be reduced
// but not amplified. As with compositing, an op outside the range or an empty rectangle changes
// nothing and returns true.
bool image_unary_op_porterduff(image_data* image, int op, double factor, int x0, int y0, int x1, int y1) {
    if (!image || image->channels < 4) return false;
    if (op < IMAGE_PD_SCALE_COLOUR || op > IMAGE_PD_SCALE_ALPHA) return true;
    if (!resolve_rect(image->width, image->height, x0, y0, x1, y1)) return true;
    // The image fills all three slots of the shared job, although unary_rows works on dst alone.
    composite_job job{image, image, image, op, factor, x0, y0, x1, y1};
    imagelib_run_rows(mp_unary_op, image->height, &job);
    return true;
}

// Fades from a at t = 0 to b at t = 1, with t limited to that range. The inputs need the same
// shape and at least four channels, as for compositing, and dst may be one of them.
bool image_cross_dissolve_porterduff(image_data* dst, image_data* a, image_data* b, double t,
                                     int x0, int y0, int x1, int y1) {
    if (!composite_images_ok(dst, a, b)) return false;
    if (!resolve_rect(dst->width, dst->height, x0, y0, x1, y1)) return true;
    // The op slot is 0 because dissolve_rows does not read it; t travels in the value slot.
    composite_job job{dst, a, b, 0, t, x0, y0, x1, y1};
    imagelib_run_rows(mp_cross_dissolve, dst->height, &job);
    return true;
}
