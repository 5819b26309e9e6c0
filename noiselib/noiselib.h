// The noise library: the MT19937 generator every random quantity of the
// fluid and graphics libraries is drawn from, Singleton's mixed-radix FFT,
// Kolmogorov-spectrum random vector fields (static and evolving in time)
// and Peachey-style gradient lattice noise.
//
// Nothing here logs, throws or starts threads; results are flags.
#ifndef KX_NOISELIB_NOISELIB_H
#define KX_NOISELIB_NOISELIB_H

#include <cstdint>

// ---------------------------------------------------------------------------
// MT19937 with the published single-seed initialisation. There is no global
// generator and no reseeding: one seed, one instance, one reproducible
// stream. An instance is for one thread at a time.
class MTRandom {
 public:
  explicit MTRandom(unsigned seed);
  virtual ~MTRandom();

  uint32_t uint_random();
  int32_t int_random();  // 0 .. 2^31 - 1

  double double_random();            // [0, 1], both ends reachable
  double double_random_exclusive();  // [0, 1)
  double double_random_in_range(double lo, double hi);
  double double_random_in_range_exclusive(double lo, double hi);

  float float_random();
  float float_random_exclusive();  // rounds to nearest: can give 1.0f
  float float_random_in_range(float lo, float hi);
  float float_random_in_range_exclusive(float lo, float hi);

  // Polar method; each form caches its own spare of the accepted pair.
  double double_gaussian_random();
  double double_gaussian_random_in_range(double mean, double sd);
  float float_gaussian_random();
  float float_gaussian_random_in_range(float mean, float sd);

  static constexpr int kStateWords = 624;

  uint32_t state[kStateWords];
  int32_t next_index;
  uint32_t twist_table[2];
  float float_spare;
  bool has_float_spare;
  double double_spare;
  bool has_double_spare;

 private:
  void regenerate();
};

// ---------------------------------------------------------------------------
// In-place complex DFT of any length along one dimension of a
// multi-dimensional array of separate real (a) and imaginary (b) doubles.
// ntot: values in the array; n: length of this dimension; nspan: n times the
// product of the faster dimensions; isn: exponent sign and, in magnitude,
// the element increment (2 for interleaved arrays with b = a + 1).
// Unscaled. Returns 0 when done (or n < 2), 1 when a work limit was hit
// (a prime factor above 23, or square-free factors whose product exceeds
// 210); the arrays then hold a partial result.
int fft_rcs(double* a, double* b, int ntot, int n, int nspan, int isn);

// ---------------------------------------------------------------------------
// One random periodic 3-D vector field on N = 2n points per axis whose
// energy follows a power-law spectrum above k_inertial.
class KRVF {
 public:
  KRVF();
  virtual ~KRVF();

  // 1 built; 0 refused (n not a power of two in 2..256, k_inertial < 1:
  // the previous field is kept) or out of memory (the field is left empty).
  int set_parameters(int seed, int n, double k_inertial, double dissipation);
  void u_hat_find(int a, int b, int c);
  void u_hat_finish_hermitian();
  // Trilinear with wrap-around at a normalised position (period 1).
  bool vector_at_norm_pos(double x, double y, double z, double& vx, double& vy, double& vz);
  bool vector_at_norm_pos(double p[3], double out[3]);
  // Interactive dump: pauses for a key after every row.
  int print_u();

  double k_inertial;
  double dissipation;
  int32_t seed;
  int32_t pivot_failures;
  int32_t grid_size;
  int32_t half_size;
  MTRandom* seed_generator;
  MTRandom* draw_generators[6];
  double* ux_re;
  double* ux_im;
  double* uy_re;
  double* uy_im;
  double* uz_re;
  double* uz_im;
  // Diagnostics of the last build, from the real parts.
  double min_x, max_x, min_y, max_y, min_z, max_z;
  double min_length, max_length, mean_length;
  double mean_x, mean_y, mean_z;

 private:
  void free_arrays();
  void fill_statistics();
};

// A KRVF evolving in time: fields of two consecutive integer times from
// successive seeds of its own generator, blended linearly in t. Sampling at
// a new integer time builds one new field, so results depend on the history
// of calls. Not for concurrent use.
class KRVFT {
 public:
  KRVFT();
  virtual ~KRVFT();

  int set_parameters(double t, int seed, int n, double k_inertial, double dissipation);
  // Both fields built and the generator made: memory did not run out in the
  // last set_parameters. Until then samples are 0.
  bool ready() const;
  bool vector_at_norm_pos(double x, double y, double z, double t, double& vx, double& vy, double& vz);
  bool vector_at_norm_pos(double p[3], double t, double out[3]);

  KRVF* current;
  KRVF* next;
  int32_t time_index;
  int32_t half_size;
  double k_inertial;
  double dissipation;
  int32_t seed;
  MTRandom* seed_generator;
};

// ---------------------------------------------------------------------------
// 3-D gradient lattice noise: 256 seeded unit gradients hashed through a
// fixed permutation, smooth-step trilinear blending, 1/f fractal sums.
// Read-only after construction, so one instance may serve many threads.
class SolidNoise {
 public:
  explicit SolidNoise(unsigned seed);
  virtual ~SolidNoise();

  float glattice(int ix, int iy, int iz, float fx, float fy, float fz) const;
  float GradientNoise(float x, float y, float z) const;
  float GradientNoise(double p[3]) const;
  float FractalNoise(float x, float y, float z, float fmin, float fmax) const;
  float FractalNoise(double p[3], float fmin, float fmax) const;
  float FractalNoiseMinFreqNormalized(float x, float y, float z, float fmin, float fmax) const;
  float FractalNoiseMinFreqNormalized(double p[3], float fmin, float fmax) const;

  static const unsigned char lattice_permutation[256];

  float* gradient_table;  // 256 x (x, y, z); null when allocation failed
};

#endif  // KX_NOISELIB_NOISELIB_H
