// Gaussian blurs: the exact kernel's published taps, the exact blur against a
// numpy direct sum, the recursive blurs against scipy's Gaussian in the
// interior, the documented end values of a blurred line, the box workers
// against a numpy three-pass box.
#include "KxBands.h"
#include "KxBlur.h"
#include "KxCallbacks.h"
#include "filtertest.h"
#include "kx_heap.h"
#include "sparkhost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using filtertest::fill;
using filtertest::pixels_of;
using filtertest::python;

PixelKx grey(int v, int a = 32767) {
    return PixelKx{static_cast<unsigned short>(v), static_cast<unsigned short>(v), static_cast<unsigned short>(v),
                   static_cast<unsigned short>(a)};
}

std::vector<int> kernel(float radius) {
    int size = 0, total = 0, shift = 0;
    int* taps = ImageKx::gaussian_kernel(radius, &size, &total, &shift);
    EXPECT_NE(taps, nullptr);
    EXPECT_EQ(total, 65536);
    EXPECT_EQ(shift, 16);
    std::vector<int> v(taps, taps + size);
    kx_free(taps, __FILE__, __LINE__);
    return v;
}

// Smooth content with an edge, so that a blur has something to do and an
// approximation error shows.
void fill_scene(ImageKx& img) {
    fill(img, [](int x, int y) {
        double s = 0.5 + 0.3 * std::sin(x * 0.21) * std::cos(y * 0.17);
        int v = static_cast<int>(s * 32767);
        int edge = x > 40 ? 30000 : 3000;
        return PixelKx{static_cast<unsigned short>(v), static_cast<unsigned short>(edge),
                       static_cast<unsigned short>((x * 97 + y * 31) % 32768), static_cast<unsigned short>(32767 - v)};
    });
}

TEST(GaussianKernel, PublishedTaps) {
    const struct {
        float radius;
        std::vector<int> taps;
    } cases[] = {
        {1.0f, {712, 64112, 712}},
        {1.5f, {16, 6976, 51552, 6976, 16}},
        {3.0f, {290, 3539, 15862, 26154, 15862, 3539, 290}},
        {3.2f, {21, 469, 4226, 15795, 24514, 15795, 4226, 469, 21}},
        {0.005f, {65536}},
        {-2.0f, {65536}},
    };
    for (const auto& c : cases) EXPECT_EQ(kernel(c.radius), c.taps) << "radius " << c.radius;
}

// The oracle: the same taps applied by a numpy direct sum with the edge rule.
const char* const kExactOracle = R"(
clamp, nc, direction, channel = int(params[0]), int(params[1]), int(params[2]), int(params[3])
taps = np.array(params[4:], dtype=np.int64)
half = len(taps) // 2
def one(a, axis):
    n = a.shape[axis]
    acc = np.zeros_like(a)
    for t, tap in enumerate(taps):
        idx = np.arange(n) + t - half
        valid = np.ones(n, bool) if clamp else (idx >= 0) & (idx < n)
        idx = np.clip(idx, 0, n - 1)
        shape = [1, 1, 1]; shape[axis] = n
        acc += tap * np.take(a, idx, axis=axis) * valid.reshape(shape)
    res = a.copy()
    v = acc >> 16
    if channel < 0:
        res[..., :nc] = v[..., :nc]
    else:  # one channel: a result with its top bit set saturates
        res[..., channel] = np.where(v[..., channel] & 0x8000, 32767, v[..., channel])
    return res
out = img
if direction in (0, 2): out = one(out, 1)
if direction in (1, 2): out = one(out, 0)
)";

// Random samples over the whole 16-bit range, so that sums near the top of
// the arithmetic and one-channel overshoots show.
void fill_full_range(ImageKx& img, unsigned seed) {
    fill(img, [&](int, int) {
        auto next = [&] {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<unsigned short>(seed >> 16);
        };
        PixelKx p;
        p.r = next(), p.g = next(), p.b = next(), p.a = next();
        return p;
    });
}

