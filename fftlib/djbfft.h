// Power-of-two FFTs in djbfft's calling form, computed with FFTW.
//
// The convolver and the fluid solver call fixed-size in-place transforms by
// name (fftc4_1024, fftr4_un512, ...). This layer provides exactly those
// families for the sizes 2, 4, ..., 8192:
//
//   fftc4_N(a)        forward complex FFT of N complex4 cells, in place
//   fftc4_unN(a)      inverse complex FFT, unscaled (forward then inverse
//                     gives N times the input)
//   fftc4_scaleN(a)   multiplies every cell by 1/N
//   fftc4_mulN(a, b)  a[k] *= b[k], cell by cell, for two transformed arrays
//   fftc8_*           the same on complex8 (double precision)
//   fftr4_*, fftr8_*  the same four operations on N real values (real4,
//                     real8); the forward result is packed in place as
//                     described below
//
// Conventions every caller may rely on:
// - Forward means exp(-2*pi*i*j*k/N); nothing is scaled except by the scale
//   functions.
// - Complex output is in natural order: cell k holds frequency k
//   (fftfreq_ctable says so), so frequencies N/2..N-1 are the negative ones.
// - Real output of length N is packed as
//     [0] = Re X(0), [1] = Re X(N/2), [2k] = Re X(k), [2k+1] = Im X(k)
//   for k = 1 .. N/2-1; fftfreq_rtable gives the frequency of each position.
//   fftr*_mul multiplies two such packings as complex spectra, so forward,
//   scale, multiply and inverse give the natural-order cyclic convolution.
// - Size 2 of every family is its own inverse, as callers expect when they
//   use fftc4_2 / fftr4_2 to go back; the un2 functions exist too and do the
//   same.
// - Arrays need no particular alignment; aligned ones (fftw_malloc,
//   page-aligned blocks) take FFTW's SIMD paths.
// - Every function may be called from many threads at once on different
//   arrays. The FFTW plan of a size is made on its first use, under the
//   process-wide planner lock, and kept for the life of the process.
#ifndef KX_FFTLIB_DJBFFT_H
#define KX_FFTLIB_DJBFFT_H

struct complex4 {
  float re;
  float im;
};

struct complex8 {
  double re;
  double im;
};

typedef float real4;
typedef double real8;

#define KX_FFTLIB_DECLARE_SIZE(N)                                  \
  void fftc4_##N(complex4* a);                                     \
  void fftc4_un##N(complex4* a);                                   \
  void fftc4_scale##N(complex4* a);                                \
  void fftc4_mul##N(complex4* a, const complex4* b);               \
  void fftc8_##N(complex8* a);                                     \
  void fftc8_un##N(complex8* a);                                   \
  void fftc8_scale##N(complex8* a);                                \
  void fftc8_mul##N(complex8* a, const complex8* b);               \
  void fftr4_##N(real4* a);                                        \
  void fftr4_un##N(real4* a);                                      \
  void fftr4_scale##N(real4* a);                                   \
  void fftr4_mul##N(real4* a, const real4* b);                     \
  void fftr8_##N(real8* a);                                        \
  void fftr8_un##N(real8* a);                                      \
  void fftr8_scale##N(real8* a);                                   \
  void fftr8_mul##N(real8* a, const real8* b);

KX_FFTLIB_DECLARE_SIZE(2)
KX_FFTLIB_DECLARE_SIZE(4)
KX_FFTLIB_DECLARE_SIZE(8)
KX_FFTLIB_DECLARE_SIZE(16)
KX_FFTLIB_DECLARE_SIZE(32)
KX_FFTLIB_DECLARE_SIZE(64)
KX_FFTLIB_DECLARE_SIZE(128)
KX_FFTLIB_DECLARE_SIZE(256)
KX_FFTLIB_DECLARE_SIZE(512)
KX_FFTLIB_DECLARE_SIZE(1024)
KX_FFTLIB_DECLARE_SIZE(2048)
KX_FFTLIB_DECLARE_SIZE(4096)
KX_FFTLIB_DECLARE_SIZE(8192)

#undef KX_FFTLIB_DECLARE_SIZE

// Frequency of position i of a transform of length n (n a supported size):
// fftfreq_c for the complex families (i itself, natural order), fftfreq_r
// for the packed real families (0 for position 0, n/2 for position 1, k for
// positions 2k and 2k+1). Values are unsigned 0..n/2 or 0..n-1; callers that
// want signed frequencies subtract n from those of n/2 and above.
unsigned int fftfreq_c(unsigned int i, unsigned int n);
unsigned int fftfreq_r(unsigned int i, unsigned int n);

// Fill table[0..n-1] with fftfreq_c / fftfreq_r of every position.
void fftfreq_ctable(unsigned int* table, unsigned int n);
void fftfreq_rtable(unsigned int* table, unsigned int n);
void fftfreq_ctable(int* table, int n);
void fftfreq_rtable(int* table, int n);

// The same transforms with the size as an argument, for callers that pick
// the size at run time. Each returns false, leaving the data alone, when n is
// not a power of two in 2..8192 (or, on first use of a size, when FFTW makes
// no plan or the per-thread scratch line cannot be allocated).
namespace fftlib {

constexpr int kMinSize = 2;
constexpr int kMaxSize = 8192;

bool is_supported_size(int n);

bool c4_forward(int n, complex4* a);
bool c4_inverse(int n, complex4* a);
bool c4_scale(int n, complex4* a);
bool c4_multiply(int n, complex4* a, const complex4* b);

bool c8_forward(int n, complex8* a);
bool c8_inverse(int n, complex8* a);
bool c8_scale(int n, complex8* a);
bool c8_multiply(int n, complex8* a, const complex8* b);

bool r4_forward(int n, real4* a);
bool r4_inverse(int n, real4* a);
bool r4_scale(int n, real4* a);
bool r4_multiply(int n, real4* a, const real4* b);

bool r8_forward(int n, real8* a);
bool r8_inverse(int n, real8* a);
bool r8_scale(int n, real8* a);
bool r8_multiply(int n, real8* a, const real8* b);

}  // namespace fftlib

#endif  // KX_FFTLIB_DJBFFT_H
