// The djbfft-style transforms over FFTW plans.
//
// One plan per operation, precision, size and alignment class, made on first
// use and kept for the life of the process; the transforms run them through
// FFTW's new-array execute calls, which may run from many threads at once.
// Caller arrays are not always SIMD-aligned (a row of a grid from an
// 8-byte-aligned block, a column scratch at an odd offset), so each operation
// has a second plan made with FFTW_UNALIGNED for those.

#include "djbfft.h"

#include "fftw_runtime.h"

#include <fftw3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

static_assert(sizeof(complex4) == sizeof(fftwf_complex), "complex4 must match fftwf_complex");
static_assert(sizeof(complex8) == sizeof(fftw_complex), "complex8 must match fftw_complex");
static_assert(std::is_standard_layout_v<complex4> && std::is_standard_layout_v<complex8>);

namespace {

constexpr int kSizeCount = 13;  // 2^1 .. 2^13

// Index of a supported size into the plan tables, -1 for any other n.
constexpr int size_index(int n) {
  if (n < fftlib::kMinSize || n > fftlib::kMaxSize || (n & (n - 1)) != 0) return -1;
  int k = 0;
  while ((1 << (k + 1)) != n) ++k;
  return k;
}

// What a plan does.
enum PlanKind { kForward, kInverse, kRealForward, kRealInverse, kKindCount };

// FFTW's interface in the two precisions, so that one template serves both.
template <typename Real>
struct Fftw;

template <>
struct Fftw<float> {
  using Complex = fftwf_complex;
  using Plan = fftwf_plan;
  static void* alloc(std::size_t bytes) { return fftwf_malloc(bytes); }
  static void release(void* p) { fftwf_free(p); }
  static bool aligned(const void* p) {
    return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0;
  }
  static void set_threads(int n) { fftwf_plan_with_nthreads(n); }
  static Plan plan_dft(int n, Complex* a, int sign, unsigned flags) {
    return fftwf_plan_dft_1d(n, a, a, sign, flags);
  }
  static Plan plan_r2c(int n, float* in, Complex* out, unsigned flags) {
    return fftwf_plan_dft_r2c_1d(n, in, out, flags);
  }
  static Plan plan_c2r(int n, Complex* in, float* out, unsigned flags) {
    return fftwf_plan_dft_c2r_1d(n, in, out, flags);
  }
  static void run_dft(Plan p, Complex* a) { fftwf_execute_dft(p, a, a); }
  static void run_r2c(Plan p, float* in, Complex* out) { fftwf_execute_dft_r2c(p, in, out); }
  static void run_c2r(Plan p, Complex* in, float* out) { fftwf_execute_dft_c2r(p, in, out); }
};

template <>
struct Fftw<double> {
  using Complex = fftw_complex;
  using Plan = fftw_plan;
  static void* alloc(std::size_t bytes) { return fftw_malloc(bytes); }
  static void release(void* p) { fftw_free(p); }
  static bool aligned(const void* p) {
    return fftw_alignment_of(static_cast<double*>(const_cast<void*>(p))) == 0;
  }
  static void set_threads(int n) { fftw_plan_with_nthreads(n); }
  static Plan plan_dft(int n, Complex* a, int sign, unsigned flags) {
    return fftw_plan_dft_1d(n, a, a, sign, flags);
  }
  static Plan plan_r2c(int n, double* in, Complex* out, unsigned flags) {
    return fftw_plan_dft_r2c_1d(n, in, out, flags);
  }
  static Plan plan_c2r(int n, Complex* in, double* out, unsigned flags) {
    return fftw_plan_dft_c2r_1d(n, in, out, flags);
  }
  static void run_dft(Plan p, Complex* a) { fftw_execute_dft(p, a, a); }
  static void run_r2c(Plan p, double* in, Complex* out) { fftw_execute_dft_r2c(p, in, out); }
  static void run_c2r(Plan p, Complex* in, double* out) { fftw_execute_dft_c2r(p, in, out); }
};

template <typename Real>
class Engine {
 public:
  using F = Fftw<Real>;
  using Complex = typename F::Complex;
  using Plan = typename F::Plan;
  // The interleaved cell type of the callers (complex4 or complex8).
  using Cell = std::conditional_t<std::is_same_v<Real, float>, complex4, complex8>;

