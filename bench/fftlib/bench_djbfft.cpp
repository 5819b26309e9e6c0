// The djbfft-style transforms beside the same work done by FFTW plans used
// directly (the peer): one forward and one inverse transform of a line, and
// the line filter's forward, multiply and inverse.

#include "djbfft.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <vector>

namespace {

void fill(std::vector<complex4>& a) {
  for (size_t k = 0; k < a.size(); ++k) a[k] = complex4{std::sin(0.1f * k), std::cos(0.3f * k)};
}

// The array is transformed in place, so an iteration starts from the result of the one before; the
// scaling is timed, as it is in the peer's loop.
void BM_Layer_ComplexSingle_RoundTrip(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  complex4* a = static_cast<complex4*>(fftwf_malloc(sizeof(complex4) * n));
  std::vector<complex4> init(n);
  fill(init);
  std::copy(init.begin(), init.end(), a);
  for (auto _ : state) {
    fftlib::c4_forward(n, a);
    fftlib::c4_inverse(n, a);
    fftlib::c4_scale(n, a);
    benchmark::DoNotOptimize(a);
  }
  fftwf_free(a);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Peer_FftwSingle_RoundTrip(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fftwf_complex* a = fftwf_alloc_complex(n);
  // FFTW_ESTIMATE plans without running trial transforms. Passing the same pointer twice makes
  // both plans in place and ties them to this array.
  fftwf_plan fwd = fftwf_plan_dft_1d(n, a, a, FFTW_FORWARD, FFTW_ESTIMATE);
  fftwf_plan inv = fftwf_plan_dft_1d(n, a, a, FFTW_BACKWARD, FFTW_ESTIMATE);
  for (int k = 0; k < n; ++k) {
    a[k][0] = std::sin(0.1f * k);
    a[k][1] = std::cos(0.3f * k);
  }
  // FFTW leaves its transforms unnormalised, so a round trip multiplies the data by n. At n = 8192
  // that is 2^13 an iteration, and without this factor floats would overflow after about ten.
  const float s = 1.0f / n;
  for (auto _ : state) {
    fftwf_execute(fwd);
    fftwf_execute(inv);
    for (int k = 0; k < n; ++k) {
      a[k][0] *= s;
      a[k][1] *= s;
    }
    benchmark::DoNotOptimize(a);
  }
  fftwf_destroy_plan(fwd);
  fftwf_destroy_plan(inv);
  fftwf_free(a);
  state.SetItemsProcessed(state.iterations() * n);
}

// One line of the one-dimensional filter: forward, multiply by a filter
// spectrum, inverse.
void BM_Layer_RealSingle_LineFilter(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  real4* line = static_cast<real4*>(fftwf_malloc(sizeof(real4) * n));
  std::vector<real4> filter(n, 0.0f);
  // The taps 0.25, 0.5, 0.25 are centred on index 0, the left one wrapping round to n - 1, so the
  // filter smooths without shifting the line. They sum to 1.
  filter[0] = 0.5f;
  filter[1] = filter[n - 1] = 0.25f;
  fftlib::r4_forward(n, filter.data());
  // Scaling the filter's spectrum once, ahead of the loop, keeps a separate scaling pass out of
  // the timed work.
  fftlib::r4_scale(n, filter.data());
  for (int k = 0; k < n; ++k) line[k] = std::sin(0.05f * k);
  for (auto _ : state) {
    fftlib::r4_forward(n, line);
    fftlib::r4_multiply(n, line, filter.data());
    fftlib::r4_inverse(n, line);
    benchmark::DoNotOptimize(line);
  }
  fftwf_free(line);
  state.SetItemsProcessed(state.iterations() * n);
}

// Does the layer's line filter with separate line and spectrum arrays: a real line of n samples
// has n / 2 + 1 complex bins, and the multiply is written out by hand.
void BM_Peer_FftwSingle_LineFilter(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  float* line = fftwf_alloc_real(n);
  fftwf_complex* spectrum = fftwf_alloc_complex(n / 2 + 1);
  fftwf_complex* filter = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan fwd = fftwf_plan_dft_r2c_1d(n, line, spectrum, FFTW_ESTIMATE);
  fftwf_plan inv = fftwf_plan_dft_c2r_1d(n, spectrum, line, FFTW_ESTIMATE);
  for (int k = 0; k <= n / 2; ++k) {
    // This is the spectrum of the same three taps in closed form, with the division by n folded
    // in. At n = 16, bin 0 gets 1/16, bin 4 gets 0.5/16 and bin 8 gets 0. The taps are symmetric,
    // so the imaginary part is zero.
    filter[k][0] = (0.5f + 0.5f * std::cos(6.2831853f * k / n)) / n;
    filter[k][1] = 0.0f;
  }
  for (int k = 0; k < n; ++k) line[k] = std::sin(0.05f * k);
  for (auto _ : state) {
    fftwf_execute(fwd);
    for (int k = 0; k <= n / 2; ++k) {
      // Both parts are computed before either is stored, because each needs the old real and
      // imaginary values.
      const float re = spectrum[k][0] * filter[k][0] - spectrum[k][1] * filter[k][1];
      const float im = spectrum[k][0] * filter[k][1] + spectrum[k][1] * filter[k][0];
      spectrum[k][0] = re;
      spectrum[k][1] = im;
    }
    // The inverse may overwrite spectrum, which does no harm since the next forward transform
    // fills it again.
    fftwf_execute(inv);
    benchmark::DoNotOptimize(line);
  }
  fftwf_destroy_plan(fwd);
  fftwf_destroy_plan(inv);
  fftwf_free(filter);
  fftwf_free(spectrum);
  fftwf_free(line);
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

// The sizes run are 16, 64, 512, 4096 and 8192, all powers of two, and the same for each layer row
// and its peer.
BENCHMARK(BM_Layer_ComplexSingle_RoundTrip)->RangeMultiplier(8)->Range(16, 8192);
BENCHMARK(BM_Peer_FftwSingle_RoundTrip)->RangeMultiplier(8)->Range(16, 8192);
BENCHMARK(BM_Layer_RealSingle_LineFilter)->RangeMultiplier(8)->Range(16, 8192);
BENCHMARK(BM_Peer_FftwSingle_LineFilter)->RangeMultiplier(8)->Range(16, 8192);