TEST(ExactBlur, MatchesDirectSum) {
    // channel -1: the four- or three-channel form; otherwise the one-channel
    // form on that channel. Widths from below the kernel to several blocks
    // of pixels with a partial one at the end.
    const struct {
        float radius;
        int clamp, direction, alpha, w, h, channel;
        bool full_range;
    } cases[] = {
        {2.7f, 1, 2, 1, 37, 23, -1, false}, {2.7f, 0, 2, 0, 37, 23, -1, false}, {1.0f, 0, 0, 1, 9, 5, -1, false},
        {4.0f, 1, 1, 0, 11, 30, -1, false}, {6.0f, 1, 2, 1, 5, 4, -1, false},  // narrower than the kernel
        {7.5f, 1, 2, 1, 83, 41, -1, true},  {7.5f, 0, 2, 0, 83, 41, -1, true}, {3.0f, 1, 2, 1, 50, 35, 1, true},
        {3.0f, 0, 1, 1, 18, 33, 3, true},
    };
    for (const auto& c : cases) {
        ImageKx img(c.w, c.h);
        if (c.full_range)
            fill_full_range(img, 5);
        else
            filtertest::fill_random(img, 7);
        std::vector<double> params = {double(c.clamp), c.alpha ? 4.0 : 3.0, double(c.direction), double(c.channel)};
        for (int t : kernel(c.radius)) params.push_back(t);
        std::vector<double> want = python(kExactOracle, &img, params);
        if (c.channel < 0)
            img.Exact_GaussianBlur(c.radius, c.clamp, nullptr, c.direction, c.alpha);
        else
            img.Exact_GaussianBlur_Channel(c.radius, c.clamp, nullptr, c.direction, c.channel, 1);
        std::vector<uint16_t> got = pixels_of(img);
        ASSERT_EQ(got.size(), want.size());
        int bad = 0;
        for (size_t i = 0; i < got.size() && bad < 5; ++i)
            if (got[i] != want[i]) {
                ++bad;
                ADD_FAILURE() << "radius " << c.radius << " clamp " << c.clamp << " dir " << c.direction << " channel "
                              << c.channel << " " << c.w << "x" << c.h << " at " << i << ": " << got[i] << " want "
                              << want[i];
            }
    }
}

// The tracked heap's normal pool refuses every block above 256 bytes while
// alive: the blur's kernel is smaller, a band's scratch is not.
class ScratchShortage {
 public:
    ScratchShortage() {
        set_kx_heap_normal_memory_overrides(this, allocate, resize, duplicate, release);
        set_kx_heap_memory_enable(true);
    }
    ~ScratchShortage() {
        set_kx_heap_memory_enable(false);
        set_kx_heap_normal_memory_overrides(nullptr, nullptr, nullptr, nullptr, nullptr);
    }

 private:
    static void* allocate(void*, size_t size) { return size > 256 ? nullptr : std::malloc(size); }
    static void* resize(void*, void* p, size_t size) { return size > 256 ? nullptr : std::realloc(p, size); }
    static char* duplicate(void*, const char* s) { return strdup(s); }
    static void release(void*, void* p) { std::free(p); }
};

// The message pauses asked for while alive, recorded instead of slept.
std::vector<int> g_pauses;
struct PauseRecorder {
    PauseRecorder() {
        g_pauses.clear();
        old = kx_set_pause_function([](int seconds) { g_pauses.push_back(seconds); });
    }
    ~PauseRecorder() { kx_set_pause_function(old); }
    KxPauseFunction old;
};

TEST(ExactBlur, EdgeRules) {
    ImageKx img(20, 3);
    fill(img, [](int, int) { return grey(20000); });
    img.Exact_GaussianBlur(3.0f, 1, nullptr, 0, 1);
    for (int x = 0; x < 20; ++x) EXPECT_EQ(img.rows[1][x].r, 20000) << "clamped, x " << x;

    fill(img, [](int, int) { return grey(20000); });
    img.Exact_GaussianBlur(3.0f, 0, nullptr, 0, 1);
    EXPECT_LT(img.rows[1][0].r, img.rows[1][1].r) << "skipped taps darken towards the edge";
    EXPECT_LT(img.rows[1][1].r, img.rows[1][2].r);
    EXPECT_LT(img.rows[1][2].r, 20000);
    EXPECT_EQ(img.rows[1][10].r, 20000);

    // Below the smallest radius the single tap leaves the image as it is;
    // direction 3 does nothing at all.
    ImageKx a(8, 6), b(8, 6);
    filtertest::fill_random(a, 3);
    filtertest::fill_random(b, 3);
    a.Exact_GaussianBlur(0.001f, 0, nullptr, 2, 1);
    EXPECT_TRUE(filtertest::same_pixels(a, b));
    a.Exact_GaussianBlur(5.0f, 0, nullptr, 3, 1);
    EXPECT_TRUE(filtertest::same_pixels(a, b));

    // Images without rows or without columns: lines of no samples have no
    // edge to repeat, and nothing is read or written. The blur leaves such an
    // image as it is and has nothing to tell the artist.
    PauseRecorder messages;
    for (int clamp : {0, 1}) {
        SCOPED_TRACE("clamp " + std::to_string(clamp));
        ImageKx wide(6, 0), tall(0, 6);
        wide.Exact_GaussianBlur(3.0f, clamp, nullptr, 2, 1);
        tall.Exact_GaussianBlur(3.0f, clamp, nullptr, 2, 1);
        wide.Exact_GaussianBlur_Channel(3.0f, clamp, nullptr, 2, 1, 1);
        tall.Exact_GaussianBlur_Channel(3.0f, clamp, nullptr, 2, 1, 1);
        EXPECT_TRUE(g_pauses.empty()) << "a message was told";
        EXPECT_EQ(wide.width, 6);
        EXPECT_EQ(wide.height, 0);
        EXPECT_EQ(tall.width, 0);
        EXPECT_EQ(tall.height, 6);
    }
}

