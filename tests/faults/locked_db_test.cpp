// A second connection to a layer's meta.db that holds the write lock for 2 s in the middle of
// a run: downloads go on while it is held, and every stored tile gets its row once it is
// released. And a row that cannot be renewed for a tile already on disk is reported.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "faults/cache_check.hpp"
#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/sqlite_rows.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Tile;

const std::vector<std::pair<std::string, std::string>> env{{"NO_COLOR", "1"}};

// Every tile of the box is served its own body of 2 KiB.
std::size_t two_kib(const Tile&) { return 2048; }

TEST(LockedDatabase, FetchingGoesOnWhileAnotherConnectionHoldsTheLockAndNoRowIsLost) {
    testing::FakeUpstream upstream{testing::FakeUpstream::Mode::raw};
    testing::ConfigFixture fixture;
    const auto served = testing::serve_box(upstream, fixture, 40, 20, 10ms, two_kib);
    testing::TempDir dir;
    testing::write_config(dir / "config.toml", fixture);
    const auto layer_dir = dir / "cache/osm";

    testing::RunResult run;
    std::thread program([&] {
        run = testing::run_program({TOLSOW_BIN, "-l", "osm"}, env, dir.path(), 60s);
    });

    // Once the run is well under way, a second connection takes the write lock for 2 s.
    const auto give_up = Clock::now() + 20s;
    while (upstream.request_count() < 40 && Clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((layer_dir / "meta.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    const auto locked = Clock::now();
    std::this_thread::sleep_for(2s);
    const auto unlocked = Clock::now();
    EXPECT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    program.join();

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(fmt::format("\nSeed complete: {} downloaded, 0 skipped, 0 failed\n",
                                       served.size())),
              std::string::npos)
        << run.out;
    std::size_t during_lock = 0;
    for (const auto& request : upstream.requests()) {
        if (request.arrived > locked + 200ms && request.arrived < unlocked) ++during_lock;
    }
    EXPECT_GE(during_lock, 100u) << "requests while the lock was held";
    const auto files = testing::read_layer(layer_dir);
    EXPECT_EQ(files.tiles.size(), served.size());
    const auto problems = testing::file_problems(files, served);
    EXPECT_TRUE(problems.empty()) << testing::joined(problems);
    const auto row_problems = testing::row_problems(layer_dir, files);
    EXPECT_TRUE(row_problems.empty()) << testing::joined(row_problems);
}

TEST(LockedDatabase, ARowThatCannotBeRenewedIsReportedAndTheTileSkipped) {
    testing::FakeUpstream upstream{testing::FakeUpstream::Mode::raw};
    testing::ConfigFixture fixture;
    const auto served = testing::serve_box(upstream, fixture, 2, 1, 0ms, two_kib);
    testing::TempDir dir;
    testing::write_config(dir / "config.toml", fixture);
    const auto layer_dir = dir / "cache/osm";
    // A first run stores both tiles; then the rows are gone, and a trigger refuses new ones.
    ASSERT_EQ(testing::run_program({TOLSOW_BIN, "-l", "osm"}, env, dir.path()).status, 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((layer_dir / "meta.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "DELETE FROM tiles; CREATE TRIGGER refuse BEFORE INSERT ON tiles BEGIN "
                           "SELECT RAISE(ABORT, 'refused by the test'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    upstream.clear_records();
    const auto run = testing::run_program({TOLSOW_BIN, "-l", "osm"}, env, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\nSeed complete: 0 downloaded, 2 skipped, 0 failed\n"),
              std::string::npos)
        << run.out;
    for (const auto& [key, body] : served) {
        EXPECT_NE(run.out.find(fmt::format("WARN tolmir::seeder: Failed to record z={} x={} y={}: ",
                                           std::get<0>(key), std::get<1>(key), std::get<2>(key))),
                  std::string::npos)
            << run.out;
    }
    EXPECT_NE(run.out.find("refused by the test"), std::string::npos) << run.out;
    EXPECT_EQ(upstream.request_count(), 0u);
    EXPECT_EQ(testing::tile_rows(layer_dir / "meta.db"), 0);
}

}  // namespace
}  // namespace tolmir
