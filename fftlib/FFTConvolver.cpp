// FFTConvolver: construction, settings, the pass executor, the raw square FFT
// of the fluid solver, plane copies, real-FFT dispatch and FFTW planning.

#include "FFTConvolver.h"

#include "fft_passes.h"
#include "fftw_runtime.h"
#include "imagelib.h"
#include "kx_heap.h"
#include "kx_threads.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace {

// Passed with __LINE__ to the kx_malloc and kx_free calls below.
constexpr const char* kSource = "FFTConvolver.cpp";

constexpr float kGammaMin = 0.2f;
constexpr float kGammaMax = 5.0f;
constexpr float kYcStretchMax = 500.0f;

}  // namespace

// Without an argument the object takes the FFTW engine. Both constructors go through initialize,
// so no member starts out undefined.
FFTConvolver::FFTConvolver() { initialize(FFT_ENGINE_FFTW); }

FFTConvolver::FFTConvolver(int engine_code) { initialize(engine_code); }

// Writes over every pointer without freeing it, so it may run only on a new object; a second call
// would leak the grids, plans and filter. Sizes start at -1, meaning that nothing has been set
// yet.
void FFTConvolver::initialize(int engine_code) {
  psf_image = nullptr;
  image_2D = nullptr;
  psf_spectrum = nullptr;
  work_grid = nullptr;
  fftw_forward_plan = nullptr;
  fftw_inverse_plan = nullptr;
  fftw_column_plans[0] = fftw_column_plans[1] = nullptr;
  fftw_pass = FftwPass{nullptr, nullptr, 0.0, nullptr, 0, 0, false, false};
  fftw_psf_real = nullptr;
  fftw_psf_spectrum = nullptr;
  fftw_work_real = nullptr;
  fftw_work_spectrum = nullptr;
  for (int i = 0; i < 3; ++i) {
    yc_planes[i] = nullptr;
    fftw_yc_planes[i] = nullptr;
  }
  image_width = image_height = -1;
  grid_width = grid_height = -1;
  offset_x = offset_y = -1;
  psf_radius = -1;
  pass_buffer = nullptr;
  pass_normalise = false;
  pass_source = nullptr;
  pass_edge_mode = 2;
  yc_stretch = 0.0f;
  yc_emph_alpha = false;
  gamma_stretch = 1.0f;
  gamma_active = false;
  image_1D = nullptr;
  image_1D_copy = nullptr;
  image_1D_width = image_1D_height = -1;
  grid_1D_width = grid_1D_height = -1;
  filter_1D = nullptr;
  filter_1D_length = -1;
  pass_row_image = nullptr;
  pass_column_image = nullptr;
  pass_target = nullptr;
  pass_channel_mask = 0;
  edge_mode = 2;
  psf_raster = nullptr;
  error_code = FFT_ERROR_NONE;
  mp_user = nullptr;
  mp_exec_fn = nullptr;
  abort_test_fn = nullptr;
  aspect_x = aspect_y = 1.0f;
  frequency_table = nullptr;
  frequency_table_size = 0;
  // Code 5 is folded into 4, so code that tests for FFT_ENGINE_FFTW needs only one comparison.
  // Other codes are stored as they come.
  engine = engine_code == 5 ? FFT_ENGINE_FFTW : engine_code;

  // Thread support is process-wide and started once; a failure leaves the
  // object usable, planning then goes on without threads.
  fftw_threads_ok = fftw_runtime_init_threads();
  // error_code was cleared above, so a thread failure can still be read after construction, until
  // an operation such as forward_fft_2D_r4_to_c4 resets it.
  if (fftw_threads_ok == 0) error_code = FFT_ERROR_FFTW_THREADS;
  fftw_thread_count = kxmp_get_raw_cpu_count();
  if (fftw_thread_count < 1) fftw_thread_count = 1;
  // Read once here: the destructor and ensure_fftw_plans go by this stored flag for the whole life
  // of the object.
  use_wisdom = fftw_wisdom_requested() ? 1 : 0;
  wisdom_loaded = 0;
}

