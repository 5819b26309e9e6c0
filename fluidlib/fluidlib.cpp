// FluidFlow: the image layer of the fluid solver.
#include "fluidlib.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "KxImage.h"
#include "XfmKx.h"
#include "imagelib.h"
#include "imagelib_resample.h"
#include "fluidlibcore_internal.h"
#include "fluidlibcore_maps.h"
#include "kx_heap.h"

namespace {

// Moves pictures in and out of the solver's scalar grids, warps and blurs pictures along the flow,
// paints fields as pictures and composites the results. Several operations run in bands: a method
// checks its arguments, stores them in a job struct or in band_source, band_target and
// band_amount, and gives mp_exec a band function that handles an inclusive range of rows or
// columns. Those members, scalar_image and warp_columns are shared by the whole object, so two
// operations that use them must not overlap on one FluidFlow. Loops that poll aborted() stop early
// while their caller still returns true, so true means the request was accepted, not that the
// picture is finished.
constexpr float kRgbaGain = 1.0f / 32768.0f;
constexpr float kLumaGain = 1.0f / 98304.0f;  // three channels of 32768
constexpr float kLumaMidGrey = 49152.0f;       // 3 x 16384
// Inverse of kRgbaGain: a cell of 1.0 becomes 32768, one above kChannelMax, which is why the
// composites have to limit alpha before they invert it.
constexpr float kExtractScale = 32768.0f;
constexpr float kMinSourceAmount = 1e-6f;
constexpr int kChannelMax = 0x7fff;
constexpr float kSampleFullScale = 65535.0f;  // the fields' 16-bit images
constexpr unsigned short kGridDark = 6553;    // int(0.2 x 32767)
constexpr unsigned short kGridLight = 22936;  // int(0.7 x 32767)
constexpr unsigned short kGridAlpha = 0x3fff;
constexpr int kBoxPasses = 3;
constexpr int kFadeFractionBits = 10;
constexpr int kFadeOne = 1 << kFadeFractionBits;

// Returns a reference, so the same helper reads and writes a channel. Any index other than 0, 1 or
// 2 selects alpha.
inline unsigned short& channel(PixelKx& p, int c) {
  return c == 0 ? p.r : c == 1 ? p.g : c == 2 ? p.b : p.a;
}

// Truncates rather than rounds, so callers that want rounding add 0.5 first. The negated test
// sends NaN to 0 together with negatives, which keeps the cast defined. The ceiling is 65535, not
// kChannelMax, so values above 0x7fff pass through.
inline unsigned short to_channel(double v) {
  if (!(v > 0.0)) return 0;
  if (v > 65535.0) return 65535;
  return static_cast<unsigned short>(v);
}

// Written as a negated comparison so that NaN gives 0 instead of passing through.
inline double clamp01(double w) {
  if (!(w > 0.0)) return 0.0;
  return w > 1.0 ? 1.0 : w;
}

// Edge weight of a source position along an axis of n pixels: 1 inside the
// safe band, falling to 0 at the outermost pixel centre.
inline double edge_weight(double s, int n) {
  // With n = 100, a position of 0.25 weighs 0.5 here, and on the far side 98.5 weighs 1, 98.75
  // weighs 0.5 and 99 weighs 0. The clamp holds positions outside the image at 0.
  if (s <= 0.5) return clamp01(2.0 * s);
  if (s >= n - 1.5) return clamp01(1.0 - 2.0 * (s - (n - 1.5)));
  return 1.0;
}

// Shifts by one period at most: -0.2 becomes 0.8, but 2.3 becomes 1.3 and stays outside the range.
// Exactly 1 is left alone, so the last pixel does not jump to the first.
inline float wrap_once(float p) {
  if (p < 0.0f) return p + 1.0f;
  if (p > 1.0f) return p - 1.0f;
  return p;
}

// Also serves as the null check for both images, so callers may dereference them once this has
// returned true.
inline bool same_size(const ImageKx* a, const ImageKx* b) {
  return a && b && a->width == b->width && a->height == b->height;
}

}  // namespace

// The core is built first, because the image sizes come from its width, height, scalar_width and
// scalar_height. The pointers start null so that the destructor can run whichever allocations
// succeed; the constructor reports no failure itself, and complete() has to be asked.
FluidFlow::FluidFlow(int w, int h, int type, int sw, int sh)
    : FluidFlowCore(w, h, type, sw, sh),
      scalar_image(nullptr),
      velocity_image(nullptr),
      transform(nullptr),
      band_source(nullptr),
      band_target(nullptr),
      band_amount(0.0f),
      warp_columns(nullptr),
      warp_column_capacity(0) {
  velocity_image = fluid_new<ImageKx>(width, height, 1.0f, nullptr, nullptr);
  scalar_image = fluid_new<ImageKx>(scalar_width, scalar_height, 1.0f, nullptr, nullptr);
  transform = fluid_new<ImageXfmKx>();
}

// An ImageKx can exist without its pixel buffer, so both the objects and their pixels are tested.
// A false result means some allocation failed during construction.
bool FluidFlow::complete() const {
  return FluidFlowCore::complete() && velocity_image && velocity_image->pixels && scalar_image &&
         scalar_image->pixels && transform;
}

// The flow owns both images, the transform and the column table. band_source and band_target are
// not released here because they only point at images for the length of one call.
FluidFlow::~FluidFlow() {
  delete scalar_image;
  delete velocity_image;
  delete transform;
  kx_free(warp_columns, __FILE__, __LINE__);
}

// The transform gets the same executor as the core, so its own scaling work is scheduled alike.
// The result is the core's alone.
bool FluidFlow::set_mp_exec(void* user, FluidExecFn exec) {
  if (transform) transform->set_mp_exec(user, exec);
  return FluidFlowCore::set_mp_exec(user, exec);
}

// ---------------------------------------------------------------------------
// Images into slots and back

// What the bands of an insertion read: the picture at the scalar grid's
// size and the slots' fields, the grid's interior rows y0.. and columns
// x0..x1 - 1 (offset bx, by into the picture).
struct FluidFlow::InsertJob {
  // Lives on the stack of insert_common and is only read by the bands, so the mp_exec call must be
  // over before that method returns.
  FluidFlow* flow;
  const ImageKx* picture;
  ScalarField* fields[4];
  int count;
  bool add, luminance;
  float k, c;
  int x0, x1, bx, y0, by;
};

// Rows first to last are inclusive and count from the first interior row, so y0 is added for the
// field and by subtracted for the picture. Bands touch separate field rows and therefore need no
// locking between them.
void FluidFlow::insert_band(void* p, int first, int last) {
  const InsertJob& job = *static_cast<const InsertJob*>(p);
  for (int j = job.y0 + first; j <= job.y0 + last; ++j) {
    if (job.flow->aborted()) return;
    const PixelKx* row = job.picture->rows[j - job.by];
    for (int i = job.x0; i < job.x1; ++i) {
      const PixelKx& p = row[i - job.bx];
      // Slots are written in order for each cell. If a slot is named more than once, adding
      // accumulates all its channels, while replacing leaves the last one: slots 3, 3, 3, 3
      // without add end up holding alpha.
      for (int s = 0; s < job.count; ++s) {
        ScalarField* f = job.fields[s];
        // Grid type 2 stores a one-cell border on each side, so its rows are two values longer
        // than the field's width.
        const int stride = f->grid_type == 2 ? f->width + 2 : f->width;
        float v;
        if (job.luminance)
          v = (static_cast<float>(p.r) + static_cast<float>(p.g) + static_cast<float>(p.b) - job.c) * job.k;
        else
          v = static_cast<float>(s == 0 ? p.r : s == 1 ? p.g : s == 2 ? p.b : p.a) * job.k;
        float& cell = f->values[j * stride + i];
        cell = job.add ? cell + v : v;
      }
    }
  }
}

