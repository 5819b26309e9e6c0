// FFTConvolver: convolution of image_data images with a point-spread function
// (PSF) or a symmetric one-dimensional filter by fast Fourier transforms, and
// the raw square 2-D FFT pair of the fluid solver.
//
// Engines (the `engine` member):
//   2          djbfft-style transforms in double precision (complex8 grids)
//   3          none: the 2-D set-up and convolutions answer false, no error
//   4 (and 5)  FFTW 3, double precision, real-to-complex: the 2-D
//              transforms as passes of row and column plans
//   any other  djbfft-style transforms in single precision (complex4 grids)
// The raw FFT pair and the one-dimensional filtering always use the
// single-precision djbfft-style layer, whatever the engine.
//
// Every long loop is a pass: a worker over an inclusive band of rows or
// columns, run through the executor installed with set_mp_exec (or inline).
// Workers read the pass members and the grids only and write disjoint rows or
// columns, so an executor may run bands on several threads at once. The
// abort test is polled before every row or column; an abandoned operation
// still answers true (its output is partly written) and the caller that asked
// for the abort discards it.
//
// FFTW is one library per process, shared by every plug-in the host loaded:
// this class never tears FFTW's global state down, it only destroys its own
// plans (see fftw_runtime.h).
//
// Nothing here logs or throws; results are flags, the reason is get_error():
//   1 size out of range          6 float image refused
//   2 out of memory              7 luma/chroma needs R, G, B
//   3 image size differs          8 edge mode other than 1 or 2
//     from the PSF image          9 FFTW made no plan
//   4 nothing to convolve        10 FFTW's thread support failed to start
//     (no PSF, image or filter;
//     or a PSF that sums to 0)
//   5 output differs from the attached image in size or sample type
#ifndef KX_FFTLIB_FFTCONVOLVER_H
#define KX_FFTLIB_FFTCONVOLVER_H

#include "djbfft.h"

#include <fftw3.h>

#include <cstdint>

struct image_data;

// A band worker over the inclusive lines first..last of the pass, and the
// executor that splits 0..count-1 into bands: exec(user, worker, count,
// convolver) runs worker(convolver, first, last) on each band and returns
// when all are done. The same shape as the affine transform's executor, so
// one executor serves both.
typedef void (*FFTConvolverWorker)(void* convolver, int first, int last);
typedef void (*FFTConvolverExec)(void* user, FFTConvolverWorker worker, int count, void* convolver);
typedef int (*FFTConvolverAbortTest)(void* user);

// Engine codes.
enum {
  FFT_ENGINE_DJB_SINGLE = 1,
  FFT_ENGINE_DJB_DOUBLE = 2,
  FFT_ENGINE_NONE = 3,
  FFT_ENGINE_FFTW = 4
};

// Error codes of get_error().
enum {
  FFT_ERROR_NONE = 0,
  FFT_ERROR_SIZE = 1,
  FFT_ERROR_MEMORY = 2,
  FFT_ERROR_IMAGE_SIZE = 3,
  FFT_ERROR_NOTHING_SET = 4,
  FFT_ERROR_MISMATCH = 5,
  FFT_ERROR_FLOAT_IMAGE = 6,
  FFT_ERROR_NEED_RGB = 7,
  FFT_ERROR_EDGE_MODE = 8,
  FFT_ERROR_FFTW_PLAN = 9,
  FFT_ERROR_FFTW_THREADS = 10
};

// Standard PSF shapes of set_standard_PSF.
enum {
  FFT_PSF_ELLIPSE = 1,
  FFT_PSF_POLYGON = 2,
  FFT_PSF_BAR = 3,
  FFT_PSF_CENTRED_BAR = 4
};

// Standard one-dimensional filter shapes of set_standard_filter.
enum {
  FFT_FILTER_BOX = 1,
  FFT_FILTER_TRIANGLE = 2,
  FFT_FILTER_GAUSSIAN = 3,
  FFT_FILTER_KEYS_CUBIC = 4,
  FFT_FILTER_BSPLINE = 5,
  FFT_FILTER_WINDOWED_SINC = 6,
  FFT_FILTER_LANCZOS2 = 9
};

