// The image layer's per-pixel stages on the host's workers: each runs as
// row bands through the executor it was given, every row exactly once, and
// gives the same bits in bands as in one piece and as the per-pixel form it
// replaced (the footprint warp through the fields' own evaluate, the
// colour-and-matte picture through the fields' images). A second frame of
// one size makes no new frame-sized buffer.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KxImage.h"
#include "XfmKx.h"
#include "fluid_test_util.h"
#include "imagelib.h"
#include "kx_heap.h"

using fluidtest::at;
using fluidtest::BandLog;
using fluidtest::ux;
using fluidtest::uy;

namespace {

// 37 x 23: no band boundary of the uneven executor falls on a row of eight.
constexpr int kW = 37, kH = 23;

std::unique_ptr<ImageKx> picture(int w, int h, int seed) {
  auto img = std::make_unique<ImageKx>(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto v = [&](int k) { return static_cast<unsigned short>((x * 977 + y * 331 + k * 7919 + seed) % 32768); };
      img->rows[y][x] = PixelKx{v(1), v(2), v(3), v(4)};
    }
  return img;
}

bool same_pixels(const ImageKx& a, const ImageKx& b) {
  if (a.width != b.width || a.height != b.height) return false;
  for (int y = 0; y < a.height; ++y)
    if (std::memcmp(a.rows[y], b.rows[y], sizeof(PixelKx) * a.width) != 0) return false;
  return true;
}

bool same_values(const ScalarField& a, const ScalarField& b) {
  const long n = static_cast<long>(a.width + 2) * (a.height + 2);
  return std::memcmp(a.values, b.values, sizeof(float) * n) == 0;
}

// The texture coordinates pushed around: squeezed in places (footprints
// over a pixel, the minifying sampler) and past the edges in others.
void swirl_texture(FluidFlow& f) {
  ASSERT_TRUE(f.create_texture_flow());
  ASSERT_TRUE(f.init_texture_field());
  for (int r = 0; r <= f.height + 1; ++r)
    for (int c = 0; c <= f.width + 1; ++c) {
      at(f.texture_u_field, c, r) += 0.2f * std::sin(0.9f * static_cast<float>(r)) * std::cos(0.4f * c);
      at(f.texture_v_field, c, r) *= 1.0f + 0.6f * std::sin(0.5f * static_cast<float>(c + r));
    }
}

// The footprint warp one pixel at a time through the fields' evaluate, as
// it was written before it ran in bands.
std::unique_ptr<ImageKx> per_pixel_warp(FluidFlow& f, ImageKx* src, bool edges) {
  const int W = src->width, H = src->height;
  auto out = std::make_unique<ImageKx>(W, H);
  f.transform->sampleMode(2);
  const float dx = 3.0f / f.scalar_width, dy = 3.0f / f.scalar_height;
  auto edge_weight = [](double s, int n) {
    auto c = [](double w) { return !(w > 0.0) ? 0.0 : (w > 1.0 ? 1.0 : w); };
    if (s <= 0.5) return c(2.0 * s);
    if (s >= n - 1.5) return c(1.0 - 2.0 * (s - (n - 1.5)));
    return 1.0;
  };
  auto to_channel = [](double v) {
    return !(v > 0.0) ? static_cast<unsigned short>(0)
                      : (v > 65535.0 ? static_cast<unsigned short>(65535) : static_cast<unsigned short>(v));
  };
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const float gx = static_cast<float>(f.scalar_width - 1) * x / static_cast<float>(W - 1) + 1.0f;
      const float gy = static_cast<float>(f.scalar_height - 1) * y / static_cast<float>(H - 1) + 1.0f;
      const float cx[4] = {gx - dx, gx + dx, gx + dx, gx - dx}, cy[4] = {gy - dy, gy - dy, gy + dy, gy + dy};
      float umin = 0, umax = 0, vmin = 0, vmax = 0;
      for (int k = 0; k < 4; ++k) {
        float u, v;
        f.texture_u_field->evaluate(cx[k], cy[k], u, false, false, 0.0f, 1.0f);
        f.texture_v_field->evaluate(cx[k], cy[k], v, false, false, 0.0f, 1.0f);
        umin = k ? std::min(umin, u) : u, umax = k ? std::max(umax, u) : u;
        vmin = k ? std::min(vmin, v) : v, vmax = k ? std::max(vmax, v) : v;
      }
      const double sx = (W - 1.0) * (0.5f * (umin + umax)), sy = (H - 1.0) * (0.5f * (vmin + vmax));
      PixelKx p = f.transform->sample_image(src, sx, sy, (W - 1.0) * (umax - umin), (H - 1.0) * (vmax - vmin));
      const bool inside = (W - 1) * static_cast<double>(umin) > 0.5 && (W - 1) * static_cast<double>(umax) < W - 1.5 &&
                          (H - 1) * static_cast<double>(vmin) > 0.5 && (H - 1) * static_cast<double>(vmax) < H - 1.5;
      if (edges && !inside) {
        unsigned short* ch = &p.r;
        for (int c = 0; c < 4; ++c) ch[c] = to_channel(to_channel(ch[c] * edge_weight(sx, W)) * edge_weight(sy, H));
      }
      out->rows[y][x] = p;
    }
  return out;
}

