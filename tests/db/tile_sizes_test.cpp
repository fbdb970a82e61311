// The sizes a plan is estimated from: exact for a small table, a spread sample of a large one
// whose row count is scaled from the sample.
#include "tolmir/store/tile_sizes.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "support/temp_dir.hpp"

namespace tolmir {
namespace {

using testing::TempDir;

void exec(Db& db, const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db.get());
}

// `n` rows in walk order, 100 to a column: the first half of zoom 10 with bodies of 1000
// bytes, the second of zoom 12 with 5000, so that a sample of one end sees only one zoom.
void fill(Db& db, int n) {
    const auto half = std::to_string(n / 2);
    exec(db, "WITH RECURSIVE i(v) AS (SELECT 0 UNION ALL SELECT v + 1 FROM i WHERE v + 1 < " +
                 std::to_string(n) + ") INSERT INTO tiles SELECT CASE WHEN v < " + half +
                 " THEN 10 ELSE 12 END, v / 100, v % 100, 1, 1, CASE WHEN v < " + half +
                 " THEN 1000 ELSE 5000 END FROM i");
}

TEST(MeasureTileSizes, EmptyTableHasNoMeasurement) {
    TempDir dir;
    auto db = open_db((dir / "meta.db").string());
    ASSERT_TRUE(db);
    const auto sizes = measure_tile_sizes(*db);
    ASSERT_TRUE(sizes) << sizes.error().message;
    EXPECT_EQ(sizes->rows, 0u);
    EXPECT_EQ(sizes->measured.tiles, 0u);
    EXPECT_TRUE(sizes->per_zoom.empty());
    EXPECT_EQ(sizes->average(), 0);
}

TEST(MeasureTileSizes, SmallTableIsMeasuredWhole) {
    TempDir dir;
    auto db = open_db((dir / "meta.db").string());
    ASSERT_TRUE(db);
    exec(*db,
         "INSERT INTO tiles VALUES (3,1,1,1,1,100),(3,1,2,1,1,300),(5,0,0,1,1,1000),"
         "(7,9,9,1,1,7)");
    // A gap in the rowids, as the tile server's eviction leaves.
    exec(*db, "DELETE FROM tiles WHERE z = 7");
    exec(*db, "INSERT INTO tiles VALUES (9,1,1,1,1,50)");
    const auto sizes = measure_tile_sizes(*db);
    ASSERT_TRUE(sizes) << sizes.error().message;
    EXPECT_EQ(sizes->rows, 4u);
    EXPECT_EQ(sizes->measured.tiles, 4u);
    EXPECT_EQ(sizes->measured.bytes, 1450);
    ASSERT_EQ(sizes->per_zoom.size(), 3u);
    EXPECT_EQ(sizes->per_zoom[0].first, 3);
    EXPECT_EQ(sizes->per_zoom[0].second.tiles, 2u);
    EXPECT_EQ(sizes->average_at(3), 200);
    EXPECT_EQ(sizes->average_at(5), 1000);
    EXPECT_EQ(sizes->average_at(9), 50);
    EXPECT_EQ(sizes->average_at(4), 1450.0 / 4);  // no rows: the average of all
}

TEST(MeasureTileSizes, LargeTableIsSampledAcrossItsRowids) {
    TempDir dir;
    auto db = open_db((dir / "meta.db").string());
    ASSERT_TRUE(db);
    fill(*db, 40000);
    const auto sizes = measure_tile_sizes(*db);
    ASSERT_TRUE(sizes) << sizes.error().message;
    EXPECT_EQ(sizes->rows, 40000u);
    EXPECT_EQ(sizes->measured.tiles, sample_windows * sample_width);
    EXPECT_EQ(sizes->average_at(10), 1000);
    EXPECT_EQ(sizes->average_at(12), 5000);
    // Both halves are in the sample, in about their share of the table.
    ASSERT_EQ(sizes->per_zoom.size(), 2u);
    EXPECT_NEAR(sizes->average(), 3000, 300);

    // Deletions leave gaps in the rowids: the rows are counted from the share of rowids the
    // sample found taken.
    exec(*db, "DELETE FROM tiles WHERE rowid % 2 = 0");
    const auto thinned = measure_tile_sizes(*db);
    ASSERT_TRUE(thinned) << thinned.error().message;
    EXPECT_EQ(thinned->rows, 20000u);
    EXPECT_EQ(thinned->measured.tiles, sample_windows * sample_width / 2);
}

}  // namespace
}  // namespace tolmir
