// Host frame conversion: through the host with an identity effect (round
// trips, every proxy factor against a numpy model, the host's low bits),
// and the conversions' own size and channel rules called directly.
#include "KxConvert.h"
#include "sparkhost.h"

#include "kxtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string kIdentity = std::string(KX_BUILD_DIR) + "/tests/Kx-TestIdentity.spark_x86_64";

std::vector<uint8_t> noise(size_t bytes, uint32_t seed, bool twelve) {
    std::vector<uint8_t> f(bytes);
    uint32_t s = seed;
    if (twelve) {
        uint16_t* w = reinterpret_cast<uint16_t*>(f.data());
        for (size_t i = 0; i < bytes / 2; ++i) w[i] = static_cast<uint16_t>(((s = s * 1664525u + 1013904223u) >> 16) & 0xfff0);
    } else {
        for (auto& b : f) b = static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
    }
    return f;
}

struct IdentityRig {
    sparkhost::Host host;
    std::string error;
    IdentityRig(int w, int h, int depth, const std::vector<uint8_t>& frame, int procs = 3) {
        host.set_frame_size(w, h);
        host.set_depth(depth);
        host.set_processors(procs);
        host.set_clip(0, sparkhost::memory_clip({frame}));
    }
};

TEST(ConvertThroughHost, EightBitRoundTripKeepsEveryValue) {
    const int w = 64, h = 4;  // 768 bytes: every byte value three times
    std::vector<uint8_t> frame(w * h * 3);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 % 256);
    IdentityRig rig(w, h, 8, frame);
    ASSERT_TRUE(rig.host.load(kIdentity, rig.error)) << rig.error;
    ASSERT_TRUE(rig.host.process(1, rig.error)) << rig.error;
    EXPECT_EQ(rig.host.result(), frame);
}

TEST(ConvertThroughHost, TwelveBitRoundTripKeepsEveryValueAndTheLowBits) {
    const int w = 64, h = 64;  // 12288 words: every 12-bit value three times
    std::vector<uint8_t> frame(w * h * 3 * 2);
    uint16_t* words = reinterpret_cast<uint16_t*>(frame.data());
    for (int i = 0; i < w * h * 3; ++i) words[i] = static_cast<uint16_t>((i * 5 % 4096) << 4);
    IdentityRig rig(w, h, 12, frame);
    ASSERT_TRUE(rig.host.load(kIdentity, rig.error)) << rig.error;
    ASSERT_TRUE(rig.host.process(1, rig.error)) << rig.error;
    const uint16_t* out = reinterpret_cast<const uint16_t*>(rig.host.result().data());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                int i = (y * w + x) * 3 + c;
                ASSERT_EQ(out[i] >> 4, words[i] >> 4) << "word " << i;
                ASSERT_EQ(out[i] & 0xf, sparkhost::host_low_bits(x, y, c)) << "word " << i;
            }
}

// Model of proxy sampling and nearest enlargement, written from the rules:
// sampled positions f/2, f/2 + f, ... below the side; image position i takes
// the i-th sampled position or, past them, the nearest (last) one; the
// enlarged frame takes image pixel min(x / f, width - 1).
const char* const kProxyModel = R"PY(
import sys
import numpy as np
src, dst, w, h, depth = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
factors = [1, 2, 3, 4, 6, 8, 12, 16, 32]
raw = np.fromfile(src, dtype='<u2' if depth == 12 else np.uint8).astype(np.int64).reshape(h, w, 3)
if depth == 12:
    v = raw >> 4
    v15 = (v << 3) | (v >> 9)
else:
    v15 = (raw << 7) | (raw >> 1)
