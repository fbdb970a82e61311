// --merge-from: the caches of two parts, merged, are the cache of one whole run, file for file
// and row for row; a tile in both keeps the newer copy with its validators; the source is
// only read.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "export/export_fixture.hpp"
#include "options/seed_dir.hpp"
#include "support/temp_dir.hpp"
#include "tolmir/tiles/tiles.hpp"

namespace tolmir {
namespace {

using testing::SeedDir;

// The files under a layer directory, but its database, with their contents.
std::map<std::string, std::string> tile_files(const std::filesystem::path& layer) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(layer)) {
        const auto name = std::filesystem::relative(entry.path(), layer).string();
        // rfind from position 0 is a prefix test: it leaves out meta.db and also its -wal and -shm
        // side files, whose presence depends on who last opened the database.
        if (entry.is_regular_file() && name.rfind("meta.db", 0) != 0) {
            files[name] = testing::read_file(entry.path());
        }
    }
    return files;
}

// The rows of a database's table as text, one per row, in key order.
std::vector<std::string> rows(const std::filesystem::path& db_path, const char* sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    // Read-only, so that looking at a source cannot change it before a later check compares its
    // bytes.
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        // Columns are joined with "|", and a NULL, for which SQLite returns a null pointer,
        // becomes an empty field. Under shape_sql the tile 12/2140/1430 with body "tile
        // 12/2140/1430" reads "12|2140|1430|17".
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const auto* text = sqlite3_column_text(stmt, i);
            row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
        }
        out.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// Runs one or more statements separated by semicolons. A failed ASSERT here ends just this helper:
// the test is marked as failed, but its caller goes on.
void exec(const std::filesystem::path& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Leaves out the time columns, since separately seeded caches are fetched at different moments.
constexpr const char* shape_sql = "SELECT z, x, y, file_size FROM tiles ORDER BY z, x, y";

TEST(MergeFrom, TwoPartsMergedAreTheWholeRun) {
    SeedDir seed;
    seed.config.seed = testing::tile_box(12, 2140, 1430, 6, 5);
    // The box is given in zoom 12 tiles; lowering min_zoom afterwards adds the zooms 10 and 11
    // above it, so the parts are cut from several zooms.
    seed.config.seed.min_zoom = 10;
    // A body of its own for every tile, so that a tile put in another's place shows.
    for (unsigned z = 10; z <= 12; ++z) {
        // The rectangle's ends are inclusive, hence the <= in both loops.
        const auto rect = TileRect::at(seed.config.seed, static_cast<std::uint8_t>(z));
        for (auto x = rect.x_lo; x <= rect.x_hi; ++x) {
            for (auto y = rect.y_lo; y <= rect.y_hi; ++y) {
                const auto key = fmt::format("{}/{}/{}", z, x, y);
                testing::Step step;
                step.body = "tile " + key;
                seed.upstream.script("/" + key + ".png", {step});
            }
        }
    }
    for (const auto& [cache, options] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"whole", {}}, {"part0", {"--part", "0/2"}}, {"part1", {"--part", "1/2"}}}) {
        // Same box and same upstream for the three runs; only the cache directory and the part
        // differ, so any difference between the caches comes from the split.
        seed.config.cache_dir = cache;
        ASSERT_EQ(seed.run(options).status, 0) << cache;
    }
    const auto part0 = tile_files(seed.path("part0/osm"));
    const auto part1 = tile_files(seed.path("part1/osm"));
    const auto part0_db = testing::read_file(seed.path("part0/osm/meta.db"));
    // Guards the comparisons below: with an empty part, a merge that does nothing could pass them.
    ASSERT_GT(part0.size(), 10u);

    seed.config.cache_dir = "merged";
    const auto first = seed.run({"--merge-from", "part0/osm"});
    EXPECT_EQ(first.status, 0) << first.err;
    // Absent counts the planned tiles that the source lacks, here exactly the other part's. They
    // do not make the merge fail.
    EXPECT_NE(first.err.find(fmt::format("Merge complete: {} copied, 0 kept, {} absent\n",
                                         part0.size(), part1.size())),
              std::string::npos)
        << first.err;
    const auto second = seed.run({"--merge-from", "part1/osm"});
    // part0's tiles are already in the merged cache, yet they count as absent again: the count
    // looks at the source, not at the target.
    EXPECT_NE(second.err.find(fmt::format("Merge complete: {} copied, 0 kept, {} absent\n",
                                          part1.size(), part0.size())),
              std::string::npos)
        << second.err;

    EXPECT_EQ(tile_files(seed.path("merged/osm")), tile_files(seed.path("whole/osm")));
    EXPECT_EQ(rows(seed.path("merged/osm/meta.db"), shape_sql),
              rows(seed.path("whole/osm/meta.db"), shape_sql));
    // The rows keep the source's times; the source is as it was.
    const char* times = "SELECT z, x, y, fetched_at, last_accessed_at FROM tiles ORDER BY z, x, y";
    auto merged_times = rows(seed.path("merged/osm/meta.db"), times);
    auto part_times = rows(seed.path("part0/osm/meta.db"), times);
    const auto more = rows(seed.path("part1/osm/meta.db"), times);
    part_times.insert(part_times.end(), more.begin(), more.end());
    // Compared as sets, because part1's rows were appended after part0's and the joined list is no
    // longer in key order.
    EXPECT_EQ(std::set<std::string>(merged_times.begin(), merged_times.end()),
              std::set<std::string>(part_times.begin(), part_times.end()));
    EXPECT_EQ(tile_files(seed.path("part0/osm")), part0);
    // Byte for byte, which would also reveal a change to the source's database that leaves its
    // rows equal.
    EXPECT_EQ(testing::read_file(seed.path("part0/osm/meta.db")), part0_db);

    // Again: every tile is here as new as there.
    const auto again = seed.run({"--merge-from", "part0/osm"});
    // The merged rows took over the source's fetched_at, so the times are equal now, and an equal
    // time means kept: only a strictly newer copy replaces one.
    EXPECT_NE(again.err.find(fmt::format("Merge complete: 0 copied, {} kept, {} absent\n",
                                         part0.size(), part1.size())),
              std::string::npos)
        << again.err;

    // A newer copy there comes with its validators; an older one stays out.
    const auto& [newer, unused] = *part1.begin();
    // Drops the four characters of ".png", so that "10/535/357.png" gives "10/535/357".
    const auto tile = newer.substr(0, newer.size() - 4);
    unsigned z = 0, x = 0, y = 0;
    std::sscanf(tile.c_str(), "%u/%u/%u", &z, &x, &y);
    testing::write_file(seed.path("part1/osm/" + newer), "newer body");
    // The row must agree with the file just written: "newer body" is 10 bytes long, and a tile
    // whose file is not of its row's size is left out of a merge. Adding 100 to fetched_at makes
    // this copy the newer one. The validators table is created without IF NOT EXISTS, so this step
    // relies on the seeding above not having made one.
    exec(seed.path("part1/osm/meta.db"),
         fmt::format("UPDATE tiles SET fetched_at = fetched_at + 100, file_size = 10 WHERE z = {} "
                     "AND x = {} AND y = {}; CREATE TABLE tile_validators (z INTEGER NOT NULL, x "
                     "INTEGER NOT NULL, y INTEGER NOT NULL, etag TEXT, last_modified TEXT, "
                     "PRIMARY KEY (z, x, y)); INSERT INTO tile_validators VALUES ({}, {}, {}, "
                     "'\"v2\"', NULL)",
                     z, x, y, z, x, y));
    const auto update = seed.run({"--merge-from", "part1/osm"});
    // Just the touched tile is copied; the rest of part1 still has the times it was merged with.
    EXPECT_NE(update.err.find(fmt::format("Merge complete: 1 copied, {} kept, {} absent\n",
                                          part1.size() - 1, part0.size())),
              std::string::npos)
        << update.err;
    EXPECT_EQ(testing::read_file(seed.path("merged/osm/" + newer)), "newer body");
    // The etag arrives with its double quotes, which belong to the value, and the one row shows
    // that no validators were made up for other tiles.
    EXPECT_EQ(rows(seed.path("merged/osm/meta.db"), "SELECT z, x, y, etag FROM tile_validators"),
              std::vector<std::string>{fmt::format("{}|{}|{}|\"v2\"", z, x, y)});
}

