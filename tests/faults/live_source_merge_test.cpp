// --merge-from a layer that another process writes while the merge reads it. The writer
// replaces rows (INSERT OR REPLACE: same values, new rowids, so pages of both b-trees move)
// and checkpoints its log after every commit, so that the main file's pages change under the
// reader all the time. A reader that takes part in the locking sees one consistent snapshot
// per statement: every tile of the source is copied, and nothing is "malformed". One that
// read the file immutable, without locks, mixed old cached pages with new ones.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "faults/cache_check.hpp"
#include "support/child.hpp"
#include "support/config_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "tolmir/store/db.hpp"

namespace tolmir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t zoom = 14;
constexpr std::uint32_t x0 = 8580;
constexpr std::uint32_t y0 = 5730;
constexpr std::uint32_t side = 96;
constexpr std::uint64_t tiles = std::uint64_t{side} * side;

// The source layer: a file and a row for every tile of the box.
void write_source(const fs::path& layer) {
    auto db = open_db((layer / "meta.db").string());
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_EQ(sqlite3_exec(db->get(), "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    for (std::uint32_t x = x0; x < x0 + side; ++x) {
        for (std::uint32_t y = y0; y < y0 + side; ++y) {
            const auto body = testing::tile_body(testing::Tile{zoom, x, y}, 64);
            testing::write_file(layer / fmt::format("{}/{}/{}.png", zoom, x, y), body);
            ASSERT_TRUE(upsert_tile(*db, TileMeta{zoom, x, y, 1000, 1000, body.size()}));
        }
    }
    ASSERT_EQ(sqlite3_exec(db->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
}

// True once process `pid` holds a descriptor of `file` (or has ended).
bool has_open(pid_t pid, const fs::path& file) {
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    if (!fs::exists(fds, ec)) return true;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path(), link_ec) == file) return true;
    }
    return false;
}

// Replaces the rows of one column after another, each in its own transaction followed by a
// checkpoint, until `stop` or `give_up`. Returns the commits made.
int rewrite_rows(const fs::path& db_path, const std::atomic<bool>& stop,
                 Clock::time_point give_up) {
    sqlite3* db = nullptr;
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return 0;
    sqlite3_busy_timeout(db, 1000);
    int commits = 0;
    for (std::uint32_t i = 0; !stop.load() && Clock::now() < give_up; ++i) {
        const auto sql = fmt::format(
            "BEGIN IMMEDIATE; INSERT OR REPLACE INTO tiles SELECT * FROM tiles WHERE z = {} AND "
            "x = {}; COMMIT; PRAGMA wal_checkpoint(PASSIVE);",
            zoom, x0 + i % side);
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
            ++commits;
        } else {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_close(db);
    return commits;
}

TEST(LiveSourceMerge, EveryTileIsCopiedWhileAWriterCheckpointsUnderTheReader) {
    testing::TempDir dir;
    testing::ConfigFixture config;
    config.seed = testing::tile_box(zoom, x0, y0, side, side);
    testing::write_config(dir / "config.toml", config);
    const auto source = dir / "source/osm";
    write_source(source);
    ASSERT_FALSE(HasFatalFailure());

    constexpr int rounds = 8;
    int commits_during_merges = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        fs::remove_all(dir / "cache");
        testing::ChildOptions options;
        options.args = {TOLSOW_BIN, "-c", "config.toml", "-l", "osm", "--merge-from", "source/osm"};
        options.cwd = dir.path();
        testing::Child merge(options);
        ASSERT_TRUE(merge.started());
        // The writer starts once the merge has the source open, as it would be when a seed
        // starts during a merge.
        const auto give_up = Clock::now() + 30s;
        while (!has_open(merge.pid(), source / "meta.db") && Clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
        }
        std::atomic<bool> stop{false};
        int commits = 0;
        std::thread writer([&] { commits = rewrite_rows(source / "meta.db", stop, give_up); });
        const auto ended = merge.wait(60s);
        stop.store(true);
        writer.join();
        commits_during_merges += commits;

        ASSERT_TRUE(ended.exited) << merge.err();
        EXPECT_EQ(ended.status, 0) << merge.err();
        EXPECT_EQ(merge.err().find("malformed"), std::string::npos) << merge.err();
        EXPECT_NE(
            merge.err().find(fmt::format("Merge complete: {} copied, 0 kept, 0 absent\n", tiles)),
            std::string::npos)
            << merge.err() << "(" << commits << " commits during the merge)";
        const auto files = testing::read_layer(dir / "cache/osm");
        EXPECT_EQ(files.tiles.size(), tiles);
        const auto problems = testing::row_problems(dir / "cache/osm", files);
        EXPECT_TRUE(problems.empty()) << problems.size() << " problems:\n"
                                      << testing::joined(problems);
        if (HasFailure()) break;
    }
    EXPECT_GT(commits_during_merges, rounds) << "the writer hardly wrote during the merges";
}

}  // namespace
}  // namespace tolmir