// Shared path of the RGBA and luminance insertions. Every slot is checked before anything is
// written, so a bad slot number leaves the fields untouched. The caller's image is only read; a
// resize goes into scalar_image and replaces whatever that held.
bool FluidFlow::insert_common(ImageKx* image, const int* slots, int count, bool add, bool luminance,
                              float gain, bool centre) {
  for (int i = 0; i < count; ++i)
    if (!slot_ok(slots[i])) return false;
  if (!image || !scalar_image || !transform || !scalar_image->pixels) return false;
  InsertJob job;
  job.flow = this;
  // A picture of the grid's size is read as it is; any other is resized
  // into the grid's image first.
  job.picture = image;
  if (!same_size(image, scalar_image)) {
    transform->scale_image(image, scalar_image);
    job.picture = scalar_image;
  }
  for (int s = 0; s < count; ++s) job.fields[s] = scalar_fields[slots[s]];
  job.count = count;
  job.add = add;
  job.luminance = luminance;
  job.k = luminance ? gain * kLumaGain : gain * kRgbaGain;
  job.c = centre ? kLumaMidGrey : 0.0f;
  int y1;
  // The bounds of the first slot's field serve for all of them, which relies on the slots sharing
  // one grid size and type.
  job.fields[0]->get_bounds(job.x0, job.x1, job.bx, job.y0, y1, job.by);
  mp_exec(insert_band, y1 - job.y0, &job);
  // The bands wrote interior cells only, so the border must be rebuilt afterwards from the new
  // values; doing it earlier would leave it matching the old ones.
  if (grid_type == 2)
    for (int s = 0; s < count; ++s) {
      // A slot named twice gets its border refreshed once; doing it again
      // would change nothing.
      DIRECT_set_continuity_boundaries(scalar_fields[slots[s]]);
    }
  return true;
}

// The order of the slots array fixes the channel mapping that insert_band relies on: index 0 reads
// red, 1 green, 2 blue and 3 alpha.
bool FluidFlow::insert_imageKx_RGBA_as_scalars(ImageKx* image, int r, int g, int b, int a,
                                               float gain, bool add) {
  const int slots[4] = {r, g, b, a};
  return insert_common(image, slots, 4, add, false, gain, false);
}

// Centring subtracts mid grey before the gain is applied, so darker pixels insert negative values
// and a mid-grey picture adds nothing.
bool FluidFlow::insert_imageKx_LUM_as_scalar(ImageKx* image, int slot, float gain, bool centre,
                                             bool add) {
  const int slots[1] = {slot};
  return insert_common(image, slots, 1, add, true, gain, centre);
}

// Collects the four slots in scalar_image at grid size, then scales that into the caller's image.
// It overwrites scalar_image, and runs on the calling thread without polling for an abort. A slot
// may be named for several channels, since the fields are only read.
bool FluidFlow::extract_imageKx_from_scalars(ImageKx* image, int r, int g, int b, int a) {
  const int slots[4] = {r, g, b, a};
  for (int s : slots)
    if (!slot_ok(s)) return false;
  if (!image || !scalar_image || !transform || !scalar_image->pixels) return false;
  int x0, x1, bx, y0, y1, by;
  scalar_fields[r]->get_bounds(x0, x1, bx, y0, y1, by);
  for (int j = y0; j < y1; ++j) {
    PixelKx* row = scalar_image->rows[j - by];
    for (int i = x0; i < x1; ++i) {
      PixelKx& p = row[i - bx];
      for (int s = 0; s < 4; ++s) {
        ScalarField* f = scalar_fields[slots[s]];
        const int stride = f->grid_type == 2 ? f->width + 2 : f->width;
        float v = f->values[j * stride + i];
        if (!(v >= 0.0f)) v = 0.0f;  // NaN as well
        if (v > 1.0f) v = 1.0f;
        // The added 0.5 rounds to nearest: 0.5 becomes 16384 and 1.0 becomes 32768, which still
        // fits in the unsigned 16-bit channel.
        channel(p, s) = static_cast<unsigned short>(v * kExtractScale + 0.5f);
      }
    }
  }
  transform->scale_image(scalar_image, image);
  return true;
}

// ---------------------------------------------------------------------------
// Texture warp

bool FluidFlow::texture_ready(ImageKx* a, ImageKx* b) const {
  // The texture fields may be absent, so both warps ask here first. The size test also rejects
  // null images.
  return texture_u_field && texture_v_field && transform && same_size(a, b);
}

// Maps pixels to grid cells corner to corner: the first pixel lands on the first cell and the last
// pixel on the last. With 101 cells and 201 pixels, x = 100 gives cell 50, or 51 on a bordered
// grid, where o skips the border cell.
void FluidFlow::grid_position(int x, int y, int w, int h, float& gx, float& gy) const {
  const float o = grid_type == 2 ? 1.0f : 0.0f;
  // A one-pixel axis sits on the first cell.
  gx = w > 1 ? static_cast<float>(scalar_width - 1) * static_cast<float>(x) / static_cast<float>(w - 1) : 0.0f;
  gy = h > 1 ? static_cast<float>(scalar_height - 1) * static_cast<float>(y) / static_cast<float>(h - 1) : 0.0f;
  gx += o;
  gy += o;
}

// For each destination pixel, reads from the texture fields where in the source it comes from, as
// a 0 to 1 position, and samples there with a fixed half-pixel footprint. Destination pixels are
// written while the source is still being read, so the two must be different images.
bool FluidFlow::resample_image_using_texture_field(ImageKx* source, ImageKx* destination,
                                                   bool fade_edges) {
  if (!texture_ready(source, destination)) return false;
  transform->sampleMode(2);
  const int W = source->width, H = source->height;
  // A wrapped axis has no outer edge to fade towards, and wrapping on either axis turns the fade
  // off for both.
  const bool fade = fade_edges && !wrap_x && !wrap_y;
  for (int y = 0; y < H; ++y) {
    if (aborted()) return true;
    PixelKx* out = destination->rows[y];
    for (int x = 0; x < W; ++x) {
      float gx, gy, u = 0.0f, v = 0.0f;
      grid_position(x, y, W, H, gx, gy);
      texture_u_field->evaluate(gx, gy, u, false, false, 0.0f, 1.0f);
      texture_v_field->evaluate(gx, gy, v, false, false, 0.0f, 1.0f);
      if (wrap_x) u = wrap_once(u);
      if (wrap_y) v = wrap_once(v);
      // Positions scale by W - 1 because 0 and 1 stand for the centres of the first and last
      // pixels: u = 0.5 in a 101-pixel row gives 50.
      const double sx = static_cast<double>(W - 1) * u, sy = static_cast<double>(H - 1) * v;
      PixelKx p = transform->sample_image(source, sx, sy, 0.5, 0.5);
      // Only pixels near an edge pay for the weights; inside this band both of them would be 1. At
      // a corner the two weights multiply, so 0.5 on each axis leaves a quarter.
      if (fade && !(sx > 0.5 && sx < W - 1.5 && sy > 0.5 && sy < H - 1.5)) {
        const double w = edge_weight(sx, W) * edge_weight(sy, H);
        for (int c = 0; c < 4; ++c) channel(p, c) = to_channel(channel(p, c) * w);
      }
      out[x] = p;
    }
  }
  return true;
}

