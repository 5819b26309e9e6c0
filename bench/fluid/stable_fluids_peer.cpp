/*
 * Advances a 2D velocity field and a density on a grid with a one-cell border. Callers add sources
 * to the arrays whose names end in 0; step() scales these by dt, then reuses the same arrays as
 * previous fields and as scratch for the projection, so it must clear them at the end. Diffusion
 * and pressure share the relax() solver, and set_border() refreshes the border cells that the next
 * stencil reads.
 */
#include "stable_fluids_peer.h"

#include <cmath>
#include <utility>

StableFluidsPeer::StableFluidsPeer(int width, int height) : w_(width), h_(height) {
  const size_t n = static_cast<size_t>(w_ + 2) * (h_ + 2);
  for (auto* f : {&u_, &v_, &u0_, &v0_, &d_, &d0_}) f->assign(n, 0.0f);
}

void StableFluidsPeer::add_velocity(int c, int r, float u, float v) {
  // Calls on the same cell add up until the next step. Interior cells run from 1, since index 0 is
  // the border.
  u0_[idx(c, r)] += u;
  v0_[idx(c, r)] += v;
}

void StableFluidsPeer::add_density(int c, int r, float d) { d0_[idx(c, r)] += d; }

// b = 1: u, mirrored at the left and right walls; b = 2: v, mirrored at
// the bottom and top; b = 0: a scalar, copied.
void StableFluidsPeer::set_border(int b, std::vector<float>& x) const {
  for (int r = 1; r <= h_; ++r) {
    // Negating puts the zero crossing on the wall between the two cells: 2 inside and -2 outside
    // average to 0.
    x[idx(0, r)] = b == 1 ? -x[idx(1, r)] : x[idx(1, r)];
    x[idx(w_ + 1, r)] = b == 1 ? -x[idx(w_, r)] : x[idx(w_, r)];
  }
  for (int c = 1; c <= w_; ++c) {
    x[idx(c, 0)] = b == 2 ? -x[idx(c, 1)] : x[idx(c, 1)];
    x[idx(c, h_ + 1)] = b == 2 ? -x[idx(c, h_)] : x[idx(c, h_)];
  }
  // Corners average their two border neighbours, so both loops above must have run.
  x[idx(0, 0)] = 0.5f * (x[idx(1, 0)] + x[idx(0, 1)]);
  x[idx(0, h_ + 1)] = 0.5f * (x[idx(1, h_ + 1)] + x[idx(0, h_)]);
  x[idx(w_ + 1, 0)] = 0.5f * (x[idx(w_, 0)] + x[idx(w_ + 1, 1)]);
  x[idx(w_ + 1, h_ + 1)] = 0.5f * (x[idx(w_, h_ + 1)] + x[idx(w_ + 1, h_)]);
}

// Gauss-Seidel sweeps of (c x - a * neighbours = x0).
void StableFluidsPeer::relax(int b, std::vector<float>& x, const std::vector<float>& x0, float a,
                             float c, int sweeps) const {
  const int s = w_ + 2;
  const float inv = 1.0f / c;
  for (int k = 0; k < sweeps; ++k) {
    for (int r = 1; r <= h_; ++r)
      for (int col = 1; col <= w_; ++col) {
        const int i = r * s + col;
        // Updating in place means x[i - 1] and x[i - s] already hold this sweep's values.
        x[i] = (x0[i] + a * (x[i - 1] + x[i + 1] + x[i - s] + x[i + s])) * inv;
      }
    set_border(b, x);
  }
}

void StableFluidsPeer::diffuse(int b, std::vector<float>& x, const std::vector<float>& x0,
                               float rate, float dt, int sweeps) const {
  // The factor w_ * h_ stands for one over the cell area. On 100 x 100 cells, dt 0.1 and rate
  // 0.0001 give a = 0.1 and a divisor of 1.4.
  const float a = dt * rate * static_cast<float>(w_) * static_cast<float>(h_);
  relax(b, x, x0, a, 1 + 4 * a, sweeps);
}

