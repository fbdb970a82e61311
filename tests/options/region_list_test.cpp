// The program with --region, --tiles and --failed-tiles: what it fetches, what its plan says,
// and how it refuses bad input before any request.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "options/seed_dir.hpp"
#include "support/sqlite_rows.hpp"
#include "support/tile_box.hpp"
#include "tolmir/tiles/tiles.hpp"

namespace tolmir {
namespace {

using testing::SeedDir;
using testing::Tile;

// Bounds in degrees, used for the two halves of the L as well as for the area of a tile.
struct Rect {
    double min_lon, min_lat, max_lon, max_lat;
};

// An L over Zurich: the box lon 8.0-8.6, lat 47.0-47.6 without its north-east quarter. No
// vertex lies on a tile boundary at zooms 11 and 12.
const Rect l_bottom{8.0, 47.0, 8.6, 47.3};
// Starts at the latitude where l_bottom ends, so that the two rectangles together cover the L
// without overlapping.
const Rect l_left{8.0, 47.3, 8.3, 47.6};
// GeoJSON positions are longitude first, then latitude, and the ring repeats its first position at
// the end to be closed.
constexpr const char* l_shape = R"({"type": "Feature", "properties": {}, "geometry": {
  "type": "Polygon",
  "coordinates": [[[8.0, 47.0], [8.6, 47.0], [8.6, 47.3], [8.3, 47.3], [8.3, 47.6],
                   [8.0, 47.6], [8.0, 47.0]]]}})";

// Latitude of the upper edge of row `y`, by the inverse of the Web Mercator projection. Rows count
// from the north: at zoom 1, y = 0 gives about 85.05, y = 1 the equator and y = 2 about -85.05.
double lat_of_row(double y, unsigned z) {
    return std::atan(std::sinh(M_PI * (1 - 2 * y / std::ldexp(1.0, static_cast<int>(z))))) * 180.0 /
           M_PI;
}
// Longitude of the left edge of column `x`: at zoom 1, x = 1 gives 0.5 * 360 - 180 = 0.
double lon_of_column(double x, unsigned z) {
    return x / std::ldexp(1.0, static_cast<int>(z)) * 360.0 - 180.0;
}

// Brute force: every tile of the bounding box whose area overlaps one of the L's rectangles.
std::multiset<Tile> l_tiles(unsigned min_zoom, unsigned max_zoom) {
    std::multiset<Tile> tiles;
    for (unsigned z = min_zoom; z <= max_zoom; ++z) {
        const auto zoom = static_cast<std::uint8_t>(z);
        // The north-west corner gives the lowest column and row, since rows grow southwards, and
        // the south-east corner below gives the highest. Both ends belong to the box, hence the <=
        // in the loops.
        const auto [x0, y0] = deg2num(47.6, 8.0, zoom);
        const auto [x1, y1] = deg2num(47.0, 8.6, zoom);
        for (auto x = x0; x <= x1; ++x) {
            for (auto y = y0; y <= y1; ++y) {
                // The southern edge of a row is the upper edge of the next one, so y + 1 gives the
                // lower latitude.
                const Rect tile{lon_of_column(x, z), lat_of_row(y + 1, z), lon_of_column(x + 1, z),
                                lat_of_row(y, z)};
                for (const Rect& part : {l_bottom, l_left}) {
                    // The comparisons are strict: a tile that only touches a rectangle along an
                    // edge does not overlap it.
                    if (tile.min_lon < part.max_lon && part.min_lon < tile.max_lon &&
                        tile.min_lat < part.max_lat && part.min_lat < tile.max_lat) {
                        tiles.emplace(z, x, y);
                        // A tile that reaches into both rectangles must be added once; the
                        // multiset would keep it twice and the expected count would be too high.
                        break;
                    }
                }
            }
        }
    }
    return tiles;
}

