/*
 * Splits a plan of tiles into N parts and checks that the parts, taken from K = 0 to N - 1, join
 * back into the plan with nothing lost or repeated. The text that chooses a part is tested first:
 * parse_part reads K/N, resolve_part also reads the auto forms and looks variables up through a
 * callback, and check_part_text judges the text alone. Small plans are compared tile by tile,
 * large ones mostly by their counts, which must stay within one tile of an even share. Plans are
 * built from a box, a region and a list, so that part_of is tried on differently made sets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "region/walk.hpp"
#include "support/tile_box.hpp"
#include "tolmir/tiles/part.hpp"
#include "tolmir/tiles/region.hpp"
#include "tolmir/tiles/tile_list.hpp"

namespace tolmir {
namespace {

using testing::walk;

TEST(ParsePart, Cases) {
    struct Case {
        const char* text;
        std::uint64_t k, n;  // when accepted
        const char* error;   // when refused
    };
    // The largest N is 2^64 - 1, with K up to 2^64 - 2, while 2^64 itself is refused as too large.
    // For 0/0 the message is about N, although K is not below N either. Leading zeros are
    // accepted, but a sign or a space makes the text something other than K/N.
    const Case cases[] = {
        {"0/1", 0, 1, nullptr},
        {"3/4", 3, 4, nullptr},
        {"007/10", 7, 10, nullptr},
        {"18446744073709551614/18446744073709551615", 18446744073709551614u, 18446744073709551615u,
         nullptr},
        {"4/4", 0, 0, "\"4/4\": K must be below N (parts count from 0)"},
        {"5/4", 0, 0, "\"5/4\": K must be below N (parts count from 0)"},
        {"0/0", 0, 0, "\"0/0\": N must be at least 1"},
        {"18446744073709551616/3", 0, 0, "\"18446744073709551616/3\": a number is too large"},
        {"a/3", 0, 0, "\"a/3\" is not K/N, two whole numbers such as 0/4"},
        {"", 0, 0, "\"\" is not K/N, two whole numbers such as 0/4"},
        {"3", 0, 0, "\"3\" is not K/N, two whole numbers such as 0/4"},
        {"1/", 0, 0, "\"1/\" is not K/N, two whole numbers such as 0/4"},
        {"/3", 0, 0, "\"/3\" is not K/N, two whole numbers such as 0/4"},
        {"1/3/4", 0, 0, "\"1/3/4\" is not K/N, two whole numbers such as 0/4"},
        {"-1/3", 0, 0, "\"-1/3\" is not K/N, two whole numbers such as 0/4"},
        {"+1/3", 0, 0, "\"+1/3\" is not K/N, two whole numbers such as 0/4"},
        {" 1/3", 0, 0, "\" 1/3\" is not K/N, two whole numbers such as 0/4"},
        {"1/3 ", 0, 0, "\"1/3 \" is not K/N, two whole numbers such as 0/4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto part = parse_part(c.text);
        // A null error marks an accepted row. Only then are k and n compared, so refused rows can
        // leave them at 0.
        if (c.error == nullptr) {
            ASSERT_TRUE(part.has_value()) << part.error().message;
            EXPECT_EQ(part->k, c.k);
            EXPECT_EQ(part->n, c.n);
        } else {
            // Fatal, so that error() is not called on a part that was accepted.
            ASSERT_FALSE(part.has_value());
            EXPECT_EQ(part.error().message, c.error);
        }
    }
}

// --part auto and auto/N, from a batch system's environment (a table of variables here).
TEST(ResolvePart, FromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* text;
        Env env;
        std::uint64_t k, n;  // when accepted
        const char* from;    // when accepted; otherwise the error
        // Accepted rows leave this out. A refused row must give false, or its message in from
        // would be compared with a list of variables.
        bool ok = true;
    };
    // K is the index less the minimum, divided by the step: index 8 with minimum 1 and step 1
    // gives 7, and so does index 14 with minimum 0 and step 2. Index 3 with minimum 0 and step 2
    // leaves a remainder and is refused, not rounded. The expected from names the minimum or the
    // step only where it changes the result, so a minimum of 0 and a step of 1 are left out. An N
    // in auto/N must agree with a count that is set: 4 against 8 is an error.
    const Case cases[] = {
        {"auto",
         {{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_COUNT", "8"}},
         3,
         8,
         "SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_COUNT"},
        // --array=1-8: the first index is part 0.
        {"auto",
         {{"SLURM_ARRAY_TASK_ID", "8"},
          {"SLURM_ARRAY_TASK_COUNT", "8"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_STEP", "1"}},
         7,
         8,
         "SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_COUNT, SLURM_ARRAY_TASK_MIN"},
        // --array=0-14:2
        {"auto/8",
         {{"SLURM_ARRAY_TASK_ID", "14"},
          {"SLURM_ARRAY_TASK_COUNT", "8"},
          {"SLURM_ARRAY_TASK_MIN", "0"},
          {"SLURM_ARRAY_TASK_STEP", "2"}},
         7,
         8,
         "SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_COUNT, SLURM_ARRAY_TASK_STEP"},
        {"auto",
         {{"AWS_BATCH_JOB_ARRAY_INDEX", "0"}, {"AWS_BATCH_JOB_ARRAY_SIZE", "2"}},
         0,
         2,
         "AWS_BATCH_JOB_ARRAY_INDEX, AWS_BATCH_JOB_ARRAY_SIZE"},
        {"auto/5",
         {{"BATCH_TASK_INDEX", "4"}, {"BATCH_TASK_COUNT", "5"}},
         4,
         5,
         "BATCH_TASK_INDEX, BATCH_TASK_COUNT"},
        {"auto",
         {{"CLOUD_RUN_TASK_INDEX", "1"}, {"CLOUD_RUN_TASK_COUNT", "3"}},
         1,
         3,
         "CLOUD_RUN_TASK_INDEX, CLOUD_RUN_TASK_COUNT"},
        {"auto/4", {{"JOB_COMPLETION_INDEX", "2"}}, 2, 4, "JOB_COMPLETION_INDEX"},
        // The first pair that is set wins; a count alone sets nothing.
        {"auto",
         {{"SLURM_ARRAY_TASK_COUNT", "9"},
          {"BATCH_TASK_INDEX", "1"},
          {"BATCH_TASK_COUNT", "2"},
          {"JOB_COMPLETION_INDEX", "0"}},
         1,
         2,
         "BATCH_TASK_INDEX, BATCH_TASK_COUNT"},
        // N stands in for a count the environment lacks.
        {"auto/3", {{"SLURM_ARRAY_TASK_ID", "2"}}, 2, 3, "SLURM_ARRAY_TASK_ID"},
        // K/N takes no variable.
        {"1/2", {{"SLURM_ARRAY_TASK_ID", "5"}}, 1, 2, ""},

        {"auto",
         {{"SLURM_ARRAY_TASK_MIN", "1"}},
         0,
         0,
         "--part auto: none of SLURM_ARRAY_TASK_ID, AWS_BATCH_JOB_ARRAY_INDEX, BATCH_TASK_INDEX, "
         "CLOUD_RUN_TASK_INDEX, JOB_COMPLETION_INDEX is set, so there is no part to take",
         false},
        {"auto/4",
         {{"AWS_BATCH_JOB_ARRAY_INDEX", "1"}, {"AWS_BATCH_JOB_ARRAY_SIZE", "8"}},
         0,
         0,
         "--part auto/4: AWS_BATCH_JOB_ARRAY_SIZE is 8, not 4",
         false},
        {"auto",
         {{"CLOUD_RUN_TASK_INDEX", "3"}, {"CLOUD_RUN_TASK_COUNT", "3"}},
         0,
         0,
         "--part auto: CLOUD_RUN_TASK_INDEX gives part 3, but there are 3 parts, 0 to 2 (from "
         "CLOUD_RUN_TASK_INDEX, CLOUD_RUN_TASK_COUNT)",
         false},
        // --array=1-8 read as if it counted from 0.
        {"auto",
         {{"SLURM_ARRAY_TASK_ID", "8"}, {"SLURM_ARRAY_TASK_COUNT", "8"}},
         0,
         0,
         "--part auto: SLURM_ARRAY_TASK_ID gives part 8, but there are 8 parts, 0 to 7 (from "
         "SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_COUNT)",
         false},
        {"auto",
         {{"SLURM_ARRAY_TASK_ID", "3"},
          {"SLURM_ARRAY_TASK_COUNT", "4"},
          {"SLURM_ARRAY_TASK_MIN", "0"},
          {"SLURM_ARRAY_TASK_STEP", "2"}},
         0,
         0,
         "--part auto: SLURM_ARRAY_TASK_ID 3 is not 0 plus a multiple of 2 (from "
         "SLURM_ARRAY_TASK_MIN and SLURM_ARRAY_TASK_STEP)",
         false},
        {"auto",
         {{"JOB_COMPLETION_INDEX", "2"}},
         0,
         0,
         "--part auto: JOB_COMPLETION_INDEX is set but its count is not in the environment: give "
         "the count as --part auto/N",
         false},
        {"auto",
         {{"SLURM_ARRAY_TASK_ID", "2"}},
         0,
         0,
         "--part auto: SLURM_ARRAY_TASK_ID is set but SLURM_ARRAY_TASK_COUNT is not: give the "
         "count as --part auto/N",
         false},
        {"auto",
         {{"BATCH_TASK_INDEX", " 1"}, {"BATCH_TASK_COUNT", "2"}},
         0,
         0,
         "--part auto: BATCH_TASK_INDEX is \" 1\", not a whole number",
         false},
        {"auto",
         {{"BATCH_TASK_INDEX", "0"}, {"BATCH_TASK_COUNT", ""}},
         0,
         0,
         "--part auto: BATCH_TASK_COUNT is \"\", not a whole number",
         false},
        {"auto",
         {{"BATCH_TASK_INDEX", "0"}, {"BATCH_TASK_COUNT", "0"}},
         0,
         0,
         "--part auto: BATCH_TASK_COUNT is 0",
         false},
        {"auto/2",
         {{"JOB_COMPLETION_INDEX", "2"}},
         0,
         0,
         "--part auto/2: JOB_COMPLETION_INDEX gives part 2, but there are 2 parts, 0 to 1 (from "
         "JOB_COMPLETION_INDEX)",
         false},
    };
    for (const Case& c : cases) {
        // Many rows share the text "auto", so the first variable's name is added to tell them
        // apart. The test for an empty table keeps begin() from being dereferenced when there is
        // nothing in it.
        SCOPED_TRACE(c.text + (c.env.empty() ? std::string() : " " + c.env.begin()->first));
        // The lookup answers as getenv does: null for a name that is not set, otherwise a C
        // string. Reading the row's own table keeps variables of the machine that runs the test
        // out of the result. The pointers lead into c.env, which outlives the call.
        const auto part = resolve_part(c.text, [&](const char* name) -> const char* {
            const auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        });
        if (c.ok) {
            ASSERT_TRUE(part.has_value()) << part.error().message;
            EXPECT_EQ(part->k, c.k);
            EXPECT_EQ(part->n, c.n);
            EXPECT_EQ(part->from, c.from);
        } else {
            ASSERT_FALSE(part.has_value()) << part->k << "/" << part->n;
            EXPECT_EQ(part.error().message, c.from);
        }
    }
    EXPECT_EQ(part_line(3, 8, "SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_COUNT"),
              "Part    : 3/8 (SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_COUNT)");
    EXPECT_EQ(part_line(3, 8, ""), "Part    : 3/8");
}

TEST(ResolvePart, TheTextOfTheOption) {
    // check_part_text is given no lookup, so "auto" passes here even where resolve_part would find
    // no index to use.
    for (const char* good : {"auto", "auto/1", "auto/64", "0/1"}) {
        EXPECT_TRUE(check_part_text(good).has_value()) << good;
    }
    // The prefix decides which message is given: "auto/2/3" begins with "auto/" and is faulted for
    // its N, while "Auto" and "autox" are judged as K/N. The twenty nines are above 2^64 - 1,
    // which is about 1.8e19.
    const std::pair<const char*, const char*> bad[] = {
        {"auto/0", "\"auto/0\": N must be at least 1"},
        {"auto/", "\"auto/\" is not auto/N with N a whole number such as 4"},
        {"auto/x", "\"auto/x\" is not auto/N with N a whole number such as 4"},
        {"auto/99999999999999999999", "\"auto/99999999999999999999\": a number is too large"},
        {"Auto", "\"Auto\" is not K/N, two whole numbers such as 0/4"},
        {"autox", "\"autox\" is not K/N, two whole numbers such as 0/4"},
        {"auto/2/3", "\"auto/2/3\" is not auto/N with N a whole number such as 4"},
    };
    for (const auto& [text, error] : bad) {
        const auto checked = check_part_text(text);
        ASSERT_FALSE(checked.has_value()) << text;
        EXPECT_EQ(checked.error().message, error);
    }
}

// The ring is a slanted triangle, closed by repeating its first point. Unlike a box, it gives
// columns of differing lengths at the deeper zooms.
std::shared_ptr<const TileSet> small_region() {
    Ring ring = {{10.1, 45.1}, {11.3, 45.4}, {10.6, 46.2}, {10.1, 45.1}};
    return region_tiles(make_region({Polygon{{ring}}}), 6, 11);
}

std::shared_ptr<const TileSet> small_list() {
    auto list = std::make_shared<TileList>();
    // The zoom comes from i % 3 and the column from i / 3, a pair that differs for each i, so no
    // tile repeats. The tiles arrive with their zooms interleaved: {10, 0, 0}, {11, 0, 1}, {12, 0,
    // 2}, then {10, 1, 3}. A column holds a single tile at each zoom, so a part spans many short
    // columns.
    for (std::uint32_t i = 0; i < 500; ++i)
        list->add({static_cast<std::uint8_t>(i % 3 + 10), i / 3, i % 17});
    list->finish();
    return list_tiles(list);
}

// The tiles are held by a shared_ptr because that is what part_of is given, and one plan serves
// for all its parts.
struct Plan {
    std::string what;
    std::shared_ptr<const TileSet> tiles;
};

TEST(Part, PartsAreDisjointAndCompleteInWalkOrder) {
    const Plan plans[] = {
        {"box", box_tiles(tolmir::testing::region(10, 12.5, 20, 23, 0, 10))},
        {"region", small_region()},
        {"list", small_list()},
    };
    for (const Plan& plan : plans) {
        SCOPED_TRACE(plan.what);
        const std::vector<TileId> whole = walk(*plan.tiles);
        ASSERT_EQ(whole.size(), plan.tiles->count());
        // The last n is three more than the number of tiles, so at least three parts are empty,
        // and they must still walk and count correctly.
        for (const std::uint64_t n :
             std::vector<std::uint64_t>{1, 2, 3, 7, 100, whole.size() + 3}) {
            SCOPED_TRACE("n = " + std::to_string(n));
            std::vector<TileId> joined;
            std::vector<std::uint64_t> per_zoom(256, 0);
            for (std::uint64_t k = 0; k < n; ++k) {
                const auto part = part_of(plan.tiles, k, n);
                const std::vector<TileId> tiles = walk(*part);
                EXPECT_EQ(part->count(), tiles.size());
                std::uint64_t zoom_sum = 0;
                // z is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
                // Zooms without tiles in this part must count 0.
                for (int z = 0; z < 256; ++z) {
                    const auto zoom = static_cast<std::uint8_t>(z);
                    const auto walked = std::count_if(tiles.begin(), tiles.end(),
                                                      [&](const TileId& t) { return t.z == zoom; });
                    EXPECT_EQ(part->count_at(zoom), static_cast<std::uint64_t>(walked));
                    zoom_sum += part->count_at(zoom);
                }
                EXPECT_EQ(zoom_sum, part->count());
                joined.insert(joined.end(), tiles.begin(), tiles.end());
            }
            // The parts were appended in order of k and are not sorted, so a gap, a repeated tile
            // or a part out of its place all make this fail.
            EXPECT_EQ(joined, whole);
        }
    }
}

TEST(Part, BalanceOfLargePlans) {
    auto list = std::make_shared<TileList>();
    // This makes 500 columns of 300 tiles, in every second row: i = 301 gives column 1001 and row
    // 5002. The gaps keep neighbours from forming one run of rows, so the list is long in runs as
    // well as in tiles.
    for (std::uint32_t i = 0; i < 150000; ++i) list->add({17, 1000 + i / 300, 5000 + i % 300 * 2});
    list->finish();
    const Plan plans[] = {
        {"box", box_tiles(tolmir::testing::region(10, 12.5, 20, 23, 0, 16))},
        {"region",
         region_tiles(
             make_region({Polygon{{{{10.1, 45.1}, {11.3, 45.4}, {10.6, 46.2}, {10.1, 45.1}}}}}), 0,
             17)},
        {"list", list_tiles(list)},
    };
    for (const Plan& plan : plans) {
        SCOPED_TRACE(plan.what);
        const std::uint64_t total = plan.tiles->count();
        // With 100000 tiles and at most 1000 parts, an even share is at least 100 tiles, so one
        // percent of it is at least one tile. In a smaller plan, plain rounding could break the
        // one percent limit below even when the split is right.
        ASSERT_GE(total, 100000u);
        for (const std::uint64_t n : {1, 7, 100, 999, 1000}) {
            SCOPED_TRACE("n = " + std::to_string(n));
            const double even = static_cast<double>(total) / static_cast<double>(n);
            std::uint64_t sum = 0;
            for (std::uint64_t k = 0; k < n; ++k) {
                const std::uint64_t count = part_of(plan.tiles, k, n)->count();
                // Less than one tile away means the even share rounded down or up. The list's
                // 150000 tiles in 7 parts make about 21428.57 each, so three parts hold 21428 and
                // four hold 21429.
                EXPECT_LT(std::abs(static_cast<double>(count) - even), 1.0);
                EXPECT_LE(std::abs(static_cast<double>(count) - even), even / 100);
                sum += count;
            }
            EXPECT_EQ(sum, total);
        }
        // Walks of a few parts of a thousand take exactly their counts.
        for (const std::uint64_t k : {0, 1, 500, 999}) {
            // Parts 0 and 999 are the two ends of the plan, where a wrong boundary would lose the
            // first or the last tiles.
            const auto part = part_of(plan.tiles, k, 1000);
            EXPECT_EQ(walk(*part).size(), part->count());
        }
    }
}

TEST(Part, SharesOfAPlanBeyondThe64BitProducts) {
    // About 1.4e18 tiles: k T overflows 64 bits for every part but the first.
    const std::shared_ptr<const TileSet> plan =
        box_tiles(tolmir::testing::region(-85, 85, -180, 179.9, 0, 30));
    const std::uint64_t total = plan->count();
    // Above 10^18 tiles, k times the total passes 2^64 by k = 19 at the latest, so shares computed
    // with plain 64-bit products would come out wrong.
    ASSERT_GT(total, 1000000000000000000u);
    std::uint64_t sum = 0;
    for (std::uint64_t k = 0; k < 1000; ++k) {
        const std::uint64_t count = part_of(plan, k, 1000)->count();
        // Compared in whole numbers, since a total above 2^53 may have no exact double. The sum
        // below then settles how many parts get the extra tile: total % 1000 of them.
        EXPECT_TRUE(count == total / 1000 || count == total / 1000 + 1) << k;
        sum += count;
    }
    EXPECT_EQ(sum, total);
    // The last part is the end of zoom 30.
    EXPECT_EQ(part_of(plan, 999, 1000)->count_at(30), part_of(plan, 999, 1000)->count());
}

}  // namespace
}  // namespace tolmir
