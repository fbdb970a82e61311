// An upstream that is down, with --give-up-after: after that many tiles in a row have failed
// the run stops queuing, prints its totals and exits 1, instead of spending the back-off of
// every tile of the plan.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;

TEST(GiveUp, AClosedPortStopsTheRunAfterNFailedTilesInARow) {
    testing::TempDir dir;
    testing::ConfigFixture fixture;
    fixture.layers = {
        {"osm", fmt::format("http://127.0.0.1:{}/{{z}}/{{x}}/{{y}}.png", testing::unused_port())}};
    fixture.seed = testing::tile_box(12, 2140, 1430, 10, 10);
    fixture.seed.parallelism = 4;
    testing::write_config(dir / "config.toml", fixture);

    const auto start = std::chrono::steady_clock::now();
    const auto run = testing::run_program({TOLSOW_BIN, "-l", "osm", "--give-up-after", "4"},
                                          {{"NO_COLOR", "1"}}, dir.path(), 30s);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Error: gave up after 4 consecutive failed tiles; last error: "),
              std::string::npos)
        << run.err;
    const auto totals = run.out.rfind("\nSeed complete: ");
    ASSERT_NE(totals, std::string::npos) << run.out;
    unsigned downloaded = 0, skipped = 0, failed = 0;
    ASSERT_EQ(std::sscanf(run.out.c_str() + totals,
                          "\nSeed complete: %u downloaded, %u skipped, %u failed", &downloaded,
                          &skipped, &failed),
              3);
    EXPECT_EQ(downloaded, 0u);
    EXPECT_EQ(skipped, 0u);
    // The tasks in flight when the fourth failed end too: at most the parallelism more.
    EXPECT_GE(failed, 4u);
    EXPECT_LE(failed, 4u + 4u);
    // Each tile waits 2 s and then 4 s between its attempts; the tiles run four at a time.
    EXPECT_LT(elapsed.count(), 12.0);
    std::printf("give up: %u failed of 100 in %.1f s; %s", failed, elapsed.count(),
                run.err.c_str());
}

}  // namespace
}  // namespace tolmir