// The vertex list the PSF builders hand to the polygon fill, in raster pixel
// units (pixel column c covers x from c to c+1, raster row r covers y from r
// to r+1).
constexpr int kPsfPolygonCapacity = 50;

struct psf_polygon {
  int32_t count;
  float xy[2 * kPsfPolygonCapacity];
};

// Anti-aliased fill by exact pixel coverage into a one-channel 8-bit raster
// (any other raster is left alone). Rows of the raster that the polygon's
// bands reach are written: 255 inside, (int)(255 x coverage + 0.5) on the
// edge pixels.
void fill_polygon_coverage(image_data* raster, const psf_polygon& polygon);

// Area of the polygon inside the box [left, right] x [bottom, top]; 1 when no
// vertex lies outside the box (a polygon inside one pixel counts as full).
float clip_polygon_to_box(const psf_polygon& polygon, float left, float bottom, float right,
                          float top);

class FFTConvolver {
 public:
  FFTConvolver();
  explicit FFTConvolver(int engine);
  virtual ~FFTConvolver();

  FFTConvolver(const FFTConvolver&) = delete;
  FFTConvolver& operator=(const FFTConvolver&) = delete;

  // ---- Settings
  bool set_edge_mode(int mode);
  void set_convolve_2D_gamma_stretch(float g);
  void set_convolve_2D_YC_stretch(float s);
  void set_convolve_2D_YC_emph_alpha(int on);
  bool set_aspect_ratios(float ax, float ay);
  // Every pass runs on exec whenever exec is given, with user passed on as
  // it is (null included); a null exec runs the passes inline.
  bool set_mp_exec(void* user, FFTConvolverExec exec);
  bool set_abort_test(void* user, FFTConvolverAbortTest test);
  int get_error() const { return error_code; }

  // ---- Passes
  void mp_exec(FFTConvolverWorker worker, int count);
  // True when the abort test is set and answers non-zero.
  bool abort_requested() const;

  // ---- Sizes, frequencies and the raw square FFT
  bool fft_check_dimension(int n, int* exponent);
  bool fft_2D_frequency(int i, int j, float& fx, float& fy);
  bool forward_fft_2D_r4_to_c4(int n, float* in, complex4* out);
  bool inverse_fft_2D_c4_to_r4(int n, complex4* in, float* out);

  // ---- Copies of the work grid (the planes of the luma/chroma path)
  bool save_complex_data_single(void** dst);
  bool save_complex_data_double(void** dst);
  bool save_fftw_data(double** dst);
  // A grid-sized FFTW plane at *dst, allocated when there is none yet.
  bool ensure_fftw_plane(double** dst);

  // ---- Single-precision real FFT of size n = 2 .. 8192 (others: nothing)
  void djb_real_fft(int n, float* a);
  void djb_real_scale(int n, float* a);
  void djb_real_multiply(int n, float* a, const float* b);
  void djb_real_inverse(int n, float* a);

  // ---- The host's worker count (the processor count until set). FFTW's
  // transforms run as row and column passes on the executor's bands, so the
  // plans themselves are single-threaded and need not be made again.
  bool set_fftw_thread_count(int count);

  // ---- Wisdom file <home>/Settings/fftw3_wisdom_kx.dat
  bool read_fftw_wisdom();
  bool write_fftw_wisdom();

  // ---- Point-spread functions. The PSF image has the frames' size; its
  // pixel (width/2, height/2) is the origin of the convolution, and the
  // builders draw their shapes around the middle of that pixel.
  bool set_PSF_2D(image_data* psf, int radius);
  bool set_PSF_2D_intel(image_data* psf, int radius);
  bool set_image_PSF(image_data* picture, int centre_x, int centre_y, float radius,
                     float softness);
  bool set_standard_PSF(int width, int height, int shape, float radius_x, float radius_y,
                        float angle, int sides);