// Every exact pass whose lines cannot get their scratch tells the artist, as
// a kernel that cannot be allocated does (the message and its pause), and
// leaves those lines as they were: here one band, so the whole image.
TEST(ExactBlur, AScratchThatCannotBeAllocatedIsReported) {
    struct Case {
        const char* pass;
        void (*run)(ImageKx&);
    } cases[] = {
        {"horizontal", [](ImageKx& i) { i.Exact_GaussianBlur(2.0f, 1, nullptr, 0, 1); }},
        {"vertical", [](ImageKx& i) { i.Exact_GaussianBlur(2.0f, 1, nullptr, 1, 1); }},
        {"one channel, horizontal", [](ImageKx& i) { i.Exact_GaussianBlur_Channel(2.0f, 1, nullptr, 0, 1, 1); }},
        {"one channel, vertical", [](ImageKx& i) { i.Exact_GaussianBlur_Channel(2.0f, 1, nullptr, 1, 1, 1); }},
    };
    PauseRecorder pauses;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pass);
        ImageKx img(64, 48), before(64, 48);
        filtertest::fill_random(img, 5);
        filtertest::fill_random(before, 5);
        g_pauses.clear();
        ::testing::internal::CaptureStderr();
        {
            ScratchShortage shortage;
            c.run(img);
        }
        std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("SPARK_MESSAGE::\tCannot allocate memory for gaussian blur lines"), std::string::npos)
            << said;
        EXPECT_EQ(g_pauses, std::vector<int>{2});
        EXPECT_TRUE(filtertest::same_pixels(img, before));
    }
}

TEST(ExactBlur, OneChannelKeepsOrClearsTheOthers) {
    ImageKx src(16, 9), img(16, 9);
    filtertest::fill_random(src, 11);
    fill(img, [](int, int) { return grey(123, 456); });
    img.Exact_GaussianBlur_Channel(2.0f, 1, &src, 2, 3, 1);
    ImageKx ref(src);
    ref.Exact_GaussianBlur(2.0f, 1, nullptr, 2, 1);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 16; ++x) {
            EXPECT_EQ(img.rows[y][x].r, src.rows[y][x].r);
            EXPECT_EQ(img.rows[y][x].b, src.rows[y][x].b);
            EXPECT_EQ(img.rows[y][x].a, ref.rows[y][x].a) << x << "," << y;
        }
    img.Exact_GaussianBlur_Channel(2.0f, 1, &src, 3, 0, 0);  // direction 3: only the clearing
    for (int x = 0; x < 16; ++x) EXPECT_EQ(pixels_of(img)[x], 0);
}

