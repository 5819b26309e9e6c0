// The framework's pixel and image: four 16-bit channels on a 15-bit scale
// (0x7fff is 1.0), rows bottom first, with whole-image operations that split
// their rows over the host's worker threads.
//
// An operation keeps its arguments in members of the destination image and
// then forks that image's row workers, so one image runs one operation at a
// time; a source may be the destination itself for the row-parallel ones.
#pragma once

#include <cstddef>

struct renderop_tag;

struct PixelKx {
    unsigned short r, g, b, a;

    void GetHSV(unsigned short& h, unsigned short& s, unsigned short& v);
    void SetHSV(unsigned short h, unsigned short s, unsigned short v);
    void GetLuminance(unsigned short& l);
    void SetLuminance(unsigned short l);
};
static_assert(sizeof(PixelKx) == 8, "a pixel block is a plain array of four shorts");

class ImageKx {
public:
    struct floatCol {
        float r, g, b, a;
    };

    ImageKx(int width, int height, float unused = 1.0f, PixelKx* block = nullptr, renderop_tag* op = nullptr);
    ImageKx(ImageKx& other);
    ~ImageKx();
    ImageKx& operator=(const ImageKx&) = delete;

    // Row splitting over the host's worker threads.
    void MultiProcess(void (ImageKx::*fn)(int first, int last), int rows);
    bool AbortRender() { return false; }

    // Single-pixel sampling on the calling thread.
    void PointSampleB(float x, float y, PixelKx& out);
    void PointSampleD(float x, float y, PixelKx& out) { PointSampleB(x, y, out); }
    void PointSampleW(float x, float y, PixelKx& out) { PointSampleB(x, y, out); }
    void AreaSampleB(float x0, float y0, float x1, float y1, PixelKx& out);
    void AreaSampleD(float x0, float y0, float x1, float y1, PixelKx& out) { AreaSampleB(x0, y0, x1, y1, out); }
    void AreaSampleW(float x0, float y0, float x1, float y1, PixelKx& out) { AreaSampleB(x0, y0, x1, y1, out); }
    void AreaSampleStart() {}
    void AreaSampleEnd() {}

    // Row-parallel operations.
    void CopyAlpha(ImageKx* src);
    void CopyRGB(ImageKx* src);
    void CopyR(ImageKx* src);
    void CopyG(ImageKx* src);
    void CopyB(ImageKx* src);
    void CopyLumaToChannel(ImageKx* src, int channel);
    void UseHSV(ImageKx* src);
    void ReplaceHSV(ImageKx* src);
    void Merge(ImageKx* image, ImageKx* mask, bool direct, int alpha);
    void MapGamma_RGBA(ImageKx* src, float gamma);
    void MapGamma_Alpha(ImageKx* src, float gamma);
    void BlendBack(float amount, ImageKx* src);
    void BlendBackCol(float amount, PixelKx colour);
    void CutOut(ImageKx* src, int channel, int invert, int alpha_mode);
    void Negative(ImageKx* src);

    // Operations on the calling thread.
    void CopyValues(ImageKx* src, float wr, float wg, float wb, float wa);
    void InBlend(float amount, ImageKx* src);
    void Fill(unsigned short r, unsigned short g, unsigned short b, unsigned short a);
    void FillChannel(unsigned short value, unsigned short channel);
    void ApplyLUT(unsigned short* lr, unsigned short* lg, unsigned short* lb, unsigned short* la);

    // Kept for the interface; they change nothing.
    void ShiftIntensity(int) {}
    void BoxBlur(float, float) {}
    void Convolve() {}
    void Transform(double, double, double, double, double) {}
    void RankFilter(int n, int m, int);

