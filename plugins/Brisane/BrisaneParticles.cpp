// Particle records, births, motion, shapes and drawing of the Brisane effect.
#include "BrisaneParticles.h"

#include "KxRandom.h"
#include "kx_heap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Keeps the particles of the effect in per-list pools and carries them from birth to pixels.
// part_set_create builds the pools and shape tables; part_share_births then hands each list its
// quota and path, which part_create_list turns into live records. part_update_list ages and moves
// them and gives dead ones back to the free list, and part_render draws one particle into a band
// of rows. The set's settings and random table are read by all lists, while each list owns its
// chains and its random counter. The tail pointer of a live chain must stay exact, since whole
// chains are spliced through it.
constexpr float kPi = 3.141592f;
// Colours, alpha and blend weights are 15-bit: 0x7fff is full, and products of two such values are
// brought back by a shift of 15.
constexpr int kMax15 = 0x7fff;

int clamp15(int v) { return v < 0 ? 0 : (v > kMax15 ? kMax15 : v); }

}  // namespace

// The set's blocks are the C library's (released with free); one that
// cannot be had is noted, so that the frame asking for it fails rather
// than drawing fewer particles than it should.
void* part_calloc(size_t n, size_t size) {
    // Callers lean on the zero fill: null pointers end the chains and let part_set_destroy take a
    // half-built set. A request for zero bytes may rightly give null, so it is not noted as a
    // shortage.
    void* p = std::calloc(n, size);
    if (!p && n && size) kx_note_out_of_memory(n * size);
    return p;
}

namespace {

// Peachey's published permutation of 0..255.
constexpr unsigned char kPerm[256] = {
    225, 155, 210, 108, 175, 199, 221, 144, 203, 116, 70,  213, 69,  158, 33,  252, 5,   82,  173, 133, 222, 139,
    174, 27,  9,   71,  90,  246, 75,  130, 91,  191, 169, 138, 2,   151, 194, 235, 81,  7,   25,  113, 228, 159,
    205, 253, 134, 142, 248, 65,  224, 217, 22,  121, 229, 63,  89,  103, 96,  104, 156, 17,  201, 129, 36,  8,
    165, 110, 237, 117, 231, 56,  132, 211, 152, 20,  181, 111, 239, 218, 170, 163, 51,  172, 157, 47,  80,  212,
    176, 250, 87,  49,  99,  242, 136, 189, 162, 115, 44,  43,  124, 94,  150, 16,  141, 247, 32,  10,  198, 223,
    255, 72,  53,  131, 84,  57,  220, 197, 58,  50,  208, 11,  241, 28,  3,   192, 62,  202, 18,  215, 153, 24,
    76,  41,  15,  179, 39,  46,  55,  6,   128, 167, 23,  188, 106, 34,  187, 140, 164, 73,  112, 182, 244, 195,
    227, 13,  35,  77,  196, 185, 26,  200, 226, 119, 31,  123, 168, 125, 249, 68,  183, 230, 177, 135, 160, 180,
    12,  1,   243, 148, 102, 166, 38,  238, 251, 37,  240, 126, 64,  74,  161, 40,  184, 149, 171, 178, 101, 66,
    29,  59,  146, 61,  254, 107, 42,  86,  154, 4,   236, 232, 120, 21,  233, 209, 45,  98,  193, 114, 78,  19,
    206, 14,  118, 127, 48,  79,  147, 85,  30,  207, 219, 54,  88,  234, 190, 122, 95,  67,  143, 109, 137, 214,
    145, 93,  92,  100, 245, 0,   216, 186, 60,  83,  105, 97,  204, 52};

// Gives a w x h grid of zero cells, or null with nothing left allocated. The zero start matters to
// p_resizeimage, which ORs its byte lanes into the cells. The caller owns the result and releases
// it with part_lump_destroy.
tagPARTLUMP* lump_new(int w, int h) {
    auto* l = static_cast<tagPARTLUMP*>(part_calloc(1, sizeof(tagPARTLUMP)));
    if (!l) return nullptr;
    l->cells = static_cast<int*>(part_calloc(static_cast<size_t>(w) * h, sizeof(int)));
    if (!l->cells) {
        std::free(l);
        return nullptr;
    }
    l->width = w;
    l->height = h;
    return l;
}

}  // namespace

// ---------------------------------------------------------------------------
// Allocation.

tagPARTBLOB* part_blob_create(int count) {
    auto* b = static_cast<tagPARTBLOB*>(part_calloc(1, sizeof(tagPARTBLOB)));
    if (!b) return nullptr;
    b->parts = static_cast<tagPART*>(part_calloc(static_cast<size_t>(count), sizeof(tagPART)));
    if (!b->parts) {
        std::free(b);
        return nullptr;
    }
    b->count = count;
    // Chains the records in order, so a block of 3 reads 0, 1, 2, null. The last link is the null
    // left by the zero fill, and it ends the free list that starts at this block.
    for (int i = 0; i + 1 < count; ++i) b->parts[i].next = &b->parts[i + 1];
    return b;
}

// Releases this block alone and does not follow its next pointer, so a caller walking a chain of
// blocks must read next first. Live particles inside the block go with it.
void part_blob_destroy(tagPARTBLOB* blob) {
    if (!blob) return;
    std::free(blob->parts);
    std::free(blob);
}

// Builds the pools first and then one lump and one star for each whole radius 0..kPartShapes - 1.
// The random state moves on by two draws per shape, so the star angles follow from the state
// passed in. On any shortage the part-built set is destroyed and null returned.
tagPARTSET* part_set_create(int blob_size, int list_count, int* state) {
    auto* set = static_cast<tagPARTSET*>(part_calloc(1, sizeof(tagPARTSET)));
    if (!set) return nullptr;
    set->blob_size = blob_size;
    // The set has room for kPartMaxLists lists; more processors share them.
    set->list_count = std::clamp(list_count, 1, kPartMaxLists);
    set->shape_count = kPartShapes;
    // Births and motion divide by both aspects, so they start at 1 instead of the zero left by the
    // allocation.
    set->pixel_aspect = set->second_aspect = 1.0f;
    for (int i = 0; i < set->list_count; ++i) {
        tagPARTBLOB* b = part_blob_create(blob_size);
        if (!b) {
            part_set_destroy(set);
            return nullptr;
        }
        set->lists[i].blobs = b;
        set->lists[i].blob_count = 1;
        set->lists[i].free_list = b->parts;
    }
    for (int i = 0; i < kPartShapes; ++i) {
        set->lumps[i] = part_lump_create(static_cast<float>(i));
        float r1 = ran1fKx(state);
        float r2 = ran1fKx(state);
        // The sum of two draws less one gathers the angles around zero, with wide turns rarer:
        // draws of 0.25 and 0.5 give -0.25 x 180 = -45 degrees.
        set->stars[i] = part_star_create(static_cast<float>(i), (r1 + r2 - 1.0f) * 180.0f);
        if (!set->lumps[i] || !set->stars[i]) {
            part_set_destroy(set);
            return nullptr;
        }
    }
    return set;
}

