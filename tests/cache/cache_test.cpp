/*
 * Checks two pure calculations of a layer, the path of a tile's file and whether a tile is still
 * fresh, from tables of inputs and expected results. No file or database is touched.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "tolmir/store/layer.hpp"

namespace tolmir {
namespace {

using testing::TempDir;

TEST(TilePath, DecimalStepsUnderTheLayerDirectory) {
    struct Case {
        std::uint8_t z;
        std::uint32_t x, y;
        const char* tail;
    };
    // The zoom is an 8-bit integer, which C++ streams print as a character, so 12 and 255 show
    // that it comes out as decimal digits. The last row holds the largest value of each field.
    const Case cases[] = {
        {0, 0, 0, "0/0/0.png"},
        {12, 2148, 1433, "12/2148/1433.png"},
        {255, 4294967295u, 4294967295u, "255/4294967295/4294967295.png"},
    };
    LayerState layer;
    layer.cache_dir = "/cache/osm";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        EXPECT_EQ(layer.tile_path({c.z, c.x, c.y}), std::filesystem::path("/cache/osm") / c.tail);
    }
}

TEST(IsFresh, AgeIsSignedAndWrapsAndEqualIsNotFresh) {
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::int64_t fetched, max_age, now;
        bool fresh;
    };
    // Fresh means now - fetched < max_age, strictly: 1100 - 1000 = 100 is not below 100, but 99
    // is. In the wrapping rows, max - min is 2^64 - 1, which as a signed 64-bit value is -1, below
    // 1 and so fresh.
    const Case cases[] = {
        {"age equal to max age", 1000, 100, 1100, false},
        {"one second younger", 1001, 100, 1100, true},
        {"max age 0, fetched now", 1100, 0, 1100, false},
        {"max age 0, fetched earlier", 1000, 0, 1100, false},
        {"fetched in the future", 2000, 1, 1100, true},
        {"negative max age, fetched in the future", 1101, -1, 1100, false},
        {"clock before 1970 counts as 0", 0, 1, 0, true},
        {"age wraps to -1", min, 1, max, true},
        {"age wraps to min", 1, 1, min + 1, true},
        {"huge real age", min + 1, max, 0, false},
    };
    LayerState layer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TileMeta meta;
        meta.fetched_at = c.fetched;
        meta.last_accessed_at = min;  // not looked at
        EXPECT_EQ(layer.is_fresh(meta, c.max_age, c.now), c.fresh);
    }
    // Without a given time the age is measured against the current clock. It is at least 10 here,
    // so a slow run cannot make the limit of 5 pass.
    TileMeta recent;
    recent.fetched_at = now_epoch() - 10;
    EXPECT_TRUE(layer.is_fresh(recent, 3600));
    EXPECT_FALSE(layer.is_fresh(recent, 5));
}

}  // namespace
}  // namespace tolmir
