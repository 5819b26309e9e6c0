// The corner-pin map: the homography between the unit square and four
// corners, solved in the least-squares sense through our own singular value
// decomposition (Golub-Reinsch), and points mapped through it.

#include "XfmKx.h"

#include <algorithm>
#include <cmath>

#include "kx_heap.h"

namespace {

constexpr int kCoefficients = 8;
constexpr int kMaxSvdIterations = 30;
// Points this close to the line at infinity have no finite image.
constexpr double kMinHomogeneous = 1e-5;
constexpr double kUnmappable = 1000.0;
// A singular value this small beside the largest means the points do not
// fix the map (repeated or collinear corners): the solve is refused rather
// than returning coefficients blown up by rounding noise.
constexpr double kRankTolerance = 1e-10;

// Corner n (1..4) lives in slot n-1, except that corners 3 and 4 swap, so
// that slots 0..3 read (0,0), (0,1), (1,0), (1,1) of the unit square.
constexpr int kCornerSlot[4] = {0, 1, 3, 2};

// sqrt(a² + b²) without overflow or underflow in the squares.
double pythag(double a, double b) {
    const double fa = std::fabs(a), fb = std::fabs(b);
    if (fa > fb) {
        const double r = fb / fa;
        return fa * std::sqrt(1.0 + r * r);
    }
    if (fb == 0.0) return 0.0;
    const double r = fa / fb;
    return fb * std::sqrt(1.0 + r * r);
}

// Offset that makes index lo land on a block of hi - lo + 1 entries without
// pointing before the block: for lo >= 0 the block simply starts at index 0.
inline int base_pad(int lo) { return lo >= 0 ? lo : 0; }

}  // namespace

PlaneXfmKx::~PlaneXfmKx() {
    if (coefficients) kx_free(coefficients, __FILE__, __LINE__);
}

void PlaneXfmKx::set_corner(float x, float y, int n) {
    if (n < 1 || n > 4) return;
    corner_x[kCornerSlot[n - 1]] = x;
    corner_y[kCornerSlot[n - 1]] = y;
}