  // ---- Two-dimensional convolution
  bool set_image_2D(image_data* image);
  bool convolve_2D(image_data* target, int mask);
  bool convolve_2D_YC(image_data* target, int mask);
  bool convolve_2D_intel(image_data* target, int mask);
  bool convolve_2D_YC_intel(image_data* target, int mask);
  bool multiply_transforms_2D_fftw();

  // ---- One-dimensional filtering
  bool set_filter_1D(float* taps, int count);
  bool set_standard_filter(int type, float size, float a, float unused);
  bool set_image_1D(image_data* image);
  bool convolve_1D(image_data* out, int channel_mask, int flags);

  // ---- State. Public so that the pass workers and the engine files reach
  // it directly; callers use the operations above.
  image_data* psf_image;
  image_data* image_2D;
  void* psf_spectrum;  // complex4 or complex8 grid by engine
  void* work_grid;
  void* yc_planes[3];
  // FFTW's 2-D transforms run as passes of one-dimensional plans: a grid
  // row to its half spectrum and back, and kFftwColumnBlock spectrum columns
  // side by side, forward and backward (fft_passes.h).
  fftw_plan fftw_forward_plan;
  fftw_plan fftw_inverse_plan;
  fftw_plan fftw_column_plans[2];
  double* fftw_psf_real;
  fftw_complex* fftw_psf_spectrum;
  double* fftw_work_real;
  fftw_complex* fftw_work_spectrum;
  double* fftw_yc_planes[3];
  int fftw_threads_ok;
  int fftw_thread_count;
  int use_wisdom;
  int wisdom_loaded;
  int image_width, image_height;
  int grid_width, grid_height;
  int offset_x, offset_y;
  int psf_radius;
  void* pass_buffer;
  // The FFTW row and column passes: the real grid they read or write (or,
  // when null, rows loaded from pass_source by `load` onto the `neutral`
  // value, and results stored into pass_target), the spectrum, the rows the
  // forward pass transforms (the rest of a column repeats the nearest of
  // them when clamp_rows is set), and whether the column pass goes on
  // through the PSF product and back.
  struct FftwPass {
    double* real;
    void (*load)(const FFTConvolver* cv, int image_row, double* grid_row);
    double neutral;
    fftw_complex* spectrum;
    int first_row, rows;
    bool clamp_rows, filter;
  } fftw_pass;
  bool pass_normalise;
  image_data* pass_source;
  int pass_edge_mode;
  float yc_stretch;
  bool yc_emph_alpha;
  float gamma_stretch;
  bool gamma_active;
  image_data* image_1D;
  image_data* image_1D_copy;
  int image_1D_width, image_1D_height, grid_1D_width, grid_1D_height;
  float* filter_1D;
  int filter_1D_length;
  image_data* pass_row_image;
  image_data* pass_column_image;
  image_data* pass_target;
  int pass_channel_mask;
  int edge_mode;
  image_data* psf_raster;
  int error_code;
  void* mp_user;
  FFTConvolverExec mp_exec_fn;
  FFTConvolverAbortTest abort_test_fn;
  float aspect_x, aspect_y;
  int* frequency_table;
  int frequency_table_size;
  int engine;

  // Records a failure from a pass worker; bands may race to store the same
  // code, so the store is atomic.
  void set_error_from_pass(int code);

 private:
  void initialize(int engine);
  bool set_PSF_2D_djb(image_data* psf, int radius, bool double_precision);
  bool set_PSF_2D_fftw(image_data* psf, int radius);
  bool convolve_2D_djb(image_data* target, int mask, bool double_precision);
  bool convolve_2D_fftw(image_data* target, int mask);
  bool convolve_2D_YC_djb(image_data* target, int mask, bool double_precision);
  bool convolve_2D_YC_fftw(image_data* target, int mask);
  bool check_2D_call(image_data* target);
  bool ensure_psf_raster(int width, int height);
  bool ensure_fftw_work();
  bool ensure_fftw_plans();
  void free_djb_grids();
  void free_fftw_grids();
};

#endif  // KX_FFTLIB_FFTCONVOLVER_H
