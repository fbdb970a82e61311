// A --clean beside a --force seed of the same tiles, which puts each tile's new file in place
// and records its row afterwards: after every round each row has its file, whichever of the
// two came first at a tile.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> env{{"NO_COLOR", "1"}};

// The rows of the layer's meta.db whose file is missing, as "z/x/y".
std::vector<std::string> rows_without_file(const fs::path& layer_dir) {
    std::vector<std::string> missing;
    sqlite3* db = nullptr;
    const auto db_path = layer_dir / "meta.db";
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return {"meta.db cannot be read"};
    }
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT z, x, y FROM tiles", -1, &stmt, nullptr);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        const auto tile = fmt::format("{}/{}/{}", sqlite3_column_int64(stmt, 0),
                                      sqlite3_column_int64(stmt, 1), sqlite3_column_int64(stmt, 2));
        struct stat st {};
        if (::lstat((layer_dir / (tile + ".png")).c_str(), &st) != 0) missing.push_back(tile);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return missing;
}

struct Race {
    // How long the clean starts after the writer.
    std::chrono::milliseconds head_start;
    const char* what;
};

TEST(CleanRace, AForcedSeedOfTheSameTilesLeavesNoRowWithoutItsFile) {
    // 6,000 tiles in 60 columns, seeded; then, each round, a --force seed rewrites them all and
    // a --clean of the same plan starts while it runs, and overtakes it.
    testing::TempDir dir;
    testing::FakeUpstream upstream;
    testing::Step answer;
    answer.body = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(600, 't');
    upstream.set_default(answer);
    testing::ConfigFixture fixture;
    fixture.layers = {{"osm", upstream.url("/{z}/{x}/{y}.png")}};
    fixture.seed = testing::tile_box(12, 2140, 1430, 60, 100);
    fixture.seed.parallelism = 8;
    testing::write_config(dir / "config.toml", fixture);
    const auto layer_dir = dir / "cache" / "osm";
    const std::vector<std::string> tolsow{TOLSOW_BIN, "-c", (dir / "config.toml").string(), "-l",
                                          "osm"};
    const auto with = [&](std::vector<std::string> options) {
        auto args = tolsow;
        args.insert(args.end(), options.begin(), options.end());
        return args;
    };

    const Race races[] = {{300ms, "a clean 0.3 s into the writer"},
                          {100ms, "a clean 0.1 s into the writer"},
                          {300ms, "once more"},
                          {100ms, "once more"},
                          {200ms, "a clean 0.2 s into the writer"}};
    const auto give_up_at = std::chrono::steady_clock::now() + 120s;
    for (const auto& race : races) {
        if (std::chrono::steady_clock::now() > give_up_at) break;
        SCOPED_TRACE(race.what);
        const auto seeded = testing::run_program(tolsow, env, dir.path(), 60s);
        ASSERT_EQ(seeded.status, 0) << seeded.err;
        testing::ChildOptions writer_options;
        writer_options.args = with({"--force"});
        writer_options.cwd = dir.path();
        writer_options.env = env;
        writer_options.end_with_parent = true;
        testing::Child writer(writer_options);
        ASSERT_TRUE(writer.started());
        std::this_thread::sleep_for(race.head_start);
        const auto cleaned = testing::run_program(with({"--clean"}), env, dir.path(), 60s);
        const auto written = writer.wait(60s);
        EXPECT_EQ(cleaned.status, 0) << cleaned.err;
        EXPECT_EQ(written.status, 0) << writer.err();
        const auto missing = rows_without_file(layer_dir);
        EXPECT_TRUE(missing.empty())
            << missing.size() << " rows without a file, the first " << missing.front() << "\n"
            << cleaned.out << cleaned.err;
    }
}

}  // namespace
}  // namespace tolmir
