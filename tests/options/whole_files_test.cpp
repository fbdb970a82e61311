// Files without a row are taken only when whole, and nothing but a regular file is ever
// taken: the seed fetches a file cut short, a link, a FIFO at a tile's path again; a verify
// counts them faulty; and a repair whose downloads do not all finish leaves its faulty tiles
// missing, never good by the loss of their rows.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "options/png_tile.hpp"
#include "options/seed_dir.hpp"
#include "support/sqlite_rows.hpp"

namespace tolmir {
namespace {

using testing::Tile;
namespace fs = std::filesystem;

// A box of zoom-12 tiles from (2140, 1430), seeded, each tile its own whole PNG.
struct PngCache : testing::SeedDir {
    PngCache(std::uint32_t columns, std::uint32_t rows) : m_columns(columns), m_rows(rows) {
        config.seed = testing::tile_box(12, 2140, 1430, columns, rows);
        serve_pngs();
        const auto seeded = run({});
        EXPECT_EQ(seeded.status, 0) << seeded.err;
        upstream.clear_records();
    }
    static std::string body(std::uint32_t x, std::uint32_t y) {
        return testing::png_tile(x * 4096 + y);
    }
    fs::path file(std::uint32_t x, std::uint32_t y) const { return tile_file(12, x, y); }
    bool holds_its_body(std::uint32_t x, std::uint32_t y) const {
        return fs::is_regular_file(fs::symlink_status(file(x, y))) &&
               testing::read_file(file(x, y)) == body(x, y);
    }
    std::int64_t row_size(std::uint32_t x, std::uint32_t y) const {
        return testing::query_int(
            db(),
            fmt::format("SELECT file_size FROM tiles WHERE z = 12 AND x = {} AND y = {}", x, y));
    }
    void drop_row(std::uint32_t x, std::uint32_t y) {
        testing::exec_sql(db(), fmt::format("DELETE FROM tiles WHERE x = {} AND y = {}", x, y));
    }
    void serve_pngs() {
        serve([](std::uint32_t x, std::uint32_t y) { return body(x, y); }, 200);
    }
    void serve_errors() {
        serve([](std::uint32_t, std::uint32_t) { return "down"; }, 500);
    }

