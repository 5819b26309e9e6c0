// Corner-pin map: corner slots, the least-squares homography against
// OpenCV, mapping points, degenerate corner sets, and the SVD itself.

#include <cmath>

#include "xfmkx_util.h"

using namespace xfmtest;

namespace {

// The array counts from 0 and set_corner from 1, so c[0] is passed as corner 1. The order of the
// four points matters, because find_xfm pairs corners 1 to 4 with (0,0), (0,1), (1,1) and (1,0).
void set_corners(PlaneXfmKx& p, const float (&c)[4][2]) {
    for (int n = 1; n <= 4; ++n) p.set_corner(c[n - 1][0], c[n - 1][1], n);
}

// The output starts at (-1, -1) so a call that writes nothing can be told from one that maps the
// point. The degenerate-corner test relies on this.
tagDPT2 map1(PlaneXfmKx& p, tagDPT2 in) {
    tagDPT2 out{-1, -1};
    p.p1_to_p2(&in, &out, 1);
    return out;
}

}  // namespace

TEST(XfmPlane, CornersGoToSlotsZeroOneThreeTwo) {
    PlaneXfmKx p;
    const float c[4][2] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
    set_corners(p, c);
    // Corners 3 and 4 swap places in storage: corner 4, (7, 8), lands in slot 2 and corner 3, (5,
    // 6), in slot 3.
    const float xs[4] = {1, 3, 7, 5}, ys[4] = {2, 4, 8, 6};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p.corner_x[i], xs[i]);
        EXPECT_EQ(p.corner_y[i], ys[i]);
    }
    p.set_corner(99, 99, 5);
    p.set_corner(99, 99, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.corner_x[i], xs[i]) << "corners outside 1..4 are ignored";
    // Setting corners solves nothing; the coefficient block stays null until find_xfm succeeds.
    EXPECT_EQ(p.coefficients, nullptr);
}

TEST(XfmPlane, UnitSquareIsTheIdentityBothWays) {
    for (int direction : {0, 1}) {
        PlaneXfmKx p;
        const float c[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
        set_corners(p, c);
        double* h = p.find_xfm(direction);
        ASSERT_NE(h, nullptr);
        // The returned pointer is the object's own block, not a copy, so the caller must not free
        // it and it goes stale at the next find_xfm.
        EXPECT_EQ(h, p.coefficients);
        // Eight coefficients, the ninth being fixed at 1: x' = (h0 x + h1 y + h2) / w and y' = (h3
        // x + h4 y + h5) / w, with w = h6 x + h7 y + 1.
        const double expect[8] = {1, 0, 0, 0, 1, 0, 0, 0};
        for (int i = 0; i < 8; ++i) EXPECT_NEAR(h[i], expect[i], 1e-12) << "h" << i << " direction " << direction;
    }
}

TEST(XfmPlane, RectangleMapsCentreBothWays) {
    PlaneXfmKx p;
    const float c[4][2] = {{10, 20}, {10, 220}, {310, 220}, {310, 20}};
    set_corners(p, c);
    ASSERT_NE(p.find_xfm(0), nullptr);
    // Direction 0 goes from the unit square to the corners: 10 + 0.5 * 300 = 160 and 20 + 0.5 *
    // 200 = 120. Direction 1 goes back.
    tagDPT2 o = map1(p, {0.5, 0.5});
    EXPECT_NEAR(o.x, 160, 1e-9);
    EXPECT_NEAR(o.y, 120, 1e-9);
    ASSERT_NE(p.find_xfm(1), nullptr);  // replaces the block
    o = map1(p, {160, 120});
    EXPECT_NEAR(o.x, 0.5, 1e-12);
    EXPECT_NEAR(o.y, 0.5, 1e-12);
}

// OpenCV's exact four-point solve is the reference: our least-squares fit
// must give the same eight coefficients and the same mapped points.
TEST(XfmPlane, AgreesWithOpenCvPerspectiveTransform) {
    if (!have_python_module("cv2")) GTEST_SKIP() << "no OpenCV for Python";
    const float quads[][4][2] = {
        {{10, 20}, {10, 220}, {310, 220}, {310, 20}},
        {{12, 25}, {40, 230}, {290, 260}, {330, 8}},
        {{-50, 400}, {80, 900}, {1500, 1000}, {1800, -30}},
    };
    // Prints the square-to-corners map first and the reverse second, so reference row 0 belongs to
    // direction 0 and row 1 to direction 1. Dividing by the last element gives the same scale as
    // our fixed ninth coefficient.
    const char* script = R"(
import sys, numpy as np, cv2
c = np.array(sys.argv[1].split(), dtype=np.float32).reshape(4, 2)
# Corner 1 <-> (0,0), 2 <-> (0,1), 3 <-> (1,1), 4 <-> (1,0).
sq = np.array([[0, 0], [0, 1], [1, 1], [1, 0]], dtype=np.float32)
for a, b in ((sq, c), (c, sq)):
    h = cv2.getPerspectiveTransform(a, b)
    print(' '.join('%.17g' % v for v in (h / h[2, 2]).ravel()[:8]))
)";
    for (const auto& q : quads) {
        std::string arg;
        for (const auto& pt : q) arg += std::to_string(pt[0]) + " " + std::to_string(pt[1]) + " ";
        auto ref = python_numbers(script, {arg});
        ASSERT_EQ(ref.size(), 16u);
        for (int direction : {0, 1}) {
            PlaneXfmKx p;
            set_corners(p, q);
            double* h = p.find_xfm(direction);
            ASSERT_NE(h, nullptr);
            for (int i = 0; i < 8; ++i) {
                const double r = ref[direction * 8 + i];
                // The tolerance is relative for coefficients above 1 and absolute below, so
                // entries near zero are not held to an impossible precision.
                EXPECT_NEAR(h[i], r, 1e-9 * std::max(1.0, std::fabs(r))) << "h" << i << " direction " << direction;
            }
            // Every corner lands on its unit-square partner and back.
            const tagDPT2 unit[4] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
            for (int n = 0; n < 4; ++n) {
                tagDPT2 in = direction == 0 ? unit[n] : tagDPT2{q[n][0], q[n][1]};
                tagDPT2 want = direction == 0 ? tagDPT2{q[n][0], q[n][1]} : unit[n];
                tagDPT2 o = map1(p, in);
                EXPECT_NEAR(o.x, want.x, 1e-7 * std::max(1.0, std::fabs(want.x)));
                EXPECT_NEAR(o.y, want.y, 1e-7 * std::max(1.0, std::fabs(want.y)));
            }
        }
    }
}