// Carries the call's arguments to texture_warp_band. The column table is not part of it: the bands
// read that from the flow.
struct FluidFlow::WarpJob {
  FluidFlow* flow;
  ImageKx* source;
  ImageKx* destination;
  bool fade;
};

// Unlike the fixed-footprint warp, this sizes each sample by how far the texture coordinates
// spread around the pixel. With edges set it also writes to the texture fields themselves, and
// those changes stay after the call.
bool FluidFlow::resample_image_using_texture_field_not_recursive(ImageKx* source,
                                                                 ImageKx* destination, bool edges) {
  if (!texture_ready(source, destination)) return false;
  if (edges) {
    // Pinning keeps the image's edges where they started, frame after
    // frame, however the flow pushed them.
    int x0, x1, bx, y0, y1, by;
    texture_u_field->get_bounds(x0, x1, bx, y0, y1, by);
    const int stride = grid_type == 2 ? scalar_width + 2 : scalar_width;
    float* u = texture_u_field->values;
    float* v = texture_v_field->values;
    for (int j = y0; j < y1; ++j) {
      // Column x0 is the left edge and takes source position 0, while the last interior column
      // takes 1. The v field gets the same treatment on its first and last rows.
      u[j * stride + x0] = 0.0f;
      u[j * stride + x1 - 1] = 1.0f;
    }
    for (int i = x0; i < x1; ++i) {
      v[y0 * stride + i] = 0.0f;
      v[(y1 - 1) * stride + i] = 1.0f;
    }
  }
  transform->sampleMode(2);
  const int W = source->width, H = source->height;
  // The footprint corners' columns are the same on every row: their cells
  // and fractions are found once a column here, and the rows' in the bands.
  if (!reserve_warp_columns(W)) return false;
  const float dx = 3.0f / static_cast<float>(scalar_width);
  for (int x = 0; x < W; ++x) {
    float gx, gy;
    grid_position(x, 0, W, H, gx, gy);
    // Each column keeps two axis lookups, dx to either side of the pixel's grid position. Row 0 is
    // passed to grid_position only because gx does not depend on y.
    warp_columns[x].left = texture_axis(scalar_width, gx - dx);
    warp_columns[x].right = texture_axis(scalar_width, gx + dx);
  }
  WarpJob job{this, source, destination, edges && !wrap_x && !wrap_y};
  mp_exec(texture_warp_band, H, &job);
  return true;
}

// The lookup yields four cell indices along the axis, but the warp interpolates linearly and needs
// only the middle pair and the fraction between them.
FluidFlow::TextureAxis FluidFlow::texture_axis(int size, float p) const {
  int idx[4];
  TextureAxis a;
  fluid_sampling::scalar_axis(grid_type, size, p, idx, a.t);
  a.i0 = idx[1];
  a.i1 = idx[2];
  return a;
}

// The table only grows, and old entries are not kept because the caller refills it on each use.
// After a failed allocation the capacity is 0 and the pointer null, so a later call tries again
// instead of using freed memory.
bool FluidFlow::reserve_warp_columns(int n) {
  if (n <= warp_column_capacity) return true;
  kx_free(warp_columns, __FILE__, __LINE__);
  warp_columns = static_cast<WarpColumn*>(kx_malloc(sizeof(WarpColumn) * static_cast<size_t>(n), __FILE__, __LINE__));
  warp_column_capacity = warp_columns ? n : 0;
  return warp_columns != nullptr;
}

// Evaluates both texture fields at four points around each pixel and treats the box they span as
// the source area to average. Each band writes its own destination rows and only reads the fields
// and warp_columns.
void FluidFlow::texture_warp_band(void* p, int first, int last) {
  const WarpJob& job = *static_cast<const WarpJob*>(p);
  FluidFlow* f = job.flow;
  ImageKx* source = job.source;
  ImageKx* destination = job.destination;
  const ScalarField* U = f->texture_u_field;
  const ScalarField* V = f->texture_v_field;
  const int W = source->width, H = source->height;
  const int stride = f->grid_type == 2 ? f->scalar_width + 2 : f->scalar_width;
  // A field without values reads 0 everywhere, as its evaluate does.
  const float* uf = U->values;
  const float* vf = V->values;
  auto sample = [stride](const float* values, const TextureAxis& ax, const TextureAxis& ay) {
    return values ? fluid_sampling::bilinear(values, stride, ax.i0, ax.i1, ay.i0, ay.i1, ax.t, ay.t) : 0.0f;
  };
  const float dy = 3.0f / static_cast<float>(f->scalar_height);
  const bool fade = job.fade;
  for (int y = first; y <= last; ++y) {
    if (f->aborted()) return;
    float gx, gy;
    f->grid_position(0, y, W, H, gx, gy);
    const TextureAxis below = f->texture_axis(f->scalar_height, gy - dy);
    const TextureAxis above = f->texture_axis(f->scalar_height, gy + dy);
    PixelKx* out = destination->rows[y];
    for (int x = 0; x < W; ++x) {
      const WarpColumn& col = f->warp_columns[x];
      // The corners in the order (-,-), (+,-), (+,+), (-,+).
      const TextureAxis* cx[4] = {&col.left, &col.right, &col.right, &col.left};
      const TextureAxis* cy[4] = {&below, &below, &above, &above};
      // The box starts from the first corner rather than from 0, which would otherwise stretch it
      // to the image's origin.
      float umin = 0, umax = 0, vmin = 0, vmax = 0;
      for (int k = 0; k < 4; ++k) {
        const float u = sample(uf, *cx[k], *cy[k]);
        const float v = sample(vf, *cx[k], *cy[k]);
        if (k == 0) {
          umin = umax = u;
          vmin = vmax = v;
        } else {
          umin = std::min(umin, u), umax = std::max(umax, u);
          vmin = std::min(vmin, v), vmax = std::max(vmax, v);
        }
      }
      // With u between 0.25 and 0.75 and W = 101, the centre is 0.5, so sx is 50 and the footprint
      // 50 pixels wide. Only the centre is wrapped; the footprint comes from the unwrapped
      // difference and keeps its size when the centre moves by a period.
      float uc = 0.5f * (umin + umax), vc = 0.5f * (vmin + vmax);
      if (f->wrap_x) uc = wrap_once(uc);
      if (f->wrap_y) vc = wrap_once(vc);
      const double sx = static_cast<double>(W - 1) * uc, sy = static_cast<double>(H - 1) * vc;
      const double fx = static_cast<double>(W - 1) * (umax - umin);
      const double fy = static_cast<double>(H - 1) * (vmax - vmin);
      PixelKx px = f->transform->sample_image(source, sx, sy, fx, fy);
      if (fade) {
        // The test uses the whole box, but the weights below use its centre. A wide footprint that
        // merely touches the edge zone while its centre lies inside therefore keeps full weight.
        const bool inside = (W - 1) * static_cast<double>(umin) > 0.5 &&
                            (W - 1) * static_cast<double>(umax) < W - 1.5 &&
                            (H - 1) * static_cast<double>(vmin) > 0.5 &&
                            (H - 1) * static_cast<double>(vmax) < H - 1.5;
        if (!inside) {
          const double wx = edge_weight(sx, W), wy = edge_weight(sy, H);
          for (int c = 0; c < 4; ++c) {
            // The weights are applied one after the other with truncation in between, so the
            // result can be lower than with their product: 3 with weights 0.5 and 0.8 goes to 1
            // and then 0, whereas 3 x 0.4 would give 1.
            const unsigned short once = to_channel(channel(px, c) * wx);
            channel(px, c) = to_channel(once * wy);
          }
        }
      }
      out[x] = px;
    }
  }
}

