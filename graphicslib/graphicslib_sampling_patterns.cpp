// Stratified sub-pixel sample offsets. The generator lives as long as the
// object, so successive tables continue one random sequence: a new pattern
// every frame, the same sequence of patterns from run to run.
#include "graphicslib_sampling_patterns.h"

#include <cmath>
#include <new>

#include "kx_heap.h"
#include "kx_log.h"
#include "noiselib.h"

namespace {

constexpr int kDefaultCells = 8;
constexpr int kDefaultSets = 4;
constexpr int kPoissonTries = 1024;
// Poisson-disk points keep this fraction of a cell's size from each other.
constexpr double kPoissonSpacing = 0.2;
// Gaussian widths at or below this mean no filtering: a centred sample.
constexpr double kMinGaussianWidth = 0.01;

}  // namespace

StochasticSamplingPattern::StochasticSamplingPattern(int seed)
    : generator(new (std::nothrow) MTRandom(static_cast<unsigned>(seed))),
      table(nullptr),
      nsubsamples(0),
      table_size(0),
      read_index(0),
      pattern_mode(kJittered) {
  // Without its generator the pattern has no samples: noted, so that the
  // renderer that owns it (and the effect that builds one) fails for memory
  // instead of drawing without sub-samples.
  if (!generator) kx_note_out_of_memory(sizeof(MTRandom));
  jitter_pattern(kDefaultCells, kDefaultSets);
}

StochasticSamplingPattern::~StochasticSamplingPattern() {
  kx_free(table, __FILE__, __LINE__);
  delete generator;
}

bool StochasticSamplingPattern::make_pattern(int k, int sets, int mode) {
  if (k < 2 || sets <= 0) return false;
  // k·k·sets entries must fit an int table size.
  if (static_cast<long long>(k) * k * sets > (1LL << 28)) return false;
  nsubsamples = k;
  read_index = 0;
  pattern_mode = mode;
  table_size = k * k * sets;
  create_samples(sets);
  return true;
}

bool StochasticSamplingPattern::jitter_pattern(int k, int sets) {
  return make_pattern(k, sets, kJittered);
}

bool StochasticSamplingPattern::poisson_disk_pattern(int k, int sets) {
  return make_pattern(k, sets, kPoissonDisk);
}

void StochasticSamplingPattern::create_samples(int sets) {
  read_index = 0;
  if (!generator) return;
  kx_free(table, __FILE__, __LINE__);
  table = static_cast<tagSAMPLE2D*>(
      kx_malloc(static_cast<size_t>(table_size) * sizeof(tagSAMPLE2D), __FILE__, __LINE__));
  if (!table) return;
  int k = nsubsamples;
  double d = 1.0 / k;
  double min_d2 = (kPoissonSpacing * d) * (kPoissonSpacing * d);
  int filled = 0;
  for (int s = 0; s < sets; ++s) {
    for (int j = 0; j < k; ++j) {
      for (int c = 0; c < k; ++c) {
        bool accepted = false;
        double x = 0.0, y = 0.0;
        for (int attempt = 0; attempt < kPoissonTries && !accepted; ++attempt) {
          x = c * d + generator->double_random_in_range(0.0, d);
          y = j * d + generator->double_random_in_range(0.0, d);
          if (pattern_mode == kJittered || filled == 0) {
            accepted = true;
            break;
          }
          accepted = true;
          for (int e = 0; e < filled; ++e) {
            double dx = x - table[e].x, dy = y - table[e].y;
            if (dx * dx + dy * dy < min_d2) {
              accepted = false;
              break;
            }
          }
        }
        if (!accepted && pattern_mode == kPoissonDisk) accepted = true;
        if (accepted && filled < table_size) {
          table[filled].x = x;
          table[filled].y = y;
          ++filled;
        }
      }
    }
  }
  // Other modes have no fallback and may come up short; hand out only the
  // entries that were made.
  table_size = filled;
  if (filled == 0) {
    kx_free(table, __FILE__, __LINE__);
    table = nullptr;
  }
}

void StochasticSamplingPattern::get_jitter(double* out) {
  if (!table || table_size <= 0) {
    out[0] = out[1] = out[2] = 0.0;
    return;
  }
  out[0] = table[read_index].x;
  out[1] = table[read_index].y;
  out[2] = 0.0;
  if (++read_index >= table_size) read_index = 0;
}

void StochasticSamplingPattern::get_jitter_bipolar(double* out) {
  if (!table) {
    out[0] = out[1] = out[2] = 0.0;
    return;
  }
  get_jitter(out);
  out[0] -= 0.5;
  out[1] -= 0.5;
}

void StochasticSamplingPattern::get_jitter_bipolar_scaled(double* out, double s) {
  if (!table) {
    out[0] = out[1] = out[2] = 0.0;
    return;
  }
  get_jitter_bipolar(out);
  out[0] *= s;
  out[1] *= s;
}

double StochasticSamplingPattern::get_gaussian_weighted_jitter_bipolar(double* out, double width) {
  if (!table || !(width > kMinGaussianWidth)) {
    out[0] = out[1] = out[2] = 0.0;
    return 1.0;
  }
  // σ such that the weight falls to one half at distance `width`
  double sigma = width / std::sqrt(2.0 * std::log(2.0));
  get_jitter_bipolar_scaled(out, 2.0 * sigma);
  return std::exp(-(out[0] * out[0] + out[1] * out[1]) / (2.0 * sigma * sigma));
}

int StochasticSamplingPattern::get_nsubsamples() const { return nsubsamples; }

void StochasticSamplingPattern::dump_jitter_table() const {
  if (!table) return;
  for (int i = 0; i < table_size; ++i) Console::printf("%7d:(%lf,%lf)\n", i, table[i].x, table[i].y);
}
