// The program's --verify, --repair and --clean on a real cache: each class of fault found,
// mended or removed, in the order that never leaves a row without its file; and the options
// that cannot go together.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "options/png_tile.hpp"
#include "options/seed_dir.hpp"
#include "support/sqlite_rows.hpp"

namespace tolmir {
namespace {

using testing::SeedDir;
using testing::Tile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "a small tile";

// Nine tiles of zoom 12 seeded from an upstream of PNG bodies.
struct Cache : SeedDir {
    Cache() {
        config.seed = testing::tile_box(12, 2140, 1430, 3, 3);
        testing::Step answer;
        answer.body = testing::png_tile(1);  // whole: a file of it without a row is good
        upstream.set_default(answer);
        const auto seeded = run({});
        EXPECT_EQ(seeded.status, 0) << seeded.err;
        upstream.clear_records();
    }
    fs::path file(std::uint32_t x, std::uint32_t y) const { return tile_file(12, x, y); }

    // One tile of each fault, and a leftover temporary file; 12/2142/2141 and two more stay.
    void damage() {
        fs::remove(file(2140, 1430));                                // row without file
        testing::write_file(file(2141, 1431), png + "longer");       // size differs
        testing::write_file(file(2142, 1432), "");                   // empty
        testing::write_file(file(2140, 1432), "<html>oops</html>");  // not an image
        testing::exec_sql(db(),
                          "DELETE FROM tiles WHERE x = 2142 AND y = 1430");  // file without row
        fs::remove(file(2141, 1430));                                        // neither
        testing::exec_sql(db(), "DELETE FROM tiles WHERE x = 2141 AND y = 1430");
        testing::write_file(file(2141, 1431).parent_path() / ".1431.png.77.0.tmp", "half");
    }
};

constexpr const char* damaged_report =
    "Verify complete: 3 ok, 2 missing, 4 faulty\n"
    "Rows without a file: 1 (1 fresh)\n"
    "Neither a row nor a file: 1\n"
    "Files without a row: 1\n"
    "Sizes that differ from the row: 1\n"
    "Empty or not an image: 2\n"
    "Leftover temporary files: 1\n";

TEST(VerifyMode, FindsEachFaultAndChangesNothing) {
    Cache cache;
    const auto healthy = cache.run({"--verify", "--strict"});
    EXPECT_EQ(healthy.status, 0) << healthy.err;
    EXPECT_EQ(testing::line_starting(healthy.out, "Verify complete: "),
              "Verify complete: 9 ok, 0 missing, 0 faulty");

    cache.damage();
    const auto listing = cache.tile_files();
    const auto found = cache.run({"--verify", "--failed-tiles", "faulty.txt"});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(testing::from_line(found.out, "Verify complete: "), damaged_report);
    EXPECT_EQ(testing::listed_tiles(testing::read_file(cache.path("faulty.txt"))),
              (std::multiset<Tile>{{12, 2140, 1430},
                                   {12, 2141, 1430},
                                   {12, 2142, 1430},
                                   {12, 2141, 1431},
                                   {12, 2140, 1432},
                                   {12, 2142, 1432}}));
    EXPECT_EQ(cache.run({"--verify", "--strict"}).status, 3);
    EXPECT_EQ(cache.upstream.request_count(), 0u);
    EXPECT_EQ(cache.tile_files(), listing);
    EXPECT_EQ(testing::tile_rows(cache.db()), 7);
}

TEST(RepairMode, FetchesTheFaultyTilesAndRecordsTheFileWithoutRow) {
    Cache cache;
    cache.damage();
    const auto dry = cache.run({"--repair", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(testing::line_starting(dry.out, "Dry run: "),
              "Dry run: 5 tiles would be downloaded again, 1 rows recorded, 1 temporary files "
              "removed");
    EXPECT_EQ(cache.upstream.request_count(), 0u);
    EXPECT_EQ(testing::tile_rows(cache.db()), 7);

    const auto repaired = cache.run({"--repair", "--strict"});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(testing::from_line(repaired.out, "Verify complete: ").substr(0, 43),
              std::string(damaged_report).substr(0, 43));
    EXPECT_EQ(testing::requested_tiles(cache.upstream), (std::multiset<Tile>{{12, 2140, 1430},
                                                                             {12, 2141, 1430},
                                                                             {12, 2141, 1431},
                                                                             {12, 2140, 1432},
                                                                             {12, 2142, 1432}}));
    EXPECT_EQ(testing::line_starting(repaired.out, "Seed complete: "),
              "Seed complete: 5 downloaded, 0 skipped, 0 failed");
    EXPECT_FALSE(fs::exists(cache.file(2141, 1431).parent_path() / ".1431.png.77.0.tmp"));
    const auto after = cache.run({"--verify"});
    EXPECT_EQ(testing::line_starting(after.out, "Verify complete: "),
              "Verify complete: 9 ok, 0 missing, 0 faulty");
    EXPECT_EQ(testing::line_starting(after.out, "Leftover temporary files: "),
              "Leftover temporary files: 0");
}

TEST(CleanMode, RemovesRowsFilesAndEmptyDirectories) {
    Cache cache;
    // The plan reaches past the cache: a column with no directory, and tiles of a column
    // that has one.
    cache.config.seed = testing::tile_box(12, 2140, 1430, 4, 4);
    const auto dry = cache.run({"--clean", "--dry-run"});
    EXPECT_EQ(testing::line_starting(dry.out, "Dry run: "),
              "Dry run: 9 tiles would be removed, 7 absent");
    EXPECT_EQ(cache.tile_files(), 9u);
    EXPECT_EQ(testing::tile_rows(cache.db()), 9);

    const auto cleaned = cache.run({"--clean", "--summary", "summary.json"});
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(testing::line_starting(cleaned.out, "Clean complete: "),
              "Clean complete: 9 removed, 7 absent, 0 failed");
    EXPECT_EQ(cache.tile_files(), 0u);
    EXPECT_EQ(testing::tile_rows(cache.db()), 0);
    EXPECT_FALSE(fs::exists(cache.path("cache/osm/12")));
    const auto summary = testing::read_file(cache.path("summary.json"));
    EXPECT_NE(summary.find("\"removed\": 9"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"absent\": 7"), std::string::npos) << summary;
    EXPECT_EQ(cache.upstream.request_count(), 0u);
}

TEST(CleanMode, OlderThanAndStaleTakeOnlyOldRows) {
    struct Case {
        std::vector<std::string> options;
        const char* totals;
        std::int64_t rows_left;
    };
    // Tiles of column 2140 fetched 40 days ago, of 2141 5 days ago, of 2142 now; 30-day TTL.
    const Case cases[] = {
        {{"--older-than", "10d"}, "Clean complete: 3 removed, 0 absent, 0 failed", 6},
        {{"--older-than", "100h"}, "Clean complete: 6 removed, 0 absent, 0 failed", 3},
        {{"--older-than", "2000-01-01"}, "Clean complete: 0 removed, 0 absent, 0 failed", 9},
        {{"--stale"}, "Clean complete: 3 removed, 0 absent, 0 failed", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.front());
        Cache cache;
        testing::exec_sql(cache.db(),
                          "UPDATE tiles SET fetched_at = fetched_at - 40 * 86400 WHERE x = 2140;"
                          "UPDATE tiles SET fetched_at = fetched_at - 5 * 86400 WHERE x = 2141");
        // Their files as old as their rows: a file newer than its row is a writer's.
        for (std::uint32_t y = 1430; y < 1433; ++y) {
            for (const auto& [x, days] : {std::pair(2140u, 40), std::pair(2141u, 5)}) {
                const auto file = cache.file(x, y);
                fs::last_write_time(file, fs::last_write_time(file) - days * 24h);
            }
        }
        auto options = c.options;
        options.insert(options.begin(), "--clean");
        const auto run = cache.run(options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(testing::line_starting(run.out, "Clean complete: "), c.totals);
        EXPECT_EQ(testing::tile_rows(cache.db()), c.rows_left);
        EXPECT_EQ(cache.tile_files(), static_cast<std::size_t>(c.rows_left));
    }
}

// Rows go first, in transactions, and only then their files: a batch whose delete fails keeps
// its files, and a file that cannot be removed is left without a row, never the other way.
TEST(CleanMode, NeverLeavesARowWithoutItsFile) {
    Cache cache;
    testing::exec_sql(
        cache.db(),
        "CREATE TRIGGER keep BEFORE DELETE ON tiles WHEN old.x = 2141 AND old.y = 1431 "
        "BEGIN SELECT RAISE(ABORT, 'kept by a trigger'); END");
    const auto refused = cache.run({"--clean"});
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(testing::line_starting(refused.out, "Clean complete: "),
              "Clean complete: 0 removed, 0 absent, 9 failed");
    EXPECT_NE(refused.err.find("kept by a trigger"), std::string::npos) << refused.err;
    EXPECT_EQ(cache.tile_files(), 9u);
    EXPECT_EQ(testing::tile_rows(cache.db()), 9);
    EXPECT_EQ(cache.run({"--clean", "--strict"}).status, 3);

    testing::exec_sql(cache.db(), "DROP TRIGGER keep");
    // A path that unlink refuses: the row goes, the directory at the tile's path stays. The
    // directory is newer than its row, as a writer's file would be, and is no writer's all the
    // same.
    fs::remove(cache.file(2140, 1430));
    fs::create_directories(cache.file(2140, 1430) / "inside");
    testing::exec_sql(cache.db(),
                      "UPDATE tiles SET fetched_at = fetched_at - 5 WHERE x = 2140 AND y = 1430");
    const auto cleaned = cache.run({"--clean"});
    EXPECT_EQ(testing::line_starting(cleaned.out, "Clean complete: "),
              "Clean complete: 8 removed, 0 absent, 1 failed");
    EXPECT_EQ(testing::tile_rows(cache.db()), 0);
    EXPECT_TRUE(fs::exists(cache.file(2140, 1430)));
}

// A tile server that stores a stale tile again during --clean --stale writes the new file, then
// its row: a file newer than its row is such a writer's, and stays for the row to come, while
// its old row goes. A file changed long ago is no writer's, and goes.
TEST(CleanMode, LeavesAFileNewerThanItsRowToItsWriter) {
    struct Case {
        std::chrono::hours file_age;
        const char* totals;
        std::size_t files_left;
    };
    const Case cases[] = {
        {0h, "Clean complete: 0 removed, 0 absent, 0 failed", 9},
        {2h, "Clean complete: 9 removed, 0 absent, 0 failed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_age.count());
        Cache cache;
        testing::exec_sql(cache.db(), "UPDATE tiles SET fetched_at = fetched_at - 40 * 86400");
        for (std::uint32_t x = 2140; x < 2143; ++x) {
            for (std::uint32_t y = 1430; y < 1433; ++y) {
                fs::last_write_time(cache.file(x, y),
                                    fs::last_write_time(cache.file(x, y)) - c.file_age);
            }
        }
        const auto run = cache.run({"--clean", "--stale"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(testing::line_starting(run.out, "Clean complete: "), c.totals);
        EXPECT_EQ(testing::tile_rows(cache.db()), 0);
        EXPECT_EQ(cache.tile_files(), c.files_left);
        if (c.files_left > 0) {
            EXPECT_NE(run.err.find("Left to another writer: 9 tiles stored again during the clean"),
                      std::string::npos)
                << run.err;
        }
    }
}

// A link at a zoom's or a column's name is never followed: what it names stays, and so do the
// rows of its tiles (a tile server that follows it still finds their files). A link at a tile's
// name is an entry of the cache like a file, and goes itself; what it names stays.
TEST(CleanMode, FollowsNoLinkAtAZoomOrAColumn) {
    struct Case {
        const char* what;
        const char* linked;  // moved out of the cache, a link left in its place
        const char* totals;
        std::int64_t rows_left;
    };
    const Case cases[] = {
        {"zoom", "12", "Clean complete: 0 removed, 0 absent, 9 failed", 9},
        {"column", "12/2140", "Clean complete: 6 removed, 0 absent, 3 failed", 3},
        {"tile", "12/2140/1430.png", "Clean complete: 9 removed, 0 absent, 0 failed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Cache cache;
        const auto inside = cache.path("cache/osm") / c.linked;
        const auto outside = cache.path("elsewhere") / c.linked;
        fs::create_directories(outside.parent_path());
        fs::rename(inside, outside);
        fs::create_symlink(outside, inside);
        const auto outside_files = [&] {
            std::size_t n = 0;
            for (const auto& e : fs::recursive_directory_iterator(cache.path("elsewhere"))) {
                n += e.is_regular_file();
            }
            return n;
        };
        const auto before = outside_files();

        const auto run = cache.run({"--clean"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(testing::line_starting(run.out, "Clean complete: "), c.totals);
        EXPECT_EQ(outside_files(), before);
        EXPECT_EQ(testing::tile_rows(cache.db()), c.rows_left);
        if (c.rows_left > 0) {
            EXPECT_NE(run.err.find("/12/2140: a symbolic link at the zoom or the column, not "
                                   "followed"),
                      std::string::npos)
                << run.err;
            EXPECT_TRUE(fs::is_symlink(inside));
        } else {
            EXPECT_FALSE(fs::is_symlink(inside));
        }
    }
}

TEST(ForceMode, FetchesFreshAndPresentTilesAgain) {
    Cache cache;
    const auto forced = cache.run({"--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(testing::line_starting(forced.out, "Seed complete: "),
              "Seed complete: 9 downloaded, 0 skipped, 0 failed");
    EXPECT_EQ(cache.upstream.request_count(), 9u);

    // The re-render of an expiry list: a cached, fresh tile and its parent.
    cache.upstream.clear_records();
    testing::write_file(cache.path("expired.list"), "12/2141/1431\n");
    const auto listed =
        cache.run({"--tiles", "expired.list", "--expand-zooms", "11-12", "--force"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(testing::requested_tiles(cache.upstream),
              (std::multiset<Tile>{{11, 1070, 715}, {12, 2141, 1431}}));
}

// With --revalidate every tile that has validators gets a conditional request, fresh or not.
TEST(ForceMode, WithRevalidateAsksConditionally) {
    Cache cache;
    testing::Step tagged;
    tagged.body = png;
    tagged.headers = {{"ETag", "\"v1\""}};
    cache.upstream.set_default(tagged);
    ASSERT_EQ(cache.run({"--force", "--revalidate"}).status, 0);
    testing::Step unchanged;
    unchanged.status = 304;
    cache.upstream.set_default(unchanged);
    cache.upstream.clear_records();
    const auto run = cache.run({"--force", "--revalidate", "--summary", "summary.json"});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto requests = cache.upstream.requests();
    ASSERT_EQ(requests.size(), 9u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("If-None-Match"), "\"v1\"") << request.target;
    }
    const auto summary = testing::read_file(cache.path("summary.json"));
    EXPECT_NE(summary.find("\"revalidated\": 9"), std::string::npos) << summary;
    EXPECT_EQ(cache.tile_files(), 9u);
}

TEST(ModeOptions, ConflictsAndBadInputAreCommandLineErrors) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> named;
    };
    const Case cases[] = {
        {{"--clean", "--force"}, {"--clean", "--force"}},
        {{"--verify", "--clean"}, {"--verify", "--clean"}},
        {{"--repair", "--clean"}, {"--repair", "--clean"}},
        {{"--verify", "--force"}, {"--verify", "--force"}},
        {{"--repair", "--force"}, {"--repair", "--force"}},
        {{"--clean", "--refresh"}, {"--clean", "--refresh"}},
        {{"--clean", "--revalidate"}, {"--clean", "--revalidate"}},
        {{"--clean", "--failed-tiles", "f.txt"}, {"--clean", "--failed-tiles"}},
        {{"--clean", "--stale", "--older-than", "3d"}, {"--stale", "--older-than"}},
        {{"--export", "out.pmtiles", "--clean"}, {"--export", "--clean"}},
        {{"--export", "out.mbtiles", "--verify"}, {"--export", "--verify"}},
        {{"--merge-from", "other", "--repair"}, {"--merge-from", "--repair"}},
        {{"--merge-from", "other", "--force"}, {"--merge-from", "--force"}},
        {{"--older-than", "3d"}, {"--older-than", "--clean"}},
        {{"--stale"}, {"--stale", "--clean"}},
        {{"--clean", "--older-than", "3 days"}, {"--older-than", "\"3 days\" is not an age"}},
        {{"--clean", "--older-than", "2024-02-30"}, {"--older-than", "is not an age"}},
        {{"--clean", "--older-than", "-3d"}, {"--older-than", "is not an age"}},
    };
    Cache cache;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.options, " ")));
        const auto run = cache.run(c.options);
        EXPECT_EQ(run.status, 2) << run.err;
        for (const auto& name : c.named) {
            EXPECT_NE(run.err.find(name), std::string::npos) << run.err;
        }
    }
    EXPECT_EQ(cache.tile_files(), 9u);
    EXPECT_EQ(testing::tile_rows(cache.db()), 9);
    EXPECT_EQ(cache.upstream.request_count(), 0u);
}

}  // namespace
}  // namespace tolmir