// ---------------------------------------------------------------------------
// Texture sources and motion blur

bool FluidFlow::add_source_for_texture_method(ImageKx* source, ImageKx* destination, float amount) {
  // A negligible amount succeeds before the images are looked at, so even null or mismatched
  // images return true here.
  if (!(std::fabs(amount) >= kMinSourceAmount)) return true;  // NaN too
  if (!same_size(source, destination)) return false;
  const int W = source->width, H = source->height;
  for (int y = 0; y < H; ++y) {
    if (aborted()) return true;
    const PixelKx* s = source->rows[y];
    PixelKx* d = destination->rows[y];
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < 4; ++c) {
        // Adds the scaled source to what the destination already holds, rounding by the 0.5:
        // source 1000, amount 0.5 and destination 100 give 600. A negative amount subtracts, and
        // the clamp stops the sum at 0 and kChannelMax. The const_cast is only needed because
        // channel() takes a mutable reference; the source is not written.
        const double v = channel(const_cast<PixelKx&>(s[x]), c) * static_cast<double>(amount) +
                         channel(d[x], c) + 0.5;
        channel(d[x], c) = static_cast<unsigned short>(std::clamp(v, 0.0, static_cast<double>(kChannelMax)));
      }
  }
  return true;
}

// Averages the source along a straight trail from the pixel back against the velocity found there,
// which is taken as a displacement in image fractions. It reads band_source, so that must be set
// first. The average is returned unrounded, in channel units.
void FluidFlow::motion_blur_average(int x, int y, float out[4]) const {
  ImageKx* src = band_source;
  const int W = src->width, H = src->height;
  const float fx = W > 1 ? static_cast<float>(x) / static_cast<float>(W - 1) : 0.0f;
  const float fy = H > 1 ? static_cast<float>(y) / static_cast<float>(H - 1) : 0.0f;
  float vx = 0.0f, vy = 0.0f;
  velocity->evaluate_at_normalized_pos(fx, fy, vx, vy, false);
  const float dx = -vx, dy = -vy;
  // About three samples a pixel of trail.
  const double len = std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
  // A trail of 1/32 of the image on a 256-pixel longer side gives 24 samples. The cap bounds the
  // work for extreme velocities and keeps the conversion to int in range.
  double nd = len * std::max(W, H) * 3.0;
  int n = nd < 1e6 ? static_cast<int>(nd) : 1000000;
  // Dividing by n - 1 makes the last sample land on the trail's end. For very short trails n is 0
  // or 1, the divisor becomes 1, and the two samples taken are the pixel itself and the trail's
  // end.
  const float sx = dx / static_cast<float>(std::max(n - 1, 1));
  const float sy = dy / static_cast<float>(std::max(n - 1, 1));
  n = std::max(n, 2);
  float sum[4] = {0, 0, 0, 0};
  for (int i = 0; i < n; ++i) {
    // Samples beyond the image are held at its edge, so a trail that leaves the picture repeats
    // edge pixels instead of darkening the average.
    const float px = std::clamp(fx + static_cast<float>(i) * sx, 0.0f, 1.0f);
    const float py = std::clamp(fy + static_cast<float>(i) * sy, 0.0f, 1.0f);
    PixelKx p;
    src->PointSampleB(static_cast<float>(W - 1) * px, static_cast<float>(H - 1) * py, p);
    sum[0] += p.r, sum[1] += p.g, sum[2] += p.b, sum[3] += p.a;
  }
  for (int c = 0; c < 4; ++c) out[c] = sum[c] / static_cast<float>(n);
}

// Replaces the destination with the trail average. Fractions are dropped, and values above
// kChannelMax are limited to it.
void FluidFlow::motion_blur_band(void* p, int first, int last) {
  auto* f = static_cast<FluidFlow*>(p);
  const int W = f->band_source->width;
  for (int y = first; y <= last; ++y) {
    if (f->aborted()) return;
    PixelKx* d = f->band_target->rows[y];
    for (int x = 0; x < W; ++x) {
      float avg[4];
      f->motion_blur_average(x, y, avg);
      for (int c = 0; c < 4; ++c)
        channel(d[x], c) = static_cast<unsigned short>(std::min(avg[c], static_cast<float>(kChannelMax)));
    }
  }
}

// Same trail average as motion_blur_band, but scaled by band_amount and added to the destination
// with the rounding and limits of add_source_for_texture_method.
void FluidFlow::motion_blur_source_band(void* p, int first, int last) {
  auto* f = static_cast<FluidFlow*>(p);
  const int W = f->band_source->width;
  const double amount = f->band_amount;
  for (int y = first; y <= last; ++y) {
    if (f->aborted()) return;
    PixelKx* d = f->band_target->rows[y];
    for (int x = 0; x < W; ++x) {
      float avg[4];
      f->motion_blur_average(x, y, avg);
      for (int c = 0; c < 4; ++c) {
        const double v = avg[c] * amount + channel(d[x], c) + 0.5;
        channel(d[x], c) = static_cast<unsigned short>(std::clamp(v, 0.0, static_cast<double>(kChannelMax)));
      }
    }
  }
}

// The band function receives only the flow, so the images travel through band_source and
// band_target and are cleared again once the bands are done. Trails read source pixels outside the
// current row, so source and destination must be different images.
bool FluidFlow::motion_blur_image(ImageKx* source, ImageKx* destination) {
  if (!same_size(source, destination)) return false;
  band_source = source;
  band_target = destination;
  mp_exec(motion_blur_band, source->height);
  band_source = band_target = nullptr;
  return true;
}

// Combines the motion blur with the source addition in one pass, with no intermediate image. The
// check on amount comes first, so a negligible amount returns true without looking at the images.
bool FluidFlow::add_source_for_texture_method_with_motion_blur(ImageKx* source,
                                                               ImageKx* destination, float amount) {
  if (!(std::fabs(amount) >= kMinSourceAmount)) return true;
  if (!same_size(source, destination)) return false;
  band_source = source;
  band_target = destination;
  band_amount = amount;
  mp_exec(motion_blur_source_band, source->height);
  band_source = band_target = nullptr;
  return true;
}