// Releases the shapes but not the table that holds them. lumps, stars and sprite_sizes lie inside
// the set, while the two aspect tables are blocks of their own that part_set_destroy frees
// afterwards.
static void free_table(tagPARTLUMP** table) {
    if (!table) return;
    for (int i = 0; i < kPartShapes; ++i) part_lump_destroy(table[i]);
}

// Accepts null and a set whose building stopped half way, because entries not yet filled are null.
// Live and free records need no walk of their own: they lie inside the blocks released here.
void part_set_destroy(tagPARTSET* set) {
    if (!set) return;
    for (auto& list : set->lists) {
        tagPARTBLOB* b = list.blobs;
        while (b) {
            tagPARTBLOB* next = b->next;
            part_blob_destroy(b);
            b = next;
        }
    }
    free_table(set->lumps);
    free_table(set->stars);
    free_table(set->aspect_lumps);
    free_table(set->aspect_stars);
    std::free(set->aspect_lumps);
    std::free(set->aspect_stars);
    free_table(set->sprite_sizes);
    part_lump_destroy(set->sprite);
    std::free(set);
}

// Empties the lists without giving memory back, so later births reuse the blocks. Each live chain
// is hooked in front of the free one through its tail, at the same cost for ten particles or ten
// thousand. The random counters are left as they are.
void part_set_free_all(tagPARTSET* set) {
    for (int i = 0; i < set->list_count; ++i) {
        tagTHI& l = set->lists[i];
        if (l.live) {
            l.live_tail->next = l.free_list;
            l.free_list = l.live;
        }
        l.live = l.live_tail = nullptr;
        l.live_count = 0;
    }
}

// Takes the first free record, adding a block of blob_size records when the list has run out. The
// record comes back zeroed and in neither chain: linking it into the live list and raising
// live_count is the caller's task. There is no lock, so one list must not be used by two threads
// at once.
tagPART* part_alloc_thread(tagTHI* list, int blob_size) {
    if (!list->free_list) {
        tagPARTBLOB* b = part_blob_create(blob_size);
        if (!b) return nullptr;
        b->next = list->blobs;
        list->blobs = b;
        list->blob_count += 1;
        list->free_list = b->parts;
    }
    tagPART* p = list->free_list;
    // The link has to be taken before the record is wiped, or the rest of the free chain would be
    // lost.
    list->free_list = p->next;
    std::memset(static_cast<void*>(p), 0, sizeof *p);
    return p;
}

void part_set_save(const tagPARTSET* set, PartSnapshot& snapshot) {
    // Room first, for every list: a shortage (thrown) leaves the snapshot
    // whole as it was, which a re-render or a failed frame goes back to.
    for (int i = 0; i < set->list_count; ++i) {
        size_t live = 0;
        for (const tagPART* p = set->lists[i].live; p; p = p->next) ++live;
        snapshot.lists[i].reserve(live);
    }
    for (int i = 0; i < set->list_count; ++i) {
        std::vector<tagPART>& saved = snapshot.lists[i];
        // clear keeps the room reserved above, so the copies below cannot run short part way. The
        // copied next pointers still refer to the pool and mean nothing in the snapshot;
        // part_set_restore resets them.
        saved.clear();
        for (const tagPART* p = set->lists[i].live; p; p = p->next) saved.push_back(*p);
    }
}

