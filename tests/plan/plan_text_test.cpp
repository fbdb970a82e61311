/*
 * Checks the pure functions behind a seed's plan: choosing a layer by name, applying a zoom
 * override, rounding degrees, estimating size, and composing the plan's text and warnings.
 * Configurations are built in memory and results compared with exact values, so no upstream or
 * cache is touched. The rounding and estimate tables pin the figures that the plan's text then
 * prints, which helps to tell a wrong number from a wrong layout. Most of the tests walk a table
 * of cases, with SCOPED_TRACE naming the one that fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolmir/seed/plan.hpp"

namespace tolmir {
namespace {

// An AppState holding only the layer map; no directory or database behind it.
AppState state_with(const std::vector<std::string>& names) {
    auto layers = std::make_shared<LayerMap>();
    for (const auto& name : names) {
        auto layer = std::make_shared<LayerState>();
        layer->config.upstream_url = "https://" + name + ".example/{z}/{x}/{y}.png";
        (*layers)[name] = std::move(layer);
    }
    AppState state;
    state.layers = std::move(layers);
    return state;
}

TEST(SelectLayer, FindsExactName) {
    const AppState state = state_with({"osm", "satellite"});
    const auto layer = select_layer(state, "satellite");
    ASSERT_TRUE(layer.has_value()) << layer.error().message;
    EXPECT_EQ((*layer)->config.upstream_url, "https://satellite.example/{z}/{x}/{y}.png");
    // Same address, not just an equal URL: the result must share the state's own layer, and a copy
    // would fail here.
    EXPECT_EQ(layer->get(), state.layers->at("satellite").get());
}

TEST(SelectLayer, UnknownNamesListEveryLayer) {
    const AppState state = state_with({"osm", "satellite"});
    // Near misses of "osm" and "satellite": another case, a prefix, a trailing space, the empty
    // name, an extra character. Each must fail, so a lookup that folds case, trims or completes
    // names breaks this test.
    for (const std::string name : {"OSM", "os", "osm ", "", "satellite2"}) {
        SCOPED_TRACE(name);
        const auto layer = select_layer(state, name);
        ASSERT_FALSE(layer.has_value());
        const std::string prefix = "Unknown layer '" + name + "'. Available: ";
        const std::string& message = layer.error().message;
        // An ASSERT because substr below throws std::out_of_range when the message is shorter than
        // the prefix.
        ASSERT_EQ(message.substr(0, prefix.size()), prefix);
        const std::string listed = message.substr(prefix.size());
        // Either order passes; the order of the layers in the message is no part of the contract.
        EXPECT_TRUE(listed == "osm, satellite" || listed == "satellite, osm") << listed;
    }
}

TEST(SeedSettings, OverrideReplacesMaxZoomOnly) {
    Config config;
    config.seed.min_zoom = 10;
    config.seed.max_zoom = 14;
    config.seed.min_lat = 47.37;
    config.seed.parallelism = 4;
    config.seed.delay_ms = 250;
    struct Case {
        const char* what;
        // An optional, so that zero counts as an override: nullopt keeps 14, while 0 gives 0.
        std::optional<std::uint8_t> zoom_max;
        std::uint8_t want;
    };
    // The override is neither clamped nor checked. With min_zoom 10, an override of 5 yields the
    // reversed range 10 to 5, which plan_warnings reports as a plan of zero tiles.
    const Case cases[] = {
        {"no override", std::nullopt, 14},
        {"below min_zoom, not compared", 5, 5},
        {"above the configured max", 18, 18},
        {"255 taken as is", 255, 255},
        {"zero", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SeedConfig seed = seed_settings(config, c.zoom_max);
        EXPECT_EQ(seed.max_zoom, c.want);
        EXPECT_EQ(seed.min_zoom, 10);
        EXPECT_EQ(seed.min_lat, 47.37);
        EXPECT_EQ(seed.parallelism, 4u);
        EXPECT_EQ(seed.delay_ms, 250u);
    }
    EXPECT_EQ(config.seed.max_zoom, 14) << "the configuration itself stays as it is";
}

TEST(OneDecimal, RoundsExactValueTiesToEven) {
    struct Case {
        double value;
        const char* want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Rounding works on the double's exact binary value, so scaling by ten first is no substitute:
    // 0.35 * 10 gives exactly 3.5 in double arithmetic, a tie that goes to 4 and prints 0.4
    // instead of 0.3. A negative value that rounds to zero keeps its sign, but a NaN loses it.
    const Case cases[] = {
        {47.37, "47.4"},
        {47.41, "47.4"},
        {8, "8.0"},
        {8.6, "8.6"},
        {0.25, "0.2"},    // exact tie: to even
        {0.75, "0.8"},    // exact tie: to even
        {2.25, "2.2"},    // exact tie: to even
        {0.35, "0.3"},    // 0.34999999999999997779...
        {0.45, "0.5"},    // 0.45000000000000001110...
        {-0.05, "-0.1"},  // -0.05000000000000000277...
        {-0.25, "-0.2"},
        {-85.0511, "-85.1"},
        {-0.04, "-0.0"},  // negative: keeps its minus sign
        {0.0, "0.0"},
        {99.95, "100.0"},  // 99.9500000000000028...
        {1e20, "100000000000000000000.0"},
        {1e23, "99999999999999991611392.0"},  // the double's exact value, not "1e23"
        {4503599627370495.5, "4503599627370495.5"},
        {inf, "inf"},
        {-inf, "-inf"},
        {nan, "nan"},
        {-nan, "nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(one_decimal(c.value), c.want);
    }
}

TEST(Estimate, FloorOfTwentyKilobytesPerTile) {
    struct Case {
        std::uint64_t tiles, mb;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Tiles * 20 / 1024, rounded down: 51 tiles make 1020 KB, so 0 MB, and 52 make 1040 KB, so 1
    // MB. The last case is the smallest count whose product passes 64 bits: 922337203685477581 *
    // 20 is 2^64 + 4, which would wrap to 4 and print 0 instead of 2^54.
    const Case cases[] = {
        {0, 0},
        {51, 0},
        {52, 1},
        {1000, 19},
        {1024, 20},
        // tiles * 20 overflows here; the exact floor is (2^64 - 1) * 20 / 1024.
        {max, 360287970189639679u},
        {max / 20 + 1, 18014398509481984u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tiles);
        EXPECT_EQ(estimate_mb(c.tiles), c.mb);
    }
}

// Both latitudes round to 47.4, so the region line shows the same figure twice although the box
// has a height.
SeedConfig sample_seed() {
    SeedConfig seed;
    seed.min_lat = 47.37;
    seed.max_lat = 47.41;
    seed.min_lon = 8;
    seed.max_lon = 8.6;
    seed.min_zoom = 10;
    seed.max_zoom = 14;
    seed.parallelism = 4;
    seed.delay_ms = 100;
    return seed;
}

TEST(PlanText, SixLines) {
    // The literals are split after \x93 because a hex escape takes in every hex digit that
    // follows: unsplit, the 4 of 47.4 would join the escape. The tile count is an argument, not
    // derived from the box; 1000 tiles give 20000 / 1024, so 19 MB.
    EXPECT_EQ(plan_text("osm", "https://tile.example/{z}/{x}/{y}.png", sample_seed(), 1000),
              "Layer   : osm\n"
              "Upstream: https://tile.example/{z}/{x}/{y}.png\n"
              "Region  : lat 47.4\xE2\x80\x93"
              "47.4, lon 8.0\xE2\x80\x93"
              "8.6\n"
              "Zoom    : 10\xE2\x80\x93"
              "14\n"
              "Tiles   : 1000\n"
              "Est. size: ~19 MB (at 20 KB/tile avg)\n");
}

TEST(PlanText, ReversedZoomAndNegativeDegrees) {
    SeedConfig seed = sample_seed();
    seed.min_lat = -33.95;
    seed.max_lat = -33.85;
    seed.min_lon = -0.04;
    seed.max_lon = 151.25;
    seed.max_zoom = 5;
    // A reversed zoom range is printed as it stands, without swapping or an error. 151.25 is an
    // exact tie and goes to the even 151.2, while -33.95 and -33.85 are stored slightly further
    // from zero and round away from it.
    EXPECT_EQ(plan_text("sat", "u", seed, 0),
              "Layer   : sat\n"
              "Upstream: u\n"
              "Region  : lat -34.0\xE2\x80\x93-33.9, lon -0.0\xE2\x80\x93"
              "151.2\n"
              "Zoom    : 10\xE2\x80\x93"
              "5\n"
              "Tiles   : 0\n"
              "Est. size: ~0 MB (at 20 KB/tile avg)\n");
}

TEST(PlanText, DryRunAndPacingLines) {
    EXPECT_EQ(dry_run_text(), "Dry run \xE2\x80\x94 nothing downloaded.\n");
    SeedConfig seed = sample_seed();
    seed.parallelism = 16;
    seed.delay_ms = 0;
    EXPECT_EQ(pacing_text(seed), "Workers : 16\nDelay   : 0 ms/worker\n\n");
    // The largest 64-bit delay must print in full, which a signed or narrower conversion would
    // spoil.
    seed.delay_ms = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(pacing_text(seed), "Workers : 16\nDelay   : 18446744073709551615 ms/worker\n\n");
}

// The warnings' edges that the program's tests leave out: which latitudes count, the wording
// without an override, and what a tile list or a polygon region is spared.
TEST(PlanWarnings, Edges) {
    const auto seed = [](double min_lat, double max_lat, unsigned min_zoom, unsigned max_zoom) {
        SeedConfig s;
        s.min_lat = min_lat;
        s.max_lat = max_lat;
        s.min_lon = 8;
        s.max_lon = 9;
        s.min_zoom = static_cast<std::uint8_t>(min_zoom);
        s.max_zoom = static_cast<std::uint8_t>(max_zoom);
        return s;
    };
    // The defaults describe a plain box with nothing off the grid; a case names only the facts in
    // which it differs.
    const auto facts = [](SeedConfig s, bool box = true, bool list = false, OffGrid off = {}) {
        PlanFacts f;
        f.seed = s;
        f.box = box;
        f.list = list;
        f.off_grid = off;
        return f;
    };
    const std::string clamps = "\u00b185.0511, the edge of the Web-Mercator grid: the grid clamps ";
    struct Case {
        const char* what;
        PlanFacts facts;
        std::vector<std::string> warnings;
    };
    // A latitude equal to the edge is not beyond it. The comparison needs the full
    // 85.0511287798066: against the 85.0511 of the message, the first case would warn. In the
    // third case the count of 7 off-grid tiles takes the place of the clamping warning, although
    // min_lat is -89.
    const Case cases[] = {
        {"latitudes on the grid's edges",
         facts(seed(-85.0511287798066, 85.0511287798066, 0, 5)),
         {}},
        {"both latitudes beyond the edges, no zoom with rows past the last",
         facts(seed(-89, 89, 32, 32)),
         {"zooms up to 32 lie above 30: beyond any tile server's grid",
          "min_lat -89 and max_lat 89 lie beyond " + clamps + "them"}},
        {"south of the grid, with its tiles outside the grid",
         facts(seed(-89, 0, 3, 3), true, false, OffGrid{0, 7}),
         {"7 tiles of the plan lie outside the grid (latitudes beyond \u00b185.0511): they are "
          "counted as skipped and never requested"}},
        {"a configured max_zoom below min_zoom",
         facts(seed(0, 1, 10, 5)),
         {"max_zoom 5 is below min_zoom 10: the plan has zero tiles"}},
        {"a polygon region: no warning about the box", facts(seed(-89, 89, 2, 3), false), {}},
        {"a tile list up to zoom 31",
         facts(seed(0, 1, 31, 31), false, true),
         {"zooms up to 31 lie above 30: beyond any tile server's grid"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sorting both sides leaves the order of the warnings open, yet a missing, extra or
        // repeated one still fails.
        auto warnings = plan_warnings(c.facts);
        auto expected = c.warnings;
        std::sort(warnings.begin(), warnings.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(warnings, expected);
    }
}

}  // namespace
}  // namespace tolmir