for k, f in enumerate(factors):
    if f == 1:
        img = v15
    else:
        def positions(n):
            side = n // f
            side += side % 2
            side = max(side, 2)
            sampled = list(range(f // 2, n, f)) or [n - 1]
            return [sampled[min(i, len(sampled) - 1)] for i in range(side)]
        img = v15[positions(h)][:, positions(w)]
    ih, iw = img.shape[:2]
    big = img[[min(y // f, ih - 1) for y in range(h)]][:, [min(x // f, iw - 1) for x in range(w)]]
    if depth == 12:
        t = np.where(big >= 32760, 4095, big >> 3)
        y, x, c = np.meshgrid(np.arange(h), np.arange(w), np.arange(3), indexing='ij')
        out = ((x + 2 * y + 5 * c) & 15) | (t << 4)
        out.astype('<u2').tofile('%s.%d' % (dst, k))
    else:
        np.minimum(big >> 7, 255).astype(np.uint8).tofile('%s.%d' % (dst, k))
)PY";

TEST(ConvertThroughHost, EveryProxyFactorMatchesTheModel) {
    kxtest::TempDir dir;
    ASSERT_TRUE(kxtest::write_file(dir / "model.py", kProxyModel));
    struct Size {
        int w, h;
    } sizes[] = {{101, 67}, {10, 6}};  // odd sides; a frame smaller than the largest factors
    for (int depth : {8, 12})
        for (const Size& s : sizes) {
            std::vector<uint8_t> frame = noise(static_cast<size_t>(s.w) * s.h * 3 * (depth == 12 ? 2 : 1), 99, depth == 12);
            IdentityRig rig(s.w, s.h, depth, frame, 4);
            ASSERT_TRUE(rig.host.load(kIdentity, rig.error)) << rig.error;
            // The model sees the frame as the effect does, with the host's low bits.
            ASSERT_TRUE(rig.host.process(1, rig.error)) << rig.error;
            const std::vector<uint8_t>& input = rig.host.input(0);
            ASSERT_TRUE(kxtest::write_file(dir / "in", std::string(input.begin(), input.end())));
            auto r = kxtest::run({KX_PYTHON, dir / "model.py", dir / "in", dir / "want", std::to_string(s.w),
                                  std::to_string(s.h), std::to_string(depth)},
                                 true);
            ASSERT_EQ(r.status, 0) << r.output;
            for (int k = 0; k < 9; ++k) {
                ASSERT_TRUE(rig.host.set_value(*rig.host.find(33, sparkhost::ControlKind::Pup), std::to_string(k), rig.error));
                ASSERT_TRUE(rig.host.process(1, rig.error)) << rig.error;
                std::string want = kxtest::read_file(dir / ("want." + std::to_string(k)));
                std::string got(rig.host.result().begin(), rig.host.result().end());
                ASSERT_EQ(got.size(), want.size());
                size_t bad = 0;
                while (bad < got.size() && got[bad] == want[bad]) ++bad;
                EXPECT_EQ(bad, got.size()) << depth << "-bit " << s.w << "x" << s.h << " factor item " << k
                                           << ": first difference at byte " << bad;
            }
        }
}

TEST(ConvertDirect, ReducedSizes) {
    struct Case {
        int w, h, f, iw, ih;
        const char* why;
    } cases[] = {{720, 486, 4, 180, 122, "121 rows rounded up to even"},
                 {725, 486, 2, 362, 244, "odd width halves down"},
                 {720, 486, 1, 720, 486, "full size"},
                 {720, 486, 0, 720, 486, "a factor below 2 is full size"},
                 {10, 6, 32, 2, 2, "a side shorter than the factor keeps two pixels"}};
    for (const Case& c : cases) {
        std::vector<uint8_t> frame(static_cast<size_t>(c.w) * c.h * 3, 200);
        ImageKx* image = ConvertFromDLImage8(frame.data(), c.w, c.h, 1.5, c.f, nullptr, 1);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->width, c.iw) << c.why;
        EXPECT_EQ(image->height, c.ih) << c.why;
        EXPECT_EQ(image->scale, c.f < 2 ? 1.0f : static_cast<float>(c.f)) << c.why;
        EXPECT_EQ(image->aspect, 1.5);
        EXPECT_EQ(image->aspect2, 1.0);
        delete image;
    }
}

TEST(ConvertDirect, SamplesTheMiddleOfEachBlock) {
    // A 725-wide ramp at f = 2: image column i comes from frame column 2i + 1.
    const int w = 725, h = 4;
    std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) frame[(y * w + x) * 3] = static_cast<uint8_t>(x % 251);
    ImageKx* image = ConvertFromDLImage8(frame.data(), w, h, 1.0, 2, nullptr, 1);
    ASSERT_EQ(image->width, 362);
    for (int i = 0; i < 362; ++i) {
        uint8_t b = static_cast<uint8_t>((2 * i + 1) % 251);
        ASSERT_EQ(image->rows[0][i].r, (b << 7) | (b >> 1)) << "column " << i;
    }
    delete image;
}

TEST(ConvertDirect, ChannelMapsAndOpaqueAlpha) {
    struct Case {
        int depth;
        uint16_t host;  // byte, or 12-bit word
        unsigned short v15;
    } imports[] = {{8, 255, 0x7fff}, {8, 0, 0}, {8, 128, 0x4040}, {12, 4095 << 4, 0x7fff}, {12, 0xf, 0},
                   {12, 2048 << 4, 0x4004}};
    for (const Case& c : imports)
        for (int f : {1, 2, 3, 4, 6, 8, 12, 16, 32}) {
            const int w = 40, h = 34;
            std::vector<uint16_t> words(w * h * 3, c.host);
            std::vector<uint8_t> bytes(w * h * 3, static_cast<uint8_t>(c.host));
            ImageKx* image = c.depth == 12 ? ConvertFromDLImage12(words.data(), w, h, 1.0, f, nullptr, 1)
                                           : ConvertFromDLImage8(bytes.data(), w, h, 1.0, f, nullptr, 1);
            for (int y = 0; y < image->height; ++y)
                for (int x = 0; x < image->width; ++x) {
                    const PixelKx& p = image->rows[y][x];
                    ASSERT_TRUE(p.r == c.v15 && p.g == c.v15 && p.b == c.v15 && p.a == 0x7fff)
                        << c.depth << "-bit " << c.host << " factor " << f << " at " << x << "," << y;
                }
            delete image;
        }

    struct Out {
        unsigned short v15;
        uint8_t byte;
        uint16_t twelve;
    } exports[] = {{0x7fff, 255, 4095}, {0x4000, 128, 2048}, {0, 0, 0}, {32760, 255, 4095},
                   {32759, 255, 4094}, {0xffff, 255, 4095}};
    for (const Out& o : exports) {
        ImageKx image(2, 2);
        image.Fill(o.v15, o.v15, o.v15, 0);
        uint8_t bytes[12];
        ConvertToDLImage8(&image, bytes, 2, 2, 1);
        uint16_t words[12];
        for (int i = 0; i < 12; ++i) words[i] = static_cast<uint16_t>(i);  // the host's low bits
        ConvertToDLImage12(&image, words, 2, 2, 0);
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(bytes[i], o.byte) << o.v15;
            EXPECT_EQ(words[i] >> 4, o.twelve) << o.v15;
            EXPECT_EQ(words[i] & 0xf, i) << "low bits kept";
        }
    }
}

TEST(ConvertDirect, NullBufferAndSettingsOnlyImport) {
    EXPECT_EQ(ConvertFromDLImage8(nullptr, 8, 8, 1.0, 1, nullptr, 1), nullptr);
    EXPECT_EQ(ConvertFromDLImage12(nullptr, 8, 8, 1.0, 4, nullptr, 1), nullptr);
    ImageKx image(4, 4);
    image.Fill(1, 2, 3, 4);
    ConvertToDLImage8(&image, nullptr, 4, 4, 1);  // nothing to write into: no crash
    ConvertToDLImage12(&image, nullptr, 8, 8, 2);
    // With copying off the given image takes the settings and keeps its pixels.
    std::vector<uint8_t> frame(8 * 8 * 3, 255);
    ImageKx* same = ConvertFromDLImage8(frame.data(), 8, 8, 2.0, 2, &image, 0);
    EXPECT_EQ(same, &image);
    EXPECT_EQ(image.scale, 2.0f);
    EXPECT_EQ(image.aspect, 2.0);
    EXPECT_EQ(image.rows[3][3].r, 1);
    EXPECT_EQ(image.rows[3][3].a, 4);
}

// The fork workers do what the conversions on the calling thread do.
TEST(ConvertWorkers, BandsMatchTheCallingThread) {
    sparkhost::Host host;
    host.set_processors(3);
    const int w = 13, h = 11;
    auto arg = [](int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); };
    std::vector<uint8_t> bytes = noise(w * h * 3, 5, false);
    std::vector<uint8_t> deep = noise(w * h * 6, 6, true);

    ImageKx want8(w, h), got8(w, h);
    ConvertFromDLImage8(bytes.data(), w, h, 1.0, 1, &want8, 1);
    sparkMpFork(reinterpret_cast<SparkMpWorker>(&mp_copy_pixel_data), 3, bytes.data(), static_cast<void*>(&got8), arg(3));
    EXPECT_EQ(0, std::memcmp(want8.pixels, got8.pixels, w * h * sizeof(PixelKx)));

    ImageKx want12(w, h), got12(w, h);
    ConvertFromDLImage12(deep.data(), w, h, 1.0, 1, &want12, 1);
    sparkMpFork(reinterpret_cast<SparkMpWorker>(&mp_copy_pixel_data_deep12), 3, deep.data(), static_cast<void*>(&got12), arg(3));
    EXPECT_EQ(0, std::memcmp(want12.pixels, got12.pixels, w * h * sizeof(PixelKx)));

    std::vector<uint8_t> a(w * h * 6, 0), b(w * h * 6, 0);
    ConvertToDLImage12(&want12, a.data(), w, h, 1);
    sparkMpFork(reinterpret_cast<SparkMpWorker>(&mp_paste_pixel_data_deep12), 3, b.data(), static_cast<void*>(&want12), arg(3));
    EXPECT_EQ(a, b);

    // Enlarged paste from a proxy image of factor 3.
    ImageKx* small = ConvertFromDLImage8(bytes.data(), w, h, 1.0, 3, nullptr, 1);
    std::vector<uint8_t> c(w * h * 3, 0), d(w * h * 3, 0);
    ConvertToDLImage8(small, c.data(), w, h, 3);
    sparkMpFork(reinterpret_cast<SparkMpWorker>(&mp_paste_pixel_data_scale), 5, d.data(), static_cast<void*>(small), arg(3),
                arg(h), arg(w));
    EXPECT_EQ(c, d);

    // The scaled copy worker samples rows and columns 0, s, 2s, ...
    small->Fill(0, 0, 0, 0);
    sparkMpFork(reinterpret_cast<SparkMpWorker>(&mp_copy_pixel_data_scale), 5, bytes.data(), static_cast<void*>(small), arg(3),
                arg(h), arg(w));
    for (int y = 0; y * 3 < h && y < small->height; ++y)
        for (int x = 0; x * 3 < w && x < small->width; ++x) {
            uint8_t r = bytes[((y * 3) * w + x * 3) * 3];
            ASSERT_EQ(small->rows[y][x].r, (r << 7) | (r >> 1)) << x << "," << y;
            ASSERT_EQ(small->rows[y][x].a, 0x7fff);
        }
    delete small;
}