// ---------------------------------------------------------------------------
// Blur and fade of a texture image

void FluidFlow::box_filter_rgba_passes(int radius, int passes, int n, int* in[4], int* out[4]) {
  if (n < 1) return;
  int r = std::min(n / 2, radius);
  if (r < 0) r = 0;
  const int width = 2 * r + 1;
  int* src[4] = {in[0], in[1], in[2], in[3]};
  int* dst[4] = {out[0], out[1], out[2], out[3]};
  for (int p = 0; p < passes; ++p) {
    for (int c = 0; c < 4; ++c) {
      const int* a = src[c];
      int* b = dst[c];
      long sum = 0;
      // The first window is summed in full, with positions outside the line repeating the end
      // samples, so the divisor stays the same along the whole line.
      for (int k = -r; k <= r; ++k) sum += a[std::clamp(k, 0, n - 1)];
      b[0] = static_cast<int>(sum / width);
      for (int k = 1; k < n; ++k) {
        // Moving one step adds the sample entering on the right and drops the one leaving on the
        // left, so the cost does not depend on the radius. For 0, 0, 9, 0, 0 with radius 1, one
        // pass gives 0, 3, 3, 3, 0.
        sum += a[std::min(k + r, n - 1)] - a[std::max(k - r - 1, 0)];
        b[k] = static_cast<int>(sum / width);
      }
      std::swap(src[c], dst[c]);
    }
  }
}

namespace {

// Radius split of the blur-and-fade: integer part t (at most n - 1) and the
// fraction f in 1/1024 steps towards t + 1.
void texture_radius(int image_width, float rate, int n, int& t, int& f) {
  // The radius follows the image's width for rows and columns alike, so both blur equally unless
  // half of a short line limits it. Width 640 at rate 0.0078125 gives 2.5, hence t = 2 and f =
  // 512.
  double r = std::min(static_cast<double>(image_width) * rate * 0.5, static_cast<double>(n / 2));
  // Negative and NaN radii become 0, which keeps the conversions below defined and means no blur.
  if (!(r > 0.0)) r = 0.0;
  t = static_cast<int>(std::floor(r));
  t = std::min(t, n - 1);
  f = static_cast<int>((r - std::floor(r)) * kFadeOne);
}

// One line of four channels through both radii, mixed by f. scratch holds
// 12 lines of n ints; load(i, rgba) fills sample i.
template <typename Load, typename Store>
void blur_line(int n, int t, int f, int* scratch, Load load, Store store) {
  // Four input lines come first, then four results for radius t, then four for t + 1, which
  // accounts for the 12 lines of scratch.
  int* in[4];
  int* lo[4];
  int* hi[4];
  for (int c = 0; c < 4; ++c) {
    in[c] = scratch + c * n;
    lo[c] = scratch + (4 + c) * n;
    hi[c] = scratch + (8 + c) * n;
  }
  auto fill = [&] {
    for (int i = 0; i < n; ++i) {
      int v[4];
      load(i, v);
      for (int c = 0; c < 4; ++c) in[c][i] = v[c];
    }
  };
  // The lines are loaded again before the second blur because the first one used them as working
  // space. The load function must therefore return the same values twice, which holds because
  // nothing is stored until both blurs are done.
  fill();
  FluidFlow::box_filter_rgba_passes(t, kBoxPasses, n, in, lo);
  fill();
  FluidFlow::box_filter_rgba_passes(t + 1, kBoxPasses, n, in, hi);
  for (int i = 0; i < n; ++i) {
    int v[4];
    // A linear mix of the two radii lets the blur strength change smoothly: results 100 and 60
    // with f = 512 give 80. Even 65535 x 1024 fits in an int, so the sum cannot overflow for
    // 16-bit samples.
    for (int c = 0; c < 4; ++c) v[c] = ((kFadeOne - f) * lo[c][i] + f * hi[c][i]) >> kFadeFractionBits;
    store(i, v);
  }
}

inline unsigned short clamp_channel(int v) {
  return static_cast<unsigned short>(std::clamp(v, 0, 65535));
}

}  // namespace

// First half of the blur: reads rows of the image in band_source and writes them blurred into the
// copy in band_target. Each band allocates its own scratch, so bands do not share buffers; if that
// fails, its rows of the copy are left as they were.
void FluidFlow::texture_diffuse_rows_band(void* p, int first, int last) {
  auto* f = static_cast<FluidFlow*>(p);
  ImageKx* src = f->band_source;
  ImageKx* dst = f->band_target;
  const int n = src->width;
  int t, frac;
  texture_radius(src->width, f->texture_diffusion_rate, n, t, frac);
  auto* scratch = static_cast<int*>(kx_malloc(sizeof(int) * 12 * static_cast<size_t>(n), __FILE__, __LINE__));
  if (!scratch) return;
  for (int y = first; y <= last; ++y) {
    // Leaves the loop rather than the function, so that the scratch buffer is still freed.
    if (f->aborted()) break;
    const PixelKx* in = src->rows[y];
    PixelKx* out = dst->rows[y];
    blur_line(
        n, t, frac, scratch,
        [&](int i, int v[4]) { v[0] = in[i].r, v[1] = in[i].g, v[2] = in[i].b, v[3] = in[i].a; },
        [&](int i, const int v[4]) {
          out[i].r = clamp_channel(v[0]), out[i].g = clamp_channel(v[1]);
          out[i].b = clamp_channel(v[2]), out[i].a = clamp_channel(v[3]);
        });
  }
  kx_free(scratch, __FILE__, __LINE__);
}

// Second half: reads columns of the row-blurred copy and writes them back to the image, so data
// flows from band_target to band_source here. first and last are column numbers.
void FluidFlow::texture_diffuse_columns_band(void* p, int first, int last) {
  auto* f = static_cast<FluidFlow*>(p);
  ImageKx* image = f->band_source;
  ImageKx* copy = f->band_target;
  const int n = image->height;
  int t, frac;
  texture_radius(image->width, f->texture_diffusion_rate, n, t, frac);
  // A dissipation rate of 1 halves all four channels per call, and a rate of 0 leaves them
  // unfaded. The factor is applied while loading, before the blur, so fading happens once per
  // call.
  const float fade = 1.0f / (1.0f + f->texture_dissipation_rate);
  auto* scratch = static_cast<int*>(kx_malloc(sizeof(int) * 12 * static_cast<size_t>(n), __FILE__, __LINE__));
  if (!scratch) return;
  for (int x = first; x <= last; ++x) {
    if (f->aborted()) break;
    blur_line(
        n, t, frac, scratch,
        [&](int i, int v[4]) {
          const PixelKx& q = copy->rows[i][x];
          v[0] = static_cast<int>(q.r * fade), v[1] = static_cast<int>(q.g * fade);
          v[2] = static_cast<int>(q.b * fade), v[3] = static_cast<int>(q.a * fade);
        },
        [&](int i, const int v[4]) {
          PixelKx& q = image->rows[i][x];
          q.r = clamp_channel(v[0]), q.g = clamp_channel(v[1]);
          q.b = clamp_channel(v[2]), q.a = clamp_channel(v[3]);
        });
  }
  kx_free(scratch, __FILE__, __LINE__);
}

