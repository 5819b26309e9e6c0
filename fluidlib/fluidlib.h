// FluidFlow: the fluid solver that the effects hold. It adds to
// FluidFlowCore everything that involves framework images: putting an image
// into scalar slots and reading slots back into an image, warping an image
// through the advected texture coordinates, texture sources with and
// without motion blur, the blur-and-fade of a texture image, diagnostic
// field images, and the over-composites with which the effects finish.
//
// Pixels are PixelKx with 15-bit channels (0x7fff = 1.0); fields hold
// floats. Refusals (an invalid slot, a missing image, differing sizes) are
// false with nothing written; an abort stops between rows and still answers
// true. One operation at a time per object: the band members carry the
// arguments of the running operation to its workers.
#ifndef KX_FLUIDLIB_FLUIDLIB_H
#define KX_FLUIDLIB_FLUIDLIB_H

#include "fluidlibcore_solver.h"

class ImageKx;
class ImageXfmKx;
struct PixelKx;

class FluidFlow : public FluidFlowCore {
 public:
  FluidFlow(int width, int height, int grid_type, int scalar_width, int scalar_height);
  ~FluidFlow() override;

  // The solver's fields and the image layer's pictures and transform.
  bool complete() const;

  // The solver's executor, which the resizing of pictures into the scalar
  // grid runs on as well.
  bool set_mp_exec(void* user, FluidExecFn exec);

  // ---- Images into slots and back
  bool insert_imageKx_RGBA_as_scalars(ImageKx* image, int r, int g, int b, int a, float gain,
                                      bool add);
  bool insert_imageKx_LUM_as_scalar(ImageKx* image, int slot, float gain, bool centre, bool add);
  bool extract_imageKx_from_scalars(ImageKx* image, int r, int g, int b, int a);

  // ---- Texture warp and sources
  bool resample_image_using_texture_field(ImageKx* source, ImageKx* destination, bool fade_edges);
  bool resample_image_using_texture_field_not_recursive(ImageKx* source, ImageKx* destination,
                                                        bool edges);
  bool add_source_for_texture_method(ImageKx* source, ImageKx* destination, float amount);
  bool motion_blur_image(ImageKx* source, ImageKx* destination);
  bool add_source_for_texture_method_with_motion_blur(ImageKx* source, ImageKx* destination,
                                                      float amount);
  void texture_diffuse_dissipate(ImageKx* image);

  // ---- Field images
  bool get_velocity_vector_image(ImageKx* image, bool recompute);
  bool get_velocity_magnitude_image(ImageKx* image, bool recompute);
  bool get_force_vector_image(ImageKx* image, bool recompute);
  bool get_force_magnitude_image(ImageKx* image, bool recompute);
  bool get_scalar_field_magnitude_image(int slot, ImageKx* image, bool recompute, bool use_range,
                                        float lo, float hi);
  bool get_scalar_field_colour_map_image(int slot, ImageKx* image, float lo, float hi, float* stops,
                                         float* c0, float* c1, float* c2, int n);
  bool get_some_field_image(ImageKx* image, bool recompute, ScalarField* scalar,
                            VectorField* vector, bool vector_form, bool use_range, float lo,
                            float hi);
  bool get_velocity_grid_image(ImageKx* image);
  bool reduce_to_velocity_grid_resolution(ImageKx* image, bool threshold);
  bool temperature_controlled_transparency(int slot, float threshold, float width, ImageKx* image);
  bool combine_scalar_fields_to_image(int colour_slot, int matte_slot, ImageKx* image,
                                      float colour_lo, float colour_hi, float* colour_stops,
                                      float* c0, float* c1, float* c2, int colour_count,
                                      float matte_lo, float matte_hi, float* matte_stops,
                                      float* matte_values, int matte_count, int transparent,
                                      float tlo, float thi);
  bool modulate_image_with_scalar_field(int slot, ImageKx* source, ImageKx* destination,
                                        float level, float range, float speed_gain);

  // ---- Over-composites (the output may be either input)
  bool composite_over_by_alpha(ImageKx* background, ImageKx* foreground, ImageKx* output,
                               bool premultiply);
  bool composite_over_extract_matte(ImageKx* background, ImageKx* foreground, ImageKx* output);
  bool composite_over_by_value(ImageKx* background, ImageKx* foreground, ImageKx* output,
                               bool premultiply, float opacity);

  // ---- Band workers and the integer box filter
  static void motion_blur_band(void* flow, int first, int last);
  static void motion_blur_source_band(void* flow, int first, int last);
  static void texture_diffuse_rows_band(void* flow, int first, int last);
  static void texture_diffuse_columns_band(void* flow, int first, int last);
  static void texture_warp_band(void* job, int first, int last);
  static void insert_band(void* job, int first, int last);
  static void combine_band(void* job, int first, int last);
  static void composite_band(void* job, int first, int last);
  static void matte_band(void* job, int first, int last);
  // Passes of a running-sum box of the given radius over four lines of n
  // ints (R, G, B, A); in and out swap roles after each pass.
  static void box_filter_rgba_passes(int radius, int passes, int n, int* in[4], int* out[4]);

  ImageKx* scalar_image;
  ImageKx* velocity_image;
  ImageXfmKx* transform;
  ImageKx* band_source;
  ImageKx* band_target;
  float band_amount;

 private:
  // The arguments of a banded operation, handed to its band workers.
  struct InsertJob;
  struct WarpJob;
  struct CombineJob;
  struct CompositeJob;

  // One axis of a bilinear texture-coordinate sample: the two cells and
  // the fraction between them.
  struct TextureAxis {
    int i0, i1;
    float t;
  };
  // A column's footprint corners, left and right of its centre.
  struct WarpColumn {
    TextureAxis left, right;
  };
  TextureAxis texture_axis(int size, float p) const;
  bool reserve_warp_columns(int n);
  WarpColumn* warp_columns;  // kept from frame to frame
  int warp_column_capacity;

  bool slot_ok(int i) const {
    return i >= 0 && i < kFluidSlotCount && scalar_fields[i] != nullptr;
  }
  bool insert_common(ImageKx* image, const int* slots, int count, bool add, bool luminance,
                     float gain, bool centre);
  bool deliver_image(image_data* made, ImageKx* image);
  bool texture_ready(ImageKx* a, ImageKx* b) const;
  void grid_position(int x, int y, int w, int h, float& gx, float& gy) const;
  void motion_blur_average(int x, int y, float out[4]) const;
  bool composite_over(ImageKx* bg, ImageKx* fg, ImageKx* out, bool premultiply, bool by_value,
                      unsigned k);
};

#endif  // KX_FLUIDLIB_FLUIDLIB_H
