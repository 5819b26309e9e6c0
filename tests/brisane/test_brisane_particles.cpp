// The particle records, shapes and drawing primitives of Kx-Brisane on
// their own: the allocator, the shape makers, the path walk and the blends.
#include "BrisaneParticles.h"
#include "KxImage.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(BrisaneShapes, LumpsAndStars) {
    tagPARTLUMP* l = part_lump_create(0);  // radius 0.01: one cell after the trim
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->width, 1);
    EXPECT_EQ(l->height, 1);
    EXPECT_EQ(l->cells[0], 32769);
    part_lump_destroy(l);

    l = part_lump_create(3);
    ASSERT_NE(l, nullptr);
    int n = l->width, c = n / 2;
    EXPECT_EQ(l->height, n);
    EXPECT_EQ(l->cells[c * n + c], 32769);
    for (int i = 0; i < n; ++i) EXPECT_EQ(l->cells[c * n + i], l->cells[i * n + c]) << i;  // symmetric
    EXPECT_LT(l->cells[c * n], l->cells[c * n + c - 1]);                                // falls off
    part_lump_destroy(l);

    tagPARTLUMP* s = part_star_create(5, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->width, 11);
    EXPECT_EQ(s->cells[5 * 11 + 5], 255 * 128);
    part_lump_destroy(s);

    // Stretching keeps the height and rounds the width.
    tagPARTLUMP* w = part_lump_create(4);
    tagPARTLUMP* a = part_aspect_correct(w, 1.5f);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->height, w->height);
    EXPECT_EQ(a->width, static_cast<int>(w->width * 1.5f + 0.5f));
    tagPARTLUMP* same = part_aspect_correct(w, 1.0f);
    EXPECT_EQ(std::vector<int>(same->cells, same->cells + 81), std::vector<int>(w->cells, w->cells + 81));
    part_lump_destroy(w);
    part_lump_destroy(a);
    part_lump_destroy(same);
}

TEST(BrisanePath, PolylinePixels) {
    float ox[16], oy[16];
    float x1[] = {2.4f}, y1[] = {3.6f};
    EXPECT_EQ(find_polyline_pixels(x1, y1, 1, ox, oy, 16), 1);
    // A segment whose ends round to one pixel gives it twice.
    float x2[] = {5.2f, 5.4f}, y2[] = {1.0f, 0.6f};
    ASSERT_EQ(find_polyline_pixels(x2, y2, 2, ox, oy, 16), 2);
    EXPECT_EQ(ox[0], 5);
    EXPECT_EQ(oy[1], 1);
    // Both ends included, one pixel a major step.
    float x3[] = {0, 6}, y3[] = {2, 0};
    ASSERT_EQ(find_polyline_pixels(x3, y3, 2, ox, oy, 16), 7);
    EXPECT_EQ(ox[6], 6);
    EXPECT_EQ(oy[6], 0);
    EXPECT_EQ(oy[1], 2);
    EXPECT_EQ(oy[2], 1);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(ox[i], i);
    // Pixels past the limit are dropped.
    EXPECT_EQ(find_polyline_pixels(x3, y3, 2, ox, oy, 4), 4);
}

TEST(BrisaneAllocator, ListsGrowAndFreeAll) {
    int state = 0;
    tagPARTSET* set = part_set_create(4, 3, &state);
    ASSERT_NE(set, nullptr);
    tagTHI* l = &set->lists[1];
    EXPECT_EQ(l->blob_count, 1);
    for (int i = 0; i < 5; ++i) {
        tagPART* p = part_alloc_thread(l, set->blob_size);
        ASSERT_NE(p, nullptr);
        p->next = l->live;
        if (!l->live) l->live_tail = p;
        l->live = p;
        l->live_count += 1;
    }
    EXPECT_EQ(l->blob_count, 2);
    part_set_free_all(set);
    EXPECT_EQ(l->live, nullptr);
    EXPECT_EQ(l->live_count, 0);
    int free_count = 0;
    for (tagPART* p = l->free_list; p; p = p->next) ++free_count;
    EXPECT_EQ(free_count, 8);
    part_set_destroy(set);
}

// A particle of lifetime 1 dies at its first update.
TEST(BrisaneAllocator, LifetimeOneDiesAtOnce) {
    int state = 0;
    tagPARTSET* set = part_set_create(8, 1, &state);
    ASSERT_NE(set, nullptr);
    tagTHI* l = &set->lists[0];
    tagPART* p = part_alloc_thread(l, 8);
    p->lifetime = 1;
    p->extinction = 10;
    l->live = l->live_tail = p;
    l->live_count = 1;
    float gradients[768] = {};
    part_update_list(set, l, gradients);
    EXPECT_EQ(l->live, nullptr);
    EXPECT_EQ(l->live_tail, nullptr);
    EXPECT_EQ(l->live_count, 0);
    EXPECT_EQ(l->free_list, p);
    part_set_destroy(set);
}

struct Canvas {
    ImageKx image{16, 16};
    Canvas() { image.Fill(0, 0, 0, 0); }
    PixelKx& at(int x, int y) { return image.rows[y][x]; }
    int lit() {
        int n = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) n += at(x, y).r || at(x, y).a;
        return n;
    }
};

