// An upstream that is down, with --give-up-after: after that many tiles in a row have failed
// the run stops queuing, prints its totals and exits 1, instead of spending the back-off of
// every tile of the plan.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/seed_output.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> env{{"NO_COLOR", "1"}};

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
    const auto totals = testing::totals_line(run.out);
    ASSERT_TRUE(totals) << run.out;
    EXPECT_EQ(totals->downloaded, 0u);
    EXPECT_EQ(totals->skipped, 0u);
    // Once the tiles under way could make the fourth failure, no further tile is started.
    EXPECT_EQ(totals->failed, 4u);
    // Each tile waits 2 s and then 4 s between its attempts; the tiles run four at a time.
    EXPECT_LT(elapsed.count(), 12.0);
}

// Failures that alternate with successes are never consecutive, in whatever order the tasks
// end and however late the store reports its rows: here another connection holds meta.db's
// write lock while the tiles are fetched, so no success is recorded before the next failure,
// and with four workers the successes are also answered later than the failures.
TEST(GiveUp, FailuresBetweenSuccessesNeverStopTheRun) {
    for (const unsigned parallelism : {1u, 4u}) {
        SCOPED_TRACE(fmt::format("parallelism {}", parallelism));
        testing::TempDir dir;
        testing::FakeUpstream upstream;
        constexpr std::uint32_t x = 2140, y0 = 1430, rows = 8;
        for (std::uint32_t i = 0; i < rows; ++i) {
            testing::Step step;
            if (i % 2 == 1) {
                step.status = 500;
            } else {
                step.delay = 50ms;
            }
            upstream.script(fmt::format("/12/{}/{}.png", x, y0 + i), {step});
        }
        testing::ConfigFixture fixture;
        fixture.layers = {{"osm", upstream.url("/{z}/{x}/{y}.png")}};
        fixture.seed = testing::tile_box(12, x, y0, 1, rows);
        fixture.seed.parallelism = parallelism;
        testing::write_config(dir / "config.toml", fixture);
        ASSERT_EQ(
            testing::run_program({TOLSOW_BIN, "-l", "osm", "--dry-run"}, env, dir.path()).status,
            0);

        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2((dir / "cache/osm/meta.db").c_str(), &db, SQLITE_OPEN_READWRITE,
                                  nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        testing::RunResult run;
        std::thread program([&] {
            run = testing::run_program({TOLSOW_BIN, "-l", "osm", "--give-up-after", "2"}, env,
                                       dir.path(), 30s);
        });
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (upstream.request_count() < rows && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        program.join();

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("gave up"), std::string::npos) << run.err;
        EXPECT_NE(run.out.find("\nSeed complete: 4 downloaded, 0 skipped, 4 failed\n"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(upstream.request_count(), rows);
    }
}

// A limit smaller than the parallelism costs a run whose tiles succeed nothing: every worker
// fetches, since no failure has been seen that the tiles under way could extend.
TEST(GiveUp, ASmallLimitKeepsTheWholeParallelismWhileTilesSucceed) {
    testing::TempDir dir;
    testing::FakeUpstream upstream;
    testing::Step slow;
    slow.delay = 100ms;
    upstream.set_default(slow);
    testing::ConfigFixture fixture;
    fixture.layers = {{"osm", upstream.url("/{z}/{x}/{y}.png")}};
    fixture.seed = testing::tile_box(12, 2140, 1430, 4, 4);
    fixture.seed.parallelism = 8;
    testing::write_config(dir / "config.toml", fixture);

    const auto run = testing::run_program({TOLSOW_BIN, "-l", "osm", "--give-up-after", "2"}, env,
                                          dir.path(), 30s);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\nSeed complete: 16 downloaded, 0 skipped, 0 failed\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(upstream.peak_in_flight(), 8u);
}

}  // namespace
}  // namespace tolmir
