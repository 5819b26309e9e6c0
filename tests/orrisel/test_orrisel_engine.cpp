// Orrisel's engine on its own: star arms, secondary spots, polygon radii,
// the spectral and fringe tables, the coordinate conventions and the
// tracker's template and search rules.
#include "Orrisel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

namespace {

// Cut short after seven decimals, so it lies about 7e-9 below the real value. Arm angles are
// checked against it as an upper bound, so an angle of exactly 2 * M_PI would fail.
constexpr double kTwoPi = 6.2831853;

// A fresh engine with known settings, written straight into its fields. The tests below derive
// their expected numbers from these: lengths from the radii 0.3 and 0.6, widths from 0.01 and
// 0.05, and dominant arms from the factor 2.
struct Engine {
    std::unique_ptr<Orrisel> e = std::make_unique<Orrisel>();
    Engine() {
        e->flare_aspect = 1.0;
        e->light_x = 0.4;
        e->light_y = -0.2;
        e->line_len = 2;
        e->min_radius_v = 0.3;
        e->max_radius_v = 0.6;
        e->min_width_v = 0.01;
        e->max_width_v = 0.05;
        e->start_width_v = e->end_width_v = 1;
        e->special_length_v = e->special_width_v = 2;
        e->flare_scale_v = 1;
    }
    // Sets the inputs that vary between cases, rebuilds the star and hands back the engine's own
    // pointer. Callers must not delete it and should keep the Engine alive while they read the
    // arms.
    FlareObject* star(int beams, int dom, bool symmetric, int seed, int harmonics, bool fill_back) {
        e->beams_v = beams;
        e->beam_dominance = dom;
        e->symmetric_v = symmetric;
        e->flare_seed_v = seed;
        e->flare_harmonics_v = harmonics;
        e->fill_back_v = fill_back;
        e->make_primary_flare();
        return e->primary_flare;
    }
};

// Keeps the order of the linked list, which the fill-back test relies on. The pointers are
// borrowed from the flare; a flare without arms gives an empty vector, but f itself must not be
// null.
std::vector<const ArmObject*> arms_of(const FlareObject* f) {
    std::vector<const ArmObject*> v;
    for (const ArmObject* a = f->arms; a; a = a->next) v.push_back(a);
    return v;
}

TEST(OrriselArms, CountsBySeedSymmetryDominanceAndHarmonics) {
    struct Case {
        const char* why;
        int beams, dom;
        bool symmetric;
        int seed, harmonics;
        int arms, special;
    } cases[] = {
        {"one unseeded symmetric beam has no mirror", 1, 1, true, 0, 0, 1, 0},
        {"both dominances, symmetric: four dominant arms", 4, 4, true, 0, 0, 8, 4},
        {"horizontal dominance without symmetry: one dominant arm", 4, 2, false, 0, 0, 5, 1},
        {"three harmonic sets of an unseeded star", 4, 1, false, 0, 3, 4 + 4 + 8 + 16, 0},
        {"harmonics only for unseeded stars", 4, 1, false, 99, 3, 4, 0},
        {"seeded symmetric arms are mirrored", 7, 1, true, 99, 0, 14, 0},
    };
    for (const Case& c : cases) {
        // A new engine for each row, so that no setting or arm list carries over from the row
        // before.
        Engine g;
        FlareObject* f = g.star(c.beams, c.dom, c.symmetric, c.seed, c.harmonics, false);
        auto arms = arms_of(f);
        EXPECT_EQ(static_cast<int>(arms.size()), c.arms) << c.why;
        EXPECT_EQ(std::count_if(arms.begin(), arms.end(), [](const ArmObject* a) { return a->special; }), c.special)
            << c.why;
        for (const ArmObject* a : arms) {
            EXPECT_GE(a->angle, 0) << c.why;
            EXPECT_LE(a->angle, kTwoPi) << c.why;
        }
    }
}

TEST(OrriselArms, DominantArmsAndHarmonicLengths) {
    Engine g;
    auto arms = arms_of(g.star(4, 4, true, 0, 0, false));
    std::vector<double> special;
    for (const ArmObject* a : arms)
        if (a->special) {
            // A dominant arm takes the larger radius and width times the special factors: 2 * 0.6
            // = 1.2 long and 2 * 0.05 = 0.1 wide.
            special.push_back(a->angle * 180 / M_PI);
            EXPECT_DOUBLE_EQ(a->length, 2 * 0.6);
            EXPECT_DOUBLE_EQ(a->width, 2 * 0.05);
        }
    // Sorting makes the check independent of list order. The arms must then stand at 0, 90, 180
    // and 270 degrees; one stored as 360 instead of 0 would fail.
    std::sort(special.begin(), special.end());
    ASSERT_EQ(special.size(), 4u);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(special[k], 90.0 * k, 1e-5);

    arms = arms_of(g.star(4, 1, false, 0, 3, false));
    std::map<double, int> lengths;
    // Lengths are taken relative to the smaller radius 0.3 and rounded to three decimals, so that
    // rounding noise cannot split one length into several map keys. Each harmonic set is 0.8 times
    // as long as the one before: 0.8, 0.64, 0.512.
    for (const ArmObject* a : arms) ++lengths[std::round(a->length / 0.3 * 1000) / 1000];
    EXPECT_EQ(lengths, (std::map<double, int>{{1.0, 4}, {0.8, 4}, {0.64, 8}, {0.512, 16}}));
}

TEST(OrriselArms, SeededArmsStayInTheirRangesAndFillBackWidensTheLaterHalf) {
    Engine g;
    g.e->min_radius_v = 0.9;  // given the wrong way round
    g.e->max_radius_v = 0.3;
    auto arms = arms_of(g.star(10, 1, false, 4242, 0, true));
    ASSERT_EQ(arms.size(), 10u);
    // The list runs from the last arm made to the first: arms 6..9 are wide.
    for (int k = 0; k < 10; ++k) {
        // Turns the list position into the order of making: k = 0 is arm 9, k = 9 is arm 0.
        int i = 9 - k;
        const ArmObject* a = arms[k];
        EXPECT_GE(a->length, 0.3);
        EXPECT_LE(a->length, 0.9);
        // With ten beams, arms 6 to 9 must be 0.1 to 0.5 wide and the others 0.01 to 0.05. The two
        // ranges do not overlap, so an arm widened on the wrong side of the split fails a bound.
        // The 1e-12 allows for rounding in the product.
        double scale = i > 5 ? 10 : 1;
        EXPECT_GE(a->width, 0.01 * scale - 1e-12) << i;
        EXPECT_LE(a->width, 0.05 * scale + 1e-12) << i;
    }
    // The same seed gives the same star on the next frame.
    std::vector<double> angles;
    // The angles are copied as plain numbers before the star is rebuilt, so the comparison does
    // not depend on the first set of arms surviving the second call.
    for (const ArmObject* a : arms) angles.push_back(a->angle);
    auto again = arms_of(g.star(10, 1, false, 4242, 0, true));
    ASSERT_EQ(again.size(), angles.size());
    for (size_t k = 0; k < angles.size(); ++k) EXPECT_EQ(angles[k], again[k]->angle);
}

TEST(OrriselSpots, CountPositionsAndTypes) {
    Engine g;
    Orrisel& e = *g.e;
    e.spot_count = 30;
    e.spots_both_sides_v = 1;
    e.spot_seed_v = 12345;
    // All the weight on the first entry makes every spot a disk, which the loop below checks. With
    // both sides switched on, a count of 30 gives 60 spots.
    e.spot_prob[0] = 1, e.spot_prob[1] = e.spot_prob[2] = e.spot_prob[3] = 0;
    e.spot_min_radius_v = 0.01, e.spot_max_radius_v = 0.05;
    e.spot_scale_v = 1, e.spot_distort_v = 1;
    e.make_spot_set();
    EXPECT_EQ(e.spot_total(), 60);
    bool below = false, above = false;
    for (const FlareObject* s = e.spot_list; s; s = s->next) {
        EXPECT_GE(s->line_position, -1);
        EXPECT_LE(s->line_position, 1);
        below |= s->line_position < 0;
        above |= s->line_position > 0;
        EXPECT_EQ(s->type, FLARE_DISK);
        EXPECT_GE(s->center_radius, 0.01);
        EXPECT_LE(s->center_radius, 0.05);
    }
    EXPECT_TRUE(below && above);

    // Half disks, half out-rings; no in-rings or symmetric rings.
    e.spot_prob[0] = 0.5, e.spot_prob[1] = 0.5;
    // Applies the new probabilities to the spots without another make_spot_set. The types are
    // drawn by chance, so the checks ask that both kinds occur, not that they split 30 to 30.
    e.adjust_spot_set();
    // Indexed directly by the spot's type, so it has to grow if a type above 5 is added.
    int types[6] = {};
    for (const FlareObject* s = e.spot_list; s; s = s->next) ++types[s->type];
    EXPECT_GT(types[2], 0);
    EXPECT_GT(types[3], 0);
    EXPECT_EQ(types[4] + types[5], 0);
}

TEST(OrriselSpots, LightOnTheCentreCollapsesTheLine) {
    Engine g;
    g.e->light_x = 0;
    g.e->light_y = 0;
    // Both ends and a point between them must land on the centre. A negative fraction times zero
    // may give -0.0, which still compares equal to 0.
    for (double f : {-1.0, 0.3, 1.0}) {
        double x, y;
        g.e->get_pos_from_linefrac(f, x, y);
        EXPECT_EQ(x, 0);
        EXPECT_EQ(y, 0);
    }
}

TEST(OrriselShapes, PolygonCornersLieOnTheCircle) {
    FlareObject f(3);
    const double pi = M_PI;
    // The factor is the expected shrinkage of both radii. Fewer than three sides leave the circle
    // alone. A triangle has corners at pi and pi / 3, and the middle of an edge at 2 * pi / 3,
    // where the factor is cos(pi / 3) = 0.5; a square's edge middle gives cos(pi / 4), about
    // 0.707.
    struct Case {
        int sides;
        double theta, factor;
    } cases[] = {{0, 1.0, 1}, {1, 2.0, 1}, {2, 3.0, 1}, {3, pi, 1}, {3, pi / 3, 1}, {3, 2 * pi / 3, 0.5},
                 {4, pi / 4, 1}, {4, pi / 2, std::cos(pi / 4)}};
    for (const Case& c : cases) {
        f.set_shape(c.sides);
        // ModifyRadii changes both radii in place, so they are set anew for each case. For the
        // triangle's edge middle, outer goes from 2 to 1 and inner from 1 to 0.5, and q must be
        // the reciprocal of the shortened outer radius, here 1.
        double outer = 2, inner = 1, q;
        Orrisel::ModifyRadii(c.theta, &f, outer, inner, 1.0, q);
        EXPECT_NEAR(outer, 2 * c.factor, 1e-6) << c.sides << " sides at " << c.theta;
        EXPECT_NEAR(inner, c.factor, 1e-6) << c.sides << " sides at " << c.theta;
        EXPECT_NEAR(q, 1.0 / outer, 1e-12);
    }
}

TEST(OrriselTables, SpectralColoursRepeatEveryUnit) {
    Orrisel e;
    double a[3], b[3];
    // Negative positions mirror about zero, so -0.3 matches 0.3 and not 0.7. Whole numbers above 1
    // fall on the far end: 2.0 matches 1.0, not 0.
    const double pairs[][2] = {{1.5, 0.5}, {-0.3, 0.3}, {2.25, 0.25}, {2.0, 1.0}};
    for (const auto& p : pairs) {
        e.get_spectral_colour(p[0], a[0], a[1], a[2]);
        e.get_spectral_colour(p[1], b[0], b[1], b[2]);
        for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(a[k], b[k]) << p[0];
    }
    // 0 is the red end (700 nm), 1 the violet end (400 nm).
    e.get_spectral_colour(0.0, a[0], a[1], a[2]);
    EXPECT_GT(a[0], a[1]);
    EXPECT_GT(a[0], a[2]);
    e.get_spectral_colour(1.0, b[0], b[1], b[2]);
    EXPECT_GT(b[2], b[1]);
    // The maximum is taken over all channels together, so a single channel may peak below 1.
    double mx = 0;
    for (const auto& ch : e.spectrum_table)
        for (double v : ch) {
            EXPECT_GE(v, 0);
            EXPECT_LE(v, 1);
            mx = std::max(mx, v);
        }
    EXPECT_DOUBLE_EQ(mx, 1.0);
}

TEST(OrriselTables, FringeTableSpansZeroToOneAndFollowsTheSeed) {
    Orrisel e;
    e.plane_height = 100;
    e.fringe_height = 100;
    e.fringe_freq_v = 1;
    e.fringe_seed_v = 12345;
    e.make_fringe_table();
    ASSERT_NE(e.fringe_table, nullptr);
    // Copied out because the table is made again below and the old pointer may not outlive that.
    std::vector<double> first(e.fringe_table, e.fringe_table + Orrisel::kFringeEntries);
    EXPECT_DOUBLE_EQ(*std::min_element(first.begin(), first.end()), 0.0);
    EXPECT_DOUBLE_EQ(*std::max_element(first.begin(), first.end()), 1.0);
    // Angles at the top of the range read the last entry, and a negative angle is held at the
    // first instead of wrapping round.
    EXPECT_DOUBLE_EQ(e.get_fringe_amplitude(kTwoPi), first.back());
    EXPECT_DOUBLE_EQ(e.get_fringe_amplitude(-1), first.front());
    e.fringe_seed_v = 54321;
    e.make_fringe_table();
    EXPECT_NE(std::vector<double>(e.fringe_table, e.fringe_table + Orrisel::kFringeEntries), first);
}

TEST(OrriselCoordinates, AspectAndRasterConventions) {
    // A is the image aspect times width over height: 200 / 100 * 1.0 = 2, and 100 / 100 * 2.0 = 2.
    // Flare x runs from -A at the first column to A at the last, so the 200-wide case maps column
    // 199 to 2.
    struct Case {
        int w, h;
        double aspect, A;
    } cases[] = {{100, 100, 1.0, 1.0}, {200, 100, 1.0, 2.0}, {100, 100, 2.0, 2.0}};
    for (const Case& c : cases) {
        Orrisel e;
        ImageKx in(c.w, c.h), out(c.w, c.h);
        out.aspect = c.aspect;
        out.aspect2 = 1.0;
        e.input.image = &in;
        e.result.image = &out;
        e.plane_width = c.w;
        e.plane_height = c.h;
        e.find_coord_xfm_consts();
        EXPECT_DOUBLE_EQ(e.flare_aspect, c.A);
        EXPECT_DOUBLE_EQ(e.raster_x_to_flare_norm(0), -c.A);
        EXPECT_DOUBLE_EQ(e.raster_x_to_flare_norm(c.w - 1), c.A);
        EXPECT_DOUBLE_EQ(e.raster_y_to_flare_norm(c.h - 1), 1.0);
        // Positions far outside the picture are held at the last column and at row 0.
        EXPECT_EQ(e.flare_norm_to_raster_x(10), c.w - 1);
        EXPECT_EQ(e.flare_norm_to_raster_y(-10), 0);
        double x, y, u, v;
        e.VESKO_norm_to_flare_norm(0.25, 0.75, x, y);
        e.flare_norm_to_VESKO_norm(x, y, u, v);
        EXPECT_DOUBLE_EQ(u, 0.25);
        EXPECT_DOUBLE_EQ(v, 0.75);
        // The images are declared after the engine and so are destroyed before it; detaching them
        // leaves the engine no dangling pointers when its own destructor runs.
        e.input.image = nullptr;
        e.result.image = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Tracker.

void fill(ImageKx& img, unsigned short v) {
    // Gives every pixel the same grey, with the fourth value fixed, so that no place in the image
    // differs from another.
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) img.rows[y][x] = {v, v, v, 0x7fff};
}

TEST(OrriselTrackerRules, TemplateSizesAreOddAndAtLeastThree) {
    ImageKx img(10, 10);
    fill(img, 1000);
    SimpleTracker t;
    // The sizes fit twice the radius in pixels, raised to an odd number and to at least 3. On this
    // 10-pixel image 0.2 gives 4, so 5; 0.05 gives 1, so 3; and 0.35 gives 7, which stays. An odd
    // size leaves a centre pixel with half pixels on each side.
    struct Case {
        double radius;
        int n;
    } cases[] = {{0.1, 3}, {0.2, 5}, {0.05, 3}, {0.35, 7}};
    for (const Case& c : cases) {
        ASSERT_EQ(t.set_template(&img, 0.5, 0.5, c.radius), 1);
        EXPECT_EQ(t.size, c.n) << c.radius;
        EXPECT_EQ(t.half, c.n / 2);
    }
    EXPECT_EQ(t.set_template(nullptr, 0.5, 0.5, 0.1), 0);
}

TEST(OrriselTrackerRules, FlatAreaGoesToTheLastCandidateAndNoTemplateChangesNothing) {
    ImageKx img(41, 31);
    fill(img, 5000);
    SimpleTracker t;
    double u, v;
    // No template is set yet, so the search reports 0, but it must still write the starting
    // position to u and v, which are uninitialised here.
    EXPECT_EQ(t.search(&img, 0.5, 0.5, 0.1, u, v), 0);
    EXPECT_EQ(u, 0.5);
    EXPECT_EQ(v, 0.5);
    ASSERT_EQ(t.set_template(&img, 0.5, 0.5, 0.05), 1);  // n = 5
    ASSERT_EQ(t.search(&img, 0.5, 0.5, 0.05, u, v), 1);  // N = 5 + 4 = 9, k = 4
    // In a flat image every candidate matches equally well, and on a tie the later one wins. The
    // start is pixel (20, 15), so the result is (24, 19), divided by width - 1 and height - 1.
    EXPECT_DOUBLE_EQ(u, (20 + 4) / 40.0);
    EXPECT_DOUBLE_EQ(v, (15 + 4) / 30.0);
}

TEST(OrriselTrackerRules, TemplateAtTheEdgeRepeatsTheEdgePixels) {
    ImageKx img(20, 20);
    fill(img, 0);
    img.rows[0][0] = {32767, 32767, 32767, 0x7fff};
    SimpleTracker t;
    ASSERT_EQ(t.set_template(&img, 0, 0, 0.1), 1);  // n = 5, centred on the corner
    // The weights 96, 128 and 32 add up to 256, so shifting right by 8 gives back exactly 32767
    // for this pixel.
    const int bright = (96 * 32767 + 128 * 32767 + 32 * 32767) >> 8;
    int count = 0;
    for (int k = 0; k < t.size * t.size; ++k) count += t.templ[k] == bright;
    EXPECT_EQ(count, 9);  // rows and columns -2..0 all read pixel (0, 0)
    double u, v;
    // The search starts at 0.1 * 19 = 1.9 pixels from the corner on each axis and has to come back
    // to the corner, where the repeated edge pixels match the template again.
    ASSERT_EQ(t.search(&img, 0.1, 0.1, 0.1, u, v), 1);
    EXPECT_NEAR(u, 0, 1e-9);
    EXPECT_NEAR(v, 0, 1e-9);
}

TEST(OrriselColour, HsvRoundTrip) {
    // The grey has no hue of its own, yet must come back unchanged. In the last colour red is
    // largest and blue exceeds green, which puts the hue just below a full turn, where it has to
    // wrap.
    const double colours[][3] = {{1, 0, 0}, {0.2, 0.6, 0.4}, {0.3, 0.3, 0.3}, {0.9, 0.1, 0.7}};
    for (const auto& c : colours) {
        double h, s, v, r, g, b;
        Orrisel::rgb_to_hsv(c[0], c[1], c[2], h, s, v);
        Orrisel::hsv_to_rgb(h, s, v, r, g, b);
        EXPECT_NEAR(r, c[0], 1e-12);
        EXPECT_NEAR(g, c[1], 1e-12);
        EXPECT_NEAR(b, c[2], 1e-12);
    }
}

}  // namespace