// Frees what the object allocated or copied. The attached psf_image, image_2D and image_1D are not
// deleted here, so they remain the caller's to release.
FFTConvolver::~FFTConvolver() {
  free_djb_grids();
  if (filter_1D != nullptr) mem_align_free(filter_1D, false);
  if (image_1D_copy != nullptr) image_data_delete(image_1D_copy);
  if (psf_raster != nullptr) image_data_delete(psf_raster);
  if (frequency_table != nullptr) kx_free(frequency_table, kSource, __LINE__);
  if (use_wisdom) write_fftw_wisdom();
  // Only this object's plans go: FFTW's global state belongs to every
  // convolver and plug-in in the process.
  free_fftw_grids();
}

// Pointers are set to null after the free, so the call can be repeated, and save_grid then
// allocates a new plane on its next use.
void FFTConvolver::free_djb_grids() {
  void** grids[] = {&psf_spectrum, &work_grid, &yc_planes[0], &yc_planes[1], &yc_planes[2]};
  for (void** grid : grids) {
    if (*grid != nullptr) mem_align_free(*grid, true);
    *grid = nullptr;
  }
}

// Drops plans together with arrays, because the plans are made for one grid size and
// ensure_fftw_plans keeps any plan that is not null without comparing sizes.
void FFTConvolver::free_fftw_grids() {
  fftw_runtime_destroy_plan(&fftw_forward_plan);
  fftw_runtime_destroy_plan(&fftw_inverse_plan);
  for (fftw_plan& plan : fftw_column_plans) fftw_runtime_destroy_plan(&plan);
  void* arrays[] = {fftw_psf_real,     fftw_psf_spectrum, fftw_work_real,   fftw_work_spectrum,
                    fftw_yc_planes[0], fftw_yc_planes[1], fftw_yc_planes[2]};
  for (void* array : arrays)
    if (array != nullptr) fftw_free(array);
  fftw_psf_real = nullptr;
  fftw_psf_spectrum = nullptr;
  fftw_work_real = nullptr;
  fftw_work_spectrum = nullptr;
  for (double*& plane : fftw_yc_planes) plane = nullptr;
}

// ---------------------------------------------------------------------------
// Settings

bool FFTConvolver::set_edge_mode(int mode) {
  // A refused mode leaves the previous edge_mode in force.
  if (mode != 1 && mode != 2) {
    error_code = FFT_ERROR_EDGE_MODE;
    return false;
  }
  edge_mode = mode;
  return true;
}

void FFTConvolver::set_convolve_2D_gamma_stretch(float g) {
  // Clamps to 0.2 .. 5: 0.05 becomes 0.2 and 9 becomes 5. The negated test is needed because every
  // ordered comparison with NaN is false.
  if (!(g >= kGammaMin)) g = kGammaMin;  // not a number lands here too
  if (g > kGammaMax) g = kGammaMax;
  gamma_stretch = g;
  // The exact comparison is deliberate: only a gamma of exactly 1 clears the flag, while 1.001
  // sets it.
  gamma_active = g != 1.0f;
}

void FFTConvolver::set_convolve_2D_YC_stretch(float s) {
  // Negative values and NaN both become 0; above the limit, 600 becomes 500.
  if (!(s >= 0.0f)) s = 0.0f;
  if (s > kYcStretchMax) s = kYcStretchMax;
  yc_stretch = s;
}

void FFTConvolver::set_convolve_2D_YC_emph_alpha(int on) { yc_emph_alpha = on != 0; }

bool FFTConvolver::set_aspect_ratios(float ax, float ay) {
  aspect_x = ax;
  aspect_y = ay;
  return true;
}

bool FFTConvolver::set_mp_exec(void* user, FFTConvolverExec exec) {
  mp_user = user;
  mp_exec_fn = exec;
  return true;
}

// The test is always asked with the executor's user pointer; callers hand
// the same pointer to both setters.
bool FFTConvolver::set_abort_test(void*, FFTConvolverAbortTest test) {
  // A null test switches polling off, since abort_requested then answers false without calling
  // anything.
  abort_test_fn = test;
  return true;
}

