// The size plan: each zoom at its measured average, the line that says so, and the warning
// about the cache's size limit.
#include "tolmir/seed/size_plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolmir {
namespace {

using PerZoom = std::vector<std::pair<unsigned, std::uint64_t>>;

// Sizes measured from every row: zoom 10 at 60 KB, zoom 11 at 2 KB, one row each.
TileSizes two_zooms() {
    TileSizes sizes;
    sizes.rows = 2;
    sizes.per_zoom = {{10, {1, 61440}}, {11, {1, 2048}}};
    sizes.measured = {2, 63488};
    return sizes;
}

TEST(SizePlan, WithoutRowsEachTileIsTwentyKilobytes) {
    const auto plan = size_plan({{10, 3}, {11, 8}}, std::nullopt);
    EXPECT_EQ(plan.tiles, 11u);
    EXPECT_EQ(plan.estimated_bytes, 11u * 20480);
    EXPECT_EQ(plan.cached_bytes, 0u);
    EXPECT_FALSE(plan.sizes);
    EXPECT_EQ(measured_line(plan), "");
    // An empty table is no measurement either.
    EXPECT_FALSE(size_plan({{10, 3}}, TileSizes{}).sizes);
    // The count saturates, and so do the bytes.
    const auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(size_plan({{10, max}, {11, 5}}, std::nullopt).estimated_bytes, max);
}

TEST(SizePlan, EachZoomAtItsOwnAverageAndTheRestAtTheOverallOne) {
    // Zoom 12 has no rows: 31744 bytes, the average of both rows.
    const auto plan = size_plan({{10, 3}, {11, 8}, {12, 2}}, two_zooms());
    EXPECT_EQ(plan.estimated_bytes, 3u * 61440 + 8u * 2048 + 2u * 31744);
    EXPECT_EQ(plan.cached_bytes, 63488u);
    EXPECT_EQ(measured_line(plan),
              "Measured: ~0 MB at 19.8 KB/tile from 2 cached tiles of zooms 10\u201311\n");

    // A sample of a larger table: the rows it did not measure count at the average.
    TileSizes sampled = two_zooms();
    sampled.rows = 1000;
    const auto big = size_plan({{10, 100000}}, sampled);
    EXPECT_EQ(big.estimated_bytes, std::uint64_t{100000} * 61440);
    EXPECT_EQ(big.cached_bytes, 1000u * 31744);
    EXPECT_EQ(measured_line(big),
              "Measured: ~5859 MB at 60.0 KB/tile from 2 cached tiles of zooms 10\u201311\n");
}

TEST(SizePlan, MeasuredZoomsAreWrittenAsRanges) {
    TileSizes sizes;
    for (unsigned z : {3u, 10u, 11u, 12u, 15u, 17u, 18u}) {
        sizes.per_zoom.push_back({static_cast<std::uint8_t>(z), {1, 1024}});
    }
    sizes.rows = sizes.measured.tiles = 7;
    sizes.measured.bytes = 7 * 1024;
    EXPECT_EQ(measured_line(size_plan({}, sizes)),
              "Measured: ~0 MB at 1.0 KB/tile from 7 cached tiles of zooms 3, 10\u201312, 15, "
              "17\u201318\n");
}

TEST(CacheLimit, WarnsAboveTheLimitNamingBothFigures) {
    const auto gib = std::uint64_t{1} << 30;
    struct Case {
        const char* name;
        std::uint64_t estimate, cached;
        double limit_gb;
        const char* expected;  // null: no warning
    };
    const Case cases[] = {
        {"within", gib / 2, gib / 2, 1.0, nullptr},
        {"above by the estimate alone", 3 * gib, 0, 2.0,
         "the plan's estimate of ~3072 MB, above max_cache_size_gb = 2 (2048 MB): the tile server "
         "will evict tiles to stay under its limit, deleting seeded tiles again"},
        {"above with the cached rows", gib, gib / 2, 1.25,
         "the plan's estimate of ~1024 MB and the ~512 MB of the layer's 2 cached tiles make "
         "~1536 MB, above max_cache_size_gb = 1.25 (1280 MB): the tile server will evict tiles "
         "to stay under its limit, deleting seeded tiles again"},
        {"no limit of zero", gib, 0, 0.0, nullptr},
        {"no negative limit", gib, 0, -1.0, nullptr},
        {"no NaN limit", gib, 0, std::nan(""), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SizePlan plan;
        plan.estimated_bytes = c.estimate;
        plan.cached_bytes = c.cached;
        if (c.cached > 0) plan.sizes = two_zooms();
        const auto problem = cache_limit_problem(plan, c.limit_gb);
        if (c.expected) {
            ASSERT_TRUE(problem);
            EXPECT_EQ(*problem, c.expected);
        } else {
            EXPECT_FALSE(problem) << *problem;
        }
    }
}

}  // namespace
}  // namespace tolmir