TEST(RegionOption, SeedsExactlyThePolygonsTiles) {
    SeedDir seed;
    // The box is the L's own bounding box, so the later run without --region shows how many tiles
    // the polygon saves.
    seed.config.seed = testing::region(47.0, 47.6, 8.0, 8.6, 11, 12);
    seed.config.seed.parallelism = 4;
    testing::write_file(seed.path("l.geojson"), l_shape);

    const auto expected = l_tiles(11, 12);
    const auto run = seed.run({"--region", "l.geojson"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Counts the raw requests, including any whose path is not a tile's and which requested_tiles
    // would drop.
    EXPECT_EQ(seed.upstream.requests().size(), expected.size());
    EXPECT_EQ(testing::tile_lines(testing::requested_tiles(seed.upstream)),
              testing::tile_lines(expected));

    // The L leaves out tiles that its box holds; the plan counts the L's.
    const auto box = seed.run({"--dry-run"});
    // The prefix "Tiles   : " is 10 characters long.
    const auto box_count = std::stoull(testing::line_starting(box.out, "Tiles   : ").substr(10));
    // The margin makes sure that the L and its box differ clearly; otherwise a program that
    // ignored the polygon could pass the checks above.
    EXPECT_GT(box_count, expected.size() + 10);
    EXPECT_EQ(testing::line_starting(run.out, "Region  : "),
              "Region  : polygon l.geojson (1 rings), bbox lat 47.0\u201347.6, lon 8.0\u20138.6");
    EXPECT_EQ(testing::line_starting(run.out, "Tiles   : "),
              fmt::format("Tiles   : {}", expected.size()));
    EXPECT_EQ(testing::line_starting(run.out, "Seed complete: "),
              fmt::format("Seed complete: {} downloaded, 0 skipped, 0 failed", expected.size()));
    EXPECT_EQ(testing::tile_rows(seed.db()), static_cast<std::int64_t>(expected.size()));
}

TEST(RegionOption, BadFileIsAnErrorBeforeAnyRequest) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no such file
        const char* says;
    };
    // Each input is meant to break one rule. The ring of three positions is closed, so only its
    // length is wrong, and the crossing ring is closed and long enough, but two of its sides meet
    // at 8.25, 47.25.
    const Case cases[] = {
        {"not JSON", "{\"type\": \"Polygon\",\n  \"coordinates\": [[[8, 47]",
         "not JSON: line 2, column"},
        {"no polygon", R"({"type": "Point", "coordinates": [8.0, 47.0]})", "no Polygon"},
        {"an empty collection", R"({"type": "FeatureCollection", "features": []})", "no Polygon"},
        {"an open ring",
         R"({"type": "Polygon", "coordinates": [[[8,47],[8.5,47],[8.5,47.5],[8,47.5]]]})",
         "not closed"},
        {"a ring of three positions",
         R"({"type": "Polygon", "coordinates": [[[8,47],[8.5,47],[8,47]]]})", "at least 4"},
        {"a ring that crosses itself",
         R"({"type": "Polygon", "coordinates": [[[8,47],[8.5,47.5],[8.5,47],[8,47.5],[8,47]]]})",
         "crosses itself"},
        {"a latitude out of range",
         R"({"type": "Polygon", "coordinates": [[[8,47],[8.5,47],[8.5,95],[8,47]]]})",
         "latitude 95 is outside"},
        {"a missing file", nullptr, "No such file"},
    };
    SeedDir seed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = "bad.geojson";
        // All cases use the same name, so the previous file has to go, or the case of the missing
        // file would read it.
        std::filesystem::remove(seed.path(file));
        if (c.text) testing::write_file(seed.path(file), c.text);
        const auto run = seed.run({"--region", file});
        // Status 1, not the 2 of a command-line error: the option is well formed and it is the
        // file that cannot be used.
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find("Failed to read region \"bad.geojson\""), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // line_starting gives an empty string when no line matches, so this says that no plan was
        // printed.
        EXPECT_EQ(testing::line_starting(run.out, "Tiles   : "), "");
        // The records are not cleared between cases, so zero here covers the cases before this one
        // too.
        EXPECT_EQ(seed.upstream.request_count(), 0u);
    }
}