TEST(FastBlur, EndValuesOfAConstantLine) {
    // Both recursive passes start from zero, so a constant line darkens a
    // little at its ends: these are the filter's documented values.
    ImageKx img(200, 1);
    fill(img, [](int, int) { return grey(32767); });
    img.Fast_GaussianBlur(10.0f, nullptr, 0, 1);
    EXPECT_DOUBLE_EQ(img.sigma, 2.55);
    std::vector<int> got;
    for (int x : {0, 1, 2, 100, 197, 198, 199}) got.push_back(img.rows[0][x].r);
    EXPECT_EQ(got, (std::vector<int>{29766, 31174, 31952, 32767, 32714, 32679, 32612}));
    EXPECT_EQ(img.rows[0][0].a, 29766) << "alpha blurred with the colour";

    fill(img, [](int, int) { return grey(32767); });
    img.Fast_GaussianBlur(0.0f, nullptr, 0, 0);
    EXPECT_EQ(img.rows[0][0].r, 32703);
    EXPECT_EQ(img.rows[0][0].a, 32767) << "alpha left alone";

    // Away from the ends a flat line keeps its level exactly, whatever the
    // amount: rounding in the recursion must not cost a level.
    ImageKx flat(1000, 1);
    for (float amount : {0.0f, 1.0f, 2.0f, 3.0f, 5.0f, 8.0f, 13.0f, 20.0f, 40.0f})
        for (int level : {1000, 12345, 20000, 30000, 32767}) {
            fill(flat, [&](int, int) { return grey(level); });
            flat.Fast_GaussianBlur(amount, nullptr, 0, 0);
            EXPECT_EQ(flat.rows[0][500].r, level) << "amount " << amount;
        }
}

// scipy's Gaussian, compared where the edges play no part.
const char* const kScipyGaussian = R"(
sigma, nc = params[0], int(params[1])
out = np.stack([ndi.gaussian_filter(img[..., c].astype(float), sigma, mode='nearest', truncate=6.0)
                for c in range(4)], axis=-1)
)";

void expect_close_inside(const ImageKx& img, const std::vector<double>& want, int margin, int channels, double max_err,
                         double mean_err, const char* what) {
    double worst = 0, sum = 0;
    int count = 0;
    for (int y = margin; y < img.height - margin; ++y)
        for (int x = margin; x < img.width - margin; ++x)
            for (int c = 0; c < channels; ++c) {
                const unsigned short* p = &img.rows[y][x].r;
                double e = std::fabs(p[c] - want[(static_cast<size_t>(y) * img.width + x) * 4 + c]);
                worst = std::max(worst, e);
                sum += e;
                ++count;
            }
    ASSERT_GT(count, 0);
    EXPECT_LT(worst, max_err) << what;
    EXPECT_LT(sum / count, mean_err) << what;
}

TEST(FastBlur, CloseToScipyGaussianInside) {
    for (float amount : {10.0f, 40.0f}) {
        double sigma = amount * 0.25 + 0.05;
        ImageKx img(160, 120);
        fill_scene(img);
        std::vector<double> want = python(kScipyGaussian, &img, {sigma, 4});
        img.Fast_GaussianBlur(amount, nullptr, 2, 1);
        int margin = static_cast<int>(4 * sigma) + 4;
        // A recursive approximation: within 1.5% anywhere inside, far less on
        // average.
        expect_close_inside(img, want, margin, 4, 500, 60, amount == 10.0f ? "amount 10" : "amount 40");
    }
}

TEST(FastBlur, OneChannelAndAlphaRules) {
    ImageKx src(40, 30), img(40, 30);
    fill_scene(src);
    fill(img, [](int, int) { return grey(1, 2); });
    img.Fast_GaussianBlur_Channel(8.0f, &src, 2, 3, 1);
    ImageKx ref(src);
    ref.Fast_GaussianBlur(8.0f, nullptr, 2, 1);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const PixelKx &p = img.rows[y][x], &s = src.rows[y][x];
            ASSERT_TRUE(p.r == s.r && p.g == s.g && p.b == s.b) << "src's colour kept at " << x << "," << y;
            ASSERT_EQ(p.a, ref.rows[y][x].a) << "blurred alpha at " << x << "," << y;
        }

    // Three-channel form: alpha bit for bit; direction 3: nothing, except the
    // one-channel form's clearing.
    ImageKx a(src);
    a.Fast_GaussianBlur(20.0f, nullptr, 2, 0);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) ASSERT_EQ(a.rows[y][x].a, src.rows[y][x].a);
    ImageKx b(src);
    b.Fast_GaussianBlur(20.0f, nullptr, 3, 1);
    EXPECT_TRUE(filtertest::same_pixels(b, src));
    b.Fast_GaussianBlur_Channel(20.0f, &src, 3, 0, 0);
    EXPECT_EQ(b.rows[5][5].g, 0);
}

