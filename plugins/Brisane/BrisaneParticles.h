// The particle set of the Brisane effect: per-worker lists of particles kept
// in blobs with intrusive free lists, the parameters the controls give them,
// the shapes they are drawn with, and the table-driven random numbers.
#pragma once

#include "KxImage.h"

#include <cstddef>
#include <vector>

constexpr int kPartMaxLists = 32;
constexpr int kPartShapes = 41;
constexpr int kPartRandomSize = 262144;
constexpr int kPartRandomMask = 0x3ffff;
constexpr int kPartMaxPath = 16384;

struct tagPARTLUMP {
    int width, height;
    int* cells;
};

struct tagPART {
    float prev_x, prev_y;
    float x, y;
    float reserved_f[2];
    float vx, vy;
    float red, green, blue, alpha;
    float sparkle;
    int look;
    int age;
    int lifetime;
    int extinction;
    int shape;
    int birth_shape;
    int reserved;
    tagPART* next;
};

struct tagPARTBLOB {
    tagPART* parts;
    int count;
    tagPARTBLOB* next;
};

struct tagTHI {
    tagPART* free_list;
    tagPART* live;
    tagPART* live_tail;
    tagPARTBLOB* blobs;
    int blob_count;
    int live_count;
    int counter;
    int births_wanted;
    int path_length;
    float* path_x;
    float* path_y;
    int velocity_mode;
};

struct tagPARTSET {
    int width, height;
    float births_var;
    float position_radius;
    float speed_var;
    float direction_var;
    float colour_var;
    float lifetime_var;
    float extinction_var;
    float gravity;
    float friction;
    float red, green, blue;
    float density;
    float condensation;
    float births_base;
    float lifetime;
    float extinction;
    int look;
    int blob_size;
    tagTHI lists[kPartMaxLists];
    int list_count;
    float gravity_x, gravity_y;
    float direction_x, direction_y;
    float lump_radius;
    float lump_radius_var;
    int shape_count;
    float velocity_scale;
    int fade_mode;
    float mono_var;
    float swirl_density, swirl_amplitude, swirl_time;
    tagPARTLUMP* lumps[kPartShapes];
    tagPARTLUMP* stars[kPartShapes];
    tagPARTLUMP** aspect_lumps;
    tagPARTLUMP** aspect_stars;
    tagPARTLUMP* sprite;
    tagPARTLUMP* sprite_sizes[kPartShapes];
    float wind_x, wind_y;
    float wind_dir_x, wind_dir_y;
    float spread_cos;
    float wind_speed;
    float wind_distance;
    int multi_directional;
    int frame;
    int state;
    // Beyond the controls' values: what the workers read of the effect.
    float pixel_aspect, second_aspect;
    float streak_scale;
    int sparkle_on;
    float sparkle_amount;
    int image_mode;
    const float* random;  // the effect's random table
};

// The live particles of every list, in list order: what a frame began
// from, so that rendering it again begins from there too.
struct PartSnapshot {
    std::vector<tagPART> lists[kPartMaxLists];
};
// Saves the live particles; all or nothing (std::bad_alloc when there is no
// room, the snapshot left as it was).
void part_set_save(const tagPARTSET* set, PartSnapshot& snapshot);
// Puts the live particles back as they were saved (the ones alive now go to
// the free lists); false when a list cannot grow to hold them.
bool part_set_restore(tagPARTSET* set, const PartSnapshot& snapshot);

// Set and blob allocation. part_calloc is calloc that notes a block it
// cannot have as memory run out (the frame fails); release with free.
void* part_calloc(size_t n, size_t size);
tagPARTSET* part_set_create(int blob_size, int list_count, int* state);
void part_set_destroy(tagPARTSET* set);
void part_set_free_all(tagPARTSET* set);
tagPARTBLOB* part_blob_create(int count);
void part_blob_destroy(tagPARTBLOB* blob);
tagPART* part_alloc_thread(tagTHI* list, int blob_size);

// Draws on a list's counter.
float part_rand(const tagPARTSET* set, tagTHI* list);
float part_rand_01(const tagPARTSET* set, tagTHI* list);
float part_rand_11(const tagPARTSET* set, tagTHI* list);
float part_var_1(const tagPARTSET* set, tagTHI* list, float base, float var);

// Gradient noise over the effect's gradient table (256 x 3 floats).
void gradientTabInit(float* table, int seed);
float gnoise(const float* table, float x, float y, float z);

// Shares `total` births of one path among the lists (the last gets what
// the integer division leaves).
void part_share_births(tagPARTSET* set, int total, const float* xs, const float* ys, int n);

// Births, motion and remap of one list (the band's).
void part_create_list(tagPARTSET* set, tagTHI* list);
void part_update_list(tagPARTSET* set, tagTHI* list, const float* gradients);
void part_remap_list(tagTHI* list, float sx, float sy, float proxy);

// Shapes.
void part_lump_destroy(tagPARTLUMP* lump);
tagPARTLUMP* part_lump_create(float radius);
tagPARTLUMP* part_star_create(float radius, float angle);
tagPARTLUMP* read_lump_from_input(ImageKx* image);
// The box of the pixels with any red, green or blue (alpha is ignored):
// false, and nothing to copy, for an all-black image.
bool findbounds(ImageKx* image, int& left, int& top, int& right, int& bottom);
tagPARTLUMP* part_aspect_correct(const tagPARTLUMP* shape, float aspect);
tagPARTLUMP* part_lump_resize(const tagPARTLUMP* shape, float scale);

// Drawing into rows first_row..last_row of an image.
void part_blend(PixelKx& p, int r, int g, int b, int w);
void part_anti_aliased_line(ImageKx* image, int width, int height, int x1, int y1, int x2, int y2, int red, int green,
                            int blue, int alpha, int first_row, int last_row);
void part_anti_aliased_lump(ImageKx* image, int width, int height, int x, int y, int red, int green, int blue,
                            int alpha, const tagPARTLUMP* shape, int first_row, int last_row);
void part_anti_aliased_image(ImageKx* image, int width, int height, int x, int y, int alpha,
                             const tagPARTLUMP* sprite, int mode, int first_row, int last_row);
void part_render(tagPARTSET* set, tagPART* p, ImageKx* image, int first_row, int last_row);

// Pixels of a poly-line, Bresenham, at most max.
int find_polyline_pixels(const float* xs, const float* ys, int n, float* out_x, float* out_y, int max);
