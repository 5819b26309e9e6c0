// Reading and writing a 2048x1556 16-bit RGB TIFF (a 2K film frame),
// uncompressed and LZW, beside libtiff's tiffcp and ImageMagick's convert
// doing the same copy of the same file in the same run; and the whole
// uncompressed frame read into memory and written from it, beside OpenCV's
// imread and imwrite of the same file (in Debian's Python, timing itself),
// and its imencode into memory, which shows what the file system costs.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "imgio.h"

extern char** environ;

namespace {

constexpr int kWidth = 2048;
constexpr int kHeight = 1556;
const char* const kCompression[] = {"none", "lzw"};

struct Frames {
    std::string dir;
    Frames()
    {
        // In memory where the system has a memory file system, so that the
        // figures are the codecs' and not the disk's.
        std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/imgio_bench_XXXXXX" : "/tmp/imgio_bench_XXXXXX";
        dir = mkdtemp(tmpl.data());
        initimg();
        setimageformat("tiff");
        setkeyval("IMGIO_TIFF_CHAN", "3");
        std::vector<uint16_t> line(size_t(kWidth) * 4);
        for (const char* c : kCompression) {
            setkeyval("IMGIO_TIFF_COMPRESS", c);
            imghandle* h = createimg(source(c).c_str(), kWidth, kHeight, 16);
            for (int y = 0; y < kHeight; ++y) {
                // A smooth picture with some grain, as film scans are.
                for (int x = 0; x < kWidth; ++x) {
                    line[4 * x] = uint16_t(x * 32 + (y * 7 + x * 13) % 97);
                    line[4 * x + 1] = uint16_t(y * 42 + (x * 3) % 61);
                    line[4 * x + 2] = uint16_t((x + y) * 16);
                    line[4 * x + 3] = 65535;
                }
                writeline16(h, line.data());
            }
            closeimg(h);
        }
    }
    ~Frames() { std::filesystem::remove_all(dir); }
    std::string source(const std::string& c) const { return dir + "/src_" + c + ".tif"; }
    std::string target(const std::string& c) const { return dir + "/out_" + c + ".tif"; }
};

const Frames& frames()
{
    static Frames f;
    return f;
}

void use_compression(const char* c)
{
    setimageformat("tiff");
    setkeyval("IMGIO_TIFF_CHAN", "3");
    setkeyval("IMGIO_TIFF_COMPRESS", c);
}

void BM_ImgioRead16(benchmark::State& state)
{
    const char* c = kCompression[state.range(0)];
    std::string src = frames().source(c);
    use_compression(c);
    std::vector<uint16_t> line(size_t(kWidth) * 4);
    for (auto _ : state) {
        imghandle* h = openimg(src.c_str());
        for (int y = 0; y < kHeight; ++y) readline16(h, line.data());
        closeimg(h);
    }
    state.SetLabel(c);
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 6);
}

void BM_ImgioWrite16(benchmark::State& state)
{
    const char* c = kCompression[state.range(0)];
    std::string src = frames().source(c), dst = frames().target(c);
    use_compression(c);
    int w, h;
    uint16_t* buf = readbuf16(src.c_str(), &w, &h);
    for (auto _ : state) writebuf16(buf, w, h, dst.c_str());
    destroybuffer16(buf);
    state.SetLabel(c);
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 6);
}

// Read and write, line by line: the work tiffcp and convert do below.
void BM_ImgioCopy16(benchmark::State& state)
{
    const char* c = kCompression[state.range(0)];
    std::string src = frames().source(c), dst = frames().target(c);
    use_compression(c);
    std::vector<uint16_t> line(size_t(kWidth) * 4);
    for (auto _ : state) {
        imghandle* in = openimg(src.c_str());
        imghandle* out = createimg(dst.c_str(), kWidth, kHeight, 16);
        for (int y = 0; y < kHeight; ++y) {
            readline16(in, line.data());
            writeline16(out, line.data());
        }
        closeimg(in);
        closeimg(out);
    }
    state.SetLabel(c);
}