// The glue's banded conversions give the calling thread's pixels at any
// worker count, and the export clamps every 16-bit value (effects can leave
// values above the 15-bit scale) as the host's range demands.
TEST(ConvertWorkers, GlueBandsMatchAndClampTheWholeRange) {
    struct Case {
        int depth, f, threads;
    } cases[] = {{8, 1, 1}, {8, 1, 4}, {12, 1, 4}, {8, 3, 4}, {12, 2, 3}, {12, 4, 1}};
    const int w = 37, h = 23;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << " f " << c.f << " threads " << c.threads);
        sparkhost::Host host;
        host.set_processors(c.threads);
        DLnumProc = c.threads;
        std::vector<uint8_t> frame = noise(static_cast<size_t>(w) * h * 3 * (c.depth == 12 ? 2 : 1), 9, c.depth == 12);
        ImageKx* want = c.depth == 12 ? ConvertFromDLImage12(frame.data(), w, h, 1.0, c.f, nullptr, 1)
                                      : ConvertFromDLImage8(frame.data(), w, h, 1.0, c.f, nullptr, 1);
        ImageKx* got = kx_import_frame(frame.data(), w, h, 1.0, c.f, nullptr, 1, c.depth == 12);
        ASSERT_EQ(got->width, want->width);
        ASSERT_EQ(got->height, want->height);
        EXPECT_EQ(0, std::memcmp(want->pixels, got->pixels, sizeof(PixelKx) * want->width * want->height));
        // Every 16-bit value, the top half included.
        uint32_t s = 3;
        for (int y = 0; y < got->height; ++y)
            for (int x = 0; x < got->width; ++x) {
                auto v = [&] { return static_cast<unsigned short>((s = s * 1664525u + 1013904223u) >> 16); };
                got->rows[y][x] = {v(), v(), v(), 0x7fff};
            }
        std::vector<uint8_t> a = frame, b = frame;
        kx_export_frame(got, a.data(), w, h, c.f, c.depth == 12);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < 3; ++k) {
                    const PixelKx& p = got->rows[std::min(y / c.f, got->height - 1)][std::min(x / c.f, got->width - 1)];
                    unsigned v = k == 0 ? p.r : k == 1 ? p.g : p.b;
                    size_t i = (static_cast<size_t>(y) * w + x) * 3 + k;
                    if (c.depth == 8) {
                        b[i] = static_cast<uint8_t>(v >= 32768 ? 255 : v >> 7);
                    } else {
                        uint16_t* words = reinterpret_cast<uint16_t*>(b.data());
                        words[i] = static_cast<uint16_t>((words[i] & 0xf) | ((v >= 32760 ? 4095u : v >> 3) << 4));
                    }
                }
        EXPECT_EQ(a, b);
        delete want;
        delete got;
        DLnumProc = 1;
    }
}