// Blurs and fades the image in place, using a temporary copy between the two directions. If the
// copy cannot be made the image stays unchanged, and no failure is reported.
void FluidFlow::texture_diffuse_dissipate(ImageKx* image) {
  if (!image || !image->pixels) return;
  ImageKx* copy = fluid_new<ImageKx>(*image);
  if (!copy || !copy->pixels) {
    delete copy;
    return;
  }
  band_source = image;
  band_target = copy;
  // All rows must be finished before any column starts, because each column reads pixels from
  // every row of the copy.
  mp_exec(texture_diffuse_rows_band, image->height);
  mp_exec(texture_diffuse_columns_band, image->width);
  delete copy;
  band_source = band_target = nullptr;
}

// ---------------------------------------------------------------------------
// Field images

bool FluidFlow::deliver_image(image_data* made, ImageKx* image) {
  if (!made) return false;
  bool ok;
  if (made->width == image->width && made->height == image->height) {
    ok = to_KxImage(made, image);
  } else {
    // When the sizes differ, the samples are scaled in a temporary with the same channel count and
    // only then converted. The chained tests skip the remaining steps after a failure, and the
    // temporary is freed either way.
    image_data* sized = image_data_create(image->width, image->height, made->channels, IMAGE_TYPE_U16, 1);
    ok = sized && image_scale(made, sized, 1, false) && to_KxImage(sized, image);
    if (sized) image_data_delete(sized);
  }
  image_data_delete(made);
  return ok;
}

// The scalar field takes precedence if both fields are given, and with neither the result is
// false. The range arguments affect scalar fields only, so the velocity and force wrappers pass
// zeros for them.
bool FluidFlow::get_some_field_image(ImageKx* image, bool recompute, ScalarField* scalar,
                                     VectorField* vector, bool vector_form, bool use_range, float lo,
                                     float hi) {
  if (!image) return false;
  image_data* made = nullptr;
  if (scalar)
    made = scalar->magnitude_image(recompute, use_range, lo, hi, IMAGE_TYPE_U16);
  else if (vector)
    made = vector_form ? vector->vector_image(recompute, IMAGE_TYPE_U16)
                       : vector->magnitude_image(recompute, IMAGE_TYPE_U16);
  return deliver_image(made, image);
}

bool FluidFlow::get_velocity_vector_image(ImageKx* image, bool recompute) {
  return get_some_field_image(image, recompute, nullptr, velocity, true, false, 0.0f, 0.0f);
}

bool FluidFlow::get_velocity_magnitude_image(ImageKx* image, bool recompute) {
  return get_some_field_image(image, recompute, nullptr, velocity, false, false, 0.0f, 0.0f);
}

bool FluidFlow::get_force_vector_image(ImageKx* image, bool recompute) {
  return get_some_field_image(image, recompute, nullptr, force, true, false, 0.0f, 0.0f);
}

bool FluidFlow::get_force_magnitude_image(ImageKx* image, bool recompute) {
  return get_some_field_image(image, recompute, nullptr, force, false, false, 0.0f, 0.0f);
}

// The slot must be checked before the array is indexed; the image is checked further down, in
// get_some_field_image.
bool FluidFlow::get_scalar_field_magnitude_image(int slot, ImageKx* image, bool recompute,
                                                 bool use_range, float lo, float hi) {
  if (!slot_ok(slot)) return false;
  return get_some_field_image(image, recompute, scalar_fields[slot], nullptr, false, use_range, lo, hi);
}

bool FluidFlow::get_scalar_field_colour_map_image(int slot, ImageKx* image, float lo, float hi,
                                                  float* stops, float* c0, float* c1, float* c2,
                                                  int n) {
  if (!slot_ok(slot) || !image) return false;
  return deliver_image(
      scalar_fields[slot]->magnitude_image_colour_map(lo, hi, stops, c0, c1, c2, n, IMAGE_TYPE_U16),
      image);
}

// Paints a checkerboard whose squares show the velocity cells, mapped corner to corner. With 5
// cells across 9 pixels the scale is 0.5, so pixels 0 and 1 show cell 0, pixels 2 and 3 cell 1,
// and pixel 8 cell 4.
bool FluidFlow::get_velocity_grid_image(ImageKx* image) {
  if (!image || !image->pixels) return false;
  const int W = image->width, H = image->height;
  const double sx = W > 1 ? static_cast<double>(width - 1) / (W - 1) : 0.0;
  const double sy = H > 1 ? static_cast<double>(height - 1) / (H - 1) : 0.0;
  for (int y = 0; y < H; ++y) {
    const int row = static_cast<int>(y * sy);
    PixelKx* out = image->rows[y];
    for (int x = 0; x < W; ++x) {
      const int col = static_cast<int>(x * sx);
      // A square is light when its column and row are both even or both odd, which makes
      // neighbours along either axis differ.
      const unsigned short g = ((col ^ row) & 1) == 0 ? kGridLight : kGridDark;
      out[x] = PixelKx{g, g, g, kGridAlpha};
    }
  }
  return true;
}

// Gives all pixels of a velocity cell the value of the cell's first pixel, turning the image into
// blocks. The image is overwritten in place, so the pixels are read from a second image held in
// band_target, which is freed and reset before returning.
bool FluidFlow::reduce_to_velocity_grid_resolution(ImageKx* image, bool threshold) {
  if (!image || !image->pixels) return false;
  band_target = fluid_new<ImageKx>(*image);
  if (!band_target || !band_target->pixels) {
    delete band_target;
    band_target = nullptr;
    return false;
  }
  const int W = image->width, H = image->height;
  const double sx = W > 1 ? static_cast<double>(width - 1) / (W - 1) : 0.0;
  const double sy = H > 1 ? static_cast<double>(height - 1) / (H - 1) : 0.0;
  // The first image pixel of the velocity cell holding a pixel; a grid one
  // cell wide maps everything onto pixel 0.
  auto first_pixel = [](int p, double s, int n) {
    if (!(s > 0.0)) return 0;
    // Goes to the cell number and back to a pixel: with s = 0.5, pixel 3 falls in cell 1, which
    // starts at pixel 2. The limit guards the end of the line against a rounded-up division.
    return std::min(static_cast<int>(static_cast<int>(p * s) / s), n - 1);
  };
  for (int y = 0; y < H; ++y) {
    const int sy_row = first_pixel(y, sy, H);
    PixelKx* out = image->rows[y];
    for (int x = 0; x < W; ++x) {
      const PixelKx& p = band_target->rows[sy_row][first_pixel(x, sx, W)];
      if (threshold) {
        const float sum = static_cast<float>(p.r + p.g + p.b) * (1.0f / 32768.0f);
        // White needs an average above half scale: 16384 in each colour channel gives 0.4999995
        // and stays black, while 16385 turns white. Alpha gets the same value as the colours but
        // does not take part in the decision.
        const unsigned short v = static_cast<double>(sum) * 0.333333 > 0.5 ? kChannelMax : 0;
        out[x] = PixelKx{v, v, v, v};
      } else {
        out[x] = p;
      }
    }
  }
  delete band_target;
  band_target = nullptr;
  return true;
}

