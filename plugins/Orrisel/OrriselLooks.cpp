// The 27 ready-made looks of the three look lists. Each look sets the same
// 78 controls; the values are host values (percent for sizes and positions,
// bytes for colours, list items from 0).
#include "Orrisel.h"

#include "OrriselLooks.h"

namespace {

// These three enums count from 0, while the host lists count from 1: apply_look adds 1 to
// beam_dom, the profiles and ring_type when it writes them. PROF_TIGHT, 3 here, therefore selects
// item 4 of the host list. Keep the order in step with those lists, since a renumbered entry
// silently picks another item.
enum { DOM_NONE = 0, DOM_HORIZONTAL = 1 };
enum { PROF_LINEAR = 0, PROF_HERMITE = 1, PROF_COSINE = 2, PROF_TIGHT = 3 };
enum { OUT_RING = 0, IN_RING = 1, SYM_RING = 2 };

// Each look starts here, directly or through graphic_family, and then overwrites what differs. A
// value changed in this function therefore carries over to each look that does not set that field
// itself. Cool item 1 is this look with nothing changed.
OrriselLook cool_base() {
    // The empty braces zero the whole struct, so a field added to OrriselLook but not assigned
    // below reaches the looks as 0 and not as an indeterminate value.
    OrriselLook l{};
    l.pos_x = 27, l.pos_y = 64, l.light_bright = 0.5;
    l.light_col[0] = 255, l.light_col[1] = 255, l.light_col[2] = 255;
    l.light_clip_frac = 0, l.contrast = 1;
    l.fbackfill = 1, l.gbackfill = 0, l.use_obscure = 0, l.tracking = 0;
    l.flare = 1, l.beams = 30;
    l.flare_col[0] = 62, l.flare_col[1] = 116, l.flare_col[2] = 255;
    l.bright = 0.4, l.rotation = 0, l.flare_distort = 1, l.scale = 1;
    // Mixed units: apply_look divides the radii by 100, so 42 and 94 become 0.42 and 0.94, but it
    // passes the four width values through unchanged, so 0.01 stays 0.01.
    l.min_radius = 42, l.max_radius = 94, l.min_width = 0.01, l.max_width = 0.05;
    l.start_width = 0.4, l.end_width = 0.5;
    l.special_bright = 2, l.special_length = 2, l.special_width = 2, l.harmonics = 0;
    l.spectral_frac = 0, l.spectral_cycles = 1, l.spectral_phase = 0, l.flare_seed = 12345;
    l.beam_dom = DOM_HORIZONTAL, l.symmetric = 1, l.profile = PROF_HERMITE;
    l.glow = 0, l.glow_radius = 15, l.glow_fade = 20, l.glow_bright = 1;
    l.glow_col[0] = 62, l.glow_col[1] = 54, l.glow_col[2] = 255;
    l.glow_profile = PROF_COSINE, l.glow_distort = 1;
    l.ring = 0, l.ring_radius = 50, l.ring_fade = 80, l.ring_bright = 1;
    l.ring_col[0] = 255, l.ring_col[1] = 255, l.ring_col[2] = 255;
    l.ring_distort = 2, l.ring_rotation = 0, l.ring_type = SYM_RING, l.ring_sides = 0;
    l.ring_sf = 1, l.ring_sc = 1, l.ring_sp = 0.88, l.ring_profile = PROF_HERMITE, l.ring_pos = 0;
    l.fringe_seed = 12345, l.fringe_freq = 1, l.fringe_amp = 1;
    l.secondaries = 0, l.spots = 30, l.spot_sides = 0;
    l.spot_bright = 1, l.spot_scale = 1, l.spot_rotation = 0, l.spot_distort = 1;
    // All four are percent, small as they look: apply_look turns the radii 0.2 and 5 into 0.002
    // and 0.05, and the fades 0.5 and 1 into 0.005 and 0.01.
    l.spot_min_radius = 0.2, l.spot_max_radius = 5, l.spot_min_fade = 0.5, l.spot_max_fade = 1;
    l.spot_hue_var = 0.5, l.spot_bright_var = 0.5;
    l.spot_col[0] = 62, l.spot_col[1] = 54, l.spot_col[2] = 255;
    l.line_length = 2, l.spot_seed = 12345, l.both_sides = 0;
    // The order is fixed by apply_look, which hands the four entries to the disk, out ring, in
    // ring and symmetric ring controls in turn.
    l.probs[0] = 1, l.probs[1] = 0, l.probs[2] = 0, l.probs[3] = 1;
    return l;
}

// The switches that tell the looks apart.
void switches(OrriselLook& l, int flare, int glow, int gback, int ring, int secs, int beams, int seed, int harm,
              double sf, int ring_type, int spots, double contrast) {
    // Twelve fields are overwritten on each call, so a look has to make its own changes to any of
    // them after this call or lose them. The arguments are positional and nearly all int, so two
    // swapped numbers still compile. The sf argument goes to the flare's spectral_frac; the ring's
    // own ring_sf is not touched here.
    l.flare = flare, l.glow = glow, l.gbackfill = gback, l.ring = ring, l.secondaries = secs;
    l.beams = beams, l.flare_seed = seed, l.harmonics = harm, l.spectral_frac = sf;
    l.ring_type = ring_type, l.spots = spots, l.contrast = contrast;
}

// Takes three RGB triples in bytes, in the order flare, glow, spots. The light and ring colours
// are left alone, so they keep the white that cool_base gave them. A second call replaces all nine
// numbers of the first.
void colours(OrriselLook& l, int fr, int fg, int fb, int gr, int gg, int gb, int sr, int sg, int sb) {
    l.flare_col[0] = fr, l.flare_col[1] = fg, l.flare_col[2] = fb;
    l.glow_col[0] = gr, l.glow_col[1] = gg, l.glow_col[2] = gb;
    l.spot_col[0] = sr, l.spot_col[1] = sg, l.spot_col[2] = sb;
}

// The second and third fully given looks share most of their values.
OrriselLook graphic_family() {
    // Both looks built on this pass 0 for the ring and the secondaries in switches, yet the ring,
    // fringe and spot values still matter: apply_look writes them to the controls whatever the
    // switches say, so they are the settings found there when either part is turned on later.
    OrriselLook l = cool_base();
    l.ring_radius = 60, l.ring_fade = 121, l.ring_bright = 0.94, l.ring_distort = 2.61, l.ring_rotation = 113;
    l.ring_sf = 0.2, l.ring_sc = 1.25, l.ring_sp = 0.6;
    l.fringe_seed = 3440713, l.fringe_freq = 2.75, l.fringe_amp = 0.187;
    l.spot_scale = 0.14, l.spot_rotation = 99, l.spot_min_radius = 0.1, l.spot_min_fade = 0.01;
    l.spot_bright_var = 1, l.line_length = 2.21;
    return l;
}

// Warm item 8. It comes from graphic_family and not from the warm palette, so it has to state its
// colours, beam layout and glow itself. What it leaves out, such as the ring and fringe values,
// comes from graphic_family or, behind that, cool_base.
OrriselLook rainbow_star() {
    OrriselLook l = graphic_family();
    l.pos_x = 72, l.pos_y = 72;
    switches(l, 1, 1, 0, 0, 0, 5, 2522114, 0, 1, SYM_RING, 45, 1);
    l.fbackfill = 1;
    colours(l, 255, 255, 255, 255, 185, 128, 255, 89, 4);
    l.bright = 0.38, l.rotation = 177, l.scale = 1.939, l.min_radius = 31, l.max_radius = 51;
    l.min_width = 0.101, l.max_width = 0.169, l.start_width = 5, l.end_width = 3.8;
    l.special_bright = 2.36, l.special_length = 1.29, l.special_width = 1.34;
    l.beam_dom = DOM_NONE, l.profile = PROF_LINEAR;
    l.glow_radius = 3.7, l.glow_fade = 28, l.glow_bright = 1.32, l.glow_profile = PROF_TIGHT;
    // The spot radius limit is a percentage that may pass 100: 236 becomes 2.36 in apply_look, and
    // the fade limit 11 becomes 0.11.
    l.spot_bright = 0.45, l.spot_max_radius = 236, l.spot_max_fade = 11, l.spot_hue_var = 1;
    l.spot_seed = 1281365;
    l.probs[0] = 1, l.probs[1] = 0, l.probs[2] = 0, l.probs[3] = 0.5;
    return l;
}

// Item 3 of the third list, and the one look that sets fbackfill to 0. Unlike rainbow_star it
// leaves the three special_ values alone, so they stay at cool_base's 2.
OrriselLook graphic() {
    OrriselLook l = graphic_family();
    l.pos_x = 40, l.pos_y = 60;
    switches(l, 1, 1, 0, 0, 0, 5, 0, 2, 0, SYM_RING, 68, 1.5);
    l.fbackfill = 0;
    colours(l, 63, 84, 213, 17, 42, 95, 179, 179, 255);
    l.bright = 1.5, l.rotation = 0, l.scale = 0.8, l.min_radius = 43, l.max_radius = 90;
    l.min_width = 0.076, l.max_width = 0.15, l.start_width = 1.18, l.end_width = 0.1;
    l.beam_dom = DOM_NONE, l.profile = PROF_HERMITE;
    l.glow_radius = 0, l.glow_fade = 60, l.glow_bright = 1.24, l.glow_profile = PROF_TIGHT;
    l.spot_bright = 0.49, l.spot_max_radius = 39, l.spot_max_fade = 8.2, l.spot_hue_var = 0.16;
    l.spot_seed = 12345;
    l.probs[0] = 1, l.probs[1] = 1, l.probs[2] = 1, l.probs[3] = 1;
    return l;
}

// Item 1 has no case and falls to default, which leaves the base look as it is. The other items
// first set the twelve switches and then adjust single values; only items 7 and 8 also replace the
// base colours.
OrriselLook cool_look(int item) {
    OrriselLook l = cool_base();
    switch (item) {
        case 2: switches(l, 1, 0, 0, 0, 0, 56, 12345, 0, 0, SYM_RING, 71, 2); l.max_radius = 120; break;
        case 3:
            switches(l, 1, 0, 0, 1, 1, 56, 5813615, 0, 0, SYM_RING, 71, 1);
            // Both radii have to move together: the base minimum of 42 would lie above the new
            // maximum of 40, so it is lowered to 15.
            l.max_radius = 40, l.min_radius = 15, l.ring_radius = 30, l.ring_fade = 40;
            break;
        case 4:
            switches(l, 1, 1, 0, 0, 1, 26, 5813615, 0, 0, SYM_RING, 45, 1);
            l.glow_radius = 6, l.glow_fade = 18;
            break;
        case 5:
            switches(l, 1, 0, 0, 0, 0, 244, 12345, 0, 0, SYM_RING, 45, 2);
            l.bright = 0.2, l.max_width = 0.08;
            break;
        case 6: switches(l, 1, 0, 0, 1, 0, 67, 12345, 0, 0, OUT_RING, 45, 1); l.ring_sf = 0.5; break;
        case 7:
            switches(l, 1, 1, 0, 0, 1, 67, 12345, 0, 0, OUT_RING, 23, 1);
            colours(l, 40, 80, 255, 30, 60, 255, 80, 120, 255);
            break;
        case 8:
            switches(l, 1, 1, 0, 1, 1, 67, 12345, 0, 0, SYM_RING, 23, 1.25);
            colours(l, 150, 70, 255, 120, 40, 200, 170, 90, 255);
            break;
        case 9:
            switches(l, 1, 1, 1, 1, 0, 45, 289432, 0, 0, SYM_RING, 23, 1);
            // 4 is one past the last named profile; with the 1 added in apply_look it selects item
            // 5 of the glow profile list.
            l.ring_radius = 35, l.ring_fade = 45, l.glow_profile = 4;  // the Halo profile
            break;
        default: break;
    }
    return l;
}

// The warm palette goes in before the switch so that items 4, 5 and 6 can replace it with their
// own colours. Item 8 returns another look outright, and nothing prepared in l reaches it.
OrriselLook warm_look(int item) {
    OrriselLook l = cool_base();
    colours(l, 255, 170, 80, 255, 140, 50, 255, 120, 40);
    switch (item) {
        case 1: switches(l, 1, 0, 0, 0, 1, 54, 5813615, 0, 0, SYM_RING, 45, 1); l.bright = 0.8; break;
        case 2:
            switches(l, 1, 0, 0, 0, 1, 54, 5813615, 0, 0, SYM_RING, 45, 1);
            // Only the maximum moves, to 1.5 after the division by 100; the base minimum of 42
            // stays below it.
            l.max_radius = 150, l.bright = 0.6;
            break;
        case 3:
            switches(l, 1, 1, 0, 0, 1, 54, 5813615, 0, 0, SYM_RING, 53, 1);
            l.profile = PROF_COSINE;
            break;
        case 4:
            switches(l, 1, 1, 1, 1, 1, 459, 7483560, 0, 0, OUT_RING, 8, 1);
            colours(l, 255, 200, 120, 255, 160, 90, 255, 180, 110);
            l.bright = 0.15;
            break;
        case 5: switches(l, 1, 1, 1, 0, 1, 56, 12345, 0, 0, OUT_RING, 45, 1); colours(l, 255, 200, 60, 255, 180, 40, 255, 190, 60); break;
        case 6: switches(l, 1, 1, 1, 0, 1, 34, 454807, 0, 0, OUT_RING, 45, 1); colours(l, 255, 70, 40, 255, 40, 20, 255, 60, 30); break;
        case 7: switches(l, 1, 1, 0, 0, 1, 67, 454807, 0, 0, OUT_RING, 45, 1); l.bright = 0.7; break;
        case 8: return rainbow_star();
        case 9: switches(l, 1, 0, 0, 0, 1, 29, 454807, 0, 0.46, SYM_RING, 45, 1); break;
        default: break;
    }
    return l;
}

OrriselLook more_look(int item) {
    // Item 3 leaves before the pale palette is built, because graphic carries its own colours.
    // That is why the switch below has no case 3.
    if (item == 3) return graphic();
    OrriselLook l = cool_base();
    colours(l, 255, 255, 255, 230, 230, 255, 200, 200, 255);
    switch (item) {
        case 1: switches(l, 1, 1, 0, 0, 1, 122, 12345, 0, 0.31, SYM_RING, 68, 1); break;
        case 2: switches(l, 1, 1, 0, 0, 0, 2, 123038, 0, 0.55, SYM_RING, 68, 1); l.beam_dom = DOM_NONE; break;
        case 4:
            switches(l, 1, 0, 0, 0, 0, 89, 1777884, 2, 0, SYM_RING, 68, 1.5);
            // As in the third cool look, the minimum drops along with the maximum, because the
            // base value of 42 would exceed 30.
            l.max_radius = 30, l.min_radius = 12;
            break;
        case 5: switches(l, 1, 1, 0, 1, 1, 3, 0, 0, 0, SYM_RING, 27, 1); l.beam_dom = DOM_NONE; break;
        case 6: switches(l, 1, 1, 0, 1, 0, 3, 413461, 0, 0, SYM_RING, 27, 1); break;
        case 7: switches(l, 1, 1, 0, 1, 1, 18, 413461, 0, 0, SYM_RING, 31, 1); break;
        case 8: switches(l, 1, 1, 0, 1, 1, 1, 413461, 0, 0, SYM_RING, 31, 1); break;
        case 9: switches(l, 1, 1, 0, 0, 1, 12, 0, 0, 0, SYM_RING, 31, 0.5); l.beam_dom = DOM_NONE; break;
        default: break;
    }
    return l;
}

}  // namespace

