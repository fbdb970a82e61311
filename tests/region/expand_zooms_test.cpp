/*
 * Expands listed tiles over a range of zooms with expanded_tiles and compares the result with
 * expand_by_hand, which builds the same set by brute force. A case goes through list_of to get a
 * finished TileList, and walk then turns the expanded set into a vector that must match in order
 * as well as in content. Expansions to deep zooms are checked by column runs and by counts worked
 * out in advance. The parser of zoom ranges is tested by itself, down to the exact error texts.
 */
#include "tolmir/tiles/expand_zooms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "region/walk.hpp"

namespace tolmir {
namespace {

using testing::walk;

// A refused add is reported but does not stop the test. finish comes after the last add, before
// the list is handed to expanded_tiles.
TileList list_of(const std::vector<TileId>& tiles) {
    TileList list;
    for (const auto& tile : tiles) EXPECT_TRUE(list.add(tile));
    list.finish();
    return list;
}

// The expansion the slow way: every ancestor and descendant of every listed tile, one by one.
std::vector<TileId> expand_by_hand(const std::vector<TileId>& listed, ZoomRange zooms) {
    // The tuples sort by zoom, then column, then row, the order in which the walk is compared. The
    // set also drops tiles reached twice: {8, 10, 10} and {8, 11, 10} both give {7, 5, 5}.
    std::set<std::tuple<unsigned, std::uint32_t, std::uint32_t>> tiles;
    for (const auto& t : listed) {
        for (unsigned z = zooms.min; z <= zooms.max; ++z) {
            if (z <= t.z) {
                // In 64 bits: a zoom-32 tile is 32 levels below zoom 0.
                tiles.emplace(z, static_cast<std::uint32_t>(std::uint64_t{t.x} >> (t.z - z)),
                              static_cast<std::uint32_t>(std::uint64_t{t.y} >> (t.z - z)));
                continue;
            }
            const unsigned d = z - t.z;
            // A tile covers a square of 2^d by 2^d tiles d levels down: {1, 1, 0} at zoom 3 has d
            // = 2, so x runs from 4 to 7 and y from 0 to 3. The bounds are 32-bit, so a new case
            // must keep (t.x + 1) << d, and the same for y, below 2^32.
            for (std::uint32_t x = t.x << d; x < (t.x + 1) << d; ++x) {
                for (std::uint32_t y = t.y << d; y < (t.y + 1) << d; ++y) tiles.emplace(z, x, y);
            }
        }
    }
    std::vector<TileId> out;
    for (const auto& [z, x, y] : tiles) out.push_back({static_cast<std::uint8_t>(z), x, y});
    return out;
}

TEST(ExpandZooms, MatchesTheExpansionTileByTile) {
    struct Case {
        const char* name;
        std::vector<TileId> listed;
        ZoomRange zooms;
    };
    const Case cases[] = {
        {"one tile, both ways", {{5, 10, 20}}, {2, 8}},
        {"inside the range only", {{4, 3, 3}}, {4, 4}},
        {"below the range", {{1, 1, 0}}, {3, 5}},
        {"above the range", {{9, 300, 17}, {9, 301, 17}}, {2, 6}},
        {"a tile and its own descendant", {{3, 2, 2}, {6, 17, 20}}, {0, 8}},
        {"siblings whose squares touch", {{4, 0, 0}, {4, 0, 1}, {4, 1, 0}, {5, 2, 3}}, {4, 7}},
        {"neighbours sharing ancestors",
         {{8, 10, 10}, {8, 11, 10}, {8, 200, 3}, {7, 5, 5}},
         {0, 9}},
        {"columns that overlap by part",
         {{3, 1, 1}, {5, 4, 9}, {5, 7, 1}, {6, 15, 40}, {6, 8, 2}},
         {3, 8}},
        {"the whole world", {{0, 0, 0}}, {0, 6}},
        // 32 levels between a tile and its ancestor: a shift as wide as a column's 32 bits.
        {"a zoom-32 tile's ancestors", {{32, 4'000'000'000u, 7}}, {0, 2}},
        {"a zoom-32 tile under the world", {{0, 0, 0}, {32, 4'000'000'000u, 7}}, {0, 2}},
        {"nothing listed", {}, {0, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto set = expanded_tiles(list_of(c.listed), c.zooms);
        const auto expected = expand_by_hand(c.listed, c.zooms);
        const auto walked = walk(*set);
        // This check is fatal because std::equal is given no end for expected and would read past
        // it if walked were longer.
        ASSERT_EQ(walked.size(), expected.size());
        EXPECT_TRUE(std::equal(walked.begin(), walked.end(), expected.begin(),
                               [](const TileId& a, const TileId& b) {
                                   return std::tuple(a.z, a.x, a.y) == std::tuple(b.z, b.x, b.y);
                               }));
        EXPECT_EQ(set->count(), expected.size());
        // Zooms outside the range are asked for too, and must count 0.
        for (unsigned z = 0; z <= 31; ++z) {
            const auto at = std::count_if(expected.begin(), expected.end(),
                                          [z](const TileId& t) { return t.z == z; });
            EXPECT_EQ(set->count_at(static_cast<std::uint8_t>(z)), static_cast<std::uint64_t>(at))
                << "zoom " << z;
        }
    }
}

// A z10 tile expanded to z18 is 65,536 tiles of 256 columns: the cursor yields one run per
// column, and the count of a world expanded to z30 comes without walking it.
TEST(ExpandZooms, CountsAndRunsWithoutListingTiles) {
    const auto deep = expanded_tiles(list_of({{10, 5, 7}}), {18, 18});
    EXPECT_EQ(deep->count(), 65536u);
    auto cursor = deep->runs();
    ColumnRun run;
    unsigned runs = 0;
    while (cursor->next(run)) {
        EXPECT_EQ(run.size(), 256u);
        EXPECT_EQ(run.y_lo, 7u << 8);
        ++runs;
    }
    EXPECT_EQ(runs, 256u);

    const auto world = expanded_tiles(list_of({{0, 0, 0}}), {0, 30});
    // The world has 4^z tiles at zoom z, so zoom 30 has 2^60. The sum of 4^0 to 4^30 is (4^31 - 1)
    // / 3, with 4^31 written as 2^62.
    EXPECT_EQ(world->count_at(30), std::uint64_t{1} << 60);
    EXPECT_EQ(world->count(), ((std::uint64_t{1} << 62) - 1) / 3);
}

TEST(ExpandZooms, ParsesTheRange) {
    EXPECT_EQ(parse_zoom_range("10-18")->min, 10);
    EXPECT_EQ(parse_zoom_range("10-18")->max, 18);
    EXPECT_EQ(parse_zoom_range("0-30")->max, 30);
    EXPECT_EQ(parse_zoom_range("7-7")->min, 7);
    struct Case {
        const char* text;
        const char* message;
    };
    // The first dash splits the text: "-5" has nothing before it, and "3-5-7" leaves "5-7" as its
    // MAX.
    const Case cases[] = {
        {"12-3", "\"12-3\": MIN must not be above MAX"},
        {"0-31", "\"0-31\": \"31\" is not a zoom from 0 to 30"},
        {"12", "\"12\": expected MIN-MAX, like 10-18"},
        {"-5", "\"-5\": \"\" is not a zoom from 0 to 30"},
        {"a-5", "\"a-5\": \"a\" is not a zoom from 0 to 30"},
        {"3-5-7", "\"3-5-7\": \"5-7\" is not a zoom from 0 to 30"},
        {"3- 5", "\"3- 5\": \" 5\" is not a zoom from 0 to 30"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_zoom_range(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().message, c.message);
    }
}

}  // namespace
}  // namespace tolmir