double* PlaneXfmKx::find_xfm(int direction) {
    static const double unit[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    static const int slot[4] = {0, 2, 3, 1};
    tagDPT2 square[4], corners[4];
    for (int i = 0; i < 4; ++i) {
        square[i] = {unit[i][0], unit[i][1]};
        corners[i] = {static_cast<double>(corner_x[slot[i]]), static_cast<double>(corner_y[slot[i]])};
    }
    if (coefficients) kx_free(coefficients, __FILE__, __LINE__);
    coefficients = direction == 0 ? get_matrix(square, corners, 4) : get_matrix(corners, square, 4);
    return coefficients;
}

double* PlaneXfmKx::get_matrix(tagDPT2* src, tagDPT2* dst, int n) {
    if (n < 4 || !src || !dst) return nullptr;
    auto* result = static_cast<double*>(kx_malloc(kCoefficients * sizeof(double), __FILE__, __LINE__));
    if (!result) return nullptr;

    const int rows = 2 * n;
    double** a = matrix(1, rows, 1, kCoefficients);
    double** v = matrix(1, kCoefficients, 1, kCoefficients);
    double* w = vector(1, kCoefficients);
    double* b = vector(1, rows);
    double* x = vector(1, kCoefficients);
    bool ok = a && v && w && b && x;

    if (ok) {
        // Each pair gives two rows of the linear form of
        // x' (h6 x + h7 y + 1) = h0 x + h1 y + h2, and the same for y'.
        for (int i = 0; i < n; ++i) {
            const double sx = src[i].x, sy = src[i].y, dx = dst[i].x, dy = dst[i].y;
            double* r1 = a[2 * i + 1];
            double* r2 = a[2 * i + 2];
            const double row1[8] = {-sx, -sy, -1, 0, 0, 0, dx * sx, dx * sy};
            const double row2[8] = {0, 0, 0, -sx, -sy, -1, dy * sx, dy * sy};
            for (int j = 0; j < kCoefficients; ++j) {
                r1[j + 1] = row1[j];
                r2[j + 1] = row2[j];
            }
            b[2 * i + 1] = -dx;
            b[2 * i + 2] = -dy;
        }
        ok = svdcmp(a, rows, kCoefficients, w, v) == 0;
    }
    if (ok) {
        double largest = 0.0;
        for (int j = 1; j <= kCoefficients; ++j) largest = std::max(largest, w[j]);
        for (int j = 1; j <= kCoefficients; ++j)
            if (!(w[j] > largest * kRankTolerance)) ok = false;
    }
    if (ok) {
        svbksb(a, w, v, rows, kCoefficients, b, x);
        for (int j = 0; j < kCoefficients; ++j) {
            result[j] = x[j + 1];
            if (!std::isfinite(result[j])) ok = false;
        }
    }

    if (a) free_matrix(a, 1, rows, 1, kCoefficients);
    if (v) free_matrix(v, 1, kCoefficients, 1, kCoefficients);
    if (w) free_vector(w, 1, kCoefficients);
    if (b) free_vector(b, 1, rows);
    if (x) free_vector(x, 1, kCoefficients);
    if (!ok) {
        kx_free(result, __FILE__, __LINE__);
        return nullptr;
    }
    return result;
}

void PlaneXfmKx::p1_to_p2(tagDPT2* in, tagDPT2* out, int n) {
    // Without a solved map there is nothing to map through.
    if (!coefficients || !in || !out) return;
    const double* h = coefficients;
    for (int i = 0; i < n; ++i) {
        const double x = in[i].x, y = in[i].y;
        const double w = h[6] * x + h[7] * y + 1.0;
        if (std::fabs(w) >= kMinHomogeneous) {
            const double inv = 1.0 / w;
            out[i] = {(h[0] * x + h[1] * y + h[2]) * inv, (h[3] * x + h[4] * y + h[5]) * inv};
        } else {
            out[i] = {kUnmappable, kUnmappable};
        }
    }
}

void PlaneXfmKx::p1_to_p2_z(tagDPT2* in, tagDPT3* out, int n) {
    if (!coefficients || !in || !out) return;
    const double* h = coefficients;
    for (int i = 0; i < n; ++i) {
        const double x = in[i].x, y = in[i].y;
        const double w = h[6] * x + h[7] * y + 1.0;
        out[i].z = w;
        if (std::fabs(w) >= kMinHomogeneous) {
            const double inv = 1.0 / w;
            out[i].x = (h[0] * x + h[1] * y + h[2]) * inv;
            out[i].y = (h[3] * x + h[4] * y + h[5]) * inv;
        } else {
            out[i].x = kUnmappable;
            out[i].y = kUnmappable;
        }
    }
}

// ---------------------------------------------------------------------------
// Index-ranged storage

double** PlaneXfmKx::matrix(int row_lo, int row_hi, int col_lo, int col_hi) {
    if (row_hi < row_lo || col_hi < col_lo) return nullptr;
    const int row_pad = base_pad(row_lo), col_pad = base_pad(col_lo);
    const size_t nrows = static_cast<size_t>(row_hi - row_lo + 1) + row_pad;
    const size_t ncols = static_cast<size_t>(col_hi - col_lo + 1) + col_pad;
    auto** table = static_cast<double**>(kx_malloc(nrows * sizeof(double*), __FILE__, __LINE__));
    if (!table) return nullptr;
    double** m = table - (row_lo - row_pad);
    for (int r = row_lo; r <= row_hi; ++r) {
        auto* row = static_cast<double*>(kx_calloc(ncols, sizeof(double), __FILE__, __LINE__));
        if (!row) {
            for (int k = row_lo; k < r; ++k) kx_free(m[k] + (col_lo - col_pad), __FILE__, __LINE__);
            kx_free(table, __FILE__, __LINE__);
            return nullptr;
        }
        m[r] = row - (col_lo - col_pad);
    }
    return m;
}

double* PlaneXfmKx::vector(int lo, int hi) {
    if (hi < lo) return nullptr;
    const int pad = base_pad(lo);
    auto* block = static_cast<double*>(kx_calloc(static_cast<size_t>(hi - lo + 1) + pad, sizeof(double), __FILE__, __LINE__));
    if (!block) return nullptr;
    return block - (lo - pad);
}

void PlaneXfmKx::free_matrix(double** m, int row_lo, int row_hi, int col_lo, int /*col_hi*/) {
    if (!m) return;
    const int row_pad = base_pad(row_lo), col_pad = base_pad(col_lo);
    for (int r = row_lo; r <= row_hi; ++r) kx_free(m[r] + (col_lo - col_pad), __FILE__, __LINE__);
    kx_free(m + (row_lo - row_pad), __FILE__, __LINE__);
}

void PlaneXfmKx::free_vector(double* v, int lo, int /*hi*/) {
    if (!v) return;
    kx_free(v + (lo - base_pad(lo)), __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Singular value decomposition

int PlaneXfmKx::svdcmp(double** a, int m, int n, double* w, double** v) {
    if (m < n || n < 1) return 1;
    double* rv1 = vector(1, n);
    if (!rv1) return 1;

    // Householder reduction to bidiagonal form: the diagonal goes to w, the
    // superdiagonal to rv1.
    double g = 0.0, scale = 0.0, anorm = 0.0;
    int l = 1;
    for (int i = 1; i <= n; ++i) {
        l = i + 1;
        rv1[i] = scale * g;
        g = scale = 0.0;
        double s = 0.0;
        for (int k = i; k <= m; ++k) scale += std::fabs(a[k][i]);
        if (scale != 0.0) {
            for (int k = i; k <= m; ++k) {
                a[k][i] /= scale;
                s += a[k][i] * a[k][i];
            }
            const double f = a[i][i];
            g = -std::copysign(std::sqrt(s), f);
            const double h = f * g - s;
            a[i][i] = f - g;
            for (int j = l; j <= n; ++j) {
                double sum = 0.0;
                for (int k = i; k <= m; ++k) sum += a[k][i] * a[k][j];
                const double ff = sum / h;
                for (int k = i; k <= m; ++k) a[k][j] += ff * a[k][i];
            }
            for (int k = i; k <= m; ++k) a[k][i] *= scale;
        }
        w[i] = scale * g;
        g = scale = 0.0;
        s = 0.0;
        if (i != n) {
            for (int k = l; k <= n; ++k) scale += std::fabs(a[i][k]);
            if (scale != 0.0) {
                for (int k = l; k <= n; ++k) {
                    a[i][k] /= scale;
                    s += a[i][k] * a[i][k];
                }
                const double f = a[i][l];
                g = -std::copysign(std::sqrt(s), f);
                const double h = f * g - s;
                a[i][l] = f - g;
                for (int k = l; k <= n; ++k) rv1[k] = a[i][k] / h;
                for (int j = l; j <= m; ++j) {
                    double sum = 0.0;
                    for (int k = l; k <= n; ++k) sum += a[j][k] * a[i][k];
                    for (int k = l; k <= n; ++k) a[j][k] += sum * rv1[k];
                }
                for (int k = l; k <= n; ++k) a[i][k] *= scale;
            }
        }
        anorm = std::max(anorm, std::fabs(w[i]) + std::fabs(rv1[i]));
    }

    // Right-hand transformations into v.
    for (int i = n; i >= 1; --i) {
        if (i < n) {
            if (g != 0.0) {
                // Two divisions, so that a tiny g does not underflow.
                for (int j = l; j <= n; ++j) v[j][i] = (a[i][j] / a[i][l]) / g;
                for (int j = l; j <= n; ++j) {
                    double sum = 0.0;
                    for (int k = l; k <= n; ++k) sum += a[i][k] * v[k][j];
                    for (int k = l; k <= n; ++k) v[k][j] += sum * v[k][i];
                }
            }
            for (int j = l; j <= n; ++j) v[i][j] = v[j][i] = 0.0;
        }
        v[i][i] = 1.0;
        g = rv1[i];
        l = i;
    }

    // Left-hand transformations, in place: a becomes U.
    for (int i = n; i >= 1; --i) {
        l = i + 1;
        g = w[i];
        for (int j = l; j <= n; ++j) a[i][j] = 0.0;
        if (g != 0.0) {
            g = 1.0 / g;
            for (int j = l; j <= n; ++j) {
                double sum = 0.0;
                for (int k = l; k <= m; ++k) sum += a[k][i] * a[k][j];
                const double f = (sum / a[i][i]) * g;
                for (int k = i; k <= m; ++k) a[k][j] += f * a[k][i];
            }
            for (int j = i; j <= m; ++j) a[j][i] *= g;
        } else {
            for (int j = i; j <= m; ++j) a[j][i] = 0.0;
        }
        a[i][i] += 1.0;
    }

    // Diagonalisation of the bidiagonal form by implicit-shift QR, one
    // singular value at a time from the last.
    int result = 0;
    for (int k = n; k >= 1 && result == 0; --k) {
        for (int its = 1; its <= kMaxSvdIterations; ++its) {
            bool cancel = true;
            int nm = 0;
            for (l = k; l >= 1; --l) {
                nm = l - 1;
                // rv1[1] is zero by construction, so l = 1 always stops here.
                if (l == 1 || std::fabs(rv1[l]) + anorm == anorm) {
                    cancel = false;
                    break;
                }
                if (std::fabs(w[nm]) + anorm == anorm) break;
            }
            if (cancel) {
                // w[nm] is negligible: chase rv1[l] out with Givens rotations.
                double c = 0.0, s = 1.0;
                for (int i = l; i <= k; ++i) {
                    const double f = s * rv1[i];
                    rv1[i] = c * rv1[i];
                    if (std::fabs(f) + anorm == anorm) break;
                    g = w[i];
                    double h = pythag(f, g);
                    w[i] = h;
                    h = 1.0 / h;
                    c = g * h;
                    s = -f * h;
                    for (int j = 1; j <= m; ++j) {
                        const double y = a[j][nm], z = a[j][i];
                        a[j][nm] = y * c + z * s;
                        a[j][i] = z * c - y * s;
                    }
                }
            }
            double z = w[k];
            if (l == k) {
                // Converged; singular values are kept non-negative.
                if (z < 0.0) {
                    w[k] = -z;
                    for (int j = 1; j <= n; ++j) v[j][k] = -v[j][k];
                }
                break;
            }
            if (its == kMaxSvdIterations) {
                result = 1;
                break;
            }
            // Shift from the bottom 2x2 minor.
            double x = w[l];
            nm = k - 1;
            double y = w[nm];
            g = rv1[nm];
            double h = rv1[k];
            double f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
            g = pythag(f, 1.0);
            f = ((x - z) * (x + z) + h * ((y / (f + std::copysign(g, f))) - h)) / x;
            double c = 1.0, s = 1.0;
            for (int j = l; j <= nm; ++j) {
                const int i = j + 1;
                g = rv1[i];
                y = w[i];
                h = s * g;
                g = c * g;
                z = pythag(f, h);
                rv1[j] = z;
                c = f / z;
                s = h / z;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y *= c;
                for (int jj = 1; jj <= n; ++jj) {
                    const double xv = v[jj][j], zv = v[jj][i];
                    v[jj][j] = xv * c + zv * s;
                    v[jj][i] = zv * c - xv * s;
                }
                z = pythag(f, h);
                w[j] = z;
                if (z != 0.0) {
                    z = 1.0 / z;
                    c = f * z;
                    s = h * z;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                for (int jj = 1; jj <= m; ++jj) {
                    const double ya = a[jj][j], za = a[jj][i];
                    a[jj][j] = ya * c + za * s;
                    a[jj][i] = za * c - ya * s;
                }
            }
            rv1[l] = 0.0;
            rv1[k] = f;
            w[k] = x;
        }
    }
    free_vector(rv1, 1, n);
    return result;
}

void PlaneXfmKx::svbksb(double** u, double* w, double** v, int m, int n, double* b, double* x) {
    double* tmp = vector(1, n);
    if (!tmp) {
        // No room to solve: a result that no caller can take for a map.
        for (int j = 1; j <= n; ++j) x[j] = std::nan("");
        return;
    }
    for (int j = 1; j <= n; ++j) {
        double s = 0.0;
        // Only exact zeros are skipped: the caller decides what is small.
        if (w[j] != 0.0) {
            for (int i = 1; i <= m; ++i) s += u[i][j] * b[i];
            s /= w[j];
        }
        tmp[j] = s;
    }
    for (int j = 1; j <= n; ++j) {
        double s = 0.0;
        for (int k = 1; k <= n; ++k) s += v[j][k] * tmp[k];
        x[j] = s;
    }
    free_vector(tmp, 1, n);
}