// Fades pixels out where the slot's normalised value rises above the threshold, reaching zero at
// threshold + w. It changes the image in place, so calling it again fades the same pixels further.
bool FluidFlow::temperature_controlled_transparency(int slot, float threshold, float w,
                                                    ImageKx* image) {
  if (!slot_ok(slot) || !image || !image->pixels) return false;
  // Keeps the fade width positive, so the division below is defined; a NaN width is replaced too.
  if (!(w >= 1e-6f)) w = 1e-6f;
  ScalarField* f = scalar_fields[slot];
  float lo, m;
  f->get_range(lo, m);
  const int W = image->width, H = image->height;
  for (int y = 0; y < H; ++y) {
    if (aborted()) return true;
    PixelKx* row = image->rows[y];
    const float ny = (static_cast<float>(y) + 0.5f) / static_cast<float>(H);
    for (int x = 0; x < W; ++x) {
      float v = 0.0f;
      f->evaluate_at_normalized_pos((static_cast<float>(x) + 0.5f) / static_cast<float>(W), ny, v,
                                    false, false, 0.0f, 1.0f);
      // Makes the threshold relative to the second value that get_range reports. When that is
      // nearly zero the raw value is used, to avoid dividing by it.
      if (std::fabs(m) > 1e-6f) v /= m;
      if (!(v > threshold)) continue;
      const float t = std::min((v - threshold) / w, 1.0f);
      // A smooth curve from 1 down to 0: threshold 0.5, width 0.25 and value 0.625 give t = 0.5
      // and s = 0.5. Colour is scaled along with alpha, so the pixel remains premultiplied if it
      // was before.
      const float s = 1.0f - t * t * (3.0f - 2.0f * t);
      for (int c = 0; c < 4; ++c) channel(row[x], c) = to_channel(channel(row[x], c) * s + 0.5f);
    }
  }
  return true;
}

// Holds both level maps ready-made, so they are built once per call and shared by the bands. The
// pointers are borrowed from the caller's arrays.
struct FluidFlow::CombineJob {
  FluidFlow* flow;
  const ScalarField* colour;
  const ScalarField* matte;
  ImageKx* image;
  fluid_maps::LevelMap colour_map, matte_map;
  const float* colours[3];
  const float* matte_values;
};

void FluidFlow::combine_band(void* p, int first, int last) {
  const CombineJob& job = *static_cast<const CombineJob*>(p);
  const ScalarField* cf = job.colour;
  const int W = cf->width;
  const bool bordered = cf->grid_type == 2;
  const int stride = bordered ? W + 2 : W;
  // The 16-bit samples of the fields' images, halved into the picture's
  // 15-bit channels as the image conversion does.
  auto channel_of = [](float scaled) {
    return static_cast<unsigned short>(static_cast<uint16_t>(fluid_maps::quantize(scaled)) >> 1);
  };
  for (int r = first; r <= last; ++r) {
    if (job.flow->aborted()) return;
    // Skips the border row and the border column: on a bordered field 4 cells wide the stride is
    // 6, and row 0 starts at index 7. The same offset serves both fields, because the caller has
    // checked that their sizes and grid types match.
    const long at = bordered ? static_cast<long>(r + 1) * stride + 1 : static_cast<long>(r) * stride;
    const float* cv = cf->values + at;
    const float* mv = job.matte->values + at;
    PixelKx* out = job.image->rows[r];
    for (int c = 0; c < W; ++c) {
      const float u = job.colour_map.level(cv[c]);
      const float m = job.matte_map.level(mv[c]);
      out[c] = PixelKx{channel_of(job.colour_map.scaled(u, 1.0f, job.colours[0])),
                       channel_of(job.colour_map.scaled(u, 1.0f, job.colours[1])),
                       channel_of(job.colour_map.scaled(u, 1.0f, job.colours[2])),
                       channel_of(job.matte_map.scaled(m, 1.0f, job.matte_values))};
    }
  }
}

// Takes colour from one slot and alpha from another. The direct path writes the picture in bands;
// otherwise two temporary images are made, interleaved into one RGBA image and delivered, with
// scaling if the sizes differ.
bool FluidFlow::combine_scalar_fields_to_image(int colour_slot, int matte_slot, ImageKx* image,
                                               float colour_lo, float colour_hi,
                                               float* colour_stops, float* c0, float* c1, float* c2,
                                               int colour_count, float matte_lo, float matte_hi,
                                               float* matte_stops, float* matte_values,
                                               int matte_count, int transparent, float tlo,
                                               float thi) {
  if (!slot_ok(colour_slot) || !slot_ok(matte_slot) || !image) return false;
  ScalarField* cf = scalar_fields[colour_slot];
  ScalarField* mf = scalar_fields[matte_slot];
  // Opaque maps of fields the picture's size go straight into the picture,
  // in bands; the rest through the fields' images.
  if (!transparent && cf->values && mf->values && cf->grid_type == mf->grid_type && cf->width == mf->width &&
      cf->height == mf->height && image->pixels && image->width == cf->width && image->height == cf->height &&
      (colour_count < 1 || (colour_stops && c0 && c1 && c2)) &&
      (matte_count < 1 || (matte_stops && matte_values))) {
    CombineJob job{this,
                   cf,
                   mf,
                   image,
                   fluid_maps::LevelMap(colour_lo, colour_hi, colour_stops, colour_count, kSampleFullScale),
                   fluid_maps::LevelMap(matte_lo, matte_hi, matte_stops, matte_count, kSampleFullScale),
                   {c0, c1, c2},
                   matte_values};
    mp_exec(combine_band, image->height, &job);
    return true;
  }
  // From here on the temporaries belong to this method, and each early return has to free those
  // made so far. In the transparent form each field also serves as its own transparency control,
  // with the shared limits tlo and thi.
  image_data* colour =
      transparent ? cf->magnitude_image_colour_map_transp(colour_lo, colour_hi, colour_stops, c0, c1,
                                                          c2, colour_count, cf, tlo, thi, IMAGE_TYPE_U16)
                  : cf->magnitude_image_colour_map(colour_lo, colour_hi, colour_stops, c0, c1, c2,
                                                   colour_count, IMAGE_TYPE_U16);
  if (!colour) return false;
  image_data* matte =
      transparent ? mf->magnitude_image_mono_map_transp(matte_lo, matte_hi, matte_stops, matte_values,
                                                        matte_count, mf, tlo, thi, IMAGE_TYPE_U16)
                  : mf->magnitude_image_mono_map(matte_lo, matte_hi, matte_stops, matte_values,
                                                 matte_count, IMAGE_TYPE_U16);
  if (!matte) {
    image_data_delete(colour);
    return false;
  }
  image_data* rgba = nullptr;
  // Both slots share the scalar grid; a matte of another size is refused
  // rather than read past its end.
  if (matte->width == colour->width && matte->height == colour->height)
    rgba = image_data_create(colour->width, colour->height, 4, IMAGE_TYPE_U16, 1);
  if (!rgba) {
    image_data_delete(colour);
    image_data_delete(matte);
    return false;
  }
  const long pixels = static_cast<long>(colour->width) * colour->height;
  const auto* cs = static_cast<const uint16_t*>(colour->data);
  const auto* ms = static_cast<const uint16_t*>(matte->data);
  auto* out = static_cast<uint16_t*>(rgba->data);
  // Colour samples come in threes and matte samples singly, so pixel 2 takes colour samples 6 to 8
  // and matte sample 2 and fills output samples 8 to 11.
  for (long i = 0; i < pixels; ++i) {
    out[4 * i] = cs[3 * i];
    out[4 * i + 1] = cs[3 * i + 1];
    out[4 * i + 2] = cs[3 * i + 2];
    out[4 * i + 3] = ms[i];
  }
  image_data_delete(colour);
  image_data_delete(matte);
  return deliver_image(rgba, image);
}

