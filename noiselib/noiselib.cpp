// MTRandom, KRVF / KRVFT and SolidNoise. The mixed-radix FFT that the
// Kolmogorov fields use is in noiselib_fft.cpp.
#include "noiselib.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "kx_heap.h"

// ===========================================================================
// MTRandom

namespace {

// MT19937 constants of the published algorithm.
constexpr int kShiftWords = 397;
// The two masks split a word at its top bit: regenerate joins bit 31 of one state word to the low
// 31 bits of the next.
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7fffffffu;
constexpr uint32_t kTwistWord = 0x9908B0DFu;
constexpr uint32_t kInitMultiplier = 1812433253u;

// 1 / (2^32 - 1) as the nearest double: the closed-range scale.
constexpr double kClosedScale = 2.3283064370807974e-10;
// 2^-32: the half-open scale.
constexpr double kOpenScale = 1.0 / 4294967296.0;

}  // namespace

// Each word is derived from the one before it in wrapping 32-bit arithmetic, so the whole state,
// and with it the stream, follows from the seed alone.
MTRandom::MTRandom(unsigned seed) {
  state[0] = seed;
  for (int i = 1; i < kStateWords; i++)
    state[i] = kInitMultiplier * (state[i - 1] ^ (state[i - 1] >> 30)) + (uint32_t)i;
  // Marks the block as used up, so the first draw runs regenerate and the raw seeding words are
  // never handed out.
  next_index = kStateWords;
  // Indexed by the low bit of the joined word in regenerate, which saves a branch there: 0 leaves
  // the word as it is, 1 mixes in the twist constant.
  twist_table[0] = 0;
  twist_table[1] = kTwistWord;
  float_spare = 0.0f;
  has_float_spare = false;
  double_spare = 0.0;
  has_double_spare = false;
}

MTRandom::~MTRandom() = default;

// Rewrites the block in place, and the ascending order matters. From i = 227 on, (i + 397) % 624
// wraps to words this same pass has already replaced, and i = 623 reads the new state[0]. Working
// from a copy of the old block would give a different stream.
void MTRandom::regenerate() {
  for (int i = 0; i < kStateWords; i++) {
    uint32_t y = (state[i] & kUpperMask) | (state[(i + 1) % kStateWords] & kLowerMask);
    state[i] = state[(i + kShiftWords) % kStateWords] ^ (y >> 1) ^ twist_table[y & 1u];
  }
  next_index = 0;
}

