// Times count_tiles, which the plan and the dry run print before any tile is visited: it
// must answer at once for any region and zoom range, since it never lists tiles.
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "support/tile_box.hpp"
#include "tolmir/tiles/tiles.hpp"

namespace {

using tolmir::testing::region;

// Runs count_tiles `calls` times, stopping early after `budget`, and prints the mean.
void measure(const char* name, const tolmir::SeedConfig& seed, int calls,
             std::chrono::milliseconds budget) {
    using clock = std::chrono::steady_clock;
    volatile std::uint64_t sink = 0;
    const auto start = clock::now();
    int done = 0;
    while (done < calls && clock::now() - start < budget) {
        sink = tolmir::count_tiles(seed);
        ++done;
    }
    const std::chrono::duration<double, std::micro> elapsed = clock::now() - start;
    std::printf("%-34s %8d calls  %10.2f us/call  count %llu\n", name, done, elapsed.count() / done,
                static_cast<unsigned long long>(sink));
}

}  // namespace

int main() {
    const std::chrono::milliseconds budget{2000};
    // Whole Web-Mercator square; its count saturates at 2^64 - 1 from zoom 32 on, which ends
    // the loop there.
    measure("world, zooms 0-255", region(-85.05, 85.05, -180, 179.9999, 0, 255), 20000, budget);
    measure("world, zooms 0-20", region(-85.05, 85.05, -180, 179.9999, 0, 20), 20000, budget);
    measure("small region, zooms 0-20", region(47.37, 47.41, 8, 8.6, 0, 20), 20000, budget);
    // Never saturates, so every one of the 256 zooms is worked out: the longest call there is.
    measure("small region, zooms 0-255", region(47.37, 47.41, 8, 8.6, 0, 255), 20000, budget);
    return 0;
}
