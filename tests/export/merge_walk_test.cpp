// A merge walks the source's rows, not the plan: it brings in what the plan's walk would, and
// costs reads in proportion to the source's rows within the plan, however large the plan.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "export/export_fixture.hpp"
#include "support/tile_box.hpp"
#include "tolmir/export/layer_reader.hpp"
#include "tolmir/export/merge_run.hpp"
#include "tolmir/store/db.hpp"
#include "tolmir/tiles/part.hpp"
#include "tolmir/tiles/tile_list.hpp"

namespace tolmir {
namespace {

using Key = std::tuple<unsigned, unsigned, unsigned>;

// The plan's tiles within the grid, by walking it.
std::vector<TileId> walked(const TileSet& plan) {
    std::vector<TileId> tiles;
    GridCursor cursor(plan.runs());
    ColumnRun run;
    while (cursor.next(run)) {
        for (std::uint64_t y = run.y_lo; y <= run.y_hi; ++y) {
            tiles.push_back(TileId{run.z, run.x, static_cast<std::uint32_t>(y)});
        }
    }
    return tiles;
}

std::set<Key> dest_rows(const std::filesystem::path& db_path) {
    std::set<Key> keys;
    auto db = open_read_only(db_path);
    EXPECT_TRUE(db.has_value());
    if (!db) return keys;
    for (unsigned z = 0; z <= 8; ++z) {
        std::vector<TileMeta> rows;
        EXPECT_TRUE(get_tile_rows(*db, static_cast<std::uint8_t>(z), 0, 0, 0, rows));
        for (std::uint32_t x = 0; x < (1u << z); ++x) {
            rows.clear();
            EXPECT_TRUE(
                get_tile_rows(*db, static_cast<std::uint8_t>(z), x, 0, (1u << z) - 1, rows));
            for (const auto& row : rows) keys.insert(Key{row.z, row.x, row.y});
        }
    }
    return keys;
}

Result<MergeTotals> merge_into(const testing::ExportDir& dir, const std::string& dest,
                               const TileSet& plan, bool collect_absent) {
    std::filesystem::create_directories(dir.path(dest));
    auto source = LayerReader::open(dir.path("source/osm"));
    EXPECT_TRUE(source.has_value());
    auto db = open_db((dir.path(dest) / "meta.db").string());
    EXPECT_TRUE(db.has_value());
    MergeOptions options;
    options.collect_absent = collect_absent;
    return run_merge(*source, dir.path(dest), *db, plan, options);
}

TEST(MergeWalk, TheSourcesRowsGiveWhatThePlansWalkGives) {
    testing::ExportDir dir(6);
    // Zooms 0 to 6 but a tile in five from zoom 3 on: more rows than one read takes, and
    // gaps in every column.
    auto tiles = testing::pyramid(6);
    std::set<Key> held;
    for (auto it = tiles.begin(); it != tiles.end();) {
        const auto tile = testing::key_tile(it->first);
        if (tile.z >= 3 && (tile.x + tile.y) % 5 == 0) {
            it = tiles.erase(it);
        } else {
            held.insert(Key{tile.z, tile.x, tile.y});
            ++it;
        }
    }
    dir.put_tiles(tiles, 1000, "source/osm");

    const std::shared_ptr<const TileSet> box = box_tiles(dir.config.seed);
    auto scattered = std::make_shared<TileList>();
    for (std::uint32_t x = 0; x < 64; x += 3) {
        for (std::uint32_t y = 0; y < 64; y += 7) scattered->add(TileId{6, x, y});
    }
    scattered->add(TileId{8, 200, 100});  // a zoom the source lacks
    scattered->add(TileId{2, 1, 1});
    scattered->finish();
    const std::shared_ptr<const TileSet> in_columns = box_tiles(testing::tile_box(6, 10, 3, 2, 40));
    const std::pair<const char*, std::shared_ptr<const TileSet>> plans[] = {
        {"the box", box},
        {"part 1/3 of it", part_of(box, 1, 3)},
        {"part 6/7 of it", part_of(box, 6, 7)},
        {"a part of one zoom", part_of(in_columns, 1, 2)},
        {"a list", list_tiles(scattered)},
    };
    int i = 0;
    for (const auto& [name, plan] : plans) {
        SCOPED_TRACE(name);
        std::set<Key> expected;
        for (const auto& tile : walked(*plan)) {
            if (held.count(Key{tile.z, tile.x, tile.y}))
                expected.insert(Key{tile.z, tile.x, tile.y});
        }
        const auto in_grid = walked(*plan).size();
        ASSERT_GT(expected.size(), 0u);
        const auto by_rows = merge_into(dir, "rows" + std::to_string(i), *plan, false);
        const auto by_plan = merge_into(dir, "plan" + std::to_string(i), *plan, true);
        ASSERT_TRUE(by_rows.has_value()) << by_rows.error().message;
        ASSERT_TRUE(by_plan.has_value()) << by_plan.error().message;
        EXPECT_EQ(by_rows->copied, expected.size());
        EXPECT_EQ(by_rows->absent, in_grid - expected.size());
        EXPECT_EQ(by_rows->plan_tiles, in_grid);
        EXPECT_EQ(by_plan->copied, by_rows->copied);
        EXPECT_EQ(by_plan->absent, by_rows->absent);
        EXPECT_EQ(by_plan->absent_tiles.size(), by_plan->absent);
        EXPECT_EQ(dest_rows(dir.path("rows" + std::to_string(i) + "/meta.db")), expected);
        EXPECT_EQ(dest_rows(dir.path("plan" + std::to_string(i) + "/meta.db")), expected);
        // Rows outside the plan are leapt over, not all read: never more than the source has.
        EXPECT_LE(by_rows->rows_read, held.size());
        ++i;
    }
}

TEST(MergeWalk, AHugePlanCostsOnlyTheSourcesRows) {
    testing::ExportDir dir(2);
    dir.put_tiles({{"20/1000/2000", "a"},
                   {"20/1000/2001", "b"},
                   {"20/900000/3000", "c"},
                   {"21/5/5", "outside the plan's zooms"}},
                  1000, "source/osm");
    // The whole grid from zoom 0 to 20: about 1.5 * 10^12 tiles in 2 * 10^6 columns.
    SeedConfig seed = testing::region(-85, 85, -179.9, 179.9, 0, 20);
    const auto plan = box_tiles(seed);
    ASSERT_GT(plan->count(), 1'000'000'000'000u);
    const auto totals = merge_into(dir, "dest", *plan, false);
    ASSERT_TRUE(totals.has_value()) << totals.error().message;
    EXPECT_EQ(totals->copied, 3u);
    EXPECT_EQ(totals->absent, totals->plan_tiles - 3);
    EXPECT_EQ(totals->held, 3u);
    // One read of the source's table, which returned its four rows: the plan's two million
    // columns cost no read each.
    EXPECT_EQ(totals->reads, 1u);
    EXPECT_EQ(totals->rows_read, 4u);
}

}  // namespace
}  // namespace tolmir
