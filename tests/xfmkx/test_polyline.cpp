// Poly-lines, line sets and the two segment helpers.

#include <cmath>

#include "xfmkx_util.h"

namespace {

// Takes only the first count entries, so spare slots between count and capacity never reach a
// comparison.
std::vector<tagDPT2> points_of(const PolyLine2DKx& line) { return {line.points, line.points + line.count}; }

// Exact equality is enough, because the expected points are stored and copied unchanged or, as
// with (1,1) at two midpoints, have exact double values.
bool same(const tagDPT2& a, const tagDPT2& b) { return a.x == b.x && a.y == b.y; }

// The line is created by the set, so it also becomes set.current; the returned pointer serves to
// identify it in later checks.
PolyLine2DKx* line_with(PolyLineSet2DKx& set, int tag, std::initializer_list<tagDPT2> pts) {
    PolyLine2DKx* line = set.new_line(tag);
    for (auto p : pts) line->add_point(p);
    return line;
}

}  // namespace

// The rule under test is that one free slot remains after every add, so capacity doubles when
// count reaches it, not when it is exceeded.
TEST(XfmPolyLine, GrowsOnePointEarlyByDoubling) {
    PolyLine2DKx line;
    EXPECT_EQ(line.tag, -1);
    EXPECT_EQ(line.capacity, 32);
    EXPECT_EQ(line.selected, -1);
    for (int i = 1; i <= 130; ++i) {
        ASSERT_TRUE(line.add_point({double(i), -double(i)}));
        // The 31st add leaves 31 of 32 used; the 32nd would fill the array, so capacity is already
        // 64 by then. The same happens at 64 and 128.
        const int expect = i < 32 ? 32 : i < 64 ? 64 : i < 128 ? 128 : 256;
        ASSERT_EQ(line.capacity, expect) << "after add " << i;
        ASSERT_LE(line.count + 1, line.capacity);
    }
    // Runs after three growths, so a growth that lost or reordered earlier points would show here.
    for (int i = 0; i < 130; ++i) ASSERT_TRUE(same(line.points[i], {double(i + 1), -double(i + 1)}));

    // Tag and selection get non-default values first, so that the checks after reset can tell a
    // restored field from one left alone.
    line.set_tag(7);
    line.selected = 4;
    line.reset();
    EXPECT_EQ(line.count, 0);
    EXPECT_EQ(line.capacity, 32);
    EXPECT_EQ(line.tag, -1);
    EXPECT_EQ(line.selected, 4) << "reset keeps the selection; users check it against count";
    // The selection is still 4 while count is 0, so -1 resolves to an index that no longer exists
    // and both calls must refuse it.
    EXPECT_FALSE(line.delete_point(-1));
    EXPECT_FALSE(line.set_point({1, 1}, -1));
}

// Picking returns the index of the nearest point and stores the same value in selected; a miss
// gives -1 in both.
TEST(XfmPolyLine, PickPointNearestStrictlyInsideRadius) {
    PolyLine2DKx line;
    for (tagDPT2 p : {tagDPT2{0, 0}, {10, 0}, {4, 3}, {-4, 3}}) line.add_point(p);
    struct Case {
        tagDPT2 pen;
        double radius;
        int expect;
        const char* why;
    } cases[] = {
        {{0, 6}, 10, 2, "(4,3) and (-4,3) tie at 5: the lower index wins"},
        {{9, 0}, 2, 1, "clearly nearest"},
        {{0, -5}, 5, -1, "nearest is exactly at the radius: not picked"},
        {{0, -5.1}, 5, -1, "outside"},
        {{0, 0.5}, 5, 0, "(0,0) beats the tie pair"},
    };
    // One line serves all cases, so each pick must also overwrite the selection of the one before:
    // the third case has to turn 1 into -1.
    for (const auto& c : cases) {
        EXPECT_EQ(line.pick_point(c.pen, c.radius), c.expect) << c.why;
        EXPECT_EQ(line.selected, c.expect) << c.why;
    }
    // The last case picked (0,0) at distance 0.5; this fresh pick lies one unit from (10,0), so
    // pick_distance must change to 1.
    line.pick_point({9, 0}, 2);
    EXPECT_DOUBLE_EQ(line.pick_distance, 1.0);

    PolyLine2DKx empty;
    // A selection planted on an empty line shows that a pick with nothing to search still clears
    // it.
    empty.selected = 0;
    EXPECT_EQ(empty.pick_point({0, 0}, 100), -1);
    EXPECT_EQ(empty.selected, -1);
}

