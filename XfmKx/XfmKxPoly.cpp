// Editable poly-lines for the line tools, picking by pen position, and the
// two segment helpers (point distance and intersection).

#include "XfmKx.h"

#include <cmath>
#include <cstring>
#include <new>

#include "kx_heap.h"

namespace {

// Every new or reset line starts with room for this many points. Since growth runs one point
// early, the 32nd insertion, arriving with count at 31, already moves the block to 64.
constexpr int kInitialPoints = 32;
// Below this squared length a segment counts as a point.
constexpr double kDegenerateSegment = 1e-10;
// Below this the two directions count as parallel.
constexpr double kParallelDeterminant = 1e-10;

tagDPT2* new_point_block(int n) {
    return static_cast<tagDPT2*>(kx_malloc(static_cast<size_t>(n) * sizeof(tagDPT2), __FILE__, __LINE__));
}

}  // namespace

// ---------------------------------------------------------------------------
// PolyLine2DKx

PolyLine2DKx::PolyLine2DKx()
    : tag(-1), points(new_point_block(kInitialPoints)), count(0), capacity(kInitialPoints), selected(-1),
      pick_distance(0.0), next(nullptr) {}

PolyLine2DKx::~PolyLine2DKx() {
    if (points) kx_free(points, __FILE__, __LINE__);
}

// The next link is left alone, so a line that belongs to a set stays in its list. If the new block
// cannot be had, points is null and the editing and picking methods refuse until a later reset
// succeeds.
void PolyLine2DKx::reset() {
    if (points) kx_free(points, __FILE__, __LINE__);
    tag = -1;
    capacity = kInitialPoints;
    points = new_point_block(kInitialPoints);
    count = 0;
}

// Call this before each insertion: on true, count is below capacity, so one more point fits.
bool PolyLine2DKx::grow_polyline() {
    // Grown one point early, so that an insertion always has room.
    if (count + 1 != capacity) return true;
    const int new_capacity = 2 * (count + 1);
    void* grown = kx_realloc(points, static_cast<size_t>(new_capacity) * sizeof(tagDPT2), __FILE__, __LINE__);
    // points and capacity change only after success, so a failed growth leaves the line as it was.
    if (!grown) return false;
    points = static_cast<tagDPT2*>(grown);
    capacity = new_capacity;
    return true;
}

bool PolyLine2DKx::add_point(tagDPT2 p) {
    if (!points) return false;
    if (!grow_polyline()) return false;
    points[count++] = p;
    return true;
}

// Finds the nearest point by squared distance, which orders the points as the true distance would
// without a root for each. For points (0,0) and (3,4), a pen at (3,3) and radius 2, the squares
// are 18 and 1; 1 is below 4, so index 1 is returned.
int PolyLine2DKx::pick_point(tagDPT2 p, double radius) {
    if (!points || count <= 0) {
        selected = -1;
        return -1;
    }
    int best = 0;
    double best_d2 = 0.0;
    for (int i = 0; i < count; ++i) {
        const double dx = p.x - points[i].x, dy = p.y - points[i].y;
        const double d2 = dx * dx + dy * dy;
        // The first of equals wins.
        if (i == 0 || d2 < best_d2) {
            best = i;
            best_d2 = d2;
        }
    }
    // The comparison is strict, so a point exactly at the radius is missed and a radius of zero
    // picks nothing. Written as a negation, it also rejects a NaN distance.
    if (!(best_d2 < radius * radius)) {
        selected = -1;
        return -1;
    }
    selected = best;
    // This holds the square of the distance; pick_line takes the root. It is written only on a
    // hit, so read it only after a pick that succeeded.
    pick_distance = best_d2;
    return best;
}

// An index of -1 means the selected point, and fails when there is none.
bool PolyLine2DKx::delete_point(int i) {
    if (!points || count <= 0 || i < -1 || i >= count) return false;
    if (i == -1) {
        if (selected < 0 || selected >= count) return false;
        i = selected;
    }
    std::memmove(points + i, points + i + 1, static_cast<size_t>(count - i - 1) * sizeof(tagDPT2));
    --count;
    // The selection must keep naming the same point after the shift: with 3 selected, deleting 1
    // makes it 2, while deleting 3 itself clears it.
    if (selected == i)
        selected = -1;
    else if (selected > i)
        --selected;
    return true;
}

bool PolyLine2DKx::insert_point(int i) {
    if (!points || count <= 0 || i < -1 || i >= count) return false;
    if (!grow_polyline()) return false;
    // The grow above leaves room for one more; points after i move up and
    // the new point i+1 starts as a copy of point i (or point 0 for -1).
    const int from = i < 0 ? 0 : i + 1;
    // memmove is needed because the ranges overlap. With points A, B, C and i = 1, C moves to slot
    // 3 and slot 2 takes a copy of B, giving A, B, B, C with slot 2 selected. For the last point,
    // zero bytes move.
    std::memmove(points + from + 1, points + from, static_cast<size_t>(count - from) * sizeof(tagDPT2));
    if (i >= 0) points[i + 1] = points[i];
    ++count;
    selected = i < 0 ? 0 : i + 1;
    pick_distance = 0.0;
    return true;
}

bool PolyLine2DKx::set_point(tagDPT2 p, int i) {
    if (!points || count <= 0 || i < -1 || i >= count) return false;
    if (i == -1) {
        if (selected < 0 || selected >= count) return false;
        i = selected;
    }
    points[i] = p;
    return true;
}