  static bool forward(int n, Cell* a) { return run_complex(kForward, n, a); }
  static bool inverse(int n, Cell* a) { return run_complex(kInverse, n, a); }

  static bool scale(int n, Cell* a) {
    if (size_index(n) < 0) return false;
    const Real s = Real(1) / Real(n);
    for (int k = 0; k < n; ++k) {
      a[k].re *= s;
      a[k].im *= s;
    }
    return true;
  }

  static bool multiply(int n, Cell* a, const Cell* b) {
    if (size_index(n) < 0) return false;
    for (int k = 0; k < n; ++k) {
      const Real re = a[k].re * b[k].re - a[k].im * b[k].im;
      const Real im = a[k].re * b[k].im + a[k].im * b[k].re;
      a[k].re = re;
      a[k].im = im;
    }
    return true;
  }

  // Real forward: r2c into the thread's scratch line, then packed back.
  static bool real_forward(int n, Real* a) {
    const int index = size_index(n);
    if (index < 0) return false;
    Complex* line = scratch_line();
    if (line == nullptr) return false;
    const Plan plan = plan_for(kRealForward, index, F::aligned(a));
    if (plan == nullptr) return false;
    F::run_r2c(plan, a, line);
    const int half = n / 2;
    a[0] = line[0][0];
    a[1] = line[half][0];
    for (int k = 1; k < half; ++k) {
      a[2 * k] = line[k][0];
      a[2 * k + 1] = line[k][1];
    }
    return true;
  }

  // Real inverse: the packing unfolded into the scratch line, then c2r.
  static bool real_inverse(int n, Real* a) {
    const int index = size_index(n);
    if (index < 0) return false;
    Complex* line = scratch_line();
    if (line == nullptr) return false;
    const Plan plan = plan_for(kRealInverse, index, F::aligned(a));
    if (plan == nullptr) return false;
    const int half = n / 2;
    line[0][0] = a[0];
    line[0][1] = 0;
    line[half][0] = a[1];
    line[half][1] = 0;
    for (int k = 1; k < half; ++k) {
      line[k][0] = a[2 * k];
      line[k][1] = a[2 * k + 1];
    }
    F::run_c2r(plan, line, a);
    return true;
  }

  static bool real_scale(int n, Real* a) {
    if (size_index(n) < 0) return false;
    const Real s = Real(1) / Real(n);
    for (int k = 0; k < n; ++k) a[k] *= s;
    return true;
  }

  // Positions 0 and 1 are the real spectra at 0 and n/2; every later pair is
  // one complex bin.
  static bool real_multiply(int n, Real* a, const Real* b) {
    if (size_index(n) < 0) return false;
    a[0] *= b[0];
    a[1] *= b[1];
    for (int k = 2; k < n; k += 2) {
      const Real re = a[k] * b[k] - a[k + 1] * b[k + 1];
      const Real im = a[k] * b[k + 1] + a[k + 1] * b[k];
      a[k] = re;
      a[k + 1] = im;
    }
    return true;
  }

 private:
  static bool run_complex(PlanKind kind, int n, Cell* a) {
    const int index = size_index(n);
    if (index < 0) return false;
    const Plan plan = plan_for(kind, index, F::aligned(a));
    if (plan == nullptr) return false;
    F::run_dft(plan, reinterpret_cast<Complex*>(a));
    return true;
  }