  private:
    template <class Body>
    void serve(Body body_of, int status) {
        for (std::uint32_t x = 2140; x < 2140 + m_columns; ++x) {
            for (std::uint32_t y = 1430; y < 1430 + m_rows; ++y) {
                testing::Step step;
                step.status = status;
                step.body = body_of(x, y);
                upstream.script(fmt::format("/12/{}/{}.png", x, y), {step});
            }
        }
    }
    std::uint32_t m_columns;
    std::uint32_t m_rows;
};

std::string cut(const std::string& body, std::size_t size) { return body.substr(0, size); }

std::string zeroed_middle(std::string body) {
    for (std::size_t i = body.size() / 2; i < body.size() / 2 + 16; ++i) body[i] = '\0';
    return body;
}

// One entry of each kind at the paths of a seeded 3 x 3 box: rowless files whole, cut short,
// with a broken CRC and empty; a link to a whole PNG and a FIFO, with and without rows; and a
// stale row with its good file, which is renewed as ever.
struct Planted : PngCache {
    Planted() : PngCache(3, 3) {
        own = testing::png_tile(99);
        outside = path("outside.png");
        testing::write_file(outside, own);
        for (std::uint32_t y = 1430; y < 1433; ++y) drop_row(2140, y);
        drop_row(2141, 1430);
        drop_row(2141, 1431);
        testing::write_file(file(2140, 1430), own);                         // whole, no row
        testing::write_file(file(2140, 1431), cut(body(2140, 1431), 300));  // cut short, no row
        testing::write_file(file(2140, 1432), zeroed_middle(body(2140, 1432)));  // bad CRC, no row
        testing::write_file(file(2141, 1430), "");                               // empty, no row
        fs::remove(file(2141, 1431));
        fs::create_symlink(outside, file(2141, 1431));  // link, no row
        fs::remove(file(2141, 1432));
        fs::create_symlink(outside, file(2141, 1432));  // link with a row
        fs::remove(file(2142, 1430));
        EXPECT_EQ(::mkfifo(file(2142, 1430).c_str(), 0644), 0);  // FIFO with a row
        testing::exec_sql(db(), "UPDATE tiles SET fetched_at = fetched_at - 400 * 86400");
    }
    // The tiles whose entries are not good: all but the whole rowless file and 2142/1431-1432.
    static std::multiset<Tile> refetched() {
        return {{12, 2140, 1431}, {12, 2140, 1432}, {12, 2141, 1430},
                {12, 2141, 1431}, {12, 2141, 1432}, {12, 2142, 1430}};
    }
    void expect_mended() {
        EXPECT_TRUE(testing::read_file(file(2140, 1430)) == own);
        EXPECT_EQ(row_size(2140, 1430), static_cast<std::int64_t>(own.size()));
        for (const auto& [z, x, y] : refetched()) {
            SCOPED_TRACE(fmt::format("{}/{}/{}", z, x, y));
            EXPECT_TRUE(holds_its_body(x, y));
            EXPECT_EQ(row_size(x, y), static_cast<std::int64_t>(body(x, y).size()));
        }
        EXPECT_TRUE(testing::read_file(outside) == own);
        const auto verified = run({"--verify", "--strict"});
        EXPECT_EQ(verified.status, 0) << verified.out;
    }
    std::string own;
    fs::path outside;
};

TEST(WholeFiles, SeedTakesOnlyWholeRegularFilesAndFetchesOverTheRest) {
    Planted cache;
    const auto seeded = cache.run({});
    EXPECT_EQ(seeded.status, 0) << seeded.err;
    EXPECT_EQ(testing::line_starting(seeded.out, "Seed complete: "),
              "Seed complete: 6 downloaded, 3 skipped, 0 failed");
    EXPECT_EQ(testing::requested_tiles(cache.upstream), Planted::refetched());
    cache.expect_mended();
}

TEST(WholeFiles, VerifyCountsRowlessFilesCutShortAndLinksAsFaultyAndRepairMendsThem) {
    Planted cache;
    const auto verified = cache.run({"--verify", "--failed-tiles", "faulty.txt"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(testing::from_line(verified.out, "Verify complete: "),
              "Verify complete: 2 ok, 0 missing, 7 faulty\n"
              "Rows without a file: 0 (0 fresh)\n"
              "Neither a row nor a file: 0\n"
              "Files without a row: 1\n"
              "Sizes that differ from the row: 0\n"
              "Empty or not an image: 6\n"
              "Leftover temporary files: 0\n");
    auto listed = Planted::refetched();
    listed.insert({12, 2140, 1430});
    EXPECT_EQ(testing::listed_tiles(testing::read_file(cache.path("faulty.txt"))), listed);
    EXPECT_EQ(cache.upstream.request_count(), 0u);

    const auto repaired = cache.run({"--repair"});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(testing::line_starting(repaired.out, "Seed complete: "),
              "Seed complete: 6 downloaded, 0 skipped, 0 failed");
    EXPECT_EQ(testing::requested_tiles(cache.upstream), Planted::refetched());
    cache.expect_mended();
}

// The run: a tile cut to 300 bytes, a repair while the upstream is down, then one
// while it is up.
TEST(WholeFiles, UnfinishedRepairLeavesTheTruncatedTileToBeFetchedAgain) {
    PngCache cache(4, 4);
    const auto file = cache.file(2143, 1432);
    ASSERT_GT(fs::file_size(file), 300u);
    fs::resize_file(file, 300);

    cache.serve_errors();
    const auto failed = cache.run({"--repair"});
    EXPECT_EQ(testing::line_starting(failed.out, "Sizes that differ from the row: "),
              "Sizes that differ from the row: 1");
    EXPECT_EQ(testing::line_starting(failed.out, "Seed complete: "),
              "Seed complete: 0 downloaded, 0 skipped, 1 failed");
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::not_found);

    cache.serve_pngs();
    cache.upstream.clear_records();
    const auto repaired = cache.run({"--repair"});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(testing::line_starting(repaired.out, "Neither a row nor a file: "),
              "Neither a row nor a file: 1");
    EXPECT_EQ(testing::requested_tiles(cache.upstream), (std::multiset<Tile>{{12, 2143, 1432}}));

    const auto verified = cache.run({"--verify"});
    EXPECT_EQ(testing::line_starting(verified.out, "Verify complete: "),
              "Verify complete: 16 ok, 0 missing, 0 faulty");
    EXPECT_TRUE(cache.holds_its_body(2143, 1432));
    EXPECT_EQ(testing::tile_rows(cache.db()), 16);
}

// A rowless file cut short that an earlier run left, as a kill between a repair's steps may:
// the next repair fetches it, a plain seed too.
TEST(WholeFiles, RowlessFileCutShortIsFetchedByRepairAndSeed) {
    for (const bool repair : {true, false}) {
        SCOPED_TRACE(repair ? "repair" : "seed");
        PngCache cache(2, 2);
        fs::resize_file(cache.file(2141, 1431), 300);
        cache.drop_row(2141, 1431);
        const auto run =
            cache.run(repair ? std::vector<std::string>{"--repair"} : std::vector<std::string>{});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(testing::requested_tiles(cache.upstream),
                  (std::multiset<Tile>{{12, 2141, 1431}}));
        EXPECT_TRUE(cache.holds_its_body(2141, 1431));
        EXPECT_EQ(cache.row_size(2141, 1431),
                  static_cast<std::int64_t>(PngCache::body(2141, 1431).size()));
    }
}

// An entry that a repair cannot remove (a directory) keeps its row, and the tile stays faulty
// for the next verify rather than becoming a tile with neither.
TEST(WholeFiles, RepairKeepsTheRowOfAnEntryItCannotRemove) {
    PngCache cache(2, 1);
    fs::remove(cache.file(2141, 1430));
    fs::create_directories(cache.file(2141, 1430) / "inside");
    const auto repaired = cache.run({"--repair"});
    EXPECT_EQ(testing::line_starting(repaired.out, "Seed complete: "),
              "Seed complete: 0 downloaded, 0 skipped, 1 failed");
    EXPECT_GT(cache.row_size(2141, 1430), 0);
    const auto verified = cache.run({"--verify"});
    EXPECT_EQ(testing::line_starting(verified.out, "Empty or not an image: "),
              "Empty or not an image: 1");
}

// A conditional request is made only for a file that matches its row or, without one, is
// whole: a 304 for any other would renew a row for a damaged file.
TEST(WholeFiles, RevalidationAsksOnlyForFilesThatAreGood) {
    PngCache cache(2, 2);
    for (std::uint32_t x = 2140; x < 2142; ++x) {
        for (std::uint32_t y = 1430; y < 1432; ++y) {
            testing::Step tagged;
            tagged.body = PngCache::body(x, y);
            tagged.headers = {{"ETag", fmt::format("\"{}-{}\"", x, y)}};
            cache.upstream.script(fmt::format("/12/{}/{}.png", x, y), {tagged});
        }
    }
    ASSERT_EQ(cache.run({"--force", "--revalidate"}).status, 0);
    cache.drop_row(2140, 1430);                    // whole, no row
    fs::resize_file(cache.file(2140, 1431), 300);  // cut short, no row
    cache.drop_row(2140, 1431);
    fs::resize_file(cache.file(2141, 1431), 300);  // cut short, with its row
    cache.upstream.clear_records();

    const auto run = cache.run({"--force", "--revalidate"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::set<std::string> conditional;
    for (const auto& request : cache.upstream.requests()) {
        if (request.header("If-None-Match")) conditional.insert(request.target);
    }
    EXPECT_EQ(cache.upstream.request_count(), 4u);
    EXPECT_EQ(conditional, (std::set<std::string>{"/12/2140/1430.png", "/12/2141/1430.png"}));
    EXPECT_TRUE(cache.holds_its_body(2140, 1431));
    EXPECT_TRUE(cache.holds_its_body(2141, 1431));
}

}  // namespace
}  // namespace tolmir
