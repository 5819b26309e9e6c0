// The published stable-fluids scheme for games (semi-Lagrangian advection,
// Gauss-Seidel diffusion and pressure projection on a grid with a one-cell
// border), written here as the outside peer of the fluid benchmark: the
// same kind of step a user would otherwise run, at a chosen sweep count.
#pragma once

#include <vector>

class StableFluidsPeer {
 public:
  StableFluidsPeer(int width, int height);
  // One velocity step and one density step; the projection relaxes
  // project_sweeps Gauss-Seidel sweeps, the diffusion diffuse_sweeps.
  void step(float dt, float viscosity, float diffusion, int project_sweeps, int diffuse_sweeps);
  void add_velocity(int c, int r, float u, float v);
  void add_density(int c, int r, float d);
  const std::vector<float>& density() const { return d_; }

 private:
  int idx(int c, int r) const { return r * (w_ + 2) + c; }
  void set_border(int b, std::vector<float>& x) const;
  void relax(int b, std::vector<float>& x, const std::vector<float>& x0, float a, float c,
             int sweeps) const;
  void diffuse(int b, std::vector<float>& x, const std::vector<float>& x0, float rate, float dt,
               int sweeps) const;
  void advect(int b, std::vector<float>& d, const std::vector<float>& d0, const std::vector<float>& u,
              const std::vector<float>& v, float dt) const;
  void project(std::vector<float>& u, std::vector<float>& v, std::vector<float>& p,
               std::vector<float>& div, int sweeps) const;

  int w_, h_;
  std::vector<float> u_, v_, u0_, v0_, d_, d0_;
};