  // The plan of one operation, made on first use. The fast path is a single
  // acquire load; making a plan takes the process-wide planner lock, since
  // FFTW's planner must not run on two threads at once.
  static Plan plan_for(PlanKind kind, int index, bool aligned) {
    std::atomic<Plan>& slot = plans_[kind][aligned ? 0 : 1][index];
    Plan plan = slot.load(std::memory_order_acquire);
    if (plan != nullptr) return plan;

    const int threads_ok = fftw_runtime_init_threads();
    std::lock_guard<std::mutex> lock(fftw_planner_lock());
    plan = slot.load(std::memory_order_relaxed);
    if (plan != nullptr) return plan;

    const int n = 1 << (index + 1);
    // Planning arrays from fftw_malloc, so that the aligned plan sees the
    // alignment class it will be executed with. FFTW_ESTIMATE leaves them
    // untouched and the plan keeps no use of them (only new-array execute
    // runs it), so they go again at once.
    Complex* spectrum = static_cast<Complex*>(F::alloc(sizeof(Complex) * (n / 2 + 1)));
    Complex* cells = static_cast<Complex*>(F::alloc(sizeof(Complex) * n));
    Real* values = static_cast<Real*>(F::alloc(sizeof(Real) * n));
    if (spectrum != nullptr && cells != nullptr && values != nullptr) {
      // Row and column transforms run in the callers' own bands; FFTW threads
      // inside each one-dimensional transform would only compete with them.
      if (threads_ok) F::set_threads(1);
      const unsigned flags = FFTW_ESTIMATE | (aligned ? 0u : unsigned(FFTW_UNALIGNED));
      switch (kind) {
        case kForward: plan = F::plan_dft(n, cells, FFTW_FORWARD, flags); break;
        case kInverse: plan = F::plan_dft(n, cells, FFTW_BACKWARD, flags); break;
        case kRealForward: plan = F::plan_r2c(n, values, spectrum, flags); break;
        case kRealInverse: plan = F::plan_c2r(n, spectrum, values, flags); break;
        default: break;
      }
    }
    if (values != nullptr) F::release(values);
    if (cells != nullptr) F::release(cells);
    if (spectrum != nullptr) F::release(spectrum);
    if (plan != nullptr) slot.store(plan, std::memory_order_release);
    return plan;
  }

  // One spectrum line of the largest size per thread, for the real
  // transforms' repacking; from fftw_malloc, so it is always SIMD-aligned and
  // matches the plans' alignment class on its side.
  struct ScratchLine {
    Complex* line = nullptr;
    ~ScratchLine() {
      if (line != nullptr) F::release(line);
    }
  };

  static Complex* scratch_line() {
    thread_local ScratchLine scratch;
    if (scratch.line == nullptr)
      scratch.line = static_cast<Complex*>(F::alloc(sizeof(Complex) * (fftlib::kMaxSize / 2 + 1)));
    return scratch.line;
  }

  static std::atomic<Plan> plans_[kKindCount][2][kSizeCount];
};

template <typename Real>
std::atomic<typename Engine<Real>::Plan> Engine<Real>::plans_[kKindCount][2][kSizeCount] = {};

using Single = Engine<float>;
using Double = Engine<double>;

}  // namespace

namespace fftlib {

bool is_supported_size(int n) { return size_index(n) >= 0; }

bool c4_forward(int n, complex4* a) { return Single::forward(n, a); }
bool c4_inverse(int n, complex4* a) { return Single::inverse(n, a); }
bool c4_scale(int n, complex4* a) { return Single::scale(n, a); }
bool c4_multiply(int n, complex4* a, const complex4* b) { return Single::multiply(n, a, b); }

bool c8_forward(int n, complex8* a) { return Double::forward(n, a); }
bool c8_inverse(int n, complex8* a) { return Double::inverse(n, a); }
bool c8_scale(int n, complex8* a) { return Double::scale(n, a); }
bool c8_multiply(int n, complex8* a, const complex8* b) { return Double::multiply(n, a, b); }

bool r4_forward(int n, real4* a) { return Single::real_forward(n, a); }
bool r4_inverse(int n, real4* a) { return Single::real_inverse(n, a); }
bool r4_scale(int n, real4* a) { return Single::real_scale(n, a); }
bool r4_multiply(int n, real4* a, const real4* b) { return Single::real_multiply(n, a, b); }

bool r8_forward(int n, real8* a) { return Double::real_forward(n, a); }
bool r8_inverse(int n, real8* a) { return Double::real_inverse(n, a); }
bool r8_scale(int n, real8* a) { return Double::real_scale(n, a); }
bool r8_multiply(int n, real8* a, const real8* b) { return Double::real_multiply(n, a, b); }

}  // namespace fftlib