// Replaces the live particles with the saved ones, appending at the tail so that their order is
// kept. Order matters twice: overlapping particles blend in sequence, and part_update_list hands
// out random numbers along the chain. A false return leaves the lists valid but holding just the
// particles restored so far.
bool part_set_restore(tagPARTSET* set, const PartSnapshot& snapshot) {
    part_set_free_all(set);
    for (int i = 0; i < set->list_count; ++i) {
        tagTHI& list = set->lists[i];
        for (const tagPART& saved : snapshot.lists[i]) {
            tagPART* p = part_alloc_thread(&list, set->blob_size);
            if (!p) return false;
            *p = saved;
            // The copied record carries the link it had when it was saved. It is cleared so that
            // the chain ends here until the next particle is appended.
            p->next = nullptr;
            if (list.live) list.live_tail->next = p;
            else list.live = p;
            list.live_tail = p;
            list.live_count += 1;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Random numbers.

float part_rand(const tagPARTSET* set, tagTHI* list) {
    // The mask wraps the growing counter into the table, so the sequence repeats after one table
    // length. Since the counter belongs to the list, the numbers a list gets do not depend on how
    // threads are timed.
    float r = set->random[list->counter & kPartRandomMask];
    list->counter += 1;
    return r;
}
// Held just below 1 for uses where a draw of exactly 1 would reach past the end of a range.
float part_rand_01(const tagPARTSET* set, tagTHI* list) { return std::min(part_rand(set, list), 0.999999f); }
float part_rand_11(const tagPARTSET* set, tagTHI* list) { return 2.0f * part_rand(set, list) - 1.0f; }
// The variation goes downwards only, with base as the upper end for draws in 0..1: base 30, var 10
// and a draw of 0.4 give 30 - 6 = 24.
float part_var_1(const tagPARTSET* set, tagTHI* list, float base, float var) {
    return base + var * (part_rand(set, list) - 1.0f);
}

// Fills 256 triples, 768 floats, with unit vectors spread evenly over the sphere: an even height z
// and an even angle around the axis do that, where three even coordinates would crowd the corners.
// The seed is a local copy, so the same value gives the same table again.
void gradientTabInit(float* table, int seed) {
    ran1fKx(&seed);
    for (int i = 0; i < 256; ++i) {
        float z = 1.0f - 2.0f * ran1fKx(&seed);
        // Rounding can push 1 - z * z slightly below zero at the poles, which would make the root
        // not a number.
        float rho = std::sqrt(std::max(0.0f, 1.0f - z * z));
        double phi = 6.283185307179586 * ran1fKx(&seed);
        table[3 * i] = static_cast<float>(rho * std::cos(phi));
        table[3 * i + 1] = static_cast<float>(rho * std::sin(phi));
        table[3 * i + 2] = z;
    }
}

// Chains the three cell coordinates through the permutation to pick one gradient, then takes its
// dot product with the offset from that corner. The masks bring negative coordinates into range
// too and make the noise repeat every 256 cells along each axis.
static float glattice(const float* table, int ix, int iy, int iz, float fx, float fy, float fz) {
    int k = kPerm[(ix + kPerm[(iy + kPerm[iz & 255]) & 255]) & 255];
    const float* g = table + 3 * k;
    return g[0] * fx + g[1] * fy + g[2] * fz;
}

float gnoise(const float* t, float x, float y, float z) {
    // floor and not a plain cast, so that the fractions stay in 0..1 left of zero as well: x =
    // -0.25 lies in cell -1 at 0.75. A cast would give cell 0 and mirror the pattern there.
    int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y)), iz = static_cast<int>(std::floor(z));
    float fx0 = x - ix, fy0 = y - iy, fz0 = z - iz;
    float fx1 = fx0 - 1, fy1 = fy0 - 1, fz1 = fz0 - 1;
    // The weight curve is flat at 0 and 1, so neighbouring cells meet without a crease; 0.25
    // becomes 0.0625 x 2.5 = 0.15625. The eight corners are then joined along x, y and z in turn.
    // At whole coordinates the result is zero, since the offset to the corner is zero.
    auto s = [](float v) { return v * v * (3 - 2 * v); };
    float wx = s(fx0), wy = s(fy0), wz = s(fz0);
    auto lerp = [](float w, float a, float b) { return a + w * (b - a); };
    float vx0 = lerp(wx, glattice(t, ix, iy, iz, fx0, fy0, fz0), glattice(t, ix + 1, iy, iz, fx1, fy0, fz0));
    float vx1 = lerp(wx, glattice(t, ix, iy + 1, iz, fx0, fy1, fz0), glattice(t, ix + 1, iy + 1, iz, fx1, fy1, fz0));
    float vy0 = lerp(wy, vx0, vx1);
    vx0 = lerp(wx, glattice(t, ix, iy, iz + 1, fx0, fy0, fz1), glattice(t, ix + 1, iy, iz + 1, fx1, fy0, fz1));
    vx1 = lerp(wx, glattice(t, ix, iy + 1, iz + 1, fx0, fy1, fz1), glattice(t, ix + 1, iy + 1, iz + 1, fx1, fy1, fz1));
    float vy1 = lerp(wy, vx0, vx1);
    return lerp(wz, vy0, vy1);
}

// ---------------------------------------------------------------------------
// Births, motion, remap.

void part_share_births(tagPARTSET* set, int total, const float* xs, const float* ys, int n) {
    const int each = total / set->list_count;
    for (int i = 0; i < set->list_count; ++i) {
        tagTHI& l = set->lists[i];
        // The last list takes the remainder: 10 births over 4 lists become 2, 2, 2 and 4, so the
        // total is met exactly.
        l.births_wanted = i == set->list_count - 1 ? total - each * (set->list_count - 1) : each;
        l.path_length = n;
        // The path is borrowed, not copied: the arrays must live until part_create_list has run.
        // It only reads them, which is what makes dropping const acceptable.
        l.path_x = const_cast<float*>(xs);
        l.path_y = const_cast<float*>(ys);
        l.velocity_mode = 1;
    }
}

void part_create_list(tagPARTSET* set, tagTHI* list) {
    const int want = list->births_wanted;
    const int n = list->path_length;
    if (want <= 0 || n < 1) return;
    const float* xs = list->path_x;
    const float* ys = list->path_y;
    const float pa = set->pixel_aspect, sa = set->second_aspect;
    int made = 0;
    // Tries that give no particle count as well, so settings whose lifetimes round to zero end the
    // loop after 10 x want + 1 tries with fewer births instead of hanging it.
    for (int attempt = 0; made < want && attempt <= 10 * want; ++attempt) {
        // The draws below are taken from one sequence, so adding, removing or reordering one
        // changes this particle and the later ones of the list.
        int life = static_cast<int>(part_var_1(set, list, set->lifetime, set->lifetime_var) + 0.5f);
        int ext = static_cast<int>(part_var_1(set, list, set->extinction, set->extinction_var) + 0.5f);
        if (life < 1 || ext < 1) continue;
        int k = static_cast<int>(std::min(part_rand(set, list), 0.999999f) * static_cast<float>(n));
        float bx = xs[k], by = ys[k];
        // Share of the path still ahead of the chosen point, used to give early points a gravity
        // head start: with 5 points, k = 0 gives 0.8 and k = 4 gives 0.
        float q = static_cast<float>(n - k - 1) / static_cast<float>(n);
        // A stored setup may hold a negative size; the scatter would never
        // find a point inside a negative radius.
        const float R = std::fabs(set->position_radius);
        float x, y;
        // Points are drawn in a square and redrawn until one falls within the radius, which
        // spreads them evenly over the disc. Scaling x by the pixel aspect makes it round on the
        // displayed picture. A radius of zero passes at once, as the distance is then zero and not
        // above it.
        do {
            x = part_rand_11(set, list) * R + bx;
            y = part_rand_11(set, list) * R + by;
        } while (std::sqrt(((x - bx) * pa) * ((x - bx) * pa) + (y - by) * (y - by)) > R);
        int look = set->look;
        float spread = set->direction_var;
        // Look 7 is a mixture settled here for each particle: about half become stars (5) and half
        // streaks (3). A streak's spread of 1 lets its angle swing by up to pi either way, so it
        // may fly in any direction. part_render follows the particle's own look, not the set's.
        if (look == 7) {
            if (part_rand_11(set, list) < 0.0f) {
                look = 5;
            } else {
                look = 3;
                spread = 1.0f;
            }
        }
        // Speed and direction come from the path's first and last points, not from its shape in
        // between. A path of one point, or one that ends where it began, gives speed zero, and
        // gravity, wind and swirl alone move its particles.
        float dx = xs[n - 1] - xs[0], dy = ys[n - 1] - ys[0];
        float S = std::sqrt((dx / pa) * (dx / pa) + (dy / sa) * (dy / sa)) * set->velocity_scale;
        float angle = std::atan2(dy * pa, dx * sa) + part_rand_11(set, list) * spread * kPi;
        // Adds a random share of the speed on top: speed_var 0.5 and a draw of 0.4 give 1.2 times
        // S.
        S = S + std::min(part_rand(set, list), 0.999999f) * set->speed_var * S;
        float vx = S * std::cos(angle), vy = S * std::sin(angle) * pa;
        float g = q * set->gravity;
        vx += g * set->gravity_x;
        vy += g * set->gravity_y;
        tagPART* p = part_alloc_thread(list, set->blob_size);
        if (!p) continue;
        p->look = look;
        p->lifetime = life;
        p->extinction = ext;
        if (set->look == 7 && look == 3) {
            // Streaks of the mixture live about half as long. The added 1 keeps the shortest at
            // one frame: 1 becomes 1.5, cut to 1, and 9 becomes 5.5, cut to 5.
            p->lifetime = static_cast<int>(life * 0.5 + 1.0);
            p->extinction = static_cast<int>(ext * 0.5 + 1.0);
        }
        // Both positions start equal, so a particle that has not moved yet has no streak behind
        // it.
        p->prev_x = p->x = x;
        p->prev_y = p->y = y;
        p->vx = vx;
        p->vy = vy;
        p->sparkle = 1.0f;
        // The shape tables are indexed by radius, so the varied radius, slightly enlarged, becomes
        // the index: radius 20, variation 0.5 and a signed draw of 0.2 give 22, then 22.55, cut to
        // 22. The clamp keeps the tables in bounds for extreme settings.
        int index = static_cast<int>(41.0f / 40.0f *
                                     (part_rand_11(set, list) * set->lump_radius_var * set->lump_radius + set->lump_radius));
        index = std::clamp(index, 0, kPartShapes - 1);
        p->shape = p->birth_shape = index;
        p->red = part_rand_11(set, list) * set->colour_var * 32767.0f + set->red;
        p->green = part_rand_11(set, list) * set->colour_var * 32767.0f + set->green;
        p->blue = part_rand_11(set, list) * set->colour_var * 32767.0f + set->blue;
        p->alpha = part_rand_11(set, list) * set->colour_var * 32767.0f + set->density;
        // The draws above vary each channel by itself and shift the hue; this one moves all four
        // together and shifts the brightness. The sums may leave the 15-bit range here, and
        // part_render brings them back.
        float m = part_rand_11(set, list) * set->mono_var * 32767.0f;
        p->red += m;
        p->green += m;
        p->blue += m;
        p->alpha += m;
        p->next = list->live;
        // New particles go in at the head, so the tail changes only when the first one enters an
        // empty list.
        if (!list->live) list->live_tail = p;
        list->live = p;
        list->live_count += 1;
        ++made;
    }
}

void part_update_list(tagPARTSET* set, tagTHI* list, const float* gradients) {
    const float pa = set->pixel_aspect, sa = set->second_aspect;
    tagPART* prev = nullptr;
    tagPART* p = list->live;
    while (p) {
        tagPART* next = p->next;
        // Age rises before the test, so a particle with lifetime 5 comes through four updates, at
        // ages 1 to 4, and is removed in the fifth. With lifetime 1 it goes at its first update.
        p->age += 1;
        if (p->age >= p->lifetime || p->age >= p->extinction) {
            if (prev) prev->next = next;
            else list->live = next;
            // The tail must follow when the last particle dies, because part_set_free_all and
            // part_set_restore write through it. If the list is now empty, prev is null and so is
            // the tail.
            if (list->live_tail == p) list->live_tail = prev;
            p->next = list->free_list;
            list->free_list = p;
            list->live_count -= 1;
            p = next;
            continue;
        }
        p->prev_x = p->x;
        p->prev_y = p->y;
        // Velocity changes first and the position then moves by the new value: at speed 10 with
        // friction 0.1 and no gravity the particle slows to 9 and moves by 9.
        p->vx = p->vx - set->friction * p->vx + set->gravity * set->gravity_x;
        p->x += p->vx;
        p->vy = p->vy - set->friction * p->vy + set->gravity * set->gravity_y;
        p->y += p->vy;
        // Wind shifts the position and leaves the velocity alone, so its push does not build up
        // from frame to frame.
        if (set->wind_speed > 0.0001f) {
            float ox = p->x - set->wind_x, oy = p->y - set->wind_y;
            float d = set->multi_directional ? std::sqrt(ox * ox / (sa * sa) + oy * oy / (pa * pa))
                                             : std::sqrt(ox * ox + oy * oy);
            // A particle right on the wind's origin has no direction to be pushed in; skipping the
            // division leaves its offset at zero.
            if (d > 0) {
                ox /= d;
                oy /= d;
            }
            if (set->multi_directional) {
                // The push away from the origin fades evenly with distance and ends at
                // wind_distance: at 50 of 200 it is 0.75 of the wind speed, and beyond 200 it is
                // zero.
                float f = set->wind_speed * (1.0f - std::min(d / set->wind_distance, 1.0f));
                p->x += ox * f;
                p->y += oy * f;
            } else {
                // With a unit wind direction, c is the cosine of the angle between it and the
                // particle as seen from the origin. Only particles inside the cone move, from
                // nothing at its edge to full on the axis: spread_cos 0.5 and c 0.8 give 0.3 / 0.5
                // x 0.8 = 0.48. The floor on the divisor covers a cone closed to a line.
                float c = ox * set->wind_dir_x + oy * set->wind_dir_y;
                if (c > set->spread_cos) {
                    float f = (c - set->spread_cos) / std::max(1.0f - set->spread_cos, 1e-6f) * c;
                    p->x += set->wind_speed * f * set->wind_dir_x;
                    p->y += f * set->wind_speed * set->wind_dir_y;
                }
            }
        }
        if (set->swirl_density > 0.001f) {
            float t = static_cast<float>(set->frame) / 25.0f * set->swirl_density;
            // The set is shared by every list worker: read, never written.
            float swirl_time = std::max(set->swirl_time, 1.0f);
            // The swirl takes hold gradually: at age 5 with a swirl time of 20 it has a quarter of
            // its amplitude. It acts on the velocity, so it shows in the position from the next
            // update on.
            float a = std::min(static_cast<float>(p->age) / swirl_time, 1.0f) * set->swirl_amplitude;
            float u = p->x / static_cast<float>(set->width) * set->swirl_density;
            float v = p->y / static_cast<float>(set->height) * set->swirl_density;
            float n1 = gnoise(gradients, u, v, t);
            // The second component reads the same noise at a shifted place, so that it does not
            // simply follow the first and push everything along one diagonal.
            float n2 = gnoise(gradients, u + 3.14f, v + 2.71f, t + 4.35f);
            p->vx += n1 * a / pa;
            p->vy += n2 * a;
        }
        if (set->look == 7) {
            // The draw is made even when sparkling is off, so switching it does not disturb the
            // list's later random numbers. With it on and an amount of 0.4, a draw of 0.3 gives a
            // gain of 3, 0.08 dims to 0.8, and 0.6 leaves 1.
            float r = part_rand_01(set, list);
            p->sparkle = 1.0f;
            if (set->sparkle_on && r >= 0.05f && r <= set->sparkle_amount) p->sparkle = 10.0f * r;
        }
        prev = p;
        p = next;
    }
}

void part_remap_list(tagTHI* list, float sx, float sy, float proxy) {
    for (tagPART* p = list->live; p; p = p->next) {
        // Positions and velocities are scaled in place, so calls add up: two calls with sx = 0.5
        // leave a quarter. The shape index is worked out afresh from birth_shape and does not
        // drift: birth shape 10 at proxy 2 gives 5 however often it is called.
        p->prev_x *= sx;
        p->x *= sx;
        p->vx *= sx;
        p->prev_y *= sy;
        p->y *= sy;
        p->vy *= sy;
        int s = static_cast<int>(static_cast<float>(p->birth_shape) / std::max(proxy, 1e-6f));
        p->shape = std::clamp(s, 0, kPartShapes - 1);
    }
}

// ---------------------------------------------------------------------------
// Shapes.

void part_lump_destroy(tagPARTLUMP* lump) {
    if (!lump) return;
    std::free(lump->cells);
    std::free(lump);
}

tagPARTLUMP* part_lump_create(float radius) {
    // The floor on the radius keeps sigma above zero, so radius 0 still gives a usable one-cell
    // shape once the empty ring below is cut away.
    float r = std::max(radius, 0.01f);
    int k = static_cast<int>(std::ceil(r));
    int n = 2 * k + 1;
    double sigma = r / 3.0;
    tagPARTLUMP* l = lump_new(n, n);
    if (!l) return nullptr;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            double d2 = static_cast<double>((i - k) * (i - k) + (j - k) * (j - k));
            // A bell curve with the radius at three sigma. The middle cell is 32769, so that in
            // part_anti_aliased_lump a 15-bit alpha passes through it unchanged; one just under
            // 0x8000 would lose a step.
            l->cells[j * n + i] = static_cast<int>(std::floor(std::exp(-d2 / (2 * sigma * sigma)) * 32769.0));
        }
    bool ring_zero = true;
    for (int i = 0; i < n && ring_zero; ++i)
        if (l->cells[i] || l->cells[(n - 1) * n + i] || l->cells[i * n] || l->cells[i * n + n - 1]) ring_zero = false;
    // An outer ring with no weight is cut off to save drawing work. For radius 0, held at 0.01,
    // the 3 x 3 grid has a lit middle only and shrinks to one cell. The width stays odd, so the
    // shape keeps its middle.
    if (ring_zero && n > 2) {
        tagPARTLUMP* t = lump_new(n - 2, n - 2);
        if (!t) {
            part_lump_destroy(l);
            return nullptr;
        }
        for (int j = 0; j < n - 2; ++j)
            for (int i = 0; i < n - 2; ++i) t->cells[j * (n - 2) + i] = l->cells[(j + 1) * n + i + 1];
        part_lump_destroy(l);
        return t;
    }
    return l;
}