// A host frame imported by the one-pixel rows into `plain` and by the vector
// rows into `vector`.
void import_both_ways(std::vector<uint8_t>& frame, int w, int h, int depth, ImageKx& plain, ImageKx& vector) {
    for (bool one_pixel : {true, false}) {
        kx_convert_plain_rows(one_pixel);
        ImageKx* into = one_pixel ? &plain : &vector;
        if (depth == 12) ConvertFromDLImage12(frame.data(), w, h, 1.0, 1, into, 1);
        else ConvertFromDLImage8(frame.data(), w, h, 1.0, 1, into, 1);
    }
    kx_convert_plain_rows(false);
}

// An image exported by the one-pixel rows into `plain` and by the vector
// rows into `vector` (host buffers already filled, so that what a row
// leaves alone shows).
void export_both_ways(ImageKx& image, int w, int h, int depth, std::vector<uint8_t>& plain,
                      std::vector<uint8_t>& vector) {
    for (bool one_pixel : {true, false}) {
        kx_convert_plain_rows(one_pixel);
        uint8_t* into = one_pixel ? plain.data() : vector.data();
        if (depth == 12) ConvertToDLImage12(&image, into, w, h, 1);
        else ConvertToDLImage8(&image, into, w, h, 1);
    }
    kx_convert_plain_rows(false);
}

}  // namespace

