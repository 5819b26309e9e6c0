// The band rule and the fork through the host: every row exactly once.
#include "KxBands.h"
#include "KxImage.h"
#include "KxPlugin.h"
#include "kx_heap.h"
#include "sparkhost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <vector>

namespace {

TEST(Bands, SplitRowsByTheRule) {
    struct Case {
        int rows, threads;
        std::vector<std::pair<int, int>> bands;
        const char* why;
    } cases[] = {
        {10, 4, {{0, 1}, {2, 3}, {4, 5}, {6, 9}}, "the last band takes the remainder"},
        {3, 5, {{0, -1}, {0, -1}, {0, -1}, {0, -1}, {0, 2}}, "fewer rows than workers"},
        {7, 1, {{0, 6}}, "one worker takes every row"},
        {0, 3, {{0, -1}, {0, -1}, {0, -1}}, "no rows"},
    };
    for (const Case& c : cases)
        for (int i = 0; i < c.threads; ++i) {
            int first, last;
            kx_band(c.rows, c.threads, i, first, last);
            EXPECT_EQ(std::make_pair(first, last), c.bands[i]) << c.why << ", band " << i;
        }
}

TEST(Bands, ProcessorCountBelowOneForksOnce) {
    for (int n : {-3, 0, 1}) {
        DLnumProc = n;
        EXPECT_EQ(kx_fork_threads(), 1) << n;
    }
    DLnumProc = 6;
    EXPECT_EQ(kx_fork_threads(), 6);
    DLnumProc = 1;
}

// Counts how often each row is visited by an image's fork.
struct RowCounter : ImageKx {
    RowCounter(int h) : ImageKx(1, h), seen(h, 0) {}
    void count(int first, int last) {
        for (int y = first; y <= last; ++y) ++seen[y];
    }
    std::vector<int> seen;
};

TEST(Bands, ImageForkVisitsEveryRowOnce) {
    for (int procs : {1, 3, 7, 16}) {
        for (bool serial : {false, true}) {
            sparkhost::Host host;
            host.set_processors(procs);
            host.set_serial(serial);
            DLnumProc = procs;
            for (int rows : {1, 5, 16, 101}) {
                RowCounter image(rows);
                image.MultiProcess(static_cast<void (ImageKx::*)(int, int)>(&RowCounter::count), rows);
                for (int y = 0; y < rows; ++y)
                    ASSERT_EQ(image.seen[y], 1) << "row " << y << " of " << rows << ", " << procs << " bands";
            }
        }
    }
    DLnumProc = 1;
}

// Rows that a band visits, where two bands on worker threads find no
// memory for their work: a container's allocation throws there.
struct StarvedRows {
    explicit StarvedRows(int rows) : seen(rows) {}
    void visit(int first, int last) {
        if (first <= 40 && 40 <= last) throw std::bad_alloc();
        if (first <= 75 && 75 <= last) throw std::bad_alloc();
        for (int y = first; y <= last; ++y) ++seen[y];
    }
    static void library_rows(void* arg, int first, int last) { static_cast<StarvedRows*>(arg)->visit(first, last); }
    std::vector<std::atomic<int>> seen;
};

struct StarvedPlugin : PluginKx {
    int ProcessFrame() override { return 0; }
};

// A worker that runs out of memory ends its own band; the fork returns
// with the other bands done and the frame told, through the framework's
// forks of a member band and of the library executor.
TEST(Bands, ABandOutOfMemoryOnAWorkerEndsOnlyThatBand) {
    constexpr int kRows = 100, kProcs = 4;  // bands 25 rows each: 40 and 75 in bands 1 and 3
    sparkhost::Host host;
    host.set_processors(kProcs);
    DLnumProc = kProcs;
    auto check = [](StarvedRows& rows, const char* fork) {
        for (int y = 0; y < kRows; ++y) {
            bool starved = (y >= 25 && y < 50) || (y >= 75);
            ASSERT_EQ(rows.seen[y], starved ? 0 : 1) << fork << ", row " << y;
        }
        size_t bytes = 1;
        EXPECT_TRUE(kx_take_out_of_memory(&bytes)) << fork;
        EXPECT_EQ(bytes, 0u) << fork << ": a thrown allocation has no size";
    };
    kx_take_out_of_memory(nullptr);
    {
        StarvedRows rows(kRows);
        kx_band_fork(&StarvedRows::visit, &rows, kRows);
        check(rows, "a member band");
    }
    {
        StarvedRows rows(kRows);
        StarvedPlugin plugin;
        lib_mp_exec(&plugin, &StarvedRows::library_rows, kRows, &rows);
        check(rows, "the library executor");
    }
    EXPECT_FALSE(kx_take_out_of_memory(nullptr)) << "the note is taken once";
    DLnumProc = 1;
}

}  // namespace