// Six pairs give twelve equations for eight unknowns. The targets are computed from a known map,
// so they agree with each other and the fit should return that map. For example, (100, 0) has w =
// 1.1 and goes to (125 / 1.1, -8 / 1.1).
TEST(XfmPlane, LeastSquaresRecoversAMapFromMorePoints) {
    const double h[8] = {1.2, 0.1, 5, -0.05, 0.9, -3, 0.001, -0.002};
    std::vector<tagDPT2> src, dst;
    for (auto [x, y] : {std::pair{0.0, 0.0}, {100.0, 0.0}, {100.0, 80.0}, {0.0, 80.0}, {40.0, 30.0}, {70.0, 10.0}}) {
        const double w = h[6] * x + h[7] * y + 1;
        src.push_back({x, y});
        dst.push_back({(h[0] * x + h[1] * y + h[2]) / w, (h[3] * x + h[4] * y + h[5]) / w});
    }
    PlaneXfmKx p;
    double* got = p.get_matrix(src.data(), dst.data(), int(src.size()));
    ASSERT_NE(got, nullptr);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(got[i], h[i], 1e-9 * std::max(1.0, std::fabs(h[i]))) << "h" << i;
    // Unlike the block from find_xfm, this one belongs to the caller and is released with kx_free.
    kx_free(got, __FILE__, __LINE__);

    // Three pairs supply six equations, two short of the eight unknowns.
    EXPECT_EQ(p.get_matrix(src.data(), dst.data(), 3), nullptr) << "three pairs do not fix a map";
}