int run(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

void BM_TiffcpCopy16(benchmark::State& state)
{
    const char* c = kCompression[state.range(0)];
    std::string src = frames().source(c), dst = frames().target(c);
    for (auto _ : state)
        if (run({"tiffcp", "-c", c, src, dst}) != 0) state.SkipWithError("tiffcp failed");
    state.SetLabel(std::string(c) + " (peer: tiffcp, with process start)");
}

void BM_ConvertCopy16(benchmark::State& state)
{
    const char* c = kCompression[state.range(0)];
    std::string src = frames().source(c), dst = frames().target(c);
    for (auto _ : state)
        if (run({"convert", src, "-compress", std::string(c) == "lzw" ? "LZW" : "None", dst}) != 0)
            state.SkipWithError("convert failed");
    state.SetLabel(std::string(c) + " (peer: ImageMagick convert, with process start)");
}

// The whole frame into a buffer and out of it again.
void BM_ImgioReadBuf16(benchmark::State& state)
{
    std::string src = frames().source("none");
    use_compression("none");
    for (auto _ : state) {
        int w, h;
        uint16_t* buf = readbuf16(src.c_str(), &w, &h);
        benchmark::DoNotOptimize(buf);
        destroybuffer16(buf);
    }
    state.SetLabel("none");
}

void BM_ImgioWriteBuf16(benchmark::State& state)
{
    std::string src = frames().source("none"), dst = frames().target("none");
    use_compression("none");
    int w, h;
    uint16_t* buf = readbuf16(src.c_str(), &w, &h);
    for (auto _ : state) writebuf16(buf, w, h, dst.c_str());
    destroybuffer16(buf);
    state.SetLabel("none");
}

// The same write with the file system taken out, beside imencode below:
// the target is a link to /dev/null, which the writer writes in place.
void BM_ImgioWriteBuf16NoFile(benchmark::State& state)
{
    std::string src = frames().source("none"), dst = frames().dir + "/null.tif";
    std::filesystem::remove(dst);
    std::filesystem::create_symlink("/dev/null", dst);
    use_compression("none");
    int w, h;
    uint16_t* buf = readbuf16(src.c_str(), &w, &h);
    for (auto _ : state) writebuf16(buf, w, h, dst.c_str());
    destroybuffer16(buf);
    std::filesystem::remove(dst);
    state.SetLabel("none, no file (to /dev/null)");
}

const char* kOpenCvScript = R"(
import sys, time, cv2, numpy as np
op, src, dst = sys.argv[1], sys.argv[2], sys.argv[3]
img = cv2.imread(src, cv2.IMREAD_UNCHANGED)
assert img is not None and img.dtype.name == 'uint16'
none = [cv2.IMWRITE_TIFF_COMPRESSION, 1]
run = {'read': lambda: cv2.imread(src, cv2.IMREAD_UNCHANGED),
       'write': lambda: cv2.imwrite(dst, img, none),
       'encode': lambda: cv2.imencode('.tif', img, none)}[op]
# A large block freed first, so that the frame-sized buffers the calls
# allocate come from the heap already mapped (as ours do), not from fresh
# pages every call.
warm = np.ones(30 << 20, np.uint8)
del warm
run()
# The fastest call, as the figures on our side are the fastest run.
best = float('inf')
for _ in range(20):
    t = time.perf_counter()
    run()
    best = min(best, time.perf_counter() - t)
print(best)
)";

void opencv(benchmark::State& state, const char* op)
{
    std::string src = frames().source("none"), dst = frames().dir + "/cv_out.tif";
    for (auto _ : state) {
        double secs = kxbench::run_peer(kOpenCvScript, {op, src, dst});
        if (secs < 0) {
            state.SkipWithError("OpenCV not available");
            return;
        }
        state.SetIterationTime(secs);
    }
    state.SetLabel(std::string(op) == "encode" ? "none, into memory (peer: OpenCV imencode)" : "none (peer: OpenCV)");
}

void BM_OpenCvReadBuf16(benchmark::State& state) { opencv(state, "read"); }
void BM_OpenCvWriteBuf16(benchmark::State& state) { opencv(state, "write"); }
// Encoding into memory with no file at all: the share of the writes above
// that is the file system's (page allocation and copying in the kernel).
void BM_OpenCvEncodeBuf16(benchmark::State& state) { opencv(state, "encode"); }

}  // namespace

BENCHMARK(BM_ImgioReadBuf16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvReadBuf16)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ImgioWriteBuf16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvWriteBuf16)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ImgioWriteBuf16NoFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvEncodeBuf16)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ImgioRead16)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImgioWrite16)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImgioCopy16)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffcpCopy16)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertCopy16)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