namespace {

// n x n bytes of the star pattern.
void starpatmake(unsigned char* out, int n, float r) {
    int c = n / 2;
    // The power that narrows the body between the arms grows with size, from 3 at radius 3 to 6 at
    // radius 38, so large stars do not turn into blobs.
    float p = std::clamp((r - 3.0f) * 3.0f / 35.0f + 3.0f, 2.0f, 7.5f);
    for (int row = 0; row < n; ++row)
        for (int col = 0; col < n; ++col) {
            if (row == c && col == c) {
                out[row * n + col] = 255;
                continue;
            }
            float dc = static_cast<float>(std::abs(col - c)), dr = static_cast<float>(std::abs(row - c));
            float ex = std::max(0.0f, 1.0f - dc / r), ey = std::max(0.0f, 1.0f - dr / r);
            float v = std::pow(ex * ey, p) * 1.5f;
            // The middle row and column get their straight falloff on top, which forms the four
            // arms. At radius 3 the cell two steps along an arm is 0.056 + 0.333 = 0.389, stored
            // as 99, while the first diagonal cell reaches just 33.
            if (col == c) v += ey;
            if (row == c) v += ex;
            out[row * n + col] = static_cast<unsigned char>(static_cast<int>(std::min(v, 1.0f) * 255.0f));
        }
}

// Quarter turns of a w x h byte picture; q = 1 and -1 in opposite senses.
std::vector<unsigned char> flipic(const std::vector<unsigned char>& in, int& w, int& h, int q) {
    std::vector<unsigned char> out(in.size());
    // Quarter turns swap the sides and a half turn keeps them. The new sizes are held apart until
    // the loop is done, because it still indexes the input by the old width.
    int nw = (q == 2 || q == -2) ? w : h, nh = (q == 2 || q == -2) ? h : w;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int X, Y;
            if (q == 1) { X = h - 1 - y; Y = x; }
            else if (q == -1) { X = y; Y = w - 1 - x; }
            else { X = w - 1 - x; Y = h - 1 - y; }
            out[static_cast<size_t>(Y) * nw + X] = in[static_cast<size_t>(y) * w + x];
        }
    w = nw;
    h = nh;
    return out;
}