    // Gaussian blurs (KxBlur.cpp). Directions: 0 horizontal, 1 vertical, 2
    // horizontal then vertical, anything else nothing; channels 0 r, 1 g,
    // 2 b, 3 a. A src must have this image's size and is not changed; without
    // one the blur reads a copy of this image.
    //
    // Fast blurs: recursive (Young and van Vliet), sigma = amount x 0.25 +
    // 0.05, cost independent of the radius. The one-channel form first
    // replaces (keep) or clears this image's rows from src, when given, so the
    // other channels hold src's values or zeros.
    void Fast_GaussianBlur(float amount, ImageKx* src, int direction, int alpha);
    void Fast_GaussianBlur_Channel(float amount, ImageKx* src, int direction, int channel, int keep);
    // Exact blurs with the integer taps of gaussian_kernel, on the calling
    // thread; clamp repeats the edge samples, otherwise taps off the line are
    // skipped (edges darken).
    void Exact_GaussianBlur(float radius, int clamp, ImageKx* src, int direction, int alpha);
    void Exact_GaussianHoriz(float radius, int clamp, ImageKx* src, int alpha);
    void Exact_GaussianVert(float radius, int clamp, ImageKx* src, int alpha);
    void Exact_GaussianBlur_Channel(float radius, int clamp, ImageKx* src, int direction, int channel, int keep);
    void Exact_GaussianBlurHoriz_Channel(float radius, int clamp, ImageKx* src, int channel);
    void Exact_GaussianBlurVert_Channel(float radius, int clamp, ImageKx* src, int channel);
    // Integer taps summing to 65536 (total), divided out by a shift of 16.
    // Null when the taps cannot be allocated; release with kx_free.
    static int* gaussian_kernel(float radius, int* size, int* total, int* shift);
    // Coefficients of the Deriche workers for sigma, five doubles each, meant
    // for the deriche_* members.
    static void make_coeffs(double sigma, double* n, double* m, double* d, double* d_copy, double* bc, double* ba);

    // Sharpen and edge filters (KxSharpen.cpp). They write this image and read
    // src, or a copy of this image when src is null (or this image itself);
    // r, g, b always, alpha too when alpha is non-zero.
    void Sharpen(float radius, float amount, ImageKx* src, int alpha);
    // size x size taps (release with kx_free) with their sum in total; null
    // when the taps cannot be allocated.
    static int* sharpen_kernel(float radius, int* size, int* total);
    void SobelEdge(float radius, float strength, ImageKx* src, int alpha);
    void GradientEdge(float radius, float strength, ImageKx* src, int alpha);
    // weight 2 Sobel-like, 1 gradient. The unnamed float is not used.
    void template_edge(int weight, float radius, float, ImageKx* src, int alpha);
    // low and high are the caller's per-channel thresholds; a channel whose
    // high is below its low gets automatic thresholds, written back to them.
    void CannyEdge(float radius, bool nonmax, float strength, bool hysteresis, PixelKx* low, PixelKx* high,
                   ImageKx* src, int alpha);
    // Canny stages, reading the canny_* members. canny returns false when a
    // stage array cannot be allocated (the image is then left unchanged).
    bool canny();
    void hysteresis();
    void estimate_thresh(unsigned short* high, unsigned short* low, int channel);
    // 1 when it marked (row, col) and followed the edge from there, 0 when
    // the pixel was already marked.
    int trace(int row, int col, int low, int channel);
    // 1 when (row, col) lies inside canny_height x canny_width.
    int range(int row, int col);

    // Float planes of an image and back (KxColourDiff.cpp): width x height
    // values of the image given, row by row, as fractions (1.0 for 32767),
    // owned by the caller. They work on the image passed, not on this one,
    // and never on worker threads.
    static void to_colour_diff(ImageKx* image, float* Y, float* P, float* Q, float k);
    // r, g, b from the planes, clamped to 0..1; alpha is left as it is.
    static void from_colour_diff(ImageKx* image, float* Y, float* P, float* Q, float k);
    static void get_alpha(ImageKx* image, float* A, float k);
    // Not clamped: the caller keeps the plane within 0..1.
    static void put_alpha(ImageKx* image, float* A, float k);
    // Tone curve lifting the values between 0 and 1, more for a larger k; k
    // at or near 1 leaves x as it is. invhyperb undoes it.
    static float hyperb(float x, float k);
    static float invhyperb(float x, float k);
    // rows x cols zero-filled records behind a row table. Null (after a
    // message on standard error) when memory runs out; the caller decides
    // what that means for its operation.
    static floatCol** f2d(int rows, int cols);
    static void f2d_clean(floatCol** array, int rows, int cols);
    // Kept for the interface; it changes nothing.
    static void FourierFilter(float*, int, float, ImageKx*, bool, bool);

