// One ready-made look: the values of the 78 controls every look sets, in
// host units (percent for sizes and positions, bytes for colours, list items
// from 0, checkboxes 0 or 1).
#pragma once

struct OrriselLook {
    double pos_x, pos_y, light_bright;
    int light_col[3];
    double light_clip_frac, contrast;
    int fbackfill, gbackfill, use_obscure, tracking, flare, beams;
    int flare_col[3];
    double bright, rotation, flare_distort, scale, min_radius, max_radius, min_width, max_width, start_width,
        end_width, special_bright, special_length, special_width;
    int harmonics;
    double spectral_frac, spectral_cycles, spectral_phase;
    int flare_seed, beam_dom, symmetric, profile, glow;
    double glow_radius, glow_fade, glow_bright;
    int glow_col[3];
    int glow_profile;
    double glow_distort;
    int ring;
    double ring_radius, ring_fade, ring_bright;
    int ring_col[3];
    double ring_distort, ring_rotation;
    int ring_type, ring_sides;
    double ring_sf, ring_sc, ring_sp;
    int ring_profile;
    double ring_pos;
    int fringe_seed;
    double fringe_freq, fringe_amp;
    int secondaries, spots, spot_sides;
    double spot_bright, spot_scale, spot_rotation, spot_distort, spot_min_radius, spot_max_radius, spot_min_fade,
        spot_max_fade, spot_hue_var, spot_bright_var;
    int spot_col[3];
    double line_length;
    int spot_seed, both_sides;
    double probs[4];
};

// list: 0 cool, 1 warm, 2 more; item 1..9 (anything else is the first).
OrriselLook orrisel_look(int list, int item);