// Shifts one line of n cells (stride apart) by a fractional offset.
void skew(const unsigned char* in, unsigned char* out, int n, int out_n, int stride_in, int stride_out, float shift) {
    for (int i = 0; i < out_n; ++i) out[i * stride_out] = 0;
    // floor keeps the fraction positive for shifts to the left: -0.25 is one whole cell back and
    // 0.75 forward. Each cell then passes that fraction on to the next: a value of 100 shifted by
    // 0.25 leaves 75 and carries 25.
    int whole = static_cast<int>(std::floor(shift));
    float frac = shift - whole;
    float left = 0;
    for (int i = 0; i < n; ++i) {
        float v = in[i * stride_in];
        float spill = v * frac;
        float cell = v - spill + left;
        int o = i + whole;
        if (o >= 0 && o < out_n) out[o * stride_out] = static_cast<unsigned char>(std::clamp(cell, 0.0f, 255.0f));
        left = spill;
    }
    // The last cell's carried part lands one place past the input and is dropped if the output
    // line ends before it.
    int o = n + whole;
    if (o >= 0 && o < out_n) out[o * stride_out] = static_cast<unsigned char>(std::clamp(left, 0.0f, 255.0f));
}

// Rotation by three shears (Paeth) after exact quarter turns.
std::vector<unsigned char> rotpix(const std::vector<unsigned char>& in, int& w, int& h, float angle) {
    angle = std::clamp(angle, -180.0f, 180.0f);
    // Rounds to the nearest quarter turn, so at most 45 degrees are left for the shears, which
    // distort little at such angles: 100 degrees is one turn plus 10, and -100 is one turn back
    // plus -10.
    int q = angle > 0 ? static_cast<int>((angle + 45) / 90) : static_cast<int>((angle - 45) / 90);
    std::vector<unsigned char> pic = in;
    if (q != 0) pic = flipic(pic, w, h, q == 4 || q == -4 ? 0 : q);
    double t = (angle - 90.0 * q) * 0.017453292519943295;
    // Plain quarter turns end here without the softening of the shears; flipic has already updated
    // w and h.
    if (std::fabs(t) < 1e-10) return pic;
    double at = std::fabs(t);
    double tn = std::tan(at / 2), sn = std::sin(at);
    float sign = t < 0 ? -1.0f : 1.0f;
    int ow = static_cast<int>(w * sn + h * std::cos(t) + 1), oh = static_cast<int>(h * sn + w * std::cos(t) + 1);
    // The frame is never smaller than the picture, which keeps the centring offsets below from
    // going negative.
    ow = std::max(ow, w);
    oh = std::max(oh, h);
    // Centre the input in the output frame, then shear rows, columns, rows.
    std::vector<unsigned char> a(static_cast<size_t>(ow) * oh, 0), b(a.size(), 0);
    int ox = (ow - w) / 2, oy = (oh - h) / 2;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) a[static_cast<size_t>(y + oy) * ow + x + ox] = pic[static_cast<size_t>(y) * w + x];
    // Each line shifts in proportion to its distance from the middle, so the picture turns in
    // place and the star stays centred on its particle. The third pass can reuse b because skew
    // clears its output line first.
    float cy = (oh - 1) / 2.0f, cx = (ow - 1) / 2.0f;
    for (int y = 0; y < oh; ++y)
        skew(&a[static_cast<size_t>(y) * ow], &b[static_cast<size_t>(y) * ow], ow, ow, 1, 1,
             static_cast<float>(sign * tn * (y - cy)));
    for (int x = 0; x < ow; ++x)
        skew(&b[x], &a[x], oh, oh, ow, ow, static_cast<float>(-sign * sn * (x - cx)));
    for (int y = 0; y < oh; ++y)
        skew(&a[static_cast<size_t>(y) * ow], &b[static_cast<size_t>(y) * ow], ow, ow, 1, 1,
             static_cast<float>(sign * tn * (y - cy)));
    w = ow;
    h = oh;
    return b;
}

}  // namespace