// For delete and set, index -1 means the selected point. Insert places a copy at index + 1 and
// selects it, so -1 gives a copy of the first point at index 0.
TEST(XfmPolyLine, DeleteInsertSetFollowTheSelection) {
    const tagDPT2 A{1, 1}, B{2, 2}, C{3, 3}, D{4, 4}, E{5, 5};
    struct Case {
        std::vector<tagDPT2> start;
        int selected;
        char op;  // d delete, i insert, s set
        int index;
        bool ok;
        std::vector<tagDPT2> result;
        int selected_after;
        const char* why;
    } cases[] = {
        {{A, B, C, D, E}, 3, 'd', -1, true, {A, B, C, E}, -1, "deleting the selection clears it"},
        {{A, B, C, D, E}, 3, 'd', 1, true, {A, C, D, E}, 2, "selection above moves down"},
        {{A, B, C, D, E}, 1, 'd', 3, true, {A, B, C, E}, 1, "selection below stays"},
        {{A, B, C}, -1, 'd', -1, false, {A, B, C}, -1, "-1 without a selection"},
        {{A, B, C}, 0, 'd', 3, false, {A, B, C}, 0, "index past the end"},
        {{A, B, C}, 0, 'd', -2, false, {A, B, C}, 0, "index below -1"},
        {{A, B}, -1, 'i', -1, true, {A, A, B}, 0, "-1 duplicates the first point"},
        {{A, B}, -1, 'i', 1, true, {A, B, B}, 2, "the copy follows its original"},
        {{A, B}, 1, 'i', 0, true, {A, A, B}, 1, "copy of point 0 selected"},
        {{A, B}, -1, 'i', 2, false, {A, B}, -1, "index past the end"},
        {{}, -1, 'i', -1, false, {}, -1, "nothing to duplicate"},
        {{A, B, C}, 2, 's', -1, true, {A, B, E}, 2, "-1 sets the selection"},
        {{A, B, C}, 2, 's', 0, true, {E, B, C}, 2, "explicit index"},
        {{A, B, C}, 5, 's', -1, false, {A, B, C}, 5, "stale selection refused"},
    };
    for (const auto& c : cases) {
        PolyLine2DKx line;
        for (auto p : c.start) line.add_point(p);
        // Written directly to the field, which lets a case plant a stale index such as 5 on a line
        // of three points.
        line.selected = c.selected;
        // The set operation always writes E, which is why E turns up in the expected results of
        // the 's' cases.
        bool ok = c.op == 'd' ? line.delete_point(c.index) : c.op == 'i' ? line.insert_point(c.index)
                                                                          : line.set_point(E, c.index);
        EXPECT_EQ(ok, c.ok) << c.why;
        auto got = points_of(line);
        // Must stop the test on a mismatch, since the loop below indexes c.result by the size of
        // got.
        ASSERT_EQ(got.size(), c.result.size()) << c.why;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same(got[i], c.result[i])) << c.why << " point " << i;
        EXPECT_EQ(line.selected, c.selected_after) << c.why;
    }
}

TEST(XfmPolyLine, InsertKeepsRoomAtTheGrowthEdge) {
    PolyLine2DKx line;
    for (int i = 0; i < 31; ++i) line.add_point({double(i), 0});
    ASSERT_EQ(line.capacity, 32);
    // A non-zero value, so that the insert's clearing of pick_distance can be seen.
    line.pick_distance = 9;
    ASSERT_TRUE(line.insert_point(30));  // 31 of 32: the array grows first
    EXPECT_EQ(line.count, 32);
    EXPECT_EQ(line.capacity, 64);
    EXPECT_EQ(line.pick_distance, 0.0);
    EXPECT_TRUE(same(line.points[31], {30, 0}));
}

// Picking a line compares each line's nearest point, makes the winner current and returns it.
TEST(XfmPolyLineSet, PickLineNearestThenNewest) {
    PolyLineSet2DKx set;
    PolyLine2DKx* older = line_with(set, 1, {{0, 0}, {10, 0}});
    PolyLine2DKx* newer = line_with(set, 2, {{0, 5}, {10, 3}});
    EXPECT_EQ(set.current, newer);
    EXPECT_EQ(set.lines_created, 2);

    // The pen is 1 away from (10,0) on the older line and 2 away from (10,3) on the newer one.
    EXPECT_EQ(set.pick_line({10, 1}, 5), older) << "(10,0) is nearer than (10,3)";
    EXPECT_EQ(set.current, older);
    EXPECT_EQ(older->selected, 1);
    EXPECT_EQ(newer->selected, 1) << "every line's pick runs";

    // The pen is 2.5 away from both (0,0) and (0,5).
    EXPECT_EQ(set.pick_line({0, 2.5}, 5), newer) << "equal distances: the newer line wins";

    // A miss clears the current line as well as the point selection in both lines.
    EXPECT_EQ(set.pick_line({50, 50}, 5), nullptr);
    EXPECT_EQ(set.current, nullptr);
    EXPECT_EQ(older->selected, -1);
    EXPECT_EQ(newer->selected, -1);

    EXPECT_EQ(set.find_line(1), older);
    EXPECT_EQ(set.find_line(3), nullptr);
}

