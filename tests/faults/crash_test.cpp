// The program killed with SIGKILL at random moments, then resumed: a kill may cut a store, a
// row or the database's creation short, but no tile path ever holds a wrong or partial body,
// and a resume completes the plan with rows equal to files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "faults/cache_check.hpp"
#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/seed_output.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using testing::Tile;

// TOLSOW_FAULT_SEED replays a campaign; otherwise each run draws its own seed.
std::uint64_t campaign_seed() {
    if (const char* text = std::getenv("TOLSOW_FAULT_SEED"))
        return std::strtoull(text, nullptr, 10);
    return std::random_device{}();
}

TEST(Crash, KilledRunsStoreOnlyWholeTilesAndAResumeCompletes) {
    const std::uint64_t seed = campaign_seed();
    SCOPED_TRACE(fmt::format("TOLSOW_FAULT_SEED={}", seed));
    std::mt19937_64 random(seed);

    constexpr std::uint32_t columns = 16;
    constexpr std::uint32_t rows = 10;
    testing::FakeUpstream upstream{testing::FakeUpstream::Mode::raw};
    testing::ConfigFixture fixture;
    const auto served = testing::serve_box(
        upstream, fixture, columns, rows, 4ms,
        [](const Tile& tile) { return 4096 + (std::get<1>(tile) * 31 + std::get<2>(tile)) % 512; });
    testing::TempDir dir;
    testing::write_config(dir / "config.toml", fixture);
    const auto layer_dir = dir / "cache/osm";
    const std::vector<std::pair<std::string, std::string>> env{{"NO_COLOR", "1"}};
    const std::string complete =
        fmt::format("\nSeed complete: {} downloaded, 0 skipped, 0 failed\n", served.size());

    // A whole run first: it gives the span over which the kills are drawn.
    const auto start = std::chrono::steady_clock::now();
    const auto whole = testing::run_program({TOLSOW_BIN, "-l", "osm"}, env, dir.path(), 30s);
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_NE(whole.out.find(complete), std::string::npos) << whole.out;

    constexpr int rounds = 8;
    for (int round = 0; round < rounds; ++round) {
        std::filesystem::remove_all(dir / "cache");
        const int kills_this_round = 1 + static_cast<int>(random() % 2);
        for (int k = 0; k < kills_this_round; ++k) {
            const auto at = std::chrono::milliseconds(
                1 + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(span.count())));
            SCOPED_TRACE(fmt::format("round {}, kill {} at {} ms", round, k + 1, at.count()));
            const auto killed =
                testing::run_program({TOLSOW_BIN, "-l", "osm"}, env, dir.path(), at);
            if (!killed.timed_out) {
                EXPECT_EQ(killed.status, 0) << killed.err;
            }
            const auto files = testing::read_layer(layer_dir);
            const auto problems = testing::file_problems(files, served);
            EXPECT_TRUE(problems.empty()) << testing::joined(problems);
        }

        SCOPED_TRACE(fmt::format("round {}, resume", round));
        const auto resumed = testing::run_program({TOLSOW_BIN, "-l", "osm"}, env, dir.path(), 30s);
        ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
        // Downloaded and skipped tiles together make the plan, and none failed.
        const auto totals = testing::totals_line(resumed.out);
        ASSERT_TRUE(totals) << resumed.out;
        EXPECT_EQ(totals->downloaded + totals->skipped, served.size());
        EXPECT_EQ(totals->failed, 0u);
        const auto files = testing::read_layer(layer_dir);
        EXPECT_EQ(files.tiles.size(), served.size());
        const auto problems = testing::file_problems(files, served);
        EXPECT_TRUE(problems.empty()) << testing::joined(problems);
        const auto row_problems = testing::row_problems(layer_dir, files);
        EXPECT_TRUE(row_problems.empty()) << testing::joined(row_problems);
    }
}

}  // namespace
}  // namespace tolmir