// Full-size rows go through vector shuffles that read and write several
// pixels at once: at every row width (the tails and the widths too short for
// one vector step included) they give what the one-pixel form gives, read no
// pixel of the next row and write nothing past the row's end.
TEST(ConvertRows, VectorRowsMatchThePixelFormAtEveryWidth) {
    for (int depth : {8, 12})
        for (int w = 1; w <= 35; ++w) {
            SCOPED_TRACE(testing::Message() << depth << "-bit, width " << w);
            const int h = 3;
            const size_t words = static_cast<size_t>(w) * h * 3;
            std::vector<uint8_t> frame = noise(words * (depth == 12 ? 2 : 1), 11 + w, depth == 12);
            if (depth == 12)  // the host's own low bits too: the import must drop them
                for (size_t i = 0; i < words; ++i) reinterpret_cast<uint16_t*>(frame.data())[i] |= i % 16;
            ImageKx plain(w, h), vector(w, h);
            import_both_ways(frame, w, h, depth, plain, vector);
            ASSERT_EQ(0, std::memcmp(plain.pixels, vector.pixels, sizeof(PixelKx) * w * h));

            // Export every 16-bit value the effects may leave, into a buffer
            // with a guard past the frame's end.
            uint32_t s = 7u * w;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    auto v = [&] { return static_cast<unsigned short>((s = s * 1664525u + 1013904223u) >> 16); };
                    vector.rows[y][x] = {v(), v(), v(), v()};
                }
            const size_t bytes = frame.size();
            std::vector<uint8_t> a(bytes + 32, 0xa5), b(bytes + 32, 0xa5);
            std::memcpy(a.data(), frame.data(), bytes);
            std::memcpy(b.data(), frame.data(), bytes);
            export_both_ways(vector, w, h, depth, a, b);
            ASSERT_EQ(a, b);
        }
}