void FFTConvolver::set_error_from_pass(int code) {
  // Relaxed order is enough because the code is a lone number that announces no other data. If
  // bands store different codes, the last store stays.
  std::atomic_ref<int>(error_code).store(code, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Passes

void FFTConvolver::mp_exec(FFTConvolverWorker worker, int count) {
  // An empty pass never reaches the executor or the worker, so neither has to cope with a last
  // line of -1.
  if (count <= 0) return;
  // An executor that keeps no context of its own is given a null user
  // pointer and still gets its threads.
  if (mp_exec_fn != nullptr) {
    mp_exec_fn(mp_user, worker, count, this);
    return;
  }
  // Bands are inclusive, hence count - 1: 480 rows run inline as the single band 0..479.
  worker(this, 0, count - 1);
}

bool FFTConvolver::abort_requested() const {
  return abort_test_fn != nullptr && abort_test_fn(mp_user) != 0;
}

// ---------------------------------------------------------------------------
// Sizes and the raw square FFT

bool FFTConvolver::fft_check_dimension(int n, int* exponent) {
  if (!fftlib::is_supported_size(n)) {
    error_code = FFT_ERROR_SIZE;
    return false;
  }
  // For a power of two the number of trailing zero bits is its base-2 logarithm: 512 gives 9. On a
  // refused size the exponent is left unwritten.
  if (exponent != nullptr) *exponent = __builtin_ctz(static_cast<unsigned>(n));
  return true;
}

// Has answers only once forward_fft_2D_r4_to_c4 has built the table, and then for the size of the
// last table built. When it answers false, fx and fy keep their old values.
bool FFTConvolver::fft_2D_frequency(int i, int j, float& fx, float& fy) {
  if (frequency_table == nullptr || i < 0 || j < 0 || i >= frequency_table_size ||
      j >= frequency_table_size)
    return false;
  fx = static_cast<float>(frequency_table[i]);
  fy = static_cast<float>(frequency_table[j]);
  return true;
}

namespace {

// The raw transforms run their passes on an n x n grid. When the object also
// holds the grids of a PSF, their size is put back afterwards: a later
// convolution must not walk those grids with the raw transform's side.
class RawGridScope {
 public:
  // The old sizes are copied in the initialiser list, before the body overwrites them. With a 1024
  // x 512 PSF grid and a raw side of 256, the passes see 256 x 256 and the destructor brings back
  // 1024 x 512.
  RawGridScope(FFTConvolver* cv, int n) : cv_(cv), width_(cv->grid_width), height_(cv->grid_height) {
    cv->grid_width = cv->grid_height = n;
  }
  ~RawGridScope() {
    // With no PSF or work grid held there is nothing for the old size to describe, so the raw side
    // n simply stays.
    if (cv_->psf_spectrum != nullptr || cv_->work_grid != nullptr || cv_->fftw_psf_real != nullptr ||
        cv_->fftw_work_real != nullptr) {
      cv_->grid_width = width_;
      cv_->grid_height = height_;
    }
  }

 private:
  FFTConvolver* cv_;
  int width_, height_;
};

}  // namespace

// in is only read; the transform is done in place in out, which must hold n x n cells. The size is
// checked before any member of the grid is touched.
bool FFTConvolver::forward_fft_2D_r4_to_c4(int n, float* in, complex4* out) {
  error_code = FFT_ERROR_NONE;
  if (!fft_check_dimension(n, nullptr)) return false;
  // The table is kept between calls and rebuilt only when n changes, so repeated transforms of one
  // size allocate nothing.
  if (frequency_table == nullptr || frequency_table_size != n) {
    if (frequency_table != nullptr) kx_free(frequency_table, kSource, __LINE__);
    frequency_table = static_cast<int*>(kx_malloc(sizeof(int) * n, kSource, __LINE__));
    if (frequency_table == nullptr) return false;
    frequency_table_size = n;
    fftfreq_ctable(frequency_table, n);
    // Turns indices of the upper half into negative frequencies: with n = 8, index 3 stays 3, 4
    // becomes -4 and 7 becomes -1.
    for (int k = 0; k < n; ++k)
      if (frequency_table[k] >= n / 2) frequency_table[k] -= n;
  }
  const std::size_t cells = static_cast<std::size_t>(n) * n;
  for (std::size_t k = 0; k < cells; ++k) {
    out[k].re = in[k];
    out[k].im = 0.0f;
  }
  // The scope must live until fft_grid has returned, because the passes take their size from
  // grid_width and grid_height. Its destructor runs after the return value is computed.
  RawGridScope scope(this, n);
  pass_buffer = out;
  return fftconv::fft_grid<complex4, fftconv::FftOp::kForward>(this);
}

// The transform overwrites in, so a caller that still needs the spectrum must copy it first.
bool FFTConvolver::inverse_fft_2D_c4_to_r4(int n, complex4* in, float* out) {
  error_code = FFT_ERROR_NONE;
  if (!fft_check_dimension(n, nullptr)) return false;
  bool ok;
  {
    RawGridScope scope(this, n);
    pass_buffer = in;
    ok = fftconv::fft_grid<complex4, fftconv::FftOp::kInverse>(this);
  }
  const std::size_t cells = static_cast<std::size_t>(n) * n;
  // Only real parts are kept; imaginary parts are dropped. The copy is made even when ok is false,
  // so out is written in either case.
  for (std::size_t k = 0; k < cells; ++k) out[k] = in[k].re;
  return ok;
}

// ---------------------------------------------------------------------------
// Plane copies

namespace {

// Allocates on first use and reuses the plane afterwards without checking its size. Planes must
// therefore be freed before the grid grows, or the copy would run past their end.
bool save_grid(void** dst, const void* src, std::size_t bytes, int* error) {
  if (*dst == nullptr) {
    *dst = mem_align_alloc(bytes, 0, true);
    if (*dst == nullptr) {
      *error = FFT_ERROR_MEMORY;
      return false;
    }
  }
  std::memcpy(*dst, src, bytes);
  return true;
}

}  // namespace

bool FFTConvolver::save_complex_data_single(void** dst) {
  const std::size_t cells = static_cast<std::size_t>(grid_width) * grid_height;
  return save_grid(dst, work_grid, cells * sizeof(complex4), &error_code);
}

// The cell type must match the work grid: this one is for complex8 grids, save_complex_data_single
// for complex4. The wrong one would copy the wrong number of bytes.
bool FFTConvolver::save_complex_data_double(void** dst) {
  const std::size_t cells = static_cast<std::size_t>(grid_width) * grid_height;
  return save_grid(dst, work_grid, cells * sizeof(complex8), &error_code);
}

// Like save_grid, it trusts an existing plane to have the current grid size; only a null pointer
// leads to an allocation.
bool FFTConvolver::ensure_fftw_plane(double** dst) {
  if (*dst == nullptr) {
    *dst = fftw_alloc_real(static_cast<std::size_t>(grid_width) * grid_height);
    if (*dst == nullptr) {
      error_code = FFT_ERROR_MEMORY;
      return false;
    }
  }
  return true;
}

// Copies the real work grid, not its spectrum, so the plane is grid_width x grid_height doubles
// with no row padding.
bool FFTConvolver::save_fftw_data(double** dst) {
  if (!ensure_fftw_plane(dst)) return false;
  std::memcpy(*dst, fftw_work_real, static_cast<std::size_t>(grid_width) * grid_height * sizeof(double));
  return true;
}

// ---------------------------------------------------------------------------
// Real FFTs of the one-dimensional passes (sizes outside 2..8192 do nothing)

void FFTConvolver::djb_real_fft(int n, float* a) { fftlib::r4_forward(n, a); }
void FFTConvolver::djb_real_scale(int n, float* a) { fftlib::r4_scale(n, a); }
// The product goes into a and b is only read, so one transformed filter can serve many rows. An
// unsupported size sets no error code.
void FFTConvolver::djb_real_multiply(int n, float* a, const float* b) {
  fftlib::r4_multiply(n, a, b);
}
void FFTConvolver::djb_real_inverse(int n, float* a) { fftlib::r4_inverse(n, a); }

// ---------------------------------------------------------------------------
// FFTW: wisdom, planning and the spectrum product

bool FFTConvolver::set_fftw_thread_count(int count) {
  // ensure_fftw_plans does not read this count, so changing it leaves existing plans valid.
  fftw_thread_count = count < 1 ? 1 : count;
  return true;
}

bool FFTConvolver::read_fftw_wisdom() { return fftw_read_wisdom(&wisdom_loaded); }

bool FFTConvolver::write_fftw_wisdom() { return fftw_write_wisdom(); }

// The row and column plans of the current grid, made on scratch arrays from
// fftw_malloc: the passes run them on their own arrays of the same
// alignment.
bool FFTConvolver::ensure_fftw_plans() {
  // Plans already made are kept and only missing ones are created below, so a call after a partial
  // failure takes up where the last one stopped.
  if (fftw_forward_plan != nullptr && fftw_inverse_plan != nullptr &&
      fftw_column_plans[0] != nullptr && fftw_column_plans[1] != nullptr)
    return true;
  FftwPlanSettings settings;
  // Parallel work comes from the bands of the passes; threads inside a plan would multiply with
  // the executor's own.
  settings.thread_count = 1;
  settings.threads_ok = fftw_threads_ok;
  settings.use_wisdom = use_wisdom;
  settings.wisdom_loaded = &wisdom_loaded;
  // The spectrum of a real row is conjugate-symmetric, so half of it plus the middle cell is
  // enough: a width of 8 gives 5 cells.
  const int spectrum_cells = grid_width / 2 + 1;
  // Planning may overwrite the arrays it is given, so scratch arrays stand in for the live grids.
  double* row = fftw_alloc_real(static_cast<std::size_t>(grid_width));
  fftw_complex* spectrum = fftw_alloc_complex(static_cast<std::size_t>(spectrum_cells));
  fftw_complex* columns =
      fftw_alloc_complex(static_cast<std::size_t>(grid_height) * fftconv::kFftwColumnBlock);
  bool ok = row != nullptr && spectrum != nullptr && columns != nullptr;
  if (!ok) {
    error_code = FFT_ERROR_MEMORY;
  } else {
    if (fftw_forward_plan == nullptr)
      fftw_forward_plan = fftw_runtime_plan_r2c_row(grid_width, row, spectrum, settings);
    if (fftw_inverse_plan == nullptr)
      fftw_inverse_plan = fftw_runtime_plan_c2r_row(grid_width, spectrum, row, settings);
    // Fixes the order of fftw_column_plans: entry 0 is forward, entry 1 backward.
    const int signs[2] = {FFTW_FORWARD, FFTW_BACKWARD};
    for (int i = 0; i < 2; ++i)
      if (fftw_column_plans[i] == nullptr)
        fftw_column_plans[i] = fftw_runtime_plan_columns(grid_height, fftconv::kFftwColumnBlock, columns,
                                                         signs[i], settings);
    ok = fftw_forward_plan != nullptr && fftw_inverse_plan != nullptr &&
         fftw_column_plans[0] != nullptr && fftw_column_plans[1] != nullptr;
    // Plans that did succeed stay in their members and are destroyed later by free_fftw_grids.
    if (!ok) error_code = FFT_ERROR_FFTW_PLAN;
  }
  fftw_free(row);
  fftw_free(spectrum);
  fftw_free(columns);
  return ok;
}

// Rows of the half spectrum: grid_height rows of grid_width / 2 + 1 cells,
// each spread over the column blocks (fft_passes.h).
void fftconv::mp_multiply_rows_fftw(void* self, int first, int last) {
  auto* cv = static_cast<FFTConvolver*>(self);
  const std::size_t blocks = fftconv::fftw_column_blocks(cv->grid_width);
  const std::size_t block_cells = static_cast<std::size_t>(cv->grid_height) * fftconv::kFftwColumnBlock;
  for (int r = first; r <= last; ++r) {
    for (std::size_t b = 0; b < blocks; ++b) {
      // Cells of a block are stored row after row, and blocks follow one another. With 8 columns a
      // block and 256 rows, row 3 of block 2 starts at 2 x 2048 + 3 x 8 = 4120. Different rows
      // touch different cells, so bands do not collide.
      const std::size_t base = b * block_cells + static_cast<std::size_t>(r) * fftconv::kFftwColumnBlock;
      // A full block width is processed even in the last block, so both spectra must be allocated
      // in whole blocks.
      fftconv::multiply_spectrum(cv->fftw_work_spectrum + base, cv->fftw_psf_spectrum + base,
                                 fftconv::kFftwColumnBlock);
    }
  }
}

bool FFTConvolver::multiply_transforms_2D_fftw() {
  // A missing spectrum counts as nothing to do: the answer is true and no error is set.
  if (fftw_work_spectrum == nullptr || fftw_psf_spectrum == nullptr) return true;
  // Calls the worker directly over all rows, so neither the executor nor the abort test is
  // involved here.
  fftconv::mp_multiply_rows_fftw(this, 0, grid_height - 1);
  return true;
}
