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

BENCHMARK(BM_Import)->ArgNames({"depth", "f"})->Args({8, 1})->Args({12, 1})->Args({8, 4})->Args({12, 4})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Export)->ArgNames({"depth", "f"})->Args({8, 1})->Args({12, 1})->Args({8, 4})->Args({12, 4})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyHostFrame)->ArgNames({"depth"})->Arg(8)->Arg(12)->Unit(benchmark::kMillisecond);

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
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// What the glue does with every frame: the input imported and the result
// exported over the host's row bands, into blocks kept from frame to frame
// (argument 0 = depth, 1 = threads). Compare with BM_MemcpyHostFrame x 2.
void BM_GlueFrameInOut(benchmark::State& state) {
    int depth = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
    sparkhost::Host host;
    host.set_processors(threads);
    DLnumProc = threads;
    std::vector<uint8_t> in = host_frame(depth), out(in.size());
    ImageKx image(kWidth, kHeight);
    for (auto _ : state) {
        kx_import_frame(in.data(), kWidth, kHeight, 1.0, 1, &image, 1, depth == 12);
        kx_export_frame(&image, out.data(), kWidth, kHeight, 1, depth == 12);
        benchmark::DoNotOptimize(out.data());
    }
    DLnumProc = 1;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()) * 2);
}
BENCHMARK(BM_GlueFrameInOut)
    ->ArgNames({"depth", "threads"})
    ->Args({8, 1})
    ->Args({12, 1})
    ->Args({8, 8})
    ->Args({12, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_BlendBack)->Apply(thread_counts);
BENCHMARK(BM_Merge)->Apply(thread_counts);
BENCHMARK(BM_UseHSV)->Apply(thread_counts);
BENCHMARK(BM_CutOut)->Apply(thread_counts);

}  // namespace

BENCHMARK_MAIN();