// The colour ramp and matte picture through the fields' images, as it was
// made before it went straight into the picture.
std::unique_ptr<ImageKx> through_field_images(FluidFlow& f, int colour, int matte, float* stops, float* reds,
                                              float* greens, float* blues) {
  image_data* c = f.scalar_fields[colour]->magnitude_image_colour_map(0.1f, 0.9f, stops, reds, greens, blues, 6,
                                                                      IMAGE_TYPE_U16);
  image_data* m = f.scalar_fields[matte]->magnitude_image_mono_map(0.0f, 0.0f, nullptr, nullptr, 0, IMAGE_TYPE_U16);
  auto out = std::make_unique<ImageKx>(c->width, c->height);
  EXPECT_TRUE(to_KxImage(c, out.get()));
  auto* ms = static_cast<const uint16_t*>(m->data);
  for (int y = 0; y < c->height; ++y)
    for (int x = 0; x < c->width; ++x) out->rows[y][x].a = static_cast<unsigned short>(ms[y * c->width + x] >> 1);
  image_data_delete(c);
  image_data_delete(m);
  return out;
}

// A fluid of kW x kH with two slots and its scalar grid at the picture's
// size, either banded through the uneven executor or in one piece.
struct Rig {
  BandLog log;
  FluidFlow f{kW, kH, 2, 0, 0};
  int colour, matte;
  explicit Rig(bool banded) {
    if (banded) f.set_mp_exec(&log, fluidtest::uneven_exec);
    colour = f.create_scalar_field("colour");
    matte = f.create_scalar_field("matte");
    for (int r = 0; r <= kH + 1; ++r)
      for (int c = 0; c <= kW + 1; ++c) {
        at(f.scalar_fields[colour], c, r) = 0.5f + 0.6f * std::sin(0.31f * static_cast<float>(c * r));
        at(f.scalar_fields[matte], c, r) = 0.5f + 0.7f * std::cos(0.17f * static_cast<float>(c + 3 * r));
      }
    swirl_texture(f);
  }
  bool every_line_once(int n) const {
    if (static_cast<int>(log.seen.size()) < n) return false;
    for (int i = 0; i < n; ++i)
      if (log.seen[i] != 1) return false;
    return true;
  }
};

float g_stops[6] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
float g_reds[6] = {0.0f, 0.5f, 1.0f, 1.0f, 1.0f, 1.0f};
float g_greens[6] = {0.0f, 0.1f, 0.0f, 0.5f, 1.0f, 1.0f};
float g_blues[6] = {0.0f, 0.06f, 0.02f, 0.02f, 0.02f, 1.0f};

