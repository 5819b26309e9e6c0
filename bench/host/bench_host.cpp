// Host frame conversion of a 2K film frame beside a plain copy of the same
// bytes, and image row operations on the host's fork at 1, 2 and all threads.
#include "KxBands.h"
#include "KxConvert.h"
#include "KxImage.h"
#include "sparkhost.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 2048, kHeight = 1556;
constexpr size_t kPixels = static_cast<size_t>(kWidth) * kHeight;

std::vector<uint8_t> host_frame(int depth) {
    std::vector<uint8_t> f(kPixels * 3 * (depth == 12 ? 2 : 1));
    uint32_t s = 1;
    for (auto& b : f) b = static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
    return f;
}

// Import at a proxy factor (argument 0 = depth, 1 = factor).
void BM_Import(benchmark::State& state) {
    int depth = static_cast<int>(state.range(0)), f = static_cast<int>(state.range(1));
    std::vector<uint8_t> frame = host_frame(depth);
    ImageKx image(kx_proxy_size(kWidth, f), kx_proxy_size(kHeight, f));
    for (auto _ : state) {
        if (depth == 12) ConvertFromDLImage12(frame.data(), kWidth, kHeight, 1.0, f, &image, 1);
        else ConvertFromDLImage8(frame.data(), kWidth, kHeight, 1.0, f, &image, 1);
        benchmark::DoNotOptimize(image.pixels);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}

void BM_Export(benchmark::State& state) {
    int depth = static_cast<int>(state.range(0)), f = static_cast<int>(state.range(1));
    std::vector<uint8_t> frame = host_frame(depth);
    ImageKx* image = depth == 12 ? ConvertFromDLImage12(frame.data(), kWidth, kHeight, 1.0, f, nullptr, 1)
                                 : ConvertFromDLImage8(frame.data(), kWidth, kHeight, 1.0, f, nullptr, 1);
    for (auto _ : state) {
        if (depth == 12) ConvertToDLImage12(image, frame.data(), kWidth, kHeight, f);
        else ConvertToDLImage8(image, frame.data(), kWidth, kHeight, f);
        benchmark::DoNotOptimize(frame.data());
    }
    delete image;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}

// The floor: moving the host frame's bytes and nothing else.
void BM_MemcpyHostFrame(benchmark::State& state) {
    int depth = static_cast<int>(state.range(0));
    std::vector<uint8_t> a = host_frame(depth), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(a.size()));
}

// The process's first frame in or out costs many times the later ones (the
// image block's pages, the workers' first fork): taking longer than the
// minimum time, it would be a row's whole first run, and the later runs
// would keep its single iteration. Every row here runs this long before
// its timed runs; the library takes a row's warm-up only beside a minimum
// time of its own, the one bench.sh gives every row.
constexpr double kWarmUpSeconds = 0.1;
constexpr double kMinSeconds = 0.2;

void import_export_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"depth", "f"})->Args({8, 1})->Args({12, 1})->Args({8, 4})->Args({12, 4});
    b->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds)->MinWarmUpTime(kWarmUpSeconds);
}
BENCHMARK(BM_Import)->Apply(import_export_args);
BENCHMARK(BM_Export)->Apply(import_export_args);
BENCHMARK(BM_MemcpyHostFrame)
    ->ArgNames({"depth"})
    ->Arg(8)
    ->Arg(12)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(kMinSeconds)
    ->MinWarmUpTime(kWarmUpSeconds);

// Frames in and out, like with like: `sets` pairs of an input and an output
// host frame, taken in turn. With one pair every frame finds its bytes in
// the cache the frame before left them in (warm); with four pairs (over 76 MB
// at 8-bit, beyond the 32 MB last-level cache) every frame starts from memory
// (cold), as a frame fresh from a reader or a decoder does.
struct FrameSets {
    std::vector<std::vector<uint8_t>> in, out;
    FrameSets(int depth, int sets) {
        for (int i = 0; i < sets; ++i) {
            in.push_back(host_frame(depth));
            out.emplace_back(in.back().size(), 0);
        }
    }
    size_t bytes() const { return in[0].size(); }
};

// The same host bytes as the glue's import and export, as plain copies over
// the same workers and the same fork (argument 0 = depth, 1 = threads,
// 2 = sets).
struct RowCopy {
    const uint8_t* from;
    uint8_t* to;
    size_t row;
    void Rows(int first, int last) {
        size_t at = row * static_cast<size_t>(first);
        std::memcpy(to + at, from + at, row * static_cast<size_t>(last - first + 1));
    }
};

