// StochasticSamplingPattern: stratified sub-pixel sample offsets (jittered or
// Poisson-disk) in the unit square, read out cyclically.
#ifndef KX_GRAPHICSLIB_SAMPLING_PATTERNS_H
#define KX_GRAPHICSLIB_SAMPLING_PATTERNS_H

// Fills a table with stratified random points in the unit square and deals them out one at a time,
// starting over at the end. The readers share one read_index, so a point taken through one is not
// seen by the next. make_pattern sets the sizes create_samples relies on.
class MTRandom;

struct tagSAMPLE2D {
  double x;
  double y;
};

class StochasticSamplingPattern {
 public:
  static constexpr int kJittered = 1;
  static constexpr int kPoissonDisk = 2;

  explicit StochasticSamplingPattern(int seed);
  StochasticSamplingPattern(const StochasticSamplingPattern&) = delete;
  StochasticSamplingPattern& operator=(const StochasticSamplingPattern&) = delete;
  virtual ~StochasticSamplingPattern();

  // Returns false and keeps the old pattern when k is below 2, sets is not positive or the table
  // would exceed 2^28 entries.
  bool make_pattern(int k, int sets, int mode);
  bool jitter_pattern(int k, int sets);
  bool poisson_disk_pattern(int k, int sets);
  void create_samples(int sets);
  void get_jitter(double* out);
  void get_jitter_bipolar(double* out);
  void get_jitter_bipolar_scaled(double* out, double s);
  double get_gaussian_weighted_jitter_bipolar(double* out, double width);
  int get_nsubsamples() const;
  void dump_jitter_table() const;

  MTRandom* generator;
  tagSAMPLE2D* table;
  int nsubsamples;
  int table_size;
  int read_index;
  int pattern_mode;
};

#endif  // KX_GRAPHICSLIB_SAMPLING_PATTERNS_H