struct Stage {
  const char* name;
  int lines;  // the lines the stage hands out in bands, once each (0: several passes)
  // Runs the stage on the rig; its result is the picture it leaves.
  std::function<std::unique_ptr<ImageKx>(Rig&)> run;
};

const Stage kStages[] = {
    {"footprint warp, edges faded", kH,
     [](Rig& r) {
       auto src = picture(kW, kH, 1), out = picture(kW, kH, 2);
       EXPECT_TRUE(r.f.resample_image_using_texture_field_not_recursive(src.get(), out.get(), true));
       return out;
     }},
    {"footprint warp, edges free", kH,
     [](Rig& r) {
       auto src = picture(kW, kH, 3), out = picture(kW, kH, 4);
       EXPECT_TRUE(r.f.resample_image_using_texture_field_not_recursive(src.get(), out.get(), false));
       return out;
     }},
    {"luminance into a slot, added", kH,
     [](Rig& r) {
       auto src = picture(kW, kH, 5);
       EXPECT_TRUE(r.f.insert_imageKx_LUM_as_scalar(src.get(), r.colour, 0.7f, true, true));
       return picture(1, 1, 0);  // the slots are compared
     }},
    {"luminance of a larger picture, resized on the workers too", 0,
     [](Rig& r) {
       auto src = picture(2 * kW + 3, 3 * kH, 20);
       EXPECT_TRUE(r.f.insert_imageKx_LUM_as_scalar(src.get(), r.matte, 1.3f, false, false));
       return picture(1, 1, 0);
     }},
    {"colours and matte from two slots", kH,
     [](Rig& r) {
       auto out = picture(kW, kH, 6);
       EXPECT_TRUE(r.f.combine_scalar_fields_to_image(r.colour, r.matte, out.get(), 0.1f, 0.9f, g_stops, g_reds,
                                                      g_greens, g_blues, 6, 0.0f, 0.0f, nullptr, nullptr, 0, 0, 0,
                                                      0));
       return out;
     }},
    {"over by alpha, premultiplied", kH,
     [](Rig& r) {
       auto bg = picture(kW, kH, 7), out = picture(kW, kH, 8);
       EXPECT_TRUE(r.f.composite_over_by_alpha(bg.get(), out.get(), out.get(), true));
       return out;
     }},
    {"over by value", kH,
     [](Rig& r) {
       auto bg = picture(kW, kH, 9), fg = picture(kW, kH, 10), out = picture(kW, kH, 11);
       EXPECT_TRUE(r.f.composite_over_by_value(bg.get(), fg.get(), out.get(), false, 0.6f));
       return out;
     }},
    {"matte of the foreground", kH,
     [](Rig& r) {
       auto bg = picture(kW, kH, 12), out = picture(kW, kH, 13);
       EXPECT_TRUE(r.f.composite_over_extract_matte(bg.get(), out.get(), out.get()));
       return out;
     }},
};

}  // namespace

TEST(FluidBands, EveryPerPixelStageRunsInBandsAndKeepsItsBits) {
  for (const Stage& stage : kStages) {
    Rig one(false), banded(true);
    auto a = stage.run(one);
    auto b = stage.run(banded);
    if (stage.lines > 0)
      EXPECT_TRUE(banded.every_line_once(stage.lines)) << stage.name << ": not handed out in bands, each line once";
    else
      EXPECT_FALSE(banded.log.seen.empty()) << stage.name << ": not handed out in bands";
    EXPECT_TRUE(same_pixels(*a, *b)) << stage.name << ": bands change the picture";
    for (int s : {one.colour, one.matte})
      EXPECT_TRUE(same_values(*one.f.scalar_fields[s], *banded.f.scalar_fields[s])) << stage.name;
  }
}