void StableFluidsPeer::advect(int b, std::vector<float>& d, const std::vector<float>& d0,
                              const std::vector<float>& u, const std::vector<float>& v,
                              float dt) const {
  const float dtx = dt * static_cast<float>(w_), dty = dt * static_cast<float>(h_);
  for (int r = 1; r <= h_; ++r)
    for (int c = 1; c <= w_; ++c) {
      // Trace back to where the flow came from.
      float x = static_cast<float>(c) - dtx * u[idx(c, r)];
      float y = static_cast<float>(r) - dty * v[idx(c, r)];
      // The clamp keeps c0 within 0..w_, so c0 + 1 reaches at most the border column; rows work
      // likewise.
      x = std::fmin(std::fmax(x, 0.5f), static_cast<float>(w_) + 0.5f);
      y = std::fmin(std::fmax(y, 0.5f), static_cast<float>(h_) + 0.5f);
      const int c0 = static_cast<int>(x), r0 = static_cast<int>(y);
      // For x = 3.25, c0 is 3 and the weights are s1 = 0.25 and s0 = 0.75.
      const float s1 = x - static_cast<float>(c0), s0 = 1 - s1;
      const float t1 = y - static_cast<float>(r0), t0 = 1 - t1;
      d[idx(c, r)] = s0 * (t0 * d0[idx(c0, r0)] + t1 * d0[idx(c0, r0 + 1)]) +
                     s1 * (t0 * d0[idx(c0 + 1, r0)] + t1 * d0[idx(c0 + 1, r0 + 1)]);
    }
  set_border(b, d);
}

void StableFluidsPeer::project(std::vector<float>& u, std::vector<float>& v, std::vector<float>& p,
                               std::vector<float>& div, int sweeps) const {
  const float h = 1.0f / std::sqrt(static_cast<float>(w_) * static_cast<float>(h_));
  for (int r = 1; r <= h_; ++r)
    for (int c = 1; c <= w_; ++c) {
      // The sign and the factor h fit the form relax() solves: 4p minus the four neighbours equals
      // div.
      div[idx(c, r)] = -0.5f * h *
                       (u[idx(c + 1, r)] - u[idx(c - 1, r)] + v[idx(c, r + 1)] - v[idx(c, r - 1)]);
      // p arrives holding an old field, so the solve starts from zero.
      p[idx(c, r)] = 0;
    }
  set_border(0, div);
  set_border(0, p);
  relax(0, p, div, 1, 4, sweeps);
  for (int r = 1; r <= h_; ++r)
    for (int c = 1; c <= w_; ++c) {
      u[idx(c, r)] -= 0.5f * (p[idx(c + 1, r)] - p[idx(c - 1, r)]) / h;
      v[idx(c, r)] -= 0.5f * (p[idx(c, r + 1)] - p[idx(c, r - 1)]) / h;
    }
  set_border(1, u);
  set_border(2, v);
}

void StableFluidsPeer::step(float dt, float viscosity, float diffusion, int project_sweeps,
                            int diffuse_sweeps) {
  // Velocity: sources, diffusion, projection, self-advection, projection.
  for (size_t i = 0; i < u_.size(); ++i) {
    u_[i] += dt * u0_[i];
    v_[i] += dt * v0_[i];
  }
  // Now u0_ holds the field with sources added, and the raw sources left in u_ are the solver's
  // first guess.
  std::swap(u0_, u_);
  diffuse(1, u_, u0_, viscosity, dt, diffuse_sweeps);
  std::swap(v0_, v_);
  diffuse(2, v_, v0_, viscosity, dt, diffuse_sweeps);
  // Diffusion is done with u0_ and v0_, so they can serve as pressure and divergence.
  project(u_, v_, u0_, v0_, project_sweeps);
  // Both components must be swapped before either is advected, as both calls trace through the
  // same projected velocity.
  std::swap(u0_, u_);
  std::swap(v0_, v_);
  advect(1, u_, u0_, u0_, v0_, dt);
  advect(2, v_, v0_, u0_, v0_, dt);
  project(u_, v_, u0_, v0_, project_sweeps);
  // Density: source, diffusion, advection.
  for (size_t i = 0; i < d_.size(); ++i) d_[i] += dt * d0_[i];
  std::swap(d0_, d_);
  diffuse(0, d_, d0_, diffusion, dt, diffuse_sweeps);
  std::swap(d0_, d_);
  advect(0, d_, d0_, u_, v_, dt);
  // The sources are used up.
  for (auto* f : {&u0_, &v0_, &d0_}) f->assign(f->size(), 0.0f);
}
