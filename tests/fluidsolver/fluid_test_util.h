// Helpers of the fluid solver tests: cell access on the bordered grid, a
// serial band executor with uneven bands, and numpy runs through files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "fluidlib.h"
#include "kxtest.h"

namespace fluidtest {

// Cell (c, r) of a bordered (type 2) field of interior width w.
inline float& at(float* f, int w, int c, int r) { return f[r * (w + 2) + c]; }
inline float& at(ScalarField* s, int c, int r) { return at(s->values, s->width, c, r); }
inline float& ux(VectorField* v, int c, int r) { return at(v->x_values, v->width, c, r); }
inline float& uy(VectorField* v, int c, int r) { return at(v->y_values, v->width, c, r); }

// Bands of sizes 1, 2, 3, 1, 2, 3, ... so that no band boundary lines up
// with anything the solver does; counts how often each line was handed out.
struct BandLog {
  std::vector<int> seen;
};
inline void uneven_exec(void* user, FluidWorkerFn worker, int n, void* arg) {
  auto* log = static_cast<BandLog*>(user);
  if (static_cast<int>(log->seen.size()) < n) log->seen.assign(n, 0);
  int first = 0, size = 1;
  while (first < n) {
    const int last = std::min(first + size - 1, n - 1);
    for (int i = first; i <= last; ++i) ++log->seen[i];
    worker(arg, first, last);
    first = last + 1;
    size = size % 3 + 1;
  }
}

// Runs a numpy script with the given input text on stdin-file argv[1]; the
// script prints its answer as whitespace-separated numbers.
inline std::vector<double> numpy(const std::string& script, const std::string& input) {
  kxtest::TempDir dir;
  const std::string py = dir / "oracle.py", in = dir / "in.txt";
  kxtest::write_file(py, script);
  kxtest::write_file(in, input);
  kxtest::CommandResult r = kxtest::run({KX_PYTHON, py, in});
  std::vector<double> out;
  if (r.status != 0) return out;
  std::istringstream s(r.output);
  double v;
  while (s >> v) out.push_back(v);
  return out;
}

inline std::string to_text(const float* v, long n) {
  std::ostringstream s;
  s.precision(9);
  for (long i = 0; i < n; ++i) s << v[i] << (i + 1 == n ? '\n' : ' ');
  return s.str();
}

}  // namespace fluidtest