// The same at every value a sample can hold: every 16-bit value in each
// channel of the image on export, every 12-bit host word (with every low
// nibble the host keeps) and every byte on import, on rows 253 pixels wide
// (whole vector steps and a tail).
TEST(ConvertRows, VectorRowsMatchThePixelFormAtEverySampleValue) {
    constexpr int w = 253, h = (65536 + w - 1) / w;
    // Pixel i holds values i, i * 3 and i * 5 + 7 (mod 65536) in its three
    // colour channels: each channel runs through every value once.
    auto value = [](int i, int c) { return static_cast<uint16_t>(c == 0 ? i : c == 1 ? i * 3 : i * 5 + 7); };
    ImageKx image(w, h);
    for (int i = 0; i < w * h; ++i)
        image.rows[i / w][i % w] = {value(i, 0), value(i, 1), value(i, 2), value(i, 3)};
    for (int depth : {8, 12}) {
        SCOPED_TRACE(testing::Message() << depth << "-bit");
        const size_t words = static_cast<size_t>(w) * h * 3;
        std::vector<uint8_t> host(words * (depth == 12 ? 2 : 1));
        for (size_t k = 0; k < words; ++k) {
            const uint16_t v = value(static_cast<int>(k / 3), static_cast<int>(k % 3));
            if (depth == 12) std::memcpy(&host[2 * k], &v, 2);
            else host[k] = static_cast<uint8_t>(v ^ (v >> 8));  // every byte, in every channel
        }
        ImageKx plain(w, h), vector(w, h);
        import_both_ways(host, w, h, depth, plain, vector);
        EXPECT_EQ(0, std::memcmp(plain.pixels, vector.pixels, sizeof(PixelKx) * w * h)) << "import";

        std::vector<uint8_t> a = host, b = host;
        export_both_ways(image, w, h, depth, a, b);
        EXPECT_TRUE(a == b) << "export";
    }
}