// The array job: P parts seeded into P caches, then one merge of them all.
TEST(MergeFrom, ManyPartsMergedAtOnceAreTheWholeRun) {
    SeedDir seed;
    seed.config.seed = testing::tile_box(12, 2140, 1430, 7, 5);
    seed.config.seed.min_zoom = 10;
    for (unsigned z = 10; z <= 12; ++z) {
        const auto rect = TileRect::at(seed.config.seed, static_cast<std::uint8_t>(z));
        for (auto x = rect.x_lo; x <= rect.x_hi; ++x) {
            for (auto y = rect.y_lo; y <= rect.y_hi; ++y) {
                const auto key = fmt::format("{}/{}/{}", z, x, y);
                testing::Step step;
                step.body = "tile " + key;
                seed.upstream.script("/" + key + ".png", {step});
            }
        }
    }
    constexpr int parts = 3;
    std::vector<std::map<std::string, std::string>> part_files;
    seed.config.cache_dir = "whole";
    ASSERT_EQ(seed.run({}).status, 0);
    const auto whole = tile_files(seed.path("whole/osm"));
    for (int k = 0; k < parts; ++k) {
        seed.config.cache_dir = fmt::format("part{}", k);
        ASSERT_EQ(seed.run({"--part", fmt::format("{}/{}", k, parts)}).status, 0) << k;
        part_files.push_back(tile_files(seed.path(fmt::format("part{}/osm", k))));
        // Every part must hold some tiles, or a merge that skipped one of the sources could go
        // unnoticed.
        ASSERT_GT(part_files.back().size(), 5u);
    }

    seed.config.cache_dir = "merged";
    const auto run = seed.run(
        {"--merge-from", "part0/osm", "--merge-from", "part1/osm", "--merge-from", "part2/osm"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string expected;
    // One line for each source, in command-line order, then the sum. A single source lacks
    // whatever the other two hold, but the sum counts a tile as absent only when no source has it,
    // which gives 0 here.
    for (int k = 0; k < parts; ++k) {
        expected += fmt::format("Merge complete: {} copied, 0 kept, {} absent from part{}/osm\n",
                                part_files[k].size(), whole.size() - part_files[k].size(), k);
    }
    expected +=
        fmt::format("Merge complete: {} copied, 0 kept, 0 absent from 3 sources\n", whole.size());
    // Equality instead of a search: stderr must hold these four lines and nothing else.
    EXPECT_EQ(run.err, expected);
    EXPECT_EQ(run.out.find("Merge complete"), std::string::npos) << run.out;
    EXPECT_EQ(tile_files(seed.path("merged/osm")), whole);
    const char* all_columns = "SELECT z, x, y, file_size FROM tiles ORDER BY z, x, y";
    EXPECT_EQ(rows(seed.path("merged/osm/meta.db"), all_columns),
              rows(seed.path("whole/osm/meta.db"), all_columns));

    // Two of the three: the third part's tiles are absent from both, and only those fail.
    seed.config.cache_dir = "two";
    // part1 is left out and the other two are given in reverse order.
    const auto two = seed.run(
        {"--merge-from", "part2/osm", "--merge-from", "part0/osm", "--failed-tiles", "failed.txt"});
    // Absent tiles go to the --failed-tiles file, but the exit status stays 0.
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_NE(two.err.find(fmt::format("Merge complete: {} copied, 0 kept, {} absent from 2 "
                                       "sources\n",
                                       part_files[0].size() + part_files[2].size(),
                                       part_files[1].size())),
              std::string::npos)
        << two.err;
    std::string failed;
    // part_files is keyed by file name, so the extension comes off to match the "z/x/y" lines of
    // the list.
    for (const auto& [name, body] : part_files[1]) failed += name.substr(0, name.size() - 4) + "\n";
    std::vector<std::string> failed_lines, expected_lines;
    std::istringstream got(testing::read_file(seed.path("failed.txt"))), want(failed);
    for (std::string line; std::getline(got, line);) failed_lines.push_back(line);
    for (std::string line; std::getline(want, line);) expected_lines.push_back(line);
    // Both sides are sorted, so the test checks which tiles are listed and not their order. The
    // expected keys need it too: they come in the order of the names with ".png", which can differ
    // from that of the bare keys.
    std::sort(expected_lines.begin(), expected_lines.end());
    std::sort(failed_lines.begin(), failed_lines.end());
    EXPECT_EQ(failed_lines, expected_lines);

    // One directory to each --merge-from: a second word is a command-line error.
    EXPECT_EQ(seed.run({"--merge-from", "part0/osm", "part1/osm"}).status, 2);

    // A source that is not a layer ends the merge with the error, after the totals before it.
    seed.config.cache_dir = "broken";
    const auto broken = seed.run({"--merge-from", "part0/osm", "--merge-from", "nowhere"});
    EXPECT_EQ(broken.status, 1);
    // Position 0: the first source's totals are the first thing on stderr, so the later failure
    // does not hide what was already merged.
    EXPECT_EQ(broken.err.find(fmt::format("Merge complete: {} copied", part_files[0].size())), 0u)
        << broken.err;
    EXPECT_NE(broken.err.find("Error: Failed to merge nowhere into layer 'osm'"), std::string::npos)
        << broken.err;
}

TEST(MergeFrom, AFullDiskStopsTheMergeAfterItsTotals) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    testing::ExportDir dir(5);
    // The source stays on the ordinary disk; the tmpfs is mounted over the target layer alone, so
    // only the writing can run out of space.
    dir.put_tiles(testing::pyramid(5), 1000, "source/osm");
    const auto layer = dir.layer();
    std::filesystem::create_directories(layer);
    // A tmpfs hands out whole pages, so with pages of 4 KiB the 160k are 40 pages. The source has
    // 1365 tiles, each a file of its own, and the database needs room as well, so the merge has to
    // stop early.
    if (::mount("tmpfs", layer.c_str(), "tmpfs", 0, "size=160k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    const auto run = dir.run({"--merge-from", "source/osm"});
    ::umount2(layer.c_str(), MNT_DETACH);
    // The tmpfs is already detached by now, so a failing check cannot leave it mounted.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Merge complete: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Error: no space left for the cache: "), std::string::npos) << run.err;
    // The totals have to come before the error, so that the user sees how far the merge got and
    // then why it stopped.
    EXPECT_LT(run.err.find("Merge complete: "), run.err.find("Error: ")) << run.err;
}

}  // namespace
}  // namespace tolmir