tagPARTLUMP* part_star_create(float radius, float angle) {
    float r = std::max(radius, 0.01f);
    int n = 2 * static_cast<int>(std::ceil(r)) + 1;
    std::vector<unsigned char> pat(static_cast<size_t>(n) * n);
    starpatmake(pat.data(), n, r);
    int w = n, h = n;
    if (std::fabs(angle) > 1e-10f) pat = rotpix(pat, w, h, angle);
    tagPARTLUMP* l = lump_new(w, h);
    if (!l) return nullptr;
    // Bytes become 15-bit weights for part_anti_aliased_lump: 255 x 128 = 32640, just under full.
    // The turn may have enlarged the picture, so w and h are used here and not n.
    for (int i = 0; i < w * h; ++i) l->cells[i] = pat[static_cast<size_t>(i)] * 128;
    return l;
}

bool findbounds(ImageKx* image, int& left, int& top, int& right, int& bottom) {
    if (!image) return false;
    // The bounds are inclusive and meaningful only on a true return: an all-black image leaves top
    // at -1. Alpha is not looked at, so a black pixel counts as empty even if opaque. The second
    // pass is limited to the rows the first one found.
    top = -1, bottom = -1, left = image->width, right = -1;
    auto lit = [&](int x, int y) {
        const PixelKx& p = image->rows[y][x];
        return p.r || p.g || p.b;
    };
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x)
            if (lit(x, y)) {
                if (top < 0) top = y;
                bottom = y;
            }
    if (top < 0) return false;
    for (int y = top; y <= bottom; ++y)
        for (int x = 0; x < image->width; ++x)
            if (lit(x, y)) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    return true;
}

tagPARTLUMP* read_lump_from_input(ImageKx* image) {
    int left, top, right, bottom;
    if (!findbounds(image, left, top, right, bottom)) return nullptr;
    tagPARTLUMP* l = lump_new(right - left + 1, bottom - top + 1);
    if (!l) return nullptr;
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x) {
            const PixelKx& p = image->rows[y][x];
            // Packs 8 bits per channel, red lowest, with 0x7fff >> 7 = 255. Such cells are
            // colours, unlike the single weights in lumps and stars, and so they need
            // part_anti_aliased_image to draw them.
            l->cells[(y - top) * l->width + x - left] = (p.r >> 7) | ((p.g >> 7) << 8) | ((p.b >> 7) << 16);
        }
    return l;
}

namespace {

// n samples onto m by area: each output gathers n / m input samples.
void p_resample(const int* in, int n, int* out, int m) {
    // One sample has no neighbour to interpolate with, so it is simply repeated; the code below
    // reads in[j + 1].
    if (n == 1) {
        for (int i = 0; i < m; ++i) out[i] = in[0];
        return;
    }
    double c = static_cast<double>(m) / n;
    double step = 1.0 / c;  // input length per output
    double pos = 0;
    for (int i = 0; i < m; ++i) {
        double end = pos + step, sum = 0, p = pos;
        while (p < end - 1e-12) {
            // The last interval is used for positions past the last sample, so in[j + 1] stays in
            // bounds. Four samples onto two: the second output starts at 2, takes in[2] over one
            // unit and in[3] over the next, and halves the sum.
            int j = std::min(static_cast<int>(std::floor(p)), n - 2);
            double f = p - j;
            double stop = std::min(end, static_cast<double>(j + 1));
            // Past the last interval j + 1 no longer lies ahead of p; going straight to the end
            // keeps the loop moving.
            if (stop <= p) stop = end;
            double v = in[j] * (1 - f) + in[j + 1] * f;
            sum += v * (stop - p);
            p = stop;
        }
        out[i] = static_cast<int>(c * sum);
        pos = end;
    }
}

tagPARTLUMP* p_resizeimage(const tagPARTLUMP* s, int nw, int nh) {
    nw = std::max(nw, 1);
    nh = std::max(nh, 1);
    tagPARTLUMP* out = lump_new(nw, nh);
    if (!out) return nullptr;
    // Even at equal size a copy is returned, so the caller owns the result apart from the source
    // in every case.
    if (nw == s->width && nh == s->height) {
        std::memcpy(out->cells, s->cells, sizeof(int) * static_cast<size_t>(nw) * nh);
        return out;
    }
    std::vector<int> mid(static_cast<size_t>(nw) * s->height, 0);
    std::vector<int> lin(std::max(s->width, s->height)), lout(std::max(nw, nh));
    for (int lane = 0; lane < 4; ++lane) {
        int sh = 8 * lane;
        for (int y = 0; y < s->height; ++y) {
            for (int x = 0; x < s->width; ++x) lin[x] = (s->cells[y * s->width + x] >> sh) & 0xff;
            p_resample(lin.data(), s->width, lout.data(), nw);
            // Each byte of a cell is resized by itself. Enlarging continues the last slope past
            // the final sample, so 0, 200 onto four gives 0, 100, 200, 300; without the clamp such
            // a value would spill into the bits of the next lane.
            for (int x = 0; x < nw; ++x) mid[static_cast<size_t>(y) * nw + x] |= std::clamp(lout[x], 0, 255) << sh;
        }
    }
    for (int lane = 0; lane < 4; ++lane) {
        int sh = 8 * lane;
        for (int x = 0; x < nw; ++x) {
            for (int y = 0; y < s->height; ++y) lin[y] = (mid[static_cast<size_t>(y) * nw + x] >> sh) & 0xff;
            p_resample(lin.data(), s->height, lout.data(), nh);
            for (int y = 0; y < nh; ++y) out->cells[y * nw + x] |= std::clamp(lout[y], 0, 255) << sh;
        }
    }
    return out;
}

}  // namespace

