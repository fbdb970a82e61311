/*
 * Pins down how coordinates become tile columns and rows, and how many tiles a region holds,
 * mostly at the poles, at longitude 180 and where integers run out. The tests build on each other:
 * single points, the float-to-integer conversion beneath them, the rectangle of one zoom, then the
 * total over a range of zooms. Most are tables of cases run in a loop with non-fatal checks, so
 * one wrong case does not hide the others.
 */
#include "tolmir/tiles/tiles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "support/tile_box.hpp"

namespace tolmir {
namespace {

constexpr std::uint32_t u32_max = 4294967295u;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
const double nan = std::numeric_limits<double>::quiet_NaN();

using tolmir::testing::region;

TEST(Deg2Num, Points) {
    struct Case {
        const char* what;
        double lat, lon;
        std::uint8_t zoom;
        std::uint32_t x, y;
    };
    // At zoom 10 there are 1024 columns, and longitude 7.5 gives 187.5 / 360 * 1024 = 533.3, hence
    // column 533. Longitude 180 gives exactly the number of columns, one past the last real tile,
    // and the result is kept rather than clamped to the grid; only the range of 32 bits limits it.
    const Case cases[] = {
        {"the one tile of zoom 0", 0, 0, 0, 0, 0},
        {"origin on a corner falls south-east", 0, 0, 1, 1, 1},
        {"ordinary point", 45, 7.5, 10, 533, 368},
        {"lon +180 gives column n", 0, 180, 1, 2, 1},
        {"negative column saturates to 0", 0, -181, 1, 0, 1},
        {"longitudes do not wrap", 0, 540, 1, 4, 1},
        {"north pole row saturates to 0", 90, -180, 3, 0, 0},
        {"south pole row is +inf", -90, 180, 3, 8, u32_max},
        {"just south of the Mercator limit", -85.06, 0, 3, 4, 8},
        {"past the pole the row is NaN", 100, 0, 3, 4, 0},
        {"NaN gives 0", nan, nan, 3, 0, 0},
        {"columns saturate from zoom 32", 0, 180, 32, u32_max, 2147483648u},
        {"lon -180 is column 0 at zoom 255", 0, -180, 255, 0, u32_max},
        {"everything saturates at zoom 255", 10, 20, 255, u32_max, u32_max},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [x, y] = deg2num(c.lat, c.lon, c.zoom);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
}

TEST(Deg2Num, FloorConversionSaturates) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double v;
        std::uint32_t want;
    };
    // Converting a double outside the target's range to an integer is undefined in C++, so NaN,
    // negatives and large values each need a defined result. The values around 2^32 sit on both
    // sides of that boundary: 4294967295.9 still floors to the maximum, 4294967296.0 no longer
    // fits.
    const Case cases[] = {
        {nan, 0},
        {-inf, 0},
        {-0.5, 0},
        {-0.0, 0},
        {0.0, 0},
        {0.999, 0},
        {1.0, 1},
        {4294967295.0, u32_max},
        {4294967295.9, u32_max},
        {4294967296.0, u32_max},
        {1e300, u32_max},
        {inf, u32_max},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(floor_to_u32(c.v), c.want);
    }
}

TEST(TileRect, ZoomSevenOfTheSampleRegion) {
    // Longitudes 20 and 23 fall at 71.1 and 72.2 of 128 columns. Rows grow southwards, so the
    // northern edge, 12.5, gives y_lo. Both ends belong to the rectangle, which makes it 2 by 2.
    const TileRect rect = TileRect::at(region(10, 12.5, 20, 23, 0, 12), 7);
    EXPECT_EQ(rect.z, 7);
    EXPECT_EQ(rect.x_lo, 71u);
    EXPECT_EQ(rect.x_hi, 72u);
    EXPECT_EQ(rect.y_lo, 59u);
    EXPECT_EQ(rect.y_hi, 60u);
    EXPECT_EQ(rect.columns(), 2u);
    EXPECT_EQ(rect.rows(), 2u);

    // The full-width columns reach 2^32 without wrapping.
    const TileRect wide = TileRect::at(region(-90, 0, 0, 1, 0, 0), 0);
    // Rows 0 to 4294967295 inclusive are 2^32 rows, a count that would wrap to 0 in 32 bits.
    EXPECT_EQ(wide.rows(), 4294967296u);
    EXPECT_EQ(TileRect::at(region(0, 0, -180, 180, 40, 40), 40).columns(), 4294967296u);
}

TEST(CountTiles, Regions) {
    struct Case {
        const char* what;
        SeedConfig seed;
        std::uint64_t want;
    };
    // In the world box, longitude 180 adds a column at each zoom: 2*1 + 3*2 + 5*4 + 9*8 = 100,
    // against 1 + 4 + 16 + 64 = 85 just short of it. At zoom 255 the sample region's corners all
    // saturate to the same tile, so each such zoom counts 1.
    const Case cases[] = {
        {"reversed zoom range", region(10, 12.5, 20, 23, 5, 4), 0},
        {"sample region", region(10, 12.5, 20, 23, 0, 12), 1444},
        {"sample region, edges swapped", region(12.5, 10, 23, 20, 0, 12), 1444},
        {"sample region, zoom 7", region(10, 12.5, 20, 23, 7, 7), 4},
        {"world with the +180 column", region(-85.05, 85.05, -180, 180, 0, 3), 100},
        {"world short of +180", region(-85.05, 85.05, -180, 179.9999, 0, 3), 85},
        {"south pole column", region(-90, 0, 0, 1, 0, 0), 4294967296u},
        {"zoom 255 saturates to one tile", region(10, 12.5, 20, 23, 255, 255), 1},
        {"zoom 255 ends the loop", region(10, 12.5, 20, 23, 250, 255), 6},
        {"lon -180 stays column 0 at zoom 255", region(10, 12.5, -180, 23, 255, 255), 4294967296u},
        {"antimeridian box does not wrap", region(0, 0, 170, -170, 2, 2), 4},
        {"antimeridian box, edges in order", region(0, 0, -170, 170, 2, 2), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(count_tiles(c.seed), c.want);
    }
}

// The count agrees with the rectangles the walk goes through, zoom by zoom.
TEST(CountTiles, EqualsSumOfRectangles) {
    const SeedConfig seed = region(47.37, 47.41, 8, 8.6, 0, 18);
    std::uint64_t sum = 0;
    // An int counter can pass 255, where a std::uint8_t would wrap to 0.
    for (int z = seed.min_zoom; z <= seed.max_zoom; ++z) {
        const TileRect rect = TileRect::at(seed, static_cast<std::uint8_t>(z));
        sum += rect.columns() * rect.rows();
    }
    EXPECT_EQ(count_tiles(seed), sum);
}

TEST(CountTiles, SaturatesInsteadOfWrapping) {
    struct Case {
        const char* what;
        SeedConfig seed;
        std::uint64_t want;
    };
    // The last case has (2^32 - 1) * 2^32 = 2^64 - 2^32 tiles, which is u64_max - 4294967295.
    const Case cases[] = {
        // 2^32 columns x 2^32 rows is 2^64 in one zoom.
        {"all columns and rows at zoom 32", region(-90, 90, -180, 180, 32, 32), u64_max},
        // Each zoom alone fits (rows fall short of 2^32), their sum does not.
        {"all columns from zoom 32 on", region(-85, 85, -180, 180, 32, 255), u64_max},
        {"south pole over a wide box", region(-90, 85, -180, 180, 0, 255), u64_max},
        // Just below the limit: (2^32 - 1) columns x 2^32 rows is still exact.
        {"one column short", region(-90, 90, -180, 179.9999999, 32, 32), u64_max - 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(count_tiles(c.seed), c.want);
    }
}

}  // namespace
}  // namespace tolmir
