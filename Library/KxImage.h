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