// ---------------------------------------------------------------------------
// PolyLineSet2DKx

PolyLineSet2DKx::PolyLineSet2DKx() : unused_id(-1), head(nullptr), lines_created(0), current(nullptr), unused_word(0) {}

PolyLineSet2DKx::~PolyLineSet2DKx() { reset(); }

// The set owns its lines: pointers handed out by new_line, pick_line or find_line dangle after
// this. lines_created keeps its count.
void PolyLineSet2DKx::reset() {
    while (head) {
        // The link must be read before the delete frees the line that holds it.
        PolyLine2DKx* next = head->next;
        delete head;
        head = next;
    }
    head = nullptr;
    current = nullptr;
}

PolyLine2DKx* PolyLineSet2DKx::new_line(int tag) {
    auto* line = new (std::nothrow) PolyLine2DKx();
    if (!line) {
        kx_note_out_of_memory(sizeof(PolyLine2DKx));
        return nullptr;
    }
    line->set_tag(tag);
    ++lines_created;
    // Lines go in at the head, so the list runs from newest to oldest; the tie rule in pick_line
    // relies on that order.
    line->next = head;
    head = line;
    current = line;
    return line;
}

bool PolyLineSet2DKx::delete_line(PolyLine2DKx* line) {
    if (!line) return false;
    // Walking the links rather than the lines lets the head be unlinked like any other entry. The
    // argument is only compared by address until it is found, so a line that is not in this list
    // gives false and is not touched.
    for (PolyLine2DKx** link = &head; *link; link = &(*link)->next) {
        if (*link != line) continue;
        *link = line->next;
        if (current == line) current = nullptr;
        delete line;
        return true;
    }
    return false;
}

PolyLine2DKx* PolyLineSet2DKx::pick_line(tagDPT2 p, double radius) {
    PolyLine2DKx* best = nullptr;
    double best_distance = 0.0;
    // Every line's own pick runs, so each line's selection follows the pen;
    // a later line in the list (an older one) wins only when strictly
    // nearer, which gives ties to the newest line.
    for (PolyLine2DKx* line = head; line; line = line->next) {
        // A missed line is skipped before its pick_distance is read, since that may be left from
        // an earlier pick.
        if (line->pick_point(p, radius) < 0) continue;
        const double d = std::sqrt(line->pick_distance);
        if (!best || d < best_distance) {
            best = line;
            best_distance = d;
        }
    }
    // A pick that hits nothing clears the current line too.
    current = best;
    return best;
}

// When several lines share a tag, the newest is found, as the search starts at the head. The
// current line does not change.
PolyLine2DKx* PolyLineSet2DKx::find_line(int tag) {
    for (PolyLine2DKx* line = head; line; line = line->next)
        if (line->tag == tag) return line;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Segment helpers

double dist_from_point_to_line_2D(tagDPT2 p, tagDPT2 a, tagDPT2 b, double* t) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double ax = a.x - p.x, ay = a.y - p.y;
    const double len2 = dx * dx + dy * dy;
    double s = 0.0;
    if (len2 >= kDegenerateSegment) {
        // Projects p onto the line through a and b, as a fraction of the way from a to b. For p =
        // (2,3), a = (0,0), b = (4,0) this is 8 / 16 = 0.5, and the distance comes out as 3.
        // Clamping then makes an end point the nearest one when the projection falls beyond it; a
        // degenerate segment keeps 0 and measures to a.
        s = -(ax * dx + ay * dy) / len2;
        if (s < 0.0) s = 0.0;
        if (s > 1.0) s = 1.0;
    }
    if (t) *t = s;
    const double ex = ax + s * dx, ey = ay + s * dy;
    return std::sqrt(ex * ex + ey * ey);
}

// Returns 0 when the segments cross, 1 when they are parallel and 2 when their lines meet outside
// either segment. out is written only for 0; ta and tb hold the real parameters for both 0 and 2,
// and zeros for 1.
int intersection_of_lines_2D(tagDPT2 a1, tagDPT2 a2, tagDPT2 b1, tagDPT2 b2, tagDPT2& out, double* ta, double* tb) {
    if (ta) *ta = 0.0;
    if (tb) *tb = 0.0;
    const double dax = a2.x - a1.x, day = a2.y - a1.y;
    const double dbx = b2.x - b1.x, dby = b2.y - b1.y;
    const double det = dbx * day - dby * dax;
    if (!(std::fabs(det) >= kParallelDeterminant)) return 1;
    const double inv = 1.0 / det;
    const double ex = b1.x - a1.x, ey = b1.y - a1.y;
    // Solves a1 + s * da = b1 + u * db by Cramer's rule. For (0,0)-(4,0) and (1,-1)-(1,1), det is
    // -8, s is -2 / -8 = 0.25 and u is -4 / -8 = 0.5, so they cross at (1,0).
    const double s = (dbx * ey - dby * ex) * inv;
    const double u = (ey * dax - ex * day) * inv;
    if (ta) *ta = s;
    if (tb) *tb = u;
    // The bounds are inclusive, so segments that just touch at an end point count as crossing.
    if (s < 0.0 || s > 1.0 || u < 0.0 || u > 1.0) return 2;
    out.x = a1.x + s * dax;
    out.y = a1.y + s * day;
    return 0;
}