    // Row workers.
    void mp_copy_alpha(int first, int last);
    void mp_copy_rgb(int first, int last);
    void mp_copy_r(int first, int last);
    void mp_copy_g(int first, int last);
    void mp_copy_b(int first, int last);
    void mp_copy_l2c(int first, int last);
    void mp_usehsv(int first, int last);
    void mp_replacehsv(int first, int last);
    void mp_Merge(int first, int last);
    void mp_map_gamma_rgba(int first, int last);
    void mp_map_gamma_alpha(int first, int last);
    void mp_blendback(int first, int last);
    void mp_blendbackcol(int first, int last);
    void mp_cutout(int first, int last);
    void mp_negative(int first, int last);
    void mp_shift_intensity_down(int, int) {}
    void mp_shift_intensity_up(int, int) {}

    // Blur workers: horizontal ones take bands of rows (fork over the
    // height), vertical ones bands of columns (over the width). They read
    // blur_src and, by family, sigma (Young and van Vliet: mp_vl_fgb_*), the
    // deriche_* block from make_coeffs (mp_fgb_*) or box_radius (three box
    // passes mixing the two integer radii around it: mp_box_gauss_*). The _4
    // forms filter r, g, b, a; the _3 forms r, g, b; the plain and _1 forms
    // the channels [first_channel, end_channel).
    void mp_vl_fgb_horiz(int first, int last);
    void mp_vl_fgb_horiz_4(int first, int last);
    void mp_vl_fgb_horiz_3(int first, int last);
    void mp_vl_fgb_vert(int first, int last);
    void mp_vl_fgb_vert_4(int first, int last);
    void mp_vl_fgb_vert_3(int first, int last);
    void mp_fgb_horiz(int first, int last);
    void mp_fgb_horiz_4(int first, int last);
    void mp_fgb_horiz_3(int first, int last);
    void mp_fgb_vert(int first, int last);
    void mp_fgb_vert_4(int first, int last);
    void mp_fgb_vert_3(int first, int last);
    void mp_box_gauss_hor_4(int first, int last);
    void mp_box_gauss_hor_3(int first, int last);
    void mp_box_gauss_hor_1(int first, int last);
    void mp_box_gauss_vert_4(int first, int last);
    void mp_box_gauss_vert_3(int first, int last);
    void mp_box_gauss_vert_1(int first, int last);
    // Edge workers, over the height.
    void mp_template_edge(int first, int last);
    void mp_seperable_convolution(int first, int last);
    void mp_dxy_seperable_convolution_horz(int first, int last);
    void mp_dxy_seperable_convolution_vert(int first, int last);
    void mp_nonmax_suppress(int first, int last);

    PixelKx* pixels;
    int owns_pixels;
    int use_alpha;
    ImageKx* src_image;
    ImageKx* merge_image;
    ImageKx* merge_mask;
    int merge_direct;
    int merge_alpha;
    double deriche_n[5];
    double deriche_m[5];
    double deriche_d[5];
    double deriche_d_copy[5];
    double deriche_bc[5];
    double deriche_ba[5];
    ImageKx* blur_src;
    int first_channel;
    int end_channel;
    double box_radius;
    double sigma;
    float edge_scale;
    int* edge_kernel;
    int edge_kernel_size;
    int edge_kernel_half;
    ImageKx* edge_src;
    floatCol** canny_smx;
    floatCol** canny_smy;
    floatCol** canny_dx;
    floatCol** canny_dy;
    ImageKx* canny_src;
    ImageKx* canny_mag;
    PixelKx* canny_low;
    PixelKx* canny_high;
    float* canny_gau;
    float* canny_dgau;
    unsigned int canny_nonmax;
    unsigned int canny_hysteresis;
    int canny_width;
    int canny_height;
    int canny_mask_width;
    float canny_sigma;
    float canny_scale;
    PixelKx** rows;
    int width;
    int height;
    double aspect;
    double aspect2;
    double spare1;
    double spare2;
    float scale;
    renderop_tag* renderop;
    ImageKx* aux_src;
    int* gamma_lut;
    float blend_amount;
    PixelKx blend_colour;
    int cutout_channel;
    int cutout_invert;
    int cutout_alpha_mode;

private:
    void ClearMembers();
    void FillGammaTable(float gamma);
};

// The band worker that ImageKx::MultiProcess hands to the host.
void image_band_worker(void* fn, void* object, void* rows, void* threads);