// Scales each pixel by how far the slot's value lies below level and by the local speed. Still
// fluid therefore gives black, as do values at or above level. Each result depends only on the
// same pixel of the source, so source and destination may be one image.
bool FluidFlow::modulate_image_with_scalar_field(int slot, ImageKx* source, ImageKx* destination,
                                                 float level, float range, float speed_gain) {
  if (!slot_ok(slot) || !same_size(source, destination)) return false;
  ScalarField* f = scalar_fields[slot];
  const int W = source->width, H = source->height;
  for (int y = 0; y < H; ++y) {
    if (aborted()) return true;
    const float ny = (static_cast<float>(y) + 0.5f) / static_cast<float>(H);
    PixelKx* d = destination->rows[y];
    const PixelKx* s = source->rows[y];
    for (int x = 0; x < W; ++x) {
      const float nx = (static_cast<float>(x) + 0.5f) / static_cast<float>(W);
      float v = 0.0f, vx = 0.0f, vy = 0.0f;
      f->evaluate_at_normalized_pos(nx, ny, v, false, false, 0.0f, 1.0f);
      evaluate_velocity(nx, ny, vx, vy);
      // A range of 0 or less leaves no band to fade across: the image is
      // cleared rather than scaled by 0/0.
      const float m = range > 0.0f ? std::max(std::min(level - v, range), 0.0f) / range : 0.0f;
      const float sp = std::clamp(std::sqrt(vx * vx + vy * vy) * speed_gain, 0.0f, 1.0f);
      // The pixel is copied before the destination is written, which keeps it intact when both
      // images are the same.
      const PixelKx in = s[x];
      d[x].r = to_channel(in.r * m * sp);
      d[x].g = to_channel(in.g * m * sp);
      d[x].b = to_channel(in.b * m * sp);
      d[x].a = to_channel(in.a * m * sp);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Over-composites

struct FluidFlow::CompositeJob {
  // Shared by composite_band and matte_band; the matte ignores the flags and k.
  FluidFlow* flow;
  ImageKx *bg, *fg, *out;
  bool premultiply, by_value;
  unsigned k;
};

// Common entry of both over-composites. Comparing fg with both other images establishes that all
// three exist and match in size, which composite_band relies on.
bool FluidFlow::composite_over(ImageKx* bg, ImageKx* fg, ImageKx* out, bool premultiply,
                               bool by_value, unsigned k) {
  if (!same_size(bg, fg) || !same_size(fg, out)) return false;
  CompositeJob job{this, bg, fg, out, premultiply, by_value, k};
  mp_exec(composite_band, fg->height, &job);
  return true;
}

// Works in 15-bit integers, where a shift by 15 divides by 32768. With premultiply set the
// foreground colour is multiplied by its alpha here; otherwise it is taken as already multiplied.
// Foreground and background pixels are copied first, so out may be either input image.
void FluidFlow::composite_band(void* p, int first, int last) {
  const CompositeJob& job = *static_cast<const CompositeJob*>(p);
  const int W = job.fg->width;
  const bool premultiply = job.premultiply, by_value = job.by_value;
  const unsigned k = job.k;
  auto limit = [](unsigned v) { return static_cast<unsigned short>(v >= 0x8000u ? kChannelMax : v); };
  for (int y = first; y <= last; ++y) {
    if (job.flow->aborted()) return;
    const PixelKx* b = job.bg->rows[y];
    const PixelKx* f = job.fg->rows[y];
    PixelKx* o = job.out->rows[y];
    for (int x = 0; x < W; ++x) {
      const PixelKx fp = f[x], bp = b[x];
      unsigned a = fp.a;
      // k is at most 32767, so even an alpha of 65535 cannot overflow the unsigned product. This
      // comes before the limit, so scaling applies to the alpha as stored.
      if (by_value) a = (a * k) >> 15;
      // An alpha past full scale (0x8000 from an extraction) counts as
      // full; beyond it the inverse would wrap.
      if (a > static_cast<unsigned>(kChannelMax)) a = kChannelMax;
      const unsigned inv = kChannelMax - a;
      auto over = [&](unsigned fc, unsigned bc) {
        const unsigned fcp = premultiply ? (fc * a) >> 15 : fc;
        // For alpha 16384 with premultiply, foreground 20000 contributes 10000 and background
        // 10000 contributes 4999, giving 14999. Foreground colour that was not multiplied can push
        // the sum past full scale, hence the limit.
        return limit(fcp + ((bc * inv) >> 15));
      };
      PixelKx r;
      r.r = over(fp.r, bp.r);
      r.g = over(fp.g, bp.g);
      r.b = over(fp.b, bp.b);
      r.a = limit(a + ((inv * bp.a) >> 15));
      o[x] = r;
    }
  }
}

bool FluidFlow::composite_over_by_alpha(ImageKx* background, ImageKx* foreground, ImageKx* output,
                                        bool premultiply) {
  return composite_over(background, foreground, output, premultiply, false, 0);
}

bool FluidFlow::composite_over_by_value(ImageKx* background, ImageKx* foreground, ImageKx* output,
                                        bool premultiply, float opacity) {
  // Opacity beyond 0..1 would scale alpha past full scale.
  const float o = std::clamp(std::isnan(opacity) ? 0.0f : opacity, 0.0f, 1.0f);
  const auto k = static_cast<unsigned short>(o * 32767.0f);
  return composite_over(background, foreground, output, premultiply, true, k);
}

// Writes the foreground's alpha as a grey picture. The background contributes nothing to the
// pixels, yet it must still be present and of the same size.
bool FluidFlow::composite_over_extract_matte(ImageKx* background, ImageKx* foreground,
                                             ImageKx* output) {
  if (!same_size(background, foreground) || !same_size(foreground, output)) return false;
  CompositeJob job{this, background, foreground, output, false, false, 0};
  mp_exec(matte_band, foreground->height, &job);
  return true;
}

void FluidFlow::matte_band(void* p, int first, int last) {
  const CompositeJob& job = *static_cast<const CompositeJob*>(p);
  const int W = job.fg->width;
  for (int y = first; y <= last; ++y) {
    if (job.flow->aborted()) return;
    const PixelKx* f = job.fg->rows[y];
    PixelKx* o = job.out->rows[y];
    for (int x = 0; x < W; ++x) {
      // Limits alpha in the same way as the composites, so an extracted 0x8000 shows as full
      // white, and copies it to all four channels including the output's own alpha.
      const unsigned short a = f[x].a >= 0x8000 ? kChannelMax : f[x].a;
      o[x] = PixelKx{a, a, a, a};
    }
  }
}