tagPARTLUMP* part_aspect_correct(const tagPARTLUMP* shape, float aspect) {
    if (!shape) return nullptr;
    // Only the width changes, rounded to the nearest cell: 9 cells at 0.9 give 8.1, so 8. A result
    // below one is raised to one cell. The source stays with the caller.
    return p_resizeimage(shape, static_cast<int>(shape->width * aspect + 0.5f), shape->height);
}

tagPARTLUMP* part_lump_resize(const tagPARTLUMP* shape, float scale) {
    if (!shape) return nullptr;
    return p_resizeimage(shape, static_cast<int>(shape->width * scale + 0.5f),
                         static_cast<int>(shape->height * scale + 0.5f));
}

// ---------------------------------------------------------------------------
// Drawing.

void part_blend(PixelKx& p, int r, int g, int b, int w) {
    // The two weights add up to 0x8000, so 0 leaves the pixel alone and 0x8000 replaces it
    // exactly. Weights must lie in that range and colours in 15 bits, which also keeps the sums
    // within an int. Alpha moves towards full by the same weight.
    int inv = 0x8000 - w;
    p.r = static_cast<unsigned short>((r * w + p.r * inv) >> 15);
    p.g = static_cast<unsigned short>((g * w + p.g * inv) >> 15);
    p.b = static_cast<unsigned short>((b * w + p.b * inv) >> 15);
    p.a = static_cast<unsigned short>((kMax15 * w + p.a * inv) >> 15);
}

// Turns 0x7fff into 0x8000 for an exact full blend and leaves 0x4000 as it is. The weight is not
// clamped here, so it must already be 15-bit.
static int rounded(int w) { return w > 0x4000 ? w + 1 : w; }

void part_anti_aliased_line(ImageKx* image, int width, int, int x1, int y1, int x2, int y2, int red, int green,
                            int blue, int alpha, int first_row, int last_row) {
    int dx = x2 - x1, dy = y2 - y1;
    float l = std::sqrt(static_cast<float>(dx * dx + dy * dy));
    int adx = std::abs(dx), ady = std::abs(dy);
    int m = std::max(adx, ady), n = std::min(adx, ady);
    // The weight climbs along the line from zero at (x1, y1) to about alpha at (x2, y2). Over 4
    // steps the step is 8192, so full alpha stands at 16383 half way. Swapping the end points
    // would swap the faint and the bright end.
    int step = m < 1 ? 32768 : 32768 / m;
    int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    bool xmajor = adx >= ady;
    int e = -m;
    int x = x1, y = y1;
    // Rows are tested against the band only, so the band itself must lie inside the image.
    auto inside = [&](int px, int py) { return px >= 0 && px < width && py >= first_row && py <= last_row; };
    for (int i = 0; i <= m; ++i) {
        int I = static_cast<int>(static_cast<long long>(alpha) * step * i) >> 15;
        // g is the distance between the ideal line and the chosen pixel, at most half a pixel. The
        // neighbour gets that share of the weight and the pixel the rest, so together they carry
        // the full weight of this step.
        float g = static_cast<float>(m + e) / (2.0f * std::max(l, 0.0001f));
        int F = static_cast<int>(std::fabs(g) * 0x8000);
        int nx = x, ny = y;
        int side = g < 0 ? -1 : 1;
        if (xmajor) ny += side;
        else nx += side;
        // The anti-aliasing neighbour may lie in the next band of rows
        // while the line's own pixel lies in this one, or the other way
        // round: each is drawn by the band that holds it.
        if (inside(nx, ny)) part_blend(image->rows[ny][nx], red, green, blue, (I * F) >> 15);
        if (inside(x, y)) part_blend(image->rows[y][x], red, green, blue, (I * (0x8000 - F)) >> 15);
        e += 2 * n;
        if (e > 0) {
            if (xmajor) y += sy;
            else x += sx;
            e -= 2 * m;
        }
        if (xmajor) x += sx;
        else y += sy;
    }
}

void part_anti_aliased_lump(ImageKx* image, int width, int, int x, int y, int red, int green, int blue, int alpha,
                            const tagPARTLUMP* shape, int first_row, int last_row) {
    if (!shape) return;
    int w = shape->width, h = shape->height;
    // Skips shapes wholly outside the band or the columns. Those partly inside are clipped cell by
    // cell below: a shape 5 wide at x = 10 covers columns 8 to 12.
    if (x + w / 2 < 0 || x - w / 2 >= width || y + h / 2 < first_row || y - h / 2 > last_row) return;
    int left = x - w / 2, top = y - h / 2;
    for (int r = 0; r < h; ++r) {
        int row = top + r;
        if (row < first_row || row > last_row) continue;
        for (int c = 0; c < w; ++c) {
            int col = left + c;
            if (col < 0 || col >= width) continue;
            // The cell scales alpha: 16384 against a cell of 16384 gives a weight of 8192.
            int o = static_cast<int>((static_cast<long long>(alpha) * shape->cells[r * w + c]) >> 15);
            part_blend(image->rows[row][col], red, green, blue, o);
        }
    }
}

void part_anti_aliased_image(ImageKx* image, int width, int, int x, int y, int alpha, const tagPARTLUMP* sprite,
                             int mode, int first_row, int last_row) {
    if (!sprite) return;
    int w = sprite->width, h = sprite->height;
    if (x + w / 2 < 0 || x - w / 2 >= width || y + h / 2 < first_row || y - h / 2 > last_row) return;
    int left = x - w / 2, top = y - h / 2;
    // Sums beyond the 30-bit product range go to full instead of wrapping round, which mode 3
    // needs as it can add more than a pixel holds.
    auto sat = [](long long v) { return v < 0 ? 0 : (v > 0x3fffffff ? kMax15 : static_cast<int>(v >> 15)); };
    for (int r = 0; r < h; ++r) {
        int row = top + r;
        if (row < first_row || row > last_row) continue;
        for (int c = 0; c < w; ++c) {
            int col = left + c;
            if (col < 0 || col >= width) continue;
            int cell = sprite->cells[r * w + c];
            int r8 = cell & 0xff, g8 = (cell >> 8) & 0xff, b8 = (cell >> 16) & 0xff;
            long long g = rounded(alpha);
            // In modes 2 and 3 the sprite's own brightness scales the weight, so its dark parts
            // let the background through. The factors add up to 128, which lifts a white byte of
            // 255 to 32640.
            if (mode == 2 || mode == 3) g = (g * (40 * r8 + 64 * g8 + 24 * b8)) >> 15;
            // Mode 3 adds the sprite's colour at full strength while the background still fades by
            // g; in the other modes both use the same weight.
            long long t = mode == 3 ? 0x8000 : g;
            PixelKx& p = image->rows[row][col];
            long long inv = 0x8000 - g;
            p.r = static_cast<unsigned short>(clamp15(sat(r8 * 128LL * t + p.r * inv)));
            p.g = static_cast<unsigned short>(clamp15(sat(g8 * 128LL * t + p.g * inv)));
            p.b = static_cast<unsigned short>(clamp15(sat(b8 * 128LL * t + p.b * inv)));
            p.a = static_cast<unsigned short>(clamp15(sat(t * kMax15 + p.a * inv)));
        }
    }
}

