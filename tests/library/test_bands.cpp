// The band rule and the fork through the host: every row exactly once.
#include "KxBands.h"
#include "KxImage.h"
#include "sparkhost.h"

#include <gtest/gtest.h>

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

}  // namespace