TEST(FluidBands, TheBandedFormsGiveThePerPixelFormsBits) {
  for (bool edges : {true, false}) {
    Rig rig(true);
    auto src = picture(kW, kH, 14), out = picture(kW, kH, 15);
    ASSERT_TRUE(rig.f.resample_image_using_texture_field_not_recursive(src.get(), out.get(), edges));
    EXPECT_TRUE(same_pixels(*out, *per_pixel_warp(rig.f, src.get(), edges))) << "footprint warp, edges " << edges;
  }
  Rig rig(true);
  auto out = picture(kW, kH, 16);
  ASSERT_TRUE(rig.f.combine_scalar_fields_to_image(rig.colour, rig.matte, out.get(), 0.1f, 0.9f, g_stops, g_reds,
                                                   g_greens, g_blues, 6, 0.0f, 0.0f, nullptr, nullptr, 0, 0, 0, 0));
  EXPECT_TRUE(same_pixels(*out, *through_field_images(rig.f, rig.colour, rig.matte, g_stops, g_reds, g_greens,
                                                      g_blues)));
}

// ---------------------------------------------------------------------------
// Frame-sized buffers

namespace {

// Counts the image pool's blocks of at least `big` bytes while installed.
struct BigBlocks {
  size_t big;
  int count = 0;
  static void* allocate(void* self, size_t size) {
    auto* b = static_cast<BigBlocks*>(self);
    if (size >= b->big) ++b->count;
    return std::malloc(size);
  }
  static void* resize(void* self, void* p, size_t size) {
    auto* b = static_cast<BigBlocks*>(self);
    if (size >= b->big) ++b->count;
    return std::realloc(p, size);
  }
  static void release(void*, void* p) { std::free(p); }
  explicit BigBlocks(size_t bytes) : big(bytes) {
    set_kx_heap_memory_enable(true);
    set_kx_heap_image_memory_overrides(this, allocate, resize, release);
  }
  ~BigBlocks() {
    set_kx_heap_image_memory_overrides(nullptr, nullptr, nullptr, nullptr);
    set_kx_heap_memory_enable(false);
  }
};

}  // namespace

TEST(FluidBands, ASecondFrameOfOneSizeMakesNoFrameSizedBuffer) {
  // A fire's frame on a fluid whose carried fields have the picture's size:
  // fuel into two slots, a step with the fields weighted along their paths,
  // the colours and matte, the over-composite. Only the first frame may make
  // buffers of a quarter of a field or more.
  const int W = 96, H = 64;
  BandLog log;
  FluidFlow f(16, 16, 2, W, H);
  f.set_mp_exec(&log, fluidtest::uneven_exec);
  const int heat = f.create_scalar_field("temperature"), smoke = f.create_scalar_field("density");
  f.set_scalar_field_is_temperature_field(heat, 0.01f, 0.02f);
  f.trace_set_params(5, 0.0f);
  auto fuel = picture(W, H, 17), background = picture(W, H, 18), out = picture(W, H, 19);
  auto frame = [&] {
    f.insert_imageKx_LUM_as_scalar(fuel.get(), heat, 1.0f, false, true);
    f.insert_imageKx_LUM_as_scalar(fuel.get(), smoke, 1.0f, false, true);
    f.add_temperature_dependent_buoyancy_forces(false);
    ASSERT_TRUE(f.advance_time_step(true));
    ASSERT_TRUE(f.combine_scalar_fields_to_image(heat, smoke, out.get(), 0.0f, 1.0f, g_stops, g_reds, g_greens,
                                                 g_blues, 6, 0.0f, 0.0f, nullptr, nullptr, 0, 0, 0, 0));
    ASSERT_TRUE(f.composite_over_by_alpha(background.get(), out.get(), out.get(), false));
  };
  const size_t quarter_field = sizeof(float) * W * H / 4;
  int first = 0;
  {
    BigBlocks blocks(quarter_field);
    frame();
    first = blocks.count;
  }
  EXPECT_GE(first, 1) << "the first frame makes the pair's work field";
  for (int k = 0; k < 2; ++k) {
    BigBlocks blocks(quarter_field);
    frame();
    EXPECT_EQ(blocks.count, 0) << "frame " << k + 2 << " made frame-sized buffers";
  }
}