// The item is brought into range before the dispatch, so the three builders only see 1 to 9: item
// 0 or 12 gives the first look of the list. A list number other than 1 or 2 gives the cool list.
OrriselLook orrisel_look(int list, int item) {
    if (item < 1 || item > 9) item = 1;
    switch (list) {
        case 1: return warm_look(item);
        case 2: return more_look(item);
        default: return cool_look(item);
    }
}

namespace {

// Stretches a byte to 15 bits by filling the low bits from the byte's own top bits, so both ends
// map exactly: 0 stays 0 and 255 gives 32640 | 127 = 32767, or 0x7fff. A plain shift by 7 would
// stop at 32640. 128 gives 16384 | 64 = 16448. The input must lie in 0 to 255.
unsigned short channel15(int byte) { return static_cast<unsigned short>((byte << 7) | (byte >> 1)); }

// A template, so that any control class whose SetValue takes a time and four channels will do. The
// fourth channel is 0x7fff, the value channel15 gives for a full byte.
template <class C>
void set_colour(C& c, const int rgb[3]) {
    c.SetValue(-1, channel15(rgb[0]), channel15(rgb[1]), channel15(rgb[2]), 0x7fff);
}

}  // namespace

// Converts host values to control values in one pass: percentages are divided by 100, zero-based
// list items get 1 added, colours go through set_colour and the rest pass unchanged. Every field
// is written, so nothing of a previously chosen look survives in these controls. A field added to
// OrriselLook needs a line here as well, or it has no effect.
void Orrisel::apply_look(int list, int item) {
    const OrriselLook l = orrisel_look(list, item);
    const double t = -1;
    light_pos.SetValue(t, l.pos_x / 100, l.pos_y / 100);
    light_bright.SetValue(t, l.light_bright);
    set_colour(light_colour, l.light_col);
    light_clip_frac.SetValue(t, l.light_clip_frac);
    contrast.SetValue(t, l.contrast);
    fbackfill.SetValue(t, l.fbackfill);
    gbackfill.SetValue(t, l.gbackfill);
    use_obscure.SetValue(t, l.use_obscure);
    tracking.SetValue(t, l.tracking);
    flare_on.SetValue(t, l.flare);
    beams.SetValue(t, l.beams);
    set_colour(flare_colour, l.flare_col);
    flare_bright.SetValue(t, l.bright);
    flare_rotation.SetValue(t, l.rotation);
    flare_distort.SetValue(t, l.flare_distort);
    flare_scale.SetValue(t, l.scale);
    min_radius.SetValue(t, l.min_radius / 100);
    max_radius.SetValue(t, l.max_radius / 100);
    min_width.SetValue(t, l.min_width);
    max_width.SetValue(t, l.max_width);
    start_width.SetValue(t, l.start_width);
    end_width.SetValue(t, l.end_width);
    special_bright.SetValue(t, l.special_bright);
    special_length.SetValue(t, l.special_length);
    special_width.SetValue(t, l.special_width);
    flare_harmonics.SetValue(t, l.harmonics);
    spectral_frac.SetValue(t, l.spectral_frac);
    spectral_cycles.SetValue(t, l.spectral_cycles);
    spectral_phase.SetValue(t, l.spectral_phase);
    flare_seed.SetValue(t, l.flare_seed);
    // From 0-based to 1-based: DOM_HORIZONTAL, 1, is stored as item 2. The profiles and the ring
    // type below follow the same rule.
    beam_dom.SetValue(t, l.beam_dom + 1);
    symmetric_beams.SetValue(t, l.symmetric);
    flare_profile.SetValue(t, l.profile + 1);
    glow_on.SetValue(t, l.glow);
    glow_radius.SetValue(t, l.glow_radius / 100);
    glow_fade.SetValue(t, l.glow_fade / 100);
    glow_bright.SetValue(t, l.glow_bright);
    set_colour(glow_colour, l.glow_col);
    glow_profile.SetValue(t, l.glow_profile + 1);
    glow_distort.SetValue(t, l.glow_distort);
    ring_on.SetValue(t, l.ring);
    ring_radius.SetValue(t, l.ring_radius / 100);
    ring_fade.SetValue(t, l.ring_fade / 100);
    ring_bright.SetValue(t, l.ring_bright);
    set_colour(ring_colour, l.ring_col);
    ring_distort.SetValue(t, l.ring_distort);
    ring_rotation.SetValue(t, l.ring_rotation);
    ring_type.SetValue(t, l.ring_type + 1);
    ring_sides.SetValue(t, l.ring_sides);
    ring_spectral_frac.SetValue(t, l.ring_sf);
    ring_spectral_cycles.SetValue(t, l.ring_sc);
    ring_spectral_phase.SetValue(t, l.ring_sp);
    ring_profile.SetValue(t, l.ring_profile + 1);
    ring_pos.SetValue(t, l.ring_pos);
    fringe_seed.SetValue(t, l.fringe_seed);
    fringe_freq.SetValue(t, l.fringe_freq);
    fringe_amp.SetValue(t, l.fringe_amp);
    secondaries_on.SetValue(t, l.secondaries);
    spots.SetValue(t, l.spots);
    spot_sides.SetValue(t, l.spot_sides);
    spot_bright.SetValue(t, l.spot_bright);
    spot_scale.SetValue(t, l.spot_scale);
    spot_rotation.SetValue(t, l.spot_rotation);
    spot_distort.SetValue(t, l.spot_distort);
    spot_min_radius.SetValue(t, l.spot_min_radius / 100);
    spot_max_radius.SetValue(t, l.spot_max_radius / 100);
    spot_min_fade.SetValue(t, l.spot_min_fade / 100);
    spot_max_fade.SetValue(t, l.spot_max_fade / 100);
    spot_hue_var.SetValue(t, l.spot_hue_var);
    spot_bright_var.SetValue(t, l.spot_bright_var);
    set_colour(spot_colour, l.spot_col);
    line_length.SetValue(t, l.line_length);
    spot_seed.SetValue(t, l.spot_seed);
    spots_both_sides.SetValue(t, l.both_sides);
    spot_disk_prob.SetValue(t, l.probs[0]);
    spot_out_ring_prob.SetValue(t, l.probs[1]);
    spot_in_ring_prob.SetValue(t, l.probs[2]);
    spot_sym_ring_prob.SetValue(t, l.probs[3]);
    // The values went in without their callbacks: what they shape is made
    // again at the next frame.
    remake_flare = remake_spots = remake_fringe = 1;
}

void Orrisel::FlarePresetACB(ListControlKx* c, double) {
    // Every cool look is the base look with its own values written over it.
    apply_look(0, 1);
    // Item 1 is the base look, already in place by now. For a higher item the second call writes
    // the same controls again, and its values are the ones that remain.
    if (c->value > 1) apply_look(0, c->value);
}

// The list value goes through unchecked because orrisel_look turns anything outside 1 to 9 into
// item 1.
void Orrisel::FlarePresetBCB(ListControlKx* c, double) { apply_look(1, c->value); }

void Orrisel::FlarePresetCCB(ListControlKx* c, double) { apply_look(2, c->value); }
