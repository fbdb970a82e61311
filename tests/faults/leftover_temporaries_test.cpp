// What killed runs leave beside their files: an export killed with SIGKILL at random moments
// leaves no temporary archive (the SQLite writer's, which has a name, goes at the next export),
// and a seed that replaces tiles removes the temporary tile files of dead processes in the
// columns it writes, while those of a running process stay.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "faults/cache_check.hpp"
#include "support/child.hpp"
#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "tolmir/store/db.hpp"

namespace tolmir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// TOLSOW_FAULT_SEED replays a campaign; otherwise each run draws its own seed.
std::uint64_t campaign_seed() {
    if (const char* text = std::getenv("TOLSOW_FAULT_SEED"))
        return std::strtoull(text, nullptr, 10);
    return std::random_device{}();
}

// The id of a process that has ended and been reaped.
// The names in `dir` (not below it) that start with a dot.
std::vector<std::string> hidden_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        if (name.front() == '.') names.push_back(name);
    }
    return names;
}

// A layer "osm" of `columns` x `rows` tiles at zoom 12 written as files and rows, each body its
// own so that an archive holds every byte.
void put_layer(const fs::path& layer, std::uint32_t columns, std::uint32_t rows, std::size_t size) {
    auto db = open_db((layer / "meta.db").string());
    ASSERT_TRUE(db) << db.error().message;
    sqlite3_exec(db->get(), "BEGIN", nullptr, nullptr, nullptr);
    for (std::uint32_t x = 2140; x < 2140 + columns; ++x) {
        for (std::uint32_t y = 1430; y < 1430 + rows; ++y) {
            const testing::Tile key{12, x, y};
            const auto body = testing::tile_body(key, size);
            testing::write_file(layer / fmt::format("12/{}/{}.png", x, y), body);
            ASSERT_TRUE(upsert_tile(*db, {12, x, y, 1000, 1000, body.size()}));
        }
    }
    sqlite3_exec(db->get(), "COMMIT", nullptr, nullptr, nullptr);
}

TEST(KilledExport, LeavesNoTemporaryArchive) {
    const std::uint64_t seed = campaign_seed();
    SCOPED_TRACE(fmt::format("TOLSOW_FAULT_SEED={}", seed));
    std::mt19937_64 random(seed);

    testing::TempDir dir;
    testing::ConfigFixture fixture;
    fixture.seed = testing::tile_box(12, 2140, 1430, 40, 100);
    testing::write_config(dir / "config.toml", fixture);
    put_layer(dir / "cache/osm", 40, 100, 16 * 1024);
    const std::vector<std::pair<std::string, std::string>> env{{"NO_COLOR", "1"}};

    for (const std::string archive : {"out.pmtiles", "out.mbtiles"}) {
        SCOPED_TRACE(archive);
        const std::vector<std::string> args{TOLSOW_BIN, "-c",       "config.toml", "-l",
                                            "osm",      "--export", archive};
        // A whole export first: it gives the span over which the kills are drawn.
        const auto start = std::chrono::steady_clock::now();
        const auto whole = testing::run_program(args, env, dir.path(), 60s);
        const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        ASSERT_EQ(whole.status, 0) << whole.err;
        const auto complete = testing::read_file(dir / archive);
        fs::remove(dir / archive);

        constexpr int kills = 6;
        for (int k = 0; k < kills; ++k) {
            const auto at = std::chrono::milliseconds(
                1 + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(span.count())));
            SCOPED_TRACE(fmt::format("kill {} at {} ms of {} ms", k + 1, at.count(), span.count()));
            const auto killed = testing::run_program(args, env, dir.path(), at);
            if (!killed.timed_out) {
                EXPECT_EQ(killed.status, 0) << killed.err;
            }
            const auto left = hidden_names(dir.path());
            if (archive == "out.pmtiles") {
                EXPECT_EQ(left, std::vector<std::string>{});
            } else {
                // The killed export's own temporary at most: the one before it went at its
                // start.
                EXPECT_LE(left.size(), 1u) << testing::joined(left);
            }
            // The archive's name holds nothing or the whole archive (killed after the rename).
            if (fs::exists(fs::symlink_status(dir / archive))) {
                EXPECT_TRUE(testing::read_file(dir / archive) == complete);
                fs::remove(dir / archive);
            }
        }
        const auto last = testing::run_program(args, env, dir.path(), 60s);
        ASSERT_EQ(last.status, 0) << last.err;
        EXPECT_EQ(hidden_names(dir.path()), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / archive)));
    }
}

TEST(ForcedSeed, RemovesDeadProcessesTemporaryTilesOfItsColumns) {
    testing::FakeUpstream upstream{testing::FakeUpstream::Mode::raw};
    testing::ConfigFixture fixture;
    testing::serve_box(upstream, fixture, 2, 3, 0ms, [](const testing::Tile&) { return 300; });
    testing::TempDir dir;
    testing::write_config(dir / "config.toml", fixture);
    const std::vector<std::string> args{TOLSOW_BIN, "-c", "config.toml", "-l", "osm"};
    const std::vector<std::pair<std::string, std::string>> env{{"NO_COLOR", "1"}};
    const auto seeded = testing::run_program(args, env, dir.path(), 30s);
    ASSERT_EQ(seeded.status, 0) << seeded.err;

    // Another seed, running: its temporary files stay.
    testing::Child live(testing::sleeping_child());
    ASSERT_TRUE(live.started());
    const auto dead = testing::dead_pid();
    const auto column = dir / "cache/osm/12/2140";
    const struct {
        std::string name;
        bool removed;
    } cases[] = {
        {fmt::format(".1431.png.{}.0.tmp", dead), true},
        {fmt::format(".1499.png.{}.7.tmp", dead), true},
        {fmt::format(".1431.png.{}.0.tmp", live.pid()), false},
        {fmt::format(".notes.{}.0.tmp", dead), false},
        {fmt::format(".1431.png.{}.0.tmp.keep", dead), false},
        {fmt::format("1431.png.{}.0.tmp", dead), false},
    };
    for (const auto& c : cases) testing::write_file(column / c.name, "half a tile");

    auto forced = args;
    forced.push_back("--force");
    const auto run = testing::run_program(forced, env, dir.path(), 30s);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(column / c.name), !c.removed);
    }
}

}  // namespace
}  // namespace tolmir