// Twelve tiles, three of which fail; their list re-seeds exactly them.
TEST(TileListOption, FailedTilesRoundTrip) {
    SeedDir seed;
    seed.config.seed = testing::tile_box(12, 2140, 1430, 4, 3);
    seed.config.seed.parallelism = 3;
    // Three tiles of the 4 x 3 box, in different columns and rows. As a multiset it compares
    // directly with what requested_tiles and listed_tiles return.
    const std::multiset<Tile> failing{{12, 2140, 1431}, {12, 2142, 1430}, {12, 2143, 1432}};
    for (const auto& [z, x, y] : failing) {
        seed.upstream.script(fmt::format("/{}/{}/{}.png", z, x, y), {{500, "down", {}, {}, false}});
    }

    const auto first = seed.run({"--failed-tiles", "failed.txt"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(testing::line_starting(first.out, "Seed complete: "),
              "Seed complete: 9 downloaded, 0 skipped, 3 failed");
    // In the order the tasks ended, which retries make vary.
    EXPECT_EQ(testing::listed_tiles(testing::read_file(seed.path("failed.txt"))), failing);

    // Drops the twelve requests of the first run, so that the comparison below sees only those of
    // the second.
    seed.upstream.clear_records();
    for (const auto& [z, x, y] : failing) {
        seed.upstream.script(fmt::format("/{}/{}/{}.png", z, x, y), {{200, "late", {}, {}, false}});
    }
    // The same file is read and written, so the program must have read the list before it empties
    // the file for the new failures.
    const auto second = seed.run({"--tiles", "failed.txt", "--failed-tiles", "failed.txt"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(testing::requested_tiles(seed.upstream), failing);
    EXPECT_EQ(testing::line_starting(second.out, "Tiles   : "), "Tiles   : 3");
    EXPECT_EQ(testing::line_starting(second.out, "Seed complete: "),
              "Seed complete: 3 downloaded, 0 skipped, 0 failed");
    // Nothing failed this time: the list is rewritten empty.
    EXPECT_TRUE(std::filesystem::exists(seed.path("failed.txt")));
    EXPECT_EQ(testing::read_file(seed.path("failed.txt")), "");
    // Nine tiles from the first run and three from the second.
    EXPECT_EQ(testing::tile_rows(seed.db()), 12);
}

// Comments, blank lines, duplicates and zooms outside the configured range, from a pipe.
TEST(TileListOption, ReadsStandardInputAndCountsDistinctTiles) {
    SeedDir seed;
    seed.config.seed = testing::tile_box(12, 2140, 1430, 1, 1);
    // The doubled backslashes leave \n and \r as text for the shell's printf to expand. The list
    // goes between single quotes as printf's format, so it must hold neither a quote nor a percent
    // sign.
    const std::string list =
        "# expired tiles\\n\\n12/2140/1430\\n 3/4/2 \\r\\n12/2140/1430\\n0/0/0\\n";
    const auto run = seed.run_with_stdin("printf '" + list + "'", {"--tiles", "-"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(testing::line_starting(run.out, "Tiles   : "), "Tiles   : 3");
    // The tile listed twice is requested once, and 0/0/0 and 3/4/2 are fetched although the
    // configured box holds neither.
    EXPECT_EQ(testing::requested_tiles(seed.upstream),
              (std::multiset<Tile>{{0, 0, 0}, {3, 4, 2}, {12, 2140, 1430}}));
    EXPECT_EQ(testing::line_starting(run.out, "Seed complete: "),
              "Seed complete: 3 downloaded, 0 skipped, 0 failed");
}

TEST(TileListOption, BadLineIsAnErrorNamingItBeforeAnyRequest) {
    struct Case {
        const char* text;
        const char* line;
    };
    const Case cases[] = {
        {"12/2140/1430\n12/abc/1430\n", "line 2"},
        {"# ok\n\n1/0/0\n2/4/0\n", "line 4"},
        {"2/0/4\n", "line 1"},
        {"1/0/0\n1/0\n", "line 2"},
        {"1/0/0/0\n", "line 1"},
        {"33/0/0\n", "line 1"},
        {"-1/0/0\n", "line 1"},
        {"1/0/0 2/0/0\n", "line 1"},
    };
    SeedDir seed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testing::write_file(seed.path("list.txt"), c.text);
        const auto run = seed.run({"--tiles", "list.txt"});
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find(std::string("Failed to read tile list \"list.txt\": ") + c.line),
                  std::string::npos)
            << run.err;
        // Some lists begin with valid tiles, and these must not be fetched either: the whole list
        // is checked first.
        EXPECT_EQ(seed.upstream.request_count(), 0u);
    }
    const auto missing = seed.run({"--tiles", "none.txt"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("none.txt"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace tolmir