TEST(FastBlur, SameResultOnHostThreads) {
    ImageKx serial(97, 61), exact_serial(97, 61);
    fill_scene(serial);
    fill_scene(exact_serial);
    ImageKx threaded(serial), exact_threaded(exact_serial);
    serial.Fast_GaussianBlur(12.0f, nullptr, 2, 1);
    exact_serial.Exact_GaussianBlur(9.0f, 1, nullptr, 2, 1);
    {
        sparkhost::Host host;
        host.set_processors(5);
        DLnumProc = 5;
        threaded.Fast_GaussianBlur(12.0f, nullptr, 2, 1);
        exact_threaded.Exact_GaussianBlur(9.0f, 1, nullptr, 2, 1);
        DLnumProc = 1;
    }
    EXPECT_TRUE(filtertest::same_pixels(serial, threaded));
    EXPECT_TRUE(filtertest::same_pixels(exact_serial, exact_threaded));
}

TEST(DericheWorkers, UnitGainAndCloseToScipy) {
    ImageKx img(150, 90);
    fill_scene(img);
    const double sigma = 4.0;
    std::vector<double> want = python(kScipyGaussian, &img, {sigma, 4});
    ImageKx::make_coeffs(sigma, img.deriche_n, img.deriche_m, img.deriche_d, img.deriche_d_copy, img.deriche_bc,
                img.deriche_ba);
    ImageKx copy(img);
    img.blur_src = &copy;
    img.MultiProcess(&ImageKx::mp_fgb_horiz_4, img.height);
    ImageKx copy2(img);
    img.blur_src = &copy2;
    img.MultiProcess(&ImageKx::mp_fgb_vert_4, img.width);
    expect_close_inside(img, want, 20, 4, 400, 60, "Deriche sigma 4");

    // A constant line keeps its value to the end, even when shorter than the
    // filter's order.
    for (int n : {1, 2, 3, 50}) {
        ImageKx line(n, 1);
        fill(line, [](int, int) { return grey(20000); });
        ImageKx::make_coeffs(3.0, line.deriche_n, line.deriche_m, line.deriche_d, line.deriche_d_copy, line.deriche_bc,
                    line.deriche_ba);
        ImageKx src(line);
        line.blur_src = &src;
        line.first_channel = 1;
        line.end_channel = 2;
        line.MultiProcess(&ImageKx::mp_fgb_horiz, 1);
        for (int x = 0; x < n; ++x) EXPECT_NEAR(line.rows[0][x].g, 20000, 1) << "n " << n << " x " << x;
    }
}

// Three box passes with clamped indices and truncating division, as numpy.
const char* const kBoxOracle = R"(
def box3(line, r):
    r = min(r, len(line) // 2)
    n = len(line)
    for _ in range(3):
        idx = np.clip(np.arange(n)[:, None] + np.arange(-r, r + 1)[None, :], 0, n - 1)
        line = line[idx].sum(axis=1) // (2 * r + 1)
    return line
out = []
for row in img[..., 0]:
    a, b = box3(row, 2), box3(row, 3)
    out.append(np.stack([a, (512 * a + 512 * b) >> 10]))
)";

TEST(BoxWorkers, ThreePassesAndTheFractionalMix) {
    ImageKx img(31, 4);
    filtertest::fill_random(img, 5);
    std::vector<double> want = python(kBoxOracle, &img);
    ASSERT_EQ(want.size(), 4u * 2 * 31);
    for (int k = 0; k < 2; ++k) {
        ImageKx out(img);
        out.blur_src = &img;
        out.box_radius = k == 0 ? 2.0 : 2.5;
        out.first_channel = 0;
        out.end_channel = 1;
        out.MultiProcess(&ImageKx::mp_box_gauss_hor_1, out.height);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 31; ++x)
                ASSERT_EQ(out.rows[y][x].r, want[(y * 2 + k) * 31 + x]) << "radius " << out.box_radius << " " << x;
    }
    // The four-channel vertical worker agrees with the one-channel one on
    // the transposed line.
    ImageKx col(3, 31), a(3, 31);
    fill(col, [&](int x, int y) { return PixelKx{img.rows[x][y].r, 0, 0, img.rows[x][y].r}; });
    a.blur_src = &col;
    a.box_radius = 2.5;
    a.MultiProcess(&ImageKx::mp_box_gauss_vert_4, a.width);
    for (int y = 0; y < 31; ++y) {
        EXPECT_EQ(a.rows[y][1].r, want[(1 * 2 + 1) * 31 + y]);
        EXPECT_EQ(a.rows[y][1].a, want[(1 * 2 + 1) * 31 + y]);
    }
}

}  // namespace
