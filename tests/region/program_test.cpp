// The program over plans that are surely not meant: tiles outside the grid are neither
// requested nor stored but counted as skipped, a region file nested too deep is refused, and
// each oddity of a plan gets one warning on standard error.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "tolmir/tiles/tiles.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using Tile = std::tuple<unsigned, std::uint64_t, std::uint64_t>;

// A directory with a configuration whose layer "osm" is served by a fake upstream.
struct World {
    // Points the layer's URL template at the fake upstream, so each tile the program fetches shows
    // up there as a request path that requested() can read back.
    World() {
        config.layers = {{"osm", upstream.url("/{z}/{x}/{y}.png")}};
        // Far above any plan here, some of which are vast: no warning about the cache's limit.
        config.max_cache_size_gb = 1e12;
    }

    // Writes the configuration afresh on each call, so a test must change `config` before calling
    // this; later changes have no effect on that run. The program starts in `dir`, which is why
    // tests can pass bare file names such as "pole.geojson". NO_COLOR keeps colour codes out of
    // the output, which the tests compare as exact text.
    testing::RunResult run(std::vector<std::string> options) {
        testing::write_config(dir / "config.toml", config);
        std::vector<std::string> args{TOLSOW_BIN, "-l", "osm"};
        args.insert(args.end(), options.begin(), options.end());
        return testing::run_program(args, {{"NO_COLOR", "1"}}, dir.path(), 60s);
    }

    // The tiles asked of the upstream, read from the request paths. Being a set, it holds a tile
    // once however often it was requested, and a path that does not yield three numbers is left
    // out.
    std::set<Tile> requested() const {
        std::set<Tile> tiles;
        for (const auto& request : upstream.requests()) {
            unsigned z = 0;
            // Wider than a grid index needs, so that a column or row past the grid would be seen
            // as it was sent.
            unsigned long long x = 0, y = 0;
            if (std::sscanf(request.target.c_str(), "/%u/%llu/%llu.png", &z, &x, &y) == 3) {
                tiles.emplace(z, x, y);
            }
        }
        return tiles;
    }

    // Working directory of the program: the configuration, the region and list files, the summary
    // and the cache all lie here.
    testing::TempDir dir;
    testing::FakeUpstream upstream;
    testing::ConfigFixture config;
};

// Joins the warnings in order, each from "Warning: " up to and including its newline, and drops
// all other output. Without a warning the result is empty, so comparing it with the expected text
// also catches an extra warning.
std::string warnings(const std::string& err) {
    std::string out;
    for (std::size_t at = err.find("Warning: "); at != std::string::npos;
         at = err.find("Warning: ", at + 1)) {
        out += err.substr(at, err.find('\n', at) + 1 - at);
    }
    return out;
}