uint32_t MTRandom::uint_random() {
  if (next_index > kStateWords - 1) regenerate();
  uint32_t y = state[next_index++];
  // The tempering steps change just the returned copy. The stored word stays untempered because
  // the next regenerate builds on it.
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

// Dropping the lowest bit keeps the result non-negative as a signed value: 0xFFFFFFFF becomes
// 2147483647.
int32_t MTRandom::int_random() { return (int32_t)(uint_random() >> 1); }

double MTRandom::double_random() { return (double)uint_random() * kClosedScale; }

// The largest draw gives 4294967295 / 4294967296, which a double holds exactly, so the result
// stays below 1.
double MTRandom::double_random_exclusive() { return (double)uint_random() * kOpenScale; }

double MTRandom::double_random_in_range(double lo, double hi) {
  return lo + (hi - lo) * double_random();
}

double MTRandom::double_random_in_range_exclusive(double lo, double hi) {
  return lo + (hi - lo) * double_random_exclusive();
}

float MTRandom::float_random() { return (float)((double)uint_random() * kClosedScale); }

// The narrowing to float is what can reach 1: draws from 2^32 - 128 upward lie closer to 1.0f than
// to the float below it, or tie and round up to it.
float MTRandom::float_random_exclusive() { return (float)((double)uint_random() * kOpenScale); }

float MTRandom::float_random_in_range(float lo, float hi) {
  return lo + (hi - lo) * float_random();
}

float MTRandom::float_random_in_range_exclusive(float lo, float hi) {
  return lo + (hi - lo) * float_random_exclusive();
}

// Each accepted point yields two normal values. One is returned and the other is kept, so every
// second call takes no words from the stream. The number of words a fresh pair takes varies with
// the rejections.
double MTRandom::double_gaussian_random() {
  if (has_double_spare) {
    has_double_spare = false;
    return double_spare;
  }
  double x, y, s;
  do {
    x = double_random_in_range_exclusive(-1.0, 1.0);
    y = double_random_in_range_exclusive(-1.0, 1.0);
    // Points outside the unit circle are rejected to keep the direction uniform, and s == 0 is
    // rejected because the logarithm and the division below need a positive s.
    s = x * x + y * y;
  } while (s >= 1.0 || s == 0.0);
  double log_s = (double)logl((long double)s);
  // For x = y = 0.5, s is 0.5 and f is sqrt(1.3863 / 0.5) = 1.665, so the returned value and the
  // spare are both about 0.833.
  double f = sqrt((-2.0 * log_s) * (1.0 / s));
  double_spare = x * f;
  has_double_spare = true;
  return y * f;
}

// The spare is stored unscaled, so successive calls may use different means and deviations.
double MTRandom::double_gaussian_random_in_range(double mean, double sd) {
  return double_gaussian_random() * sd + mean;
}

// The spare is separate from the double form's, but both forms draw from the same words, so the
// order in which they are mixed changes the values of each.
float MTRandom::float_gaussian_random() {
  if (has_float_spare) {
    has_float_spare = false;
    return float_spare;
  }
  float x, y, s;
  do {
    x = float_random_in_range_exclusive(-1.0f, 1.0f);
    y = float_random_in_range_exclusive(-1.0f, 1.0f);
    // A coordinate rounded up to 1.0f makes s at least 1 and is rejected here, so the logarithm
    // below stays negative.
    s = x * x + y * y;
  } while (s >= 1.0f || s == 0.0f);
  float f = (float)sqrt(-2.0 * log((double)s) / (double)s);
  float_spare = x * f;
  has_float_spare = true;
  return y * f;
}

float MTRandom::float_gaussian_random_in_range(float mean, float sd) {
  return float_gaussian_random() * sd + mean;
}

// ===========================================================================
// KRVF

namespace {

// 4 pi and 2 pi at the precision the spectrum's published form uses.
constexpr double kFourPi = 12.5663706;
constexpr double kTwoPi = 6.2831853;
// Largest fractional part a sample position keeps, so that interpolation
// never reaches across the wrap beyond the last grid interval.
constexpr double kMaxFraction = 0.99999;

// With n at most 256 the grid has at most 512 points per axis. The cell count is then at most
// 134217728, which still fits the int that fft_rcs takes.
bool accepted_half_size(int n) {
  for (int p = 2; p <= 256; p *= 2)
    if (n == p) return true;
  return false;
}

// Rounding can leave a pivot that should be zero slightly negative. Clamping it gives 0 where sqrt
// would give NaN and spread it through the whole field in the transform.
double nonneg_sqrt(double v) { return sqrt(v > 0.0 ? v : 0.0); }

}  // namespace

// A grid_size of 0 marks the field as not built, and vector_at_norm_pos answers zero while it
// stays so.
KRVF::KRVF()
    : k_inertial(4.0),
      dissipation(1.0),
      seed(-1),
      pivot_failures(0),
      grid_size(0),
      half_size(0),
      seed_generator(nullptr),
      draw_generators{},
      ux_re(nullptr),
      ux_im(nullptr),
      uy_re(nullptr),
      uy_im(nullptr),
      uz_re(nullptr),
      uz_im(nullptr),
      min_x(0), max_x(0), min_y(0), max_y(0), min_z(0), max_z(0),
      min_length(0), max_length(0), mean_length(0),
      mean_x(0), mean_y(0), mean_z(0) {}

KRVF::~KRVF() {
  free_arrays();
  delete seed_generator;
  for (MTRandom*& g : draw_generators) delete g;
}

// Each pointer is nulled once freed, so this can run after a partly failed allocation and again in
// the destructor.
void KRVF::free_arrays() {
  double** arrays[6] = {&ux_re, &ux_im, &uy_re, &uy_im, &uz_re, &uz_im};
  for (double** a : arrays) {
    if (*a) kx_free(*a, __FILE__, __LINE__);
    *a = nullptr;
  }
}

// Builds the field in a fixed order: allocate, seed the generators, fill the spectrum, clear the
// self-paired planes, transform to positions, then measure. The arrays hold wave amplitudes until
// the transform and field values after it.
int KRVF::set_parameters(int seed_in, int n, double k_inertial_in, double dissipation_in) {
  // Tested before any member changes, so a refusal leaves the old field usable. The negated
  // comparison also refuses a NaN k_inertial.
  if (!accepted_half_size(n) || !(k_inertial_in >= 1.0)) return 0;

  k_inertial = k_inertial_in;
  dissipation = dissipation_in;
  pivot_failures = 0;
  // A rebuild at the same size writes every cell anew, so it keeps the
  // arrays: fresh ones cost a page fault for every 4 KB of them.
  const bool keep_arrays = grid_size == 2 * n && ux_re && ux_im && uy_re && uy_im && uz_re && uz_im;
  if (!keep_arrays) free_arrays();
  grid_size = 2 * n;
  half_size = n;
  // The cast comes first so that the whole product is formed in size_t.
  size_t cells = (size_t)grid_size * grid_size * grid_size;
  double** arrays[6] = {&ux_re, &ux_im, &uy_re, &uy_im, &uz_re, &uz_im};
  for (double** a : arrays) {
    if (keep_arrays) break;
    *a = (double*)kx_malloc(cells * sizeof(double), __FILE__, __LINE__);
    if (!*a) {
      // Arrays obtained before the failing one are released too, and the zero sizes below make
      // later samples read as a still field.
      free_arrays();
      grid_size = 0;
      half_size = 0;
      return 0;
    }
  }

  seed = seed_in;
  // A rebuild's generators replace the last build's.
  delete seed_generator;
  seed_generator = nullptr;
  for (MTRandom*& g : draw_generators) {
    delete g;
    g = nullptr;
  }
  seed_generator = new MTRandom((unsigned)seed_in);
  // Six independent streams come from the one seed. For component m, generator 2m supplies the
  // magnitude and 2m + 1 the phase, so the order of creation is part of what a seed means.
  for (MTRandom*& g : draw_generators) g = new MTRandom((unsigned)seed_generator->int_random());

  for (int c = 0; c <= n; c++)
    for (int b = 0; b <= n; b++)
      for (int a = 0; a <= n; a++) u_hat_find(a, b, c);
  // Must come after every u_hat_find call, since those write imaginary parts onto the planes this
  // clears, and before the transform, which needs the finished symmetry.
  u_hat_finish_hermitian();

  const int N = grid_size;
  const int ntot = N * N * N;
  double* re[3] = {ux_re, uy_re, uz_re};
  double* im[3] = {ux_im, uy_im, uz_im};
  for (int k = 0; k < 3; k++) {
    // Three one-dimensional passes, along x, y and z, make up the 3-D transform; only nspan
    // differs. N is a power of two up to 512, so its factors are just 2s and 4s and fft_rcs cannot
    // reach its work limits, which is why the result is not tested.
    fft_rcs(re[k], im[k], ntot, N, N, -1);
    fft_rcs(re[k], im[k], ntot, N, N * N, -1);
    fft_rcs(re[k], im[k], ntot, N, ntot, -1);
  }

  // Runs after the transform so that the figures describe the field in space and not its spectrum.
  fill_statistics();
  // Sampling draws nothing, so the generators are needed only during the build.
  delete seed_generator;
  seed_generator = nullptr;
  for (MTRandom*& g : draw_generators) {
    delete g;
    g = nullptr;
  }
  return 1;
}

// Draws the amplitude for one wave vector with components 0..n and writes it to that cell and its
// reflections. The arrays and the six generators must exist. Modes at or below k_inertial take no
// draws, so the call order and k_inertial both decide which random values a given mode receives.
void KRVF::u_hat_find(int a, int b, int c) {
  const int N = grid_size;
  const int ksq = a * a + b * b + c * c;
  const double k = sqrt((double)ksq);
  double D = 0.0;
  // The comparison is strict: with k_inertial 4, mode (4,0,0) stays zero and (4,1,0), at k =
  // 4.123, gets energy. As k_inertial is at least 1, this also keeps k = 0 out of the negative
  // power and the division.
  if (k > k_inertial) {
    double k2 = k * k;
    D = 1.5 * pow(dissipation, 1.5) * pow(k, -2.5) / (kFourPi * (k2 * k2));
  }

  double ure[3] = {0, 0, 0}, uim[3] = {0, 0, 0};
  // A zero dissipation gives D = 0, and a negative one gives NaN from pow. Both fail this test and
  // leave the mode at zero.
  if (D > 0.0) {
    const double k2 = k * k;
    // These six values form the symmetric covariance D (k^2 I - k k^T). It maps the wave vector
    // itself to zero, so its rank is two and one pivot of the factorisation below vanishes.
    const double cxx = D * (k2 - (double)(a * a));
    const double cyy = D * (k2 - (double)(b * b));
    const double czz = D * (k2 - (double)(c * c));
    const double cxy = -D * (double)(a * b);
    const double cxz = -D * (double)(a * c);
    const double cyz = -D * (double)(b * c);
    // M is a square root of the covariance, M M^T = C, so multiplying independent unit draws by it
    // gives components with the wanted correlations. Entries a branch does not set stay 0.
    double m11 = 0, m12 = 0, m13 = 0, m21 = 0, m22 = 0, m23 = 0, m31 = 0, m32 = 0, m33 = 0;
    // cxx equals D (b^2 + c^2), so it is zero just for modes on the x axis. Those must pivot on
    // another diagonal entry, as dividing by m11 would be a division by zero.
    if (cxx != 0.0) {
      m11 = sqrt(cxx);
      m21 = cxy / m11;
      m31 = cxz / m11;
      m22 = nonneg_sqrt(cyy - m21 * m21);
      if (m22 != 0.0) {
        m32 = (cyz - m31 * m21) / m22;
        m33 = nonneg_sqrt(czz - m31 * m31 - m32 * m32);
      } else {
        // Reached when c = 0, where the second pivot vanishes. For (0,5,0), cxx and czz are 25D
        // and cyy is 0, so m11 = m33 = 5 sqrt(D) and the y row stays zero.
        m33 = nonneg_sqrt(czz - m31 * m31);
        if (m33 != 0.0)
          m23 = (cyz - m21 * m31) / m33;
        else
          pivot_failures++;
      }
    } else if (cyy != 0.0) {
      // The x-axis case: for (5,0,0), cyy and czz are 25D and the cross terms are 0, giving m22 =
      // m33 = 5 sqrt(D) and an empty x row.
      m22 = sqrt(cyy);
      m12 = cxy / m22;
      m32 = cyz / m22;
      m11 = nonneg_sqrt(cxx - m12 * m12);
      if (m11 != 0.0) {
        m31 = (cxz - m32 * m12) / m11;
        m33 = nonneg_sqrt(czz - m31 * m31 - m32 * m32);
      } else {
        m33 = nonneg_sqrt(czz - m32 * m32);
        if (m33 != 0.0) {
          m13 = (cxz - m12 * m32) / m33;
          m11 = nonneg_sqrt(cxx - m12 * m12 - m13 * m13);
        } else {
          pivot_failures++;
        }
      }
    } else if (czz != 0.0) {
      m33 = sqrt(czz);
      m13 = cxz / m33;
      m23 = cyz / m33;
      m11 = nonneg_sqrt(cxx - m13 * m13);
      if (m11 != 0.0) {
        m21 = (cxy - m23 * m13) / m11;
        m22 = nonneg_sqrt(cyy - m21 * m21 - m23 * m23);
      } else {
        m22 = nonneg_sqrt(cyy - m23 * m23);
        if (m22 != 0.0) {
          m12 = (cxy - m13 * m23) / m22;
          m11 = nonneg_sqrt(cxx - m12 * m12 - m13 * m13);
        } else {
          pivot_failures++;
        }
      }
    }

    double zre[3], zim[3];
    for (int m = 0; m < 3; m++) {
      // Each component is a complex number with a normal magnitude and a uniform phase. A negative
      // g is harmless, as it only turns the phase by half a circle.
      double g = draw_generators[2 * m]->double_gaussian_random();
      double theta = kTwoPi * draw_generators[2 * m + 1]->double_random();
      zre[m] = g * cos(theta);
      zim[m] = g * sin(theta);
    }
    const double M[3][3] = {{m11, m12, m13}, {m21, m22, m23}, {m31, m32, m33}};
    for (int r = 0; r < 3; r++) {
      ure[r] = M[r][0] * zre[0] + M[r][1] * zre[1] + M[r][2] * zre[2];
      uim[r] = M[r][0] * zim[0] + M[r][1] * zim[1] + M[r][2] * zim[2];
    }

    // Keep only the part normal to the wave vector: the field is
    // divergence-free.
    if (a != 0 || b != 0 || c != 0) {
      // In exact arithmetic M already yields nothing along (a, b, c), so subtracting the
      // projection takes out what rounding left.
      double len = sqrt((double)ksq);
      double e[3] = {a / len, b / len, c / len};
      double dre = ure[0] * e[0] + ure[1] * e[1] + ure[2] * e[2];
      double dim = uim[0] * e[0] + uim[1] * e[1] + uim[2] * e[2];
      for (int r = 0; r < 3; r++) {
        ure[r] -= dre * e[r];
        uim[r] -= dim * e[r];
      }
    }
  }

  double* re[3] = {ux_re, uy_re, uz_re};
  double* im[3] = {ux_im, uy_im, uz_im};
  // Index N - a holds the frequency -a. With N = 8, a = 1 fills cells 1 and 7, while a = 4 names
  // cell 4 twice and writes the same value again.
  const int xs[2] = {a, N - a};
  const int ys[2] = {b, N - b};
  // A zero component has no reflection: N - 0 would be index N, which falls into the next row, so
  // the loop makes one pass.
  for (int ix = 0; ix < (a > 0 ? 2 : 1); ix++) {
    for (int iy = 0; iy < (b > 0 ? 2 : 1); iy++) {
      size_t cell = (size_t)xs[ix] + (size_t)N * ((size_t)ys[iy] + (size_t)N * c);
      for (int r = 0; r < 3; r++) {
        re[r][cell] = ure[r];
        im[r][cell] = uim[r];
      }
      // The cell at -c gets the conjugate. As x and y reflections share one value, opposite cells
      // are conjugates, which is what makes the transformed field real. For c = n the mirror is
      // the same cell, and its sign no longer matters once u_hat_finish_hermitian clears it.
      if (c > 0) {
        size_t mirror = (size_t)xs[ix] + (size_t)N * ((size_t)ys[iy] + (size_t)N * (N - c));
        for (int r = 0; r < 3; r++) {
          re[r][mirror] = ure[r];
          im[r][mirror] = -uim[r];
        }
      }
    }
  }
}

// On z = 0 and z = n the opposite cell lies in the same plane and was given an equal value, not a
// conjugate, so the pair matches only if it is real. On the x and y planes both cells of a pair
// are cleared together, which keeps them conjugate.
void KRVF::u_hat_finish_hermitian() {
  const int N = grid_size;
  const int n = half_size;
  for (int z = 0; z < N; z++)
    for (int y = 0; y < N; y++)
      for (int x = 0; x < N; x++) {
        bool on_plane = x == 0 || x == n || y == 0 || y == n || z == 0 || z == n;
        if (!on_plane) continue;
        size_t cell = (size_t)x + (size_t)N * ((size_t)y + (size_t)N * z);
        ux_im[cell] = 0.0;
        uy_im[cell] = 0.0;
        uz_im[cell] = 0.0;
      }
}

void KRVF::fill_statistics() {
  const size_t cells = (size_t)grid_size * grid_size * grid_size;
  // The first cell seeds the extremes, so the arrays must hold at least one cell.
  min_x = max_x = ux_re[0];
  min_y = max_y = uy_re[0];
  min_z = max_z = uz_re[0];
  min_length = max_length = sqrt(ux_re[0] * ux_re[0] + uy_re[0] * uy_re[0] + uz_re[0] * uz_re[0]);
  double sum_len = 0, sum_x = 0, sum_y = 0, sum_z = 0;
  for (size_t i = 0; i < cells; i++) {
    double x = ux_re[i], y = uy_re[i], z = uz_re[i];
    double len = sqrt(x * x + y * y + z * z);
    min_x = fmin(min_x, x);
    max_x = fmax(max_x, x);
    min_y = fmin(min_y, y);
    max_y = fmax(max_y, y);
    min_z = fmin(min_z, z);
    max_z = fmax(max_z, z);
    min_length = fmin(min_length, len);
    max_length = fmax(max_length, len);
    sum_len += len;
    sum_x += x;
    sum_y += y;
    sum_z += z;
  }
  mean_length = sum_len / (double)cells;
  // The zero-frequency mode is always empty, so the three component means should differ from 0
  // only by rounding.
  mean_x = sum_x / (double)cells;
  mean_y = sum_y / (double)cells;
  mean_z = sum_z / (double)cells;
}

bool KRVF::vector_at_norm_pos(double x, double y, double z, double& vx, double& vy,
                              double& vz) {
  const int N = grid_size;
  if (N == 0 || !ux_re || !uy_re || !uz_re) {
    // Never built, or the build failed: a still field.
    vx = vy = vz = 0.0;
    return true;
  }
  const double pos[3] = {x, y, z};
  int i0[3], i1[3];
  double w[3];
  for (int k = 0; k < 3; k++) {
    // Subtracting the floor folds negative positions into the period too: -0.25 becomes 0.75.
    double f = pos[k] - floor(pos[k]);
    // A tiny negative position can round to exactly 1.0 above, which would make i0 equal N.
    // Capped, the largest index on 512 points is (int)511.995 = 511.
    if (f > kMaxFraction) f = kMaxFraction;
    double u = f * N;
    i0[k] = (int)u;
    // The last interval blends back to the first point: with N = 8, position 0.9 gives u = 7.2,
    // cells 7 and 0, and weight 0.2.
    i1[k] = i0[k] + 1 == N ? 0 : i0[k] + 1;
    w[k] = u - i0[k];
  }
  auto at = [N](const double* arr, int ix, int iy, int iz) {
    return arr[(size_t)ix + (size_t)N * ((size_t)iy + (size_t)N * iz)];
  };
  // Blends four pairs along x, then two along y, then one along z. Weight 0 returns the lower grid
  // value exactly.
  auto trilinear = [&](const double* arr) {
    double c00 = at(arr, i0[0], i0[1], i0[2]) * (1 - w[0]) + at(arr, i1[0], i0[1], i0[2]) * w[0];
    double c10 = at(arr, i0[0], i1[1], i0[2]) * (1 - w[0]) + at(arr, i1[0], i1[1], i0[2]) * w[0];
    double c01 = at(arr, i0[0], i0[1], i1[2]) * (1 - w[0]) + at(arr, i1[0], i0[1], i1[2]) * w[0];
    double c11 = at(arr, i0[0], i1[1], i1[2]) * (1 - w[0]) + at(arr, i1[0], i1[1], i1[2]) * w[0];
    double c0 = c00 * (1 - w[1]) + c10 * w[1];
    double c1 = c01 * (1 - w[1]) + c11 * w[1];
    return c0 * (1 - w[2]) + c1 * w[2];
  };
  // Only the real arrays are sampled, as the spectrum's symmetry leaves the imaginary ones at
  // rounding level.
  vx = trilinear(ux_re);
  vy = trilinear(uy_re);
  vz = trilinear(uz_re);
  return true;
}

bool KRVF::vector_at_norm_pos(double p[3], double out[3]) {
  return vector_at_norm_pos(p[0], p[1], p[2], out[0], out[1], out[2]);
}

// Prints whatever the arrays hold, which after a build is the field in space. An unbuilt field has
// N = 0, so only the size line appears and no array is read.
int KRVF::print_u() {
  const int N = grid_size;
  printf("n = %d\n\n", N);
  for (int z = 0; z < N; z++)
    for (int y = 0; y < N; y++) {
      for (int x = 0; x < N; x++) {
        size_t cell = (size_t)x + (size_t)N * ((size_t)y + (size_t)N * z);
        printf("[%2d,%2d,%2d]{(%7.4f,%7.4f),(%7.4f,%7.4f),(%7.4f,%7.4f)}\n", x, y, z, ux_re[cell],
               ux_im[cell], uy_re[cell], uy_im[cell], uz_re[cell], uz_im[cell]);
      }
      printf("PAUSE> ");
      fflush(stdout);
      (void)getchar();
    }
  return 1;
}

// ===========================================================================
// KRVFT

KRVFT::KRVFT()
    : current(nullptr),
      next(nullptr),
      time_index(-1),
      half_size(0),
      k_inertial(0.0),
      dissipation(0.0),
      seed(0),
      seed_generator(nullptr) {}

KRVFT::~KRVFT() {
  delete current;
  delete next;
  delete seed_generator;
}

// The return value is 1 even if a field was refused or ran out of memory, so callers learn the
// outcome from ready().
int KRVFT::set_parameters(double t, int seed_in, int n, double k_inertial_in,
                          double dissipation_in) {
  seed = seed_in;
  time_index = (int32_t)t;
  // Each member is cleared as it goes: a bad_alloc from the next one (the
  // frame failing) leaves no pointer to a deleted field behind.
  delete seed_generator;
  seed_generator = nullptr;
  delete current;
  current = nullptr;
  delete next;
  next = nullptr;
  seed_generator = new MTRandom((unsigned)seed_in);
  // Two separate statements fix the order of the draws: the first seed goes to current and the
  // second to next. Later fields continue the same stream.
  int s1 = seed_generator->int_random();
  int s2 = seed_generator->int_random();
  current = new KRVF();
  current->set_parameters(s1, n, k_inertial_in, dissipation_in);
  next = new KRVF();
  next->set_parameters(s2, n, k_inertial_in, dissipation_in);
  half_size = n;
  k_inertial = k_inertial_in;
  dissipation = dissipation_in;
  return 1;
}

bool KRVFT::ready() const {
  // A newly made KRVF keeps grid_size 0 when its parameters are refused or its memory runs out, so
  // the two sizes show whether both builds succeeded.
  return seed_generator && current && next && current->grid_size > 0 && next->grid_size > 0;
}

bool KRVFT::vector_at_norm_pos(double x, double y, double z, double t, double& vx, double& vy,
                               double& vz) {
  if (!ready()) {
    vx = vy = vz = 0.0;
    return true;
  }
  int32_t ti = (int32_t)t;
  // Any change of the integer part moves on by exactly one field, whatever the distance: going
  // from t = 2.5 to 7.5 builds one field, not five.
  if (ti != time_index) {
    time_index = ti;
    // The field that drops out is rebuilt as the new next one, in its own
    // arrays.
    KRVF* spare = current;
    current = next;
    next = spare ? spare : new KRVF();
    // The size is unchanged, so the recycled field reuses its arrays and no allocation of grid
    // memory is needed. The next draw of the generator supplies its seed.
    next->set_parameters(seed_generator->int_random(), half_size, k_inertial, dissipation);
  }
  double ax, ay, az, bx, by, bz;
  current->vector_at_norm_pos(x, y, z, ax, ay, az);
  next->vector_at_norm_pos(x, y, z, bx, by, bz);
  // At t = 3.25 the weight is 0.25, so the result is three quarters current and one quarter next.
  // As t nears 4 the value approaches next, which then becomes current, so the motion has no jump
  // there.
  double w = t - ti;
  vx = ax + (bx - ax) * w;
  vy = ay + (by - ay) * w;
  vz = az + (bz - az) * w;
  return true;
}

bool KRVFT::vector_at_norm_pos(double p[3], double t, double out[3]) {
  return vector_at_norm_pos(p[0], p[1], p[2], t, out[0], out[1], out[2]);
}

// ===========================================================================
// SolidNoise

// Peachey's lattice permutation (Texturing and Modeling: A Procedural
// Approach), entry for entry.
const unsigned char SolidNoise::lattice_permutation[256] = {
    225, 155, 210, 108, 175, 199, 221, 144, 203, 116, 70,  213, 69,  158, 33,  252,
    5,   82,  173, 133, 222, 139, 174, 27,  9,   71,  90,  246, 75,  130, 91,  191,
    169, 138, 2,   151, 194, 235, 81,  7,   25,  113, 228, 159, 205, 253, 134, 142,
    248, 65,  224, 217, 22,  121, 229, 63,  89,  103, 96,  104, 156, 17,  201, 129,
    36,  8,   165, 110, 237, 117, 231, 56,  132, 211, 152, 20,  181, 111, 239, 218,
    170, 163, 51,  172, 157, 47,  80,  212, 176, 250, 87,  49,  99,  242, 136, 189,
    162, 115, 44,  43,  124, 94,  150, 16,  141, 247, 32,  10,  198, 223, 255, 72,
    53,  131, 84,  57,  220, 197, 58,  50,  208, 11,  241, 28,  3,   192, 62,  202,
    18,  215, 153, 24,  76,  41,  15,  179, 39,  46,  55,  6,   128, 167, 23,  188,
    106, 34,  187, 140, 164, 73,  112, 182, 244, 195, 227, 13,  35,  77,  196, 185,
    26,  200, 226, 119, 31,  123, 168, 125, 249, 68,  183, 230, 177, 135, 160, 180,
    12,  1,   243, 148, 102, 166, 38,  238, 251, 37,  240, 126, 64,  74,  161, 40,
    184, 149, 171, 178, 101, 66,  29,  59,  146, 61,  254, 107, 42,  86,  154, 4,
    236, 232, 120, 21,  233, 209, 45,  98,  193, 114, 78,  19,  206, 14,  118, 127,
    48,  79,  147, 85,  30,  207, 219, 54,  88,  234, 190, 122, 95,  67,  143, 109,
    137, 214, 145, 93,  92,  100, 245, 0,   216, 186, 60,  83,  105, 97,  204, 52,
};

namespace {

// Must stay 256: glattice indexes the table with a permutation entry, which can be anything from 0
// to 255.
constexpr int kGradients = 256;
constexpr float kTwoPiFloat = 6.2831855f;
// Octave spacing of the fractal sums: not a whole number, so octave lattices
// never line up.
constexpr float kLacunarity = 2.17f;

}  // namespace

// A uniform height z and a uniform angle around the axis give directions spread evenly over the
// sphere. The height is drawn before the angle, and swapping the two would change the table for
// every seed.
SolidNoise::SolidNoise(unsigned seed) : gradient_table(nullptr) {
  MTRandom* rng = new MTRandom(seed);
  gradient_table = (float*)kx_malloc(kGradients * 3 * sizeof(float), __FILE__, __LINE__);
  if (gradient_table) {
    for (int i = 0; i < kGradients; i++) {
      float z = rng->float_random_in_range(-1.0f, 1.0f);
      // z stays within [-1, 1], so the root's argument is never negative, and x^2 + y^2 + z^2
      // comes to 1 up to rounding.
      float r = sqrtf(1.0f - z * z);
      float u = rng->float_random();
      float theta = u * kTwoPiFloat;
      float ct = (float)cosl((long double)theta);
      float st = (float)sinl((long double)theta);
      gradient_table[3 * i] = r * ct;
      gradient_table[3 * i + 1] = r * st;
      gradient_table[3 * i + 2] = z;
    }
  }
  delete rng;
}

SolidNoise::~SolidNoise() {
  if (gradient_table) kx_free(gradient_table, __FILE__, __LINE__);
}

// Hashes the lattice point one axis at a time and returns the dot product of its gradient with the
// offset from that point. Masking with 255 makes the pattern repeat every 256 cells and handles
// negative indexes, as -1 & 255 is 255. Needs a non-null gradient_table.
float SolidNoise::glattice(int ix, int iy, int iz, float fx, float fy, float fz) const {
  const unsigned char* P = lattice_permutation;
  int h = P[(ix + P[(iy + P[iz & 255]) & 255]) & 255];
  const float* g = gradient_table + 3 * h;
  return (g[0] * fx + g[1] * fy) + g[2] * fz;
}

namespace {

inline float lerp_blend(float w, float q0, float q1) { return (q1 - q0) * w + q0; }

// The slope is zero at t = 0 and t = 1, so neighbouring cells meet without a crease. A weight of
// 0.25 becomes 0.15625 and 0.5 stays 0.5.
inline float smooth_weight(float t) { return (3.0f - 2.0f * t) * t * t; }

// Floor as truncation, corrected for negative non-integers.
inline int lattice_floor(float v) {
  // Truncation takes -1.5 to -1, which is corrected to -2, while -2.0 stays -2. The value must fit
  // an int.
  int i = (int)v;
  return (v < 0.0f && v != (float)i) ? i - 1 : i;
}

}  // namespace

// Blends the contributions of the cell's eight corners along x, then y, then z. At a lattice point
// the nearest corner's offset is zero and the other weights vanish, so the noise is 0 there.
float SolidNoise::GradientNoise(float x, float y, float z) const {
  int ix = lattice_floor(x), iy = lattice_floor(y), iz = lattice_floor(z);
  float fx0 = x - ix, fy0 = y - iy, fz0 = z - iz;
  // Offsets from the far corners, which lie one unit further along each axis.
  float fx1 = fx0 - 1.0f, fy1 = fy0 - 1.0f, fz1 = fz0 - 1.0f;
  float wx = smooth_weight(fx0), wy = smooth_weight(fy0), wz = smooth_weight(fz0);

  float a = lerp_blend(wx, glattice(ix, iy, iz, fx0, fy0, fz0),
                       glattice(ix + 1, iy, iz, fx1, fy0, fz0));
  float b = lerp_blend(wx, glattice(ix, iy + 1, iz, fx0, fy1, fz0),
                       glattice(ix + 1, iy + 1, iz, fx1, fy1, fz0));
  float c = lerp_blend(wy, a, b);
  // a and b are reused for the face at iz + 1, after c has taken the result of the face at iz.
  a = lerp_blend(wx, glattice(ix, iy, iz + 1, fx0, fy0, fz1),
                 glattice(ix + 1, iy, iz + 1, fx1, fy0, fz1));
  b = lerp_blend(wx, glattice(ix, iy + 1, iz + 1, fx0, fy1, fz1),
                 glattice(ix + 1, iy + 1, iz + 1, fx1, fy1, fz1));
  float d = lerp_blend(wy, a, b);
  return lerp_blend(wz, c, d);
}

float SolidNoise::GradientNoise(double p[3]) const {
  return GradientNoise((float)p[0], (float)p[1], (float)p[2]);
}

// fmin and fmax are frequencies, with fmax excluded. From 1 to 10 the sum takes f = 1, 2.17 and
// 4.7089 with weights 1, 0.461 and 0.212, and stops at 10.218. An empty range gives 0.
float SolidNoise::FractalNoise(float x, float y, float z, float fmin, float fmax) const {
  float sum = 0.0f;
  // The lower limit of 0.01 is needed because a start at 0 would divide by zero and never grow
  // under multiplication.
  for (float f = fmin > 0.01f ? fmin : 0.01f; f < fmax; f *= kLacunarity)
    sum += (1.0f / f) * GradientNoise(f * x, f * y, f * z);
  return sum;
}

float SolidNoise::FractalNoise(double p[3], float fmin, float fmax) const {
  return FractalNoise((float)p[0], (float)p[1], (float)p[2], fmin, fmax);
}

// Weights count from the starting frequency, so the first octave has weight 1 whatever fmin is.
// From f0 = 4 the next octave, 8.68, gets 1 / 5.68 = 0.176. Starts below 1 are raised to 1.
float SolidNoise::FractalNoiseMinFreqNormalized(float x, float y, float z, float fmin,
                                                float fmax) const {
  const float f0 = fmin > 1.0f ? fmin : 1.0f;
  float sum = 0.0f;
  for (float f = f0; f < fmax; f *= kLacunarity)
    sum += GradientNoise(f * x, f * y, f * z) / (f - f0 + 1.0f);
  return sum;
}

float SolidNoise::FractalNoiseMinFreqNormalized(double p[3], float fmin, float fmax) const {
  return FractalNoiseMinFreqNormalized((float)p[0], (float)p[1], (float)p[2], fmin, fmax);
}