// lines_created counts creations, not live lines: neither deletion nor reset lowers it.
TEST(XfmPolyLineSet, DeleteAndResetKeepTheCount) {
    PolyLineSet2DKx set;
    PolyLine2DKx* a = set.new_line(1);
    PolyLine2DKx* b = set.new_line(2);
    // Lives on the stack and was never added to the set, so delete_line must recognise that it is
    // not a member and leave it alone.
    PolyLine2DKx stranger;
    EXPECT_FALSE(set.delete_line(&stranger));
    EXPECT_FALSE(set.delete_line(nullptr));
    ASSERT_TRUE(set.delete_line(b));
    EXPECT_EQ(set.current, nullptr) << "the current line went";
    EXPECT_EQ(set.head, a);
    // new_line(3) then takes over as current, so deleting a removes a line that is not the current
    // one.
    set.current = a;
    set.new_line(3);
    ASSERT_TRUE(set.delete_line(a));
    EXPECT_NE(set.current, nullptr) << "another line's deletion keeps the current one";
    EXPECT_EQ(set.lines_created, 3);
    set.reset();
    EXPECT_EQ(set.head, nullptr);
    EXPECT_EQ(set.current, nullptr);
    set.new_line(4);
    EXPECT_EQ(set.lines_created, 4);
}

// The parameter t runs from 0 at a to 1 at b and is clamped: for (13,4) the nearest point is b, 3
// across and 4 down, hence distance 5 and t = 1.
TEST(XfmGeometry, DistanceFromPointToSegment) {
    struct Case {
        tagDPT2 p, a, b;
        double dist, t;
        const char* why;
    } cases[] = {
        {{5, 3}, {0, 0}, {10, 0}, 3, 0.5, "above the middle"},
        {{13, 4}, {0, 0}, {10, 0}, 5, 1, "beyond b: distance to b"},
        {{-3, -4}, {0, 0}, {10, 0}, 5, 0, "before a: distance to a"},
        {{4, 4}, {1, 1}, {1, 1.000001}, 3 * std::sqrt(2.0), 0, "segment shorter than 1e-5: point a"},
    };
    for (const auto& c : cases) {
        // Starts outside 0..1, so a call that failed to store the parameter would be noticed.
        double t = -1;
        EXPECT_NEAR(dist_from_point_to_line_2D(c.p, c.a, c.b, &t), c.dist, 1e-9) << c.why;
        EXPECT_DOUBLE_EQ(t, c.t) << c.why;
        EXPECT_NEAR(dist_from_point_to_line_2D(c.p, c.a, c.b), c.dist, 1e-9) << c.why << " (no parameter)";
    }
}

// Result 0 means the segments cross, 1 that they are parallel or degenerate, 2 that the lines meet
// outside a segment. With 2 the parameters are still stored: a has length 1 and the lines meet at
// x = 3, so ta = 3.
TEST(XfmGeometry, IntersectionOfSegments) {
    struct Case {
        tagDPT2 a1, a2, b1, b2;
        int result;
        double ta, tb;
        tagDPT2 out;
        const char* why;
    } cases[] = {
        {{0, 0}, {2, 2}, {0, 2}, {2, 0}, 0, 0.5, 0.5, {1, 1}, "cross at both midpoints"},
        {{0, 0}, {4, 0}, {1, -1}, {1, 3}, 0, 0.25, 0.25, {1, 0}, "cross off-centre"},
        {{0, 0}, {1, 0}, {0, 1}, {1, 1}, 1, 0, 0, {-9, -9}, "parallel: nothing stored"},
        {{0, 0}, {1, 0}, {3, -1}, {3, 1}, 2, 3, 0.5, {-9, -9}, "meet beyond a's end"},
        {{0, 0}, {0, 0}, {1, 1}, {2, 2}, 1, 0, 0, {-9, -9}, "a degenerate segment"},
    };
    for (const auto& c : cases) {
        // These markers separate stored from untouched: out must keep -9 unless the result is 0,
        // while ta and tb must lose their -7 in every case.
        tagDPT2 out{-9, -9};
        double ta = -7, tb = -7;
        EXPECT_EQ(intersection_of_lines_2D(c.a1, c.a2, c.b1, c.b2, out, &ta, &tb), c.result) << c.why;
        EXPECT_DOUBLE_EQ(ta, c.ta) << c.why;
        EXPECT_DOUBLE_EQ(tb, c.tb) << c.why;
        EXPECT_TRUE(same(out, c.out)) << c.why;
    }
    tagDPT2 out;
    EXPECT_EQ(intersection_of_lines_2D({0, 0}, {2, 2}, {0, 2}, {2, 0}, out), 0) << "parameters optional";
}