TEST(OffGrid, TilesOutsideTheGridAreSkippedWithoutARequest) {
    // At zoom 8 the columns run from 0 to 255. Longitude 179 falls in column 255 (359 / 360 * 256
    // = 255.3), while 180 gives exactly 256, one past the last.
    const auto [x179, y_north] = deg2num(85.0, 179.0, 8);
    const auto [x180, y_south] = deg2num(84.5, 180.0, 8);
    ASSERT_EQ(x180, 256u);
    // Both end rows belong to the box. Each of its two columns has this many tiles, so the same
    // number is expected as downloaded (column 255) and as skipped (column 256).
    const std::uint64_t rows = y_south - y_north + 1;
    struct Case {
        std::string what;
        SeedConfig seed;
        std::vector<std::string> options;
        std::set<Tile> requested;
        std::string totals;
        std::string warning;
    };
    std::set<Tile> east_column;
    for (std::uint64_t y = y_north; y <= y_south; ++y) east_column.emplace(8, x179, y);
    // The polar box is one column, 128, from row 255 down to row 4294967295. Only row 255 is on
    // the grid, which leaves 4294967295 - 255 = 4294967040 tiles skipped. Parts count from 0, so
    // "1/2" is the second half: of 4294967041 tiles it takes 2147483521, and row 255 falls in the
    // first half, so nothing is requested.
    const Case cases[] = {
        {"a box that ends at longitude 180",
         testing::region(84.5, 85.0, 179.0, 180.0, 8, 8),
         {},
         east_column,
         fmt::format("{} downloaded, {} skipped, 0 failed", rows, rows),
         fmt::format("Warning: {} tiles of the plan lie outside the grid (longitude 180): they are "
                     "counted as skipped and never requested\n",
                     rows)},
        {"a box from the south pole to -85 at zoom 8",
         testing::region(-90, -85, 0, 1, 8, 8),
         {},
         {{8, 128, 255}},
         "1 downloaded, 4294967040 skipped, 0 failed",
         "Warning: 4294967040 tiles of the plan lie outside the grid (latitudes beyond "
         "\u00b185.0511): "
         "they are counted as skipped and never requested\n"},
        {"the second half of that box",
         testing::region(-90, -85, 0, 1, 8, 8),
         {"--part", "1/2"},
         {},
         "0 downloaded, 2147483521 skipped, 0 failed",
         "Warning: 2147483521 tiles of the plan lie outside the grid (latitudes beyond "
         "\u00b185.0511): "
         "they are counted as skipped and never requested\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new world for each case, so that neither cached tiles nor recorded requests carry over
        // from the one before.
        World world;
        world.config.seed = c.seed;
        const auto run = world.run(c.options);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        // The newlines on both sides pin the whole line, so a longer number or an added count
        // would not match.
        EXPECT_NE(run.out.find("\nSeed complete: " + c.totals + "\n"), std::string::npos)
            << run.out;
        EXPECT_EQ(world.requested(), c.requested);
        EXPECT_EQ(warnings(run.err), c.warning) << run.err;
    }
    // The first box once more, now looking at the disk: the skipped column 256 must not leave even
    // an empty directory in the cache.
    World world;
    world.config.seed = cases[0].seed;
    ASSERT_EQ(world.run({}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(world.dir / "cache/osm/8/256"));
    EXPECT_FALSE(std::filesystem::exists(world.dir / "cache/osm/8/256/0.png"));
}

// A ring that reaches the south pole and longitude 180: only tiles of the grid are requested,
// and downloaded and skipped tiles add up to the plan.
TEST(OffGrid, ARegionAtThePoleIsWalkedOnTheGridOnly) {
    World world;
    // The region file gives only the shape; the zooms still come from the configuration.
    world.config.seed.min_zoom = 2;
    world.config.seed.max_zoom = 4;
    testing::write_file(world.dir / "pole.geojson",
                        R"({"type": "Polygon", "coordinates": [[[150, -90], [180, -90], [180, -70],
                           [150, -70], [150, -90]]]})");
    const auto run = world.run({"--region", "pole.geojson"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto requested = world.requested();
    EXPECT_FALSE(requested.empty());
    for (const auto& [z, x, y] : requested) {
        // The plan ends at zoom 4, so the shift stays far below the width of an unsigned.
        EXPECT_LT(x, 1u << z);
        EXPECT_LT(y, 1u << z);
    }
    // The four numbers come from separate places: the plan and the totals from standard output,
    // the off-grid count from the warning. The checks below tie them to each other and to what the
    // upstream saw, so no tile count has to be written down here.
    unsigned long long planned = 0, downloaded = 0, skipped = 0, off = 0;
    ASSERT_EQ(std::sscanf(run.out.c_str() + run.out.find("Tiles   : "), "Tiles   : %llu", &planned),
              1);
    ASSERT_EQ(std::sscanf(run.out.c_str() + run.out.find("Seed complete: "),
                          "Seed complete: %llu downloaded, %llu skipped", &downloaded, &skipped),
              2);
    ASSERT_EQ(std::sscanf(warnings(run.err).c_str(), "Warning: %llu tiles of the plan", &off), 1)
        << run.err;
    // The ring crosses two edges of the grid, and a single warning has to name both.
    EXPECT_NE(run.err.find("outside the grid (longitude 180 and latitudes beyond \u00b185.0511)"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(downloaded, requested.size());
    // The cache starts empty, so tiles off the grid are the only ones there are to skip.
    EXPECT_EQ(skipped, off);
    EXPECT_EQ(downloaded + skipped, planned);
}

// The reader is never handed a document deeper than it can take: the error names the file,
// the place and the limit.
TEST(DeepRegion, IsRefusedWithAProperError) {
    World world;
    // This opening object is itself the first level, so the brackets after it start at level 2.
    const std::string head = R"({"type": "Feature", "geometry": )";
    testing::write_file(world.dir / "deep.geojson",
                        head + std::string(100000, '[') + std::string(100000, ']') + "}");
    const auto run = world.run({"--region", "deep.geojson"});
    EXPECT_EQ(run.status, 1) << run.err;
    // The 64th bracket would open level 65. Columns count from 1 and the head is 32 characters
    // long, so the error points at column 32 + 64 = 96. Comparing all of standard error shows that
    // nothing else is printed.
    EXPECT_EQ(run.err, fmt::format("Error: Failed to read region \"deep.geojson\": line 1, column "
                                   "{}: arrays and objects nest deeper than 64 levels\n",
                                   head.size() + 64));
    // The refusal comes before any tile is fetched.
    EXPECT_EQ(world.upstream.request_count(), 0u);
}

// Each oddity of a plan is one line on standard error, in a dry run as in a run; the plan's
// own lines stay as they were.
TEST(PlanWarnings, OneLineEachOnStandardError) {
    struct Case {
        std::string what;
        SeedConfig seed;
        std::vector<std::string> options;
        std::string warnings;
    };
    // The ordinary box is the control: it must give no warning at all. The others each have one
    // oddity, and their expected text is the complete output of warnings().
    const Case cases[] = {
        {"an ordinary box", testing::region(47.3, 47.4, 8.5, 8.6, 10, 12), {}, ""},
        {"min_lon east of max_lon",
         testing::region(0, 1, 170, -170, 2, 3),
         {},
         "Warning: min_lon 170 is east of max_lon -170: the box covers 340\u00b0 of longitude: the "
         "grid does not wrap at \u00b1180\n"},
        {"min_lat north of max_lat",
         testing::region(47.4, 47.3, 8.5, 8.6, 10, 12),
         {},
         "Warning: min_lat 47.4 is north of max_lat 47.3: the box is taken with the two swapped\n"},
        {"a latitude past the grid's northern edge",
         testing::region(80, 89, 0, 1, 2, 3),
         {},
         "Warning: max_lat 89 lies beyond \u00b185.0511, the edge of the Web-Mercator grid: the "
         "grid clamps it\n"},
        {"--zoom-max below min_zoom",
         testing::region(47.3, 47.4, 8.5, 8.6, 10, 12),
         {"--zoom-max", "5"},
         "Warning: --zoom-max 5 is below min_zoom 10: the plan has zero tiles\n"},
        {"zooms above 32",
         testing::region(47.3, 47.4, 8.5, 8.6, 31, 33),
         {},
         "Warning: zooms up to 33 lie above 30: beyond any tile server's grid; above zoom 32 the "
         "counts saturate (columns and rows end at 4294967295)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        world.config.seed = c.seed;
        auto options = c.options;
        // Keeps the larger plans, such as the one up to zoom 33, from being fetched.
        options.push_back("--dry-run");
        const auto run = world.run(options);
        // An odd plan is still accepted: even the one with zero tiles exits with 0.
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(warnings(run.err), c.warnings);
        EXPECT_EQ(run.out.find("Warning"), std::string::npos) << run.out;
    }
}

// With --tiles the zoom line and the summary show the list's own zooms, and the summary's
// zooms come in numeric order.
TEST(PlanWarnings, ATileListShowsItsOwnZooms) {
    World world;
    // Zooms 5 and 6 appear nowhere in the list, so the output would give away a range taken from
    // the configuration.
    world.config.seed = testing::region(47.3, 47.4, 8.5, 8.6, 5, 6);
    // Zoom 10 comes before zoom 2, so neither the order of the list nor an order by text, where
    // "10" sorts before "2", would pass the check on the summary.
    testing::write_file(world.dir / "list.txt", "10/536/358\n2/2/1\n");
    const auto run = world.run({"--tiles", "list.txt", "--summary", "summary.json"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\nZoom    : 2\u201310\n"), std::string::npos) << run.out;
    const std::string summary = testing::read_file(world.dir / "summary.json");
    EXPECT_NE(summary.find("\"min_zoom\": 2,"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"max_zoom\": 10,"), std::string::npos) << summary;
    // Matched as text because the order of the keys matters here, and a JSON parser need not keep
    // it.
    EXPECT_NE(summary.find("\"planned_per_zoom\": {\n    \"2\": 1,\n    \"10\": 1\n  }"),
              std::string::npos)
        << summary;
}

}  // namespace
}  // namespace tolmir