void BM_MemcpyHostFrameWorkers(benchmark::State& state) {
    int depth = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
    FrameSets f(depth, static_cast<int>(state.range(2)));
    sparkhost::Host host;
    host.set_processors(threads);
    DLnumProc = threads;
    size_t next = 0;
    for (auto _ : state) {
        RowCopy c{f.in[next].data(), f.out[next].data(), f.bytes() / kHeight};
        kx_band_fork(&RowCopy::Rows, &c, kHeight);
        benchmark::DoNotOptimize(f.out[next].data());
        next = (next + 1) % f.in.size();
    }
    DLnumProc = 1;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes()));
}

// Row operations through the stand-in host's fork (argument = threads).
template <class Op>
void run_on_threads(benchmark::State& state, Op op) {
    sparkhost::Host host;
    int threads = static_cast<int>(state.range(0));
    host.set_processors(threads);
    DLnumProc = threads;
    ImageKx a(kWidth, kHeight), b(kWidth, kHeight), mask(kWidth, kHeight);
    a.Fill(1000, 20000, 30000, 32767);
    b.Fill(30000, 2000, 300, 16000);
    mask.Fill(12000, 0, 0, 0);
    for (auto _ : state) {
        op(a, b, mask);
        benchmark::DoNotOptimize(a.pixels);
    }
    DLnumProc = 1;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPixels));
}

void BM_BlendBack(benchmark::State& state) {
    run_on_threads(state, [](ImageKx& a, ImageKx& b, ImageKx&) { a.BlendBack(0.3f, &b); });
}
void BM_Merge(benchmark::State& state) {
    run_on_threads(state, [](ImageKx& a, ImageKx& b, ImageKx& m) { a.Merge(&b, &m, true, 1); });
}
void BM_UseHSV(benchmark::State& state) {
    run_on_threads(state, [](ImageKx& a, ImageKx& b, ImageKx&) { a.UseHSV(&b); });
}
void BM_CutOut(benchmark::State& state) {
    run_on_threads(state, [](ImageKx& a, ImageKx& b, ImageKx&) { a.CutOut(&b, 4, 0, 0); });
}

void thread_counts(benchmark::internal::Benchmark* b) {
    int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    b->ArgName("threads")->Arg(1)->Arg(2);
    if (all > 2) b->Arg(all);
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMinSeconds)->MinWarmUpTime(kWarmUpSeconds);
}

// What the glue does with every frame: the input imported and the result
// exported over the host's row bands, into an image block kept from frame to
// frame (argument 0 = depth, 1 = threads, 2 = sets as above). The same host
// bytes move as in BM_MemcpyHostFrameWorkers with the same arguments; the
// glue's image in between is 8 bytes a pixel against the host's 3 or 6.
void BM_GlueFrameInOut(benchmark::State& state) {
    int depth = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
    FrameSets f(depth, static_cast<int>(state.range(2)));
    sparkhost::Host host;
    host.set_processors(threads);
    DLnumProc = threads;
    ImageKx image(kWidth, kHeight);
    size_t next = 0;
    for (auto _ : state) {
        kx_import_frame(f.in[next].data(), kWidth, kHeight, 1.0, 1, &image, 1, depth == 12);
        kx_export_frame(&image, f.out[next].data(), kWidth, kHeight, 1, depth == 12);
        benchmark::DoNotOptimize(f.out[next].data());
        next = (next + 1) % f.in.size();
    }
    DLnumProc = 1;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes()));
}

void frame_in_out_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"depth", "threads", "sets"});
    for (int sets : {1, 4})
        for (int threads : {1, 8})
            for (int depth : {8, 12}) b->Args({depth, threads, sets});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMinSeconds)->MinWarmUpTime(kWarmUpSeconds);
}
BENCHMARK(BM_GlueFrameInOut)->Apply(frame_in_out_args);
BENCHMARK(BM_MemcpyHostFrameWorkers)->Apply(frame_in_out_args);

BENCHMARK(BM_BlendBack)->Apply(thread_counts);
BENCHMARK(BM_Merge)->Apply(thread_counts);
BENCHMARK(BM_UseHSV)->Apply(thread_counts);
BENCHMARK(BM_CutOut)->Apply(thread_counts);

}  // namespace

BENCHMARK_MAIN();