void part_render(tagPARTSET* set, tagPART* p, ImageKx* image, int first_row, int last_row) {
    const int width = set->width, height = set->height;
    int ix = static_cast<int>(p->x + 0.5f), iy = static_cast<int>(p->y + 0.5f);
    int R = static_cast<int>(p->red), G = static_cast<int>(p->green), B = static_cast<int>(p->blue);
    int A = static_cast<int>(p->alpha);
    int E = std::max(p->extinction, 1), L = p->lifetime, age = p->age;
    int a;
    // Brightness is taken before the channels are clamped, so colour scatter beyond the range
    // still counts; the result is clamped below.
    int luma = (5 * R + 8 * G + 3 * B) >> 4;
    // Mode 2 holds the brightness as weight throughout, mode 3 fades the particle's alpha, and the
    // rest fade the brightness. The fade runs evenly to zero at the extinction age: alpha 16000 at
    // age 5 of 20 gives 12000.
    if (set->fade_mode == 2) a = luma;
    else if (set->fade_mode == 3) a = static_cast<int>(static_cast<float>(E - age) * A / static_cast<float>(E));
    else a = (luma * (E - age)) / E;
    a = clamp15(a);
    // Eases the particle in along a quarter sine over the shorter of its two life spans: half way
    // the factor is about 0.71. Condensation gives it a head start; without it a particle of age 0
    // has weight zero.
    float f = std::min(static_cast<float>(age) / static_cast<float>(std::max(std::min(L, E), 1)) + set->condensation,
                       1.0f);
    a = static_cast<int>(a * std::sin(f * 1.57078f));
    R = clamp15(R);
    G = clamp15(G);
    B = clamp15(B);
    a = clamp15(a);
    // Only the stars of the mixture sparkle, not its streaks. The gain can be well above 1, so the
    // values are clamped once more.
    if (set->look == 7 && p->look == 5) {
        R = clamp15(static_cast<int>(R * p->sparkle));
        G = clamp15(static_cast<int>(G * p->sparkle));
        B = clamp15(static_cast<int>(B * p->sparkle));
        a = clamp15(static_cast<int>(a * p->sparkle));
    }
    switch (p->look) {
        case 1:
        case 2:
            if (ix >= 0 && ix < width && iy >= first_row && iy <= last_row)
                part_blend(image->rows[iy][ix], R, G, B, rounded(p->look == 1 ? a : static_cast<int>(a * 0.25)));
            break;
        case 3: {
            float s = set->streak_scale;
            // The tail lies behind the particle along its last move, stretched by streak_scale:
            // from 90 to 100 with a scale of 2 it starts at 80. It is passed as the first point,
            // so the streak brightens towards the particle.
            int tx = static_cast<int>(p->x - (p->x - p->prev_x) * s + 0.5f);
            int ty = static_cast<int>(p->y - (p->y - p->prev_y) * s + 0.5f);
            part_anti_aliased_line(image, width, height, tx, ty, ix, iy, R, G, B, a, first_row, last_row);
            break;
        }
        case 4:
            if (set->aspect_lumps)
                part_anti_aliased_lump(image, width, height, ix, iy, R, G, B, a, set->aspect_lumps[p->shape],
                                       first_row, last_row);
            break;
        case 5:
            if (set->aspect_stars)
                part_anti_aliased_lump(image, width, height, ix, iy, R, G, B, a, set->aspect_stars[p->shape],
                                       first_row, last_row);
            break;
        case 6:
            if (set->sprite) {
                // Uses the copy made for this particle's size when there is one, else the sprite
                // at its own size.
                const tagPARTLUMP* s = set->sprite_sizes[p->shape] ? set->sprite_sizes[p->shape] : set->sprite;
                part_anti_aliased_image(image, width, height, ix, iy, a, s, set->image_mode, first_row, last_row);
            }
            break;
        default:
            break;
    }
}

int find_polyline_pixels(const float* xs, const float* ys, int n, float* out_x, float* out_y, int max) {
    int count = 0;
    auto put = [&](int x, int y) {
        // Pixels beyond max are dropped without a sign; a return equal to max may mean that the
        // line was cut short.
        if (count < max) {
            out_x[count] = static_cast<float>(x);
            out_y[count] = static_cast<float>(y);
            ++count;
        }
    };
    if (n == 1) {
        put(static_cast<int>(xs[0]), static_cast<int>(ys[0]));
        return count;
    }
    for (int s = 0; s + 1 < n; ++s) {
        int x1 = static_cast<int>(xs[s] + 0.5f), y1 = static_cast<int>(ys[s] + 0.5f);
        int x2 = static_cast<int>(xs[s + 1] + 0.5f), y2 = static_cast<int>(ys[s + 1] + 0.5f);
        if (x1 == x2 && y1 == y2) {
            // A segment gives one entry more than its longer side and includes both ends, so inner
            // points appear twice: (0,0), (2,0), (2,1) give 3 + 2 entries. A segment without
            // length still gives two, which a caller sizing the arrays must count.
            put(x1, y1);
            put(x1, y1);
            continue;
        }
        int dx = x2 - x1, dy = y2 - y1;
        int adx = std::abs(dx), ady = std::abs(dy);
        int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
        bool xmajor = adx >= ady;
        int major = std::max(adx, ady), minor = std::min(adx, ady);
        // The error starts half a step back, which rounds the shorter axis to the nearest pixel:
        // (0,0) to (4,2) gives (0,0), (1,0), (2,1), (3,1), (4,2).
        int e = -major, x = x1, y = y1;
        for (int i = 0; i <= major; ++i) {
            put(x, y);
            e += 2 * minor;
            if (e > 0) {
                if (xmajor) y += sy;
                else x += sx;
                e -= 2 * major;
            }
            if (xmajor) x += sx;
            else y += sy;
        }
    }
    return count;
}