TEST(XfmPlane, DegenerateCornersAreRefused) {
    const float sets[][4][2] = {
        {{5, 5}, {5, 5}, {5, 5}, {5, 5}},         // one point
        {{0, 0}, {1, 1}, {2, 2}, {3, 3}},         // all on a line
        {{0, 0}, {10, 0}, {10, 0}, {0, 10}},      // a repeated corner
    };
    for (const auto& s : sets)
        for (int direction : {0, 1}) {
            // A new object for each case, so the null check below cannot be affected by an earlier
            // solve.
            PlaneXfmKx p;
            set_corners(p, s);
            EXPECT_EQ(p.find_xfm(direction), nullptr) << s[1][0] << "," << s[1][1] << " direction " << direction;
            EXPECT_EQ(p.coefficients, nullptr);
            tagDPT2 o = map1(p, {0.5, 0.5});
            EXPECT_EQ(o.x, -1) << "no map, nothing written";
        }

    // A good solve followed by a failed one leaves no stale map behind.
    PlaneXfmKx p;
    const float good[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    set_corners(p, good);
    ASSERT_NE(p.find_xfm(0), nullptr);
    set_corners(p, sets[0]);
    EXPECT_EQ(p.find_xfm(0), nullptr);
    EXPECT_EQ(p.coefficients, nullptr);
}

TEST(XfmPlane, LineAtInfinityAndTheZForm) {
    PlaneXfmKx p;
    const float c[4][2] = {{12, 25}, {40, 230}, {290, 260}, {330, 8}};
    set_corners(p, c);
    double* h = p.find_xfm(0);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h[7], 0.0);
    // At x = 0 the divisor is h7 * (-1 / h7) + 1 = 0, which is why h7 is first checked to be
    // nonzero.
    tagDPT2 in[2] = {{0.25, 0.75}, {0.0, -1.0 / h[7]}};  // the second has w = 0
    tagDPT2 out[2];
    tagDPT3 outz[2];
    p.p1_to_p2(in, out, 2);
    p.p1_to_p2_z(in, outz, 2);
    EXPECT_EQ(out[0].x, outz[0].x);
    EXPECT_EQ(out[0].y, outz[0].y);
    EXPECT_DOUBLE_EQ(outz[0].z, h[6] * 0.25 + h[7] * 0.75 + 1);
    // A point with no finite image gets 1000 in both coordinates instead of a division by zero.
    EXPECT_EQ(out[1].x, 1000);
    EXPECT_EQ(out[1].y, 1000);
    EXPECT_EQ(outz[1].x, 1000);
    // Compared with a tolerance because rounding in -1 / h7 can leave a tiny remainder.
    EXPECT_NEAR(outz[1].z, 0.0, 1e-12) << "w is stored even when unmappable";
}

// The decomposition against numpy: same singular values, and U diag(w) Vᵀ
// rebuilds the matrix.
TEST(XfmPlane, SvdMatchesNumpy) {
    if (!have_python_module("numpy")) GTEST_SKIP() << "no numpy";
    const int m = 10, n = 6;
    PlaneXfmKx p;
    // Bounds are inclusive and start at 1, so rows run 1 to 10 and columns 1 to 6. The free calls
    // at the end take the same bounds.
    double** a = p.matrix(1, m, 1, n);
    double** v = p.matrix(1, n, 1, n);
    double* w = p.vector(1, n);
    ASSERT_TRUE(a && v && w);
    std::vector<double> orig;
    std::string arg;
    for (int i = 1; i <= m; ++i)
        for (int j = 1; j <= n; ++j) {
            a[i][j] = (xfmtest::noise(i, j) - 16384) / 1000.0;
            // Keeps a row-by-row copy, because svdcmp overwrites a with U.
            orig.push_back(a[i][j]);
            arg += std::to_string(a[i][j]) + " ";
        }
    auto ref = python_numbers(R"(
import sys, numpy as np
a = np.array(sys.argv[1].split(), dtype=np.float64).reshape(10, 6)
print(' '.join('%.17g' % s for s in np.linalg.svd(a, compute_uv=False)))
)",
                              {arg});
    ASSERT_EQ(ref.size(), size_t(n));
    ASSERT_EQ(p.svdcmp(a, m, n, w, v), 0);
    // Skips element 0, which lies outside the 1-based range. Sorting this copy into numpy's
    // descending order leaves w matched to the columns of a and v.
    std::vector<double> sv(w + 1, w + n + 1);
    std::sort(sv.rbegin(), sv.rend());
    for (int j = 0; j < n; ++j) {
        EXPECT_GE(sv[j], 0.0);
        EXPECT_NEAR(sv[j], ref[j], 1e-10 * ref[0]) << j;
    }
    for (int i = 1; i <= m; ++i)
        for (int j = 1; j <= n; ++j) {
            double s = 0;
            // v holds V itself, not its transpose, so j selects the row and k the singular value.
            for (int k = 1; k <= n; ++k) s += a[i][k] * w[k] * v[j][k];
            EXPECT_NEAR(s, orig[(i - 1) * n + (j - 1)], 1e-10);
        }
    // The return value is 0 on success and 1 when the matrix is wider than it is tall.
    EXPECT_EQ(p.svdcmp(a, 3, 4, w, v), 1) << "fewer rows than columns";
    p.free_matrix(a, 1, m, 1, n);
    p.free_matrix(v, 1, n, 1, n);
    p.free_vector(w, 1, n);
}