unsigned int fftfreq_c(unsigned int i, unsigned int n) {
  return n == 0 ? 0 : i % n;
}

unsigned int fftfreq_r(unsigned int i, unsigned int n) {
  if (n == 0) return 0;
  i %= n;
  if (i == 0) return 0;
  if (i == 1) return n / 2;
  return i / 2;
}

void fftfreq_ctable(unsigned int* table, unsigned int n) {
  for (unsigned int i = 0; i < n; ++i) table[i] = fftfreq_c(i, n);
}

void fftfreq_rtable(unsigned int* table, unsigned int n) {
  for (unsigned int i = 0; i < n; ++i) table[i] = fftfreq_r(i, n);
}

void fftfreq_ctable(int* table, int n) {
  for (int i = 0; i < n; ++i) table[i] = static_cast<int>(fftfreq_c(i, n));
}

void fftfreq_rtable(int* table, int n) {
  for (int i = 0; i < n; ++i) table[i] = static_cast<int>(fftfreq_r(i, n));
}

// The fixed-size names. At size 2 every family maps [a, b] to [a + b, a - b]
// both ways, so callers may go back with the forward function; the un2
// functions give the same result.
#define KX_FFTLIB_DEFINE_SIZE(N)                                                          \
  void fftc4_##N(complex4* a) { Single::forward(N, a); }                                  \
  void fftc4_un##N(complex4* a) { Single::inverse(N, a); }                                \
  void fftc4_scale##N(complex4* a) { Single::scale(N, a); }                               \
  void fftc4_mul##N(complex4* a, const complex4* b) { Single::multiply(N, a, b); }        \
  void fftc8_##N(complex8* a) { Double::forward(N, a); }                                  \
  void fftc8_un##N(complex8* a) { Double::inverse(N, a); }                                \
  void fftc8_scale##N(complex8* a) { Double::scale(N, a); }                               \
  void fftc8_mul##N(complex8* a, const complex8* b) { Double::multiply(N, a, b); }        \
  void fftr4_##N(real4* a) { Single::real_forward(N, a); }                                \
  void fftr4_un##N(real4* a) { Single::real_inverse(N, a); }                              \
  void fftr4_scale##N(real4* a) { Single::real_scale(N, a); }                             \
  void fftr4_mul##N(real4* a, const real4* b) { Single::real_multiply(N, a, b); }         \
  void fftr8_##N(real8* a) { Double::real_forward(N, a); }                                \
  void fftr8_un##N(real8* a) { Double::real_inverse(N, a); }                              \
  void fftr8_scale##N(real8* a) { Double::real_scale(N, a); }                             \
  void fftr8_mul##N(real8* a, const real8* b) { Double::real_multiply(N, a, b); }

KX_FFTLIB_DEFINE_SIZE(2)
KX_FFTLIB_DEFINE_SIZE(4)
KX_FFTLIB_DEFINE_SIZE(8)
KX_FFTLIB_DEFINE_SIZE(16)
KX_FFTLIB_DEFINE_SIZE(32)
KX_FFTLIB_DEFINE_SIZE(64)
KX_FFTLIB_DEFINE_SIZE(128)
KX_FFTLIB_DEFINE_SIZE(256)
KX_FFTLIB_DEFINE_SIZE(512)
KX_FFTLIB_DEFINE_SIZE(1024)
KX_FFTLIB_DEFINE_SIZE(2048)
KX_FFTLIB_DEFINE_SIZE(4096)
KX_FFTLIB_DEFINE_SIZE(8192)

#undef KX_FFTLIB_DEFINE_SIZE