TEST(BrisaneDrawing, PointsLinesLumpsAndSprites) {
    int state = 0;
    tagPARTSET* set = part_set_create(8, 1, &state);
    ASSERT_NE(set, nullptr);
    set->width = set->height = 16;
    set->fade_mode = 3;
    set->condensation = 1;
    tagPART p{};
    p.look = 1;
    p.x = 10.5f;  // drawn at pixel 11
    p.y = 4.0f;
    p.red = p.green = p.blue = 0x7fff;
    p.alpha = 40000;  // clamped before blending
    p.lifetime = p.extinction = 10;
    {
        Canvas c;
        part_render(set, &p, &c.image, 0, 15);
        EXPECT_EQ(c.lit(), 1);
        EXPECT_EQ(c.at(11, 4).r, 0x7fff);
        EXPECT_EQ(c.at(11, 4).a, 0x7fff);
    }
    {
        // A streak whose tail and head are one pixel draws nothing.
        Canvas c;
        part_anti_aliased_line(&c.image, 16, 16, 5, 5, 5, 5, 0x7fff, 0x7fff, 0x7fff, 0x7fff, 0, 15);
        EXPECT_EQ(c.lit(), 0);
        part_anti_aliased_line(&c.image, 16, 16, 2, 8, 9, 8, 0x7fff, 0x7fff, 0x7fff, 0x7fff, 0, 15);
        EXPECT_EQ(c.at(2, 8).r, 0);  // intensity rises from 0 at the tail
        EXPECT_GT(c.at(9, 8).r, c.at(5, 8).r);
    }
    {
        // A lump whose top row is the band's last row is still drawn there.
        tagPARTLUMP* l = part_lump_create(2);
        Canvas c;
        int h = l->height;
        part_anti_aliased_lump(&c.image, 16, 16, 8, 6 + h / 2, 0x7fff, 0x7fff, 0x7fff, 0x7fff, l, 0, 6);
        EXPECT_GT(c.lit(), 0);
        for (int x = 0; x < 16; ++x) EXPECT_EQ(c.at(x, 7).a, 0);
        part_lump_destroy(l);
    }
    {
        // Punch Back: black cells leave the background as it was.
        tagPARTLUMP sprite{3, 1, nullptr};
        int cells[3] = {0, 0xff, 0xffffff};
        sprite.cells = cells;
        Canvas c;
        for (int x = 0; x < 16; ++x) c.at(x, 3) = PixelKx{1000, 2000, 3000, 4000};
        part_anti_aliased_image(&c.image, 16, 16, 8, 3, 0x7fff, &sprite, 3, 0, 15);
        EXPECT_EQ(c.at(7, 3).r, 1000);
        EXPECT_EQ(c.at(7, 3).g, 2000);
        EXPECT_EQ(c.at(9, 3).r, (255 * 128 * 0x8000 + 1000 * 128) >> 15);
        EXPECT_GT(c.at(8, 3).r, 1000);
    }
    part_set_destroy(set);
}

}  // namespace

namespace {

// Births of one path shared among three lists, and a birth pass that makes
// exactly what its list was given.
TEST(BrisaneBirthPass, SharesAndCounts) {
    int state = 0;
    tagPARTSET* set = part_set_create(16, 3, &state);
    ASSERT_NE(set, nullptr);
    std::vector<float> table(kPartRandomSize);
    for (int i = 0; i < kPartRandomSize; ++i) table[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
    set->random = table.data();
    set->pixel_aspect = set->second_aspect = 1;
    set->lifetime = set->extinction = 10;
    set->look = 1;
    set->velocity_scale = 1;
    float xs[] = {4, 5, 6}, ys[] = {2, 2, 2};
    part_share_births(set, 7, xs, ys, 3);
    EXPECT_EQ(set->lists[0].births_wanted, 2);
    EXPECT_EQ(set->lists[1].births_wanted, 2);
    EXPECT_EQ(set->lists[2].births_wanted, 3);
    for (int i = 0; i < 3; ++i) part_create_list(set, &set->lists[i]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(set->lists[i].live_count, set->lists[i].births_wanted) << i;
    // Every particle sits on the path (radius 0) and moves along it.
    for (tagPART* p = set->lists[2].live; p; p = p->next) {
        EXPECT_GE(p->x, 4);
        EXPECT_LE(p->x, 6);
        EXPECT_FLOAT_EQ(p->y, 2);
        EXPECT_NEAR(p->vx, 2, 1e-5);
        EXPECT_NEAR(p->vy, 0, 1e-5);
    }
    // A negative total gives nothing; lifetimes below 1 waste every attempt.
    part_set_free_all(set);
    part_share_births(set, -4, xs, ys, 3);
    set->lifetime = 0.2f;
    for (int i = 0; i < 3; ++i) part_create_list(set, &set->lists[i]);
    part_share_births(set, 6, xs, ys, 3);
    for (int i = 0; i < 3; ++i) part_create_list(set, &set->lists[i]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(set->lists[i].live_count, 0) << i;
    part_set_destroy(set);
}

}  // namespace
