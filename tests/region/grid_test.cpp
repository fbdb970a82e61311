// Tiles outside the grid (a longitude of 180, latitudes south of the grid's edge): the cursor
// over the grid passes over them, whole parts of a plan included, and counts them exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "region/walk.hpp"
#include "support/tile_box.hpp"
#include "tolmir/tiles/part.hpp"
#include "tolmir/tiles/region.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {
namespace {

using testing::walk;

bool in_grid(const TileId& t) {
    return t.z >= 32 || (t.x < (std::uint64_t{1} << t.z) && t.y < (std::uint64_t{1} << t.z));
}

struct Walked {
    std::vector<TileId> tiles;
    std::uint64_t passed_over = 0;
};

Walked walk_grid(const TileSet& set) {
    Walked walked;
    GridCursor cursor(set.runs());
    ColumnRun run;
    while (cursor.next(run)) {
        for (std::uint64_t y = run.y_lo; y <= run.y_hi; ++y) {
            walked.tiles.push_back(TileId{run.z, run.x, static_cast<std::uint32_t>(y)});
        }
    }
    walked.passed_over = cursor.passed_over();
    return walked;
}

Polygon rectangle(double west, double south, double east, double north) {
    return Polygon{{{{west, south}, {east, south}, {east, north}, {west, north}, {west, south}}}};
}

struct Plan {
    std::string what;
    std::shared_ptr<const TileSet> tiles;
    // Tiles off the grid with a column past the last, and the others.
    std::uint64_t east;
    std::uint64_t south;
};

TEST(GridCursor, PassesOverTilesOutsideTheGridInEveryPart) {
    const Plan plans[] = {
        // Columns 2^z at each zoom: 1 + 2 + 4 + 8 + 16 rows of them.
        {"box to longitude 180", box_tiles(tolmir::testing::region(-85, 85, 0, 180, 0, 4)), 31, 0},
        // 1, 1, 2, 3 and 5 rows past the last in each column of zooms 0 to 4.
        {"box to latitude -89", box_tiles(tolmir::testing::region(-89, 85, -180, 179.9, 0, 4)), 0,
         1 + 2 * 1 + 4 * 2 + 8 * 3 + 16 * 5},
        {"box wholly south of the grid",
         box_tiles(tolmir::testing::region(-89.5, -89, 10, 20, 0, 6)), 0, 0},
        {"region to latitude -89.9 and longitude 180",
         region_tiles(make_region({rectangle(100, -89.9, 180, 0)}), 0, 4), 0, 0},
    };
    for (const Plan& plan : plans) {
        SCOPED_TRACE(plan.what);
        std::vector<TileId> expected = walk(*plan.tiles);
        const auto off = std::partition(expected.begin(), expected.end(), in_grid);
        const auto off_count = static_cast<std::uint64_t>(expected.end() - off);
        const auto east = static_cast<std::uint64_t>(
            std::count_if(off, expected.end(), [](const TileId& t) { return t.x >= (1u << t.z); }));
        expected.erase(off, expected.end());
        std::sort(expected.begin(), expected.end(), testing::walk_order);
        const OffGrid whole = off_grid(*plan.tiles);
        EXPECT_EQ(whole.total(), off_count);
        EXPECT_EQ(whole.east, east);
        if (plan.east + plan.south > 0) {
            EXPECT_EQ(whole.east, plan.east);
            EXPECT_EQ(whole.south, plan.south);
        }

        for (const std::uint64_t n : {1u, 2u, 3u, 7u, 50u}) {
            SCOPED_TRACE("n = " + std::to_string(n));
            std::vector<TileId> joined;
            std::uint64_t passed_over = 0;
            for (std::uint64_t k = 0; k < n; ++k) {
                const auto part = part_of(plan.tiles, k, n);
                const Walked walked = walk_grid(*part);
                EXPECT_EQ(walked.tiles.size() + walked.passed_over, part->count());
                EXPECT_EQ(off_grid(*part).total(), walked.passed_over);
                joined.insert(joined.end(), walked.tiles.begin(), walked.tiles.end());
                passed_over += walked.passed_over;
            }
            EXPECT_EQ(joined, expected);
            EXPECT_EQ(passed_over, off_count);
        }
    }
}

// A box from the south pole to latitude -85 at zoom 8 plans one column of 4294967041 rows, of
// which only the first lies in the grid; parts of it are passed over without walking them.
TEST(GridCursor, BillionsOfRowsPastTheGridArePassedOverAtOnce) {
    const std::shared_ptr<const TileSet> plan =
        box_tiles(tolmir::testing::region(-90, -85, 0, 1, 8, 8));
    ASSERT_EQ(plan->count(), 4294967041u);
    EXPECT_EQ(off_grid(*plan).south, 4294967040u);
    const Walked whole = walk_grid(*plan);
    EXPECT_EQ(whole.tiles, (std::vector<TileId>{{8, 128, 255}}));
    EXPECT_EQ(whole.passed_over, 4294967040u);
    std::uint64_t passed_over = 0;
    std::size_t tiles = 0;
    for (std::uint64_t k = 0; k < 5; ++k) {
        const auto part = part_of(plan, k, 5);
        const Walked walked = walk_grid(*part);
        EXPECT_EQ(walked.tiles.size() + walked.passed_over, part->count());
        EXPECT_EQ(off_grid(*part).south, walked.passed_over);
        passed_over += walked.passed_over;
        tiles += walked.tiles.size();
    }
    EXPECT_EQ(passed_over, 4294967040u);
    EXPECT_EQ(tiles, 1u);

    // A ring that reaches the south pole: its rows end at 2^32 - 1 at every zoom.
    const std::shared_ptr<const TileSet> pole =
        region_tiles(make_region({rectangle(100, -90, 180, 0)}), 3, 3);
    const Walked in_grid = walk_grid(*pole);
    EXPECT_EQ(in_grid.tiles, (std::vector<TileId>{{3, 6, 4},
                                                  {3, 6, 5},
                                                  {3, 6, 6},
                                                  {3, 6, 7},
                                                  {3, 7, 4},
                                                  {3, 7, 5},
                                                  {3, 7, 6},
                                                  {3, 7, 7}}));
    EXPECT_EQ(in_grid.tiles.size() + in_grid.passed_over, pole->count());
    EXPECT_EQ(off_grid(*pole).total(), in_grid.passed_over);
    EXPECT_GT(off_grid(*pole).east, 0u);

    // Longitudes far east: every zoom below 32 ends in columns past the grid's last.
    const std::shared_ptr<const TileSet> wide =
        box_tiles(tolmir::testing::region(0, 0.00001, 179.9, 1e12, 20, 22));
    const Walked walked = walk_grid(*wide);
    EXPECT_EQ(walked.tiles.size() + walked.passed_over, wide->count());
    EXPECT_EQ(off_grid(*wide).east, walked.passed_over);
}

}  // namespace
}  // namespace tolmir
