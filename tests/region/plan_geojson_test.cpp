// The plan's outlines: read back into tiles, the polygons of each zoom cover exactly the tiles
// the walk visits, once each, and a zoom's feature carries the zoom's count; GDAL finds every
// feature valid. Made in slices, the document is the same; written to a file, it is refused
// past its bound and dropped on a stop, leaving nothing behind.
#include "tolmir/tiles/plan_geojson.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "region/walk.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/tiles/part.hpp"
#include "tolmir/tiles/region.hpp"
#include "tolmir/tiles/tile_list.hpp"

namespace tolmir {
namespace {

using nlohmann::json;
using Tiles = std::set<std::tuple<unsigned, std::uint32_t, std::uint32_t>>;

constexpr double pi = 3.141592653589793;

// Column and row edges of a corner, rounded to the nearest edge.
std::uint32_t column_edge(double lon, unsigned z) {
    return static_cast<std::uint32_t>(std::lround((lon + 180.0) / 360.0 * std::ldexp(1.0, z)));
}
std::uint32_t row_edge(double lat, unsigned z) {
    const double ordinate = std::asinh(std::tan(lat * pi / 180.0));
    return static_cast<std::uint32_t>(std::lround((1.0 - ordinate / pi) / 2 * std::ldexp(1.0, z)));
}

struct Decoded {
    Tiles tiles;
    std::map<unsigned, std::uint64_t> counts;  // the features' `tiles`
    std::map<unsigned, std::int64_t> areas;    // twice the polygons' area, in tiles
    std::size_t polygons = 0;
    std::size_t holes = 0;
};

// A ring's corners in tile edges (rows growing south), checking that it is closed, has no
// repeated point and turns at every corner.
std::vector<std::pair<std::int64_t, std::int64_t>> corners(const json& ring, unsigned z) {
    EXPECT_GE(ring.size(), 5u);
    EXPECT_EQ(ring.front(), ring.back());
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
        out.emplace_back(column_edge(ring[i][0], z), row_edge(ring[i][1], z));
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto& a = out[i];
        const auto& b = out[(i + 1) % out.size()];
        const auto& c = out[(i + 2) % out.size()];
        EXPECT_NE(a, b) << "a repeated point";
        // Sides alternate between east-west and north-south.
        EXPECT_TRUE((a.first == b.first) != (b.first == c.first)) << "no turn at a corner";
        EXPECT_TRUE((a.first == b.first) != (a.second == b.second)) << "a slanted side";
    }
    return out;
}

// Twice the signed area in longitude/latitude terms: positive for an anticlockwise ring.
std::int64_t doubled_area(const std::vector<std::pair<std::int64_t, std::int64_t>>& ring) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const auto& [x0, y0] = ring[i];
        const auto& [x1, y1] = ring[(i + 1) % ring.size()];
        sum += x1 * y0 - x0 * y1;  // rows grow south
    }
    return sum;
}

// Every tile inside the polygons: the east-running sides below a tile, less the west-running
// ones, must count 1 for a tile of the outline and 0 elsewhere. Outer rings run anticlockwise,
// holes clockwise.
Decoded decode(const std::string& text) {
    Decoded out;
    const auto doc = json::parse(text);
    EXPECT_EQ(doc.at("type"), "FeatureCollection");
    for (const auto& feature : doc.at("features")) {
        const unsigned z = feature.at("properties").at("zoom");
        EXPECT_FALSE(out.counts.contains(z)) << "a second feature of zoom " << z;
        out.counts[z] = feature.at("properties").at("tiles");
        EXPECT_EQ(feature.at("geometry").at("type"), "MultiPolygon");
        // By column: the rows of sides, +1 running east, -1 running west.
        std::map<std::int64_t, std::map<std::int64_t, int>> sides;
        for (const auto& polygon : feature.at("geometry").at("coordinates")) {
            ++out.polygons;
            for (std::size_t r = 0; r < polygon.size(); ++r) {
                const auto ring = corners(polygon[r], z);
                const auto area = doubled_area(ring);
                if (r == 0) {
                    EXPECT_GT(area, 0) << "an outer ring that is not anticlockwise";
                } else {
                    EXPECT_LT(area, 0) << "a hole that is not clockwise";
                    ++out.holes;
                }
                out.areas[z] += area;
                for (std::size_t i = 0; i < ring.size(); ++i) {
                    const auto& [x0, y0] = ring[i];
                    const auto& [x1, y1] = ring[(i + 1) % ring.size()];
                    if (y0 != y1) continue;
                    for (auto x = std::min(x0, x1); x < std::max(x0, x1); ++x) {
                        sides[x][y0] += x1 > x0 ? 1 : -1;
                    }
                }
            }
        }
        for (const auto& [x, rows] : sides) {
            int depth = 0;
            for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
                const auto next = std::next(it);
                depth += it->second;
                EXPECT_TRUE(depth == 0 || depth == 1)
                    << "tiles of column " << x << " covered " << depth << " times";
                if (depth != 1 || next == rows.rend()) continue;
                for (auto y = next->first; y < it->first; ++y) {
                    EXPECT_TRUE(out.tiles.emplace(z, x, y).second);
                }
            }
            EXPECT_EQ(depth, 0);
        }
    }
    return out;
}

Tiles walked(const TileSet& set) {
    Tiles tiles;
    for (const auto& t : testing::walk(set)) {
        if (t.z >= 32 || (t.x < (1ull << t.z) && t.y < (1ull << t.z))) tiles.emplace(t.z, t.x, t.y);
    }
    return tiles;
}

std::shared_ptr<const TileSet> listed(const std::vector<TileId>& tiles) {
    auto list = std::make_shared<TileList>();
    for (const auto& t : tiles) EXPECT_TRUE(list->add(t));
    list->finish();
    return list_tiles(list);
}

TEST(PlanGeojson, CoversExactlyThePlansTilesWithOneFeaturePerZoom) {
    // An L with a hole, two columns with the same runs, rows touching across two runs, and
    // a lone tile: at zoom 5, columns 3 and 4 hold rows 1-2 and 5; column 5 rows 1-5.
    std::vector<TileId> l_shape;
    for (std::uint32_t x : {3u, 4u}) {
        for (std::uint32_t y : {1u, 2u, 5u}) l_shape.push_back({5, x, y});
    }
    for (std::uint32_t y = 1; y <= 5; ++y) l_shape.push_back({5, 5, y});
    l_shape.push_back({9, 511, 0});
    const Polygon triangle{{{{10.1, 45.1}, {11.3, 45.4}, {10.6, 46.2}, {10.1, 45.1}}}};
    const std::shared_ptr<const TileSet> region = region_tiles(make_region({triangle}), 6, 11);
    struct Case {
        const char* name;
        std::shared_ptr<const TileSet> set;
    };
    const Case cases[] = {
        {"box", box_tiles(testing::tile_box(12, 2140, 1430, 10, 6))},
        {"box over zooms", box_tiles(testing::region(47.37, 47.41, 8.0, 8.6, 10, 14))},
        {"tile list", listed(l_shape)},
        {"region", region},
        {"part of a region", part_of(region, 1, 3)},
        // East to longitude 180: the last column of each zoom lies outside the grid.
        {"box to 180", box_tiles(testing::region(-10, 10, 170, 180, 3, 5))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode(plan_geojson(*c.set));
        EXPECT_EQ(decoded.tiles, walked(*c.set));
        std::map<unsigned, std::uint64_t> counts;
        for (unsigned z = 0; z <= 255; ++z) {
            if (auto n = c.set->count_at(static_cast<std::uint8_t>(z)); n > 0) counts[z] = n;
        }
        EXPECT_EQ(decoded.counts, counts);
    }
}

// Tiles of zoom 8 drawn as rows of text from row 0 and column 0: '#' is a tile.
std::shared_ptr<const TileSet> drawn(const std::vector<std::string>& rows) {
    std::vector<TileId> tiles;
    for (std::uint32_t y = 0; y < rows.size(); ++y) {
        for (std::uint32_t x = 0; x < rows[y].size(); ++x) {
            if (rows[y][x] == '#') tiles.push_back({8, 100 + x, 100 + y});
        }
    }
    return listed(tiles);
}

std::vector<std::string> checkerboard(std::size_t n) {
    std::vector<std::string> rows(n, std::string(n, ' '));
    for (std::size_t y = 0; y < n; ++y) {
        for (std::size_t x = 0; x < n; ++x) rows[y][x] = (x + y) % 2 == 0 ? '#' : ' ';
    }
    return rows;
}

// A grid of n by n where each tile is drawn with the given chance, by a fixed sequence.
std::vector<std::string> scattered_grid(std::size_t n, unsigned percent, std::uint32_t seed) {
    std::vector<std::string> rows(n, std::string(n, ' '));
    for (auto& row : rows) {
        for (auto& c : row) {
            seed = seed * 1664525u + 1013904223u;
            if ((seed >> 8) % 100 < percent) c = '#';
        }
    }
    return rows;
}

// Each edge-connected group of tiles is one polygon, with a ring for each hole; tiles that
// meet at a corner only are apart, and a hole meeting its outer ring or another hole at a
// corner is a ring of its own. Every feature passes GDAL's validity check (GEOS).
struct Shape {
    const char* name;
    std::shared_ptr<const TileSet> set;
    std::size_t polygons;
    std::size_t holes;
};

std::vector<Shape> shapes() {
    const Polygon triangle{{{{10.1, 45.1}, {11.3, 45.4}, {10.6, 46.2}, {10.1, 45.1}}}};
    const Polygon lake{{{{7.0, 46.0}, {9.0, 46.0}, {9.0, 47.5}, {7.0, 47.5}, {7.0, 46.0}},
                        {{7.5, 46.5}, {8.2, 46.4}, {8.4, 47.0}, {7.6, 47.1}, {7.5, 46.5}}}};
    std::vector<TileId> scattered;
    for (std::uint32_t i = 0; i < 4000; ++i) {
        scattered.push_back({14, 3000 + i * 37 % 1999, 5000 + i * 91 % 1997});
    }
    return {
        {"one tile", drawn({"#"}), 1, 0},
        {"a box", box_tiles(testing::tile_box(14, 8000, 5000, 300, 200)), 1, 0},
        {"an L", drawn({"#  ", "#  ", "###"}), 1, 0},
        {"a ring with a hole", drawn({"###", "# #", "###"}), 1, 1},
        {"two tiles at a corner", drawn({"# ", " #"}), 2, 0},
        {"two tiles at a corner, the other way", drawn({" #", "# "}), 2, 0},
        {"a checkerboard", drawn(checkerboard(9)), 41, 0},
        {"four tiles around a gap", drawn({" # ", "# #", " # "}), 4, 0},
        {"a hole meeting the outer ring at a corner", drawn({"###", "# #", "## ", "#  "}), 1, 1},
        {"a hole meeting it the other way", drawn({"###", "# #", " ##"}), 1, 1},
        {"two holes meeting at a corner", drawn({"####", "# ##", "## #", "####"}), 1, 2},
        {"a tile inside a hole at a corner", drawn({"#####", "##  #", "# # #", "#   #", "#####"}),
         2, 1},
        {"a U closing in the east", drawn({"####", "#   ", "####"}), 1, 0},
        {"a comb", drawn({"#####", "# # #", "# # #"}), 1, 0},
        {"random tiles, a third", drawn(scattered_grid(24, 33, 1)), 0, 0},
        {"random tiles, a half", drawn(scattered_grid(24, 50, 2)), 0, 0},
        {"random tiles, two thirds", drawn(scattered_grid(24, 67, 3)), 0, 0},
        {"random tiles, most", drawn(scattered_grid(40, 85, 4)), 0, 0},
        {"a triangle region", region_tiles(make_region({triangle}), 6, 11), 0, 0},
        {"a region with a lake", region_tiles(make_region({lake}), 9, 12), 0, 0},
        {"a region over thousands of columns", region_tiles(make_region({triangle}), 14, 14), 0, 0},
        {"scattered tiles over thousands of columns", listed(scattered), 0, 0},
    };
}

TEST(PlanGeojson, TracesEachGroupOfTilesAsOnePolygonWithItsHoles) {
    for (const auto& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const auto decoded = decode(plan_geojson(*shape.set));
        const auto tiles = walked(*shape.set);
        EXPECT_EQ(decoded.tiles, tiles);
        std::int64_t area = 0;
        for (const auto& [z, doubled] : decoded.areas) area += doubled;
        EXPECT_EQ(area, 2 * static_cast<std::int64_t>(tiles.size()));
        if (shape.polygons > 0) {
            EXPECT_EQ(decoded.polygons, shape.polygons);
            EXPECT_EQ(decoded.holes, shape.holes);
        }
    }
}

TEST(PlanGeojson, EveryFeatureIsValidForGdal) {
    if (!std::filesystem::exists("/usr/bin/ogrinfo")) {
        GTEST_SKIP() << "ogrinfo is not installed (gdal-bin, scripts/install-deps)";
    }
    // The checker itself: rectangles that share a side are not a valid MultiPolygon.
    testing::TempDir dir;
    const auto path = dir / "plan.geojson";
    const auto check = [&](const std::string& text) {
        testing::write_file(path, text);
        auto r =
            testing::run_program({"/usr/bin/ogrinfo", "-ro", "-q", "-dialect", "sqlite", "-sql",
                                  "SELECT zoom, ST_IsValid(geometry) AS valid, "
                                  "ST_IsValidReason(geometry) AS reason FROM plan",
                                  path.string()});
        return r;
    };
    const auto shared = check(
        R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"zoom":1},)"
        R"("geometry":{"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,1],[0,0]]],)"
        R"([[[1,0],[2,0],[2,1],[1,1],[1,0]]]]}}]})");
    ASSERT_EQ(shared.status, 0) << shared.out << shared.err;
    if (shared.out.find("valid (Integer) = 0") == std::string::npos) {
        GTEST_SKIP() << "this GDAL has no ST_IsValid (SpatiaLite with GEOS): " << shared.out;
    }
    for (const auto& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const auto r = check(plan_geojson(*shape.set));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::size_t features = 0;
        for (std::size_t at = 0; (at = r.out.find("valid (Integer) = ", at)) != std::string::npos;
             ++at) {
            ++features;
            EXPECT_EQ(r.out.compare(at, 19, "valid (Integer) = 1"), 0) << r.out;
        }
        std::size_t zooms = 0;
        for (unsigned z = 0; z <= 255; ++z)
            zooms += shape.set->count_at(static_cast<std::uint8_t>(z)) > 0;
        EXPECT_EQ(features, zooms) << r.out;
    }
}

TEST(PlanGeojson, Zoom32ReachesTheGridsLastEdges) {
    // The east and south edges of zoom 32's last tiles lie at 2^32.
    const std::uint32_t last = 0xffffffffu;
    const auto doc = json::parse(
        plan_geojson(*listed({{32, last - 1, last}, {32, last, last}, {32, last, last - 1}})));
    const auto& polygons = doc.at("features").at(0).at("geometry").at("coordinates");
    ASSERT_EQ(polygons.size(), 1u);
    ASSERT_EQ(polygons[0].size(), 1u);
    const auto& ring = polygons[0][0];
    EXPECT_EQ(ring.size(), 7u);  // an L of six corners
    double east = -180, south = 90;
    for (const auto& p : ring) {
        east = std::max(east, p[0].get<double>());
        south = std::min(south, p[1].get<double>());
    }
    EXPECT_EQ(east, 180.0);
    EXPECT_EQ(south, -85.0511288);
}

TEST(PlanGeojson, EmptyPlanIsAnEmptyCollection) {
    const auto empty = box_tiles(testing::region(47.37, 47.41, 8.0, 8.6, 10, 5));
    EXPECT_EQ(plan_geojson(*empty), "{\"type\":\"FeatureCollection\",\"features\":[]}\n");
}

// Plans whose documents span several zooms, columns with several runs, merged blocks and
// zooms with no tile in the grid.
std::vector<std::pair<const char*, std::shared_ptr<const TileSet>>> sliced_plans() {
    const Polygon triangle{{{{10.1, 45.1}, {11.3, 45.4}, {10.6, 46.2}, {10.1, 45.1}}}};
    std::vector<TileId> scattered;
    for (std::uint32_t i = 0; i < 300; ++i)
        scattered.push_back({12, 1000 + i % 23, 900 + i * 7 % 41});
    return {
        {"box over zooms", box_tiles(testing::region(47.37, 47.41, 8.0, 8.6, 10, 14))},
        {"region", region_tiles(make_region({triangle}), 6, 11)},
        {"scattered list", listed(scattered)},
        {"box to 180", box_tiles(testing::region(-10, 10, 170, 180, 3, 5))},
        {"empty", box_tiles(testing::region(47.37, 47.41, 8.0, 8.6, 10, 5))},
    };
}

TEST(PlanGeojson, SlicesMakeTheWholeDocument) {
    struct Slice {
        std::size_t columns;
        std::size_t out_bytes;
    };
    const Slice slices[] = {{1, std::numeric_limits<std::size_t>::max()}, {3, 1}, {7, 500}};
    for (const auto& [name, set] : sliced_plans()) {
        const auto whole = plan_geojson(*set);
        for (const auto& slice : slices) {
            SCOPED_TRACE(::testing::Message() << name << ", " << slice.columns << " columns, "
                                              << slice.out_bytes << " bytes");
            PlanGeojson document(*set);
            std::string text;
            std::size_t calls = 0;
            auto step = PlanGeojson::Step::more;
            while (step == PlanGeojson::Step::more && calls < 1'000'000) {
                step = document.next(text, slice.columns, slice.out_bytes);
                ++calls;
            }
            EXPECT_EQ(step, PlanGeojson::Step::done);
            EXPECT_EQ(text, whole);
            EXPECT_EQ(document.bytes(), whole.size());
        }
    }
}

std::vector<std::filesystem::path> entries(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) found.push_back(entry);
    return found;
}

TEST(PlanGeojson, WritesTheDocumentInPiecesUpToItsBound) {
    // 4,000 scattered tiles: a document of several pieces of the file.
    std::vector<TileId> scattered;
    for (std::uint32_t i = 0; i < 4000; ++i) {
        scattered.push_back({14, 3000 + i * 37 % 1999, 5000 + i * 91 % 1997});
    }
    const auto set = listed(scattered);
    const auto whole = plan_geojson(*set);
    ASSERT_GT(whole.size(), 300'000u);
    struct Case {
        const char* name;
        std::uint64_t max_bytes;
        bool written;
    };
    const Case cases[] = {
        {"at its bound", whole.size(), true},
        {"a byte past its bound", whole.size() - 1, false},
        {"far past its bound", 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto path = dir / "plan.geojson";
        auto runtime = Runtime::create();
        ASSERT_TRUE(runtime);
        StopSource stop((*runtime)->executor());
        const auto written =
            (*runtime)->block_on(write_plan_geojson(path, *set, stop, c.max_bytes));
        if (c.written) {
            ASSERT_TRUE(written) << written.error().message;
            EXPECT_TRUE(*written);
            EXPECT_EQ(testing::read_file(path), whole);
            EXPECT_EQ(entries(dir.path()), std::vector<std::filesystem::path>{path});
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().message.rfind(
                          path.string() + ": the plan's outline would pass " +
                              std::to_string(c.max_bytes) + " bytes (at zoom 14); ",
                          0),
                      0u)
                << written.error().message;
            EXPECT_EQ(entries(dir.path()), std::vector<std::filesystem::path>{});
        }
    }
}

TEST(PlanGeojson, RingsHeldCountTowardsTheBound) {
    // One zoom of one polygon: its rings are held until the last column, and the refusal
    // comes once they would pass the bound, long before their text is written.
    const Polygon triangle{{{{10.1, 45.1}, {11.3, 45.4}, {10.6, 46.2}, {10.1, 45.1}}}};
    const auto set = region_tiles(make_region({triangle}), 15, 15);
    const auto whole = plan_geojson(*set);
    ASSERT_EQ(decode(whole).polygons, 1u);
    PlanGeojson document(*set, whole.size() * 3 / 4);
    std::string text;
    std::size_t calls = 0;
    auto step = PlanGeojson::Step::more;
    while (step == PlanGeojson::Step::more && calls < 1'000'000) {
        step = document.next(text, 1, std::numeric_limits<std::size_t>::max());
        ++calls;
    }
    EXPECT_EQ(step, PlanGeojson::Step::too_large);
    EXPECT_LT(text.size(), whole.size() / 10);
}

TEST(PlanGeojson, AStopLeavesNoFile) {
    // Far more columns than one slice, so that the stop comes while the outline is made.
    const auto set = box_tiles(testing::region(-60, 60, -170, 170, 0, 22));
    struct Case {
        const char* name;
        bool before;
    };
    for (const auto& c : {Case{"stop before", true}, Case{"stop while writing", false}}) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto runtime = Runtime::create();
        ASSERT_TRUE(runtime);
        StopSource stop((*runtime)->executor());
        if (c.before) stop.request();
        // A second task on the reactor, as a signal's handler would be: it gets its turn once
        // the writer yields.
        bool requested_by_task = false;
        asio::co_spawn((*runtime)->executor(),
                       [&]() -> asio::awaitable<void> {
                           co_await asio::post((*runtime)->executor(), asio::use_awaitable);
                           requested_by_task = !stop.requested();
                           stop.request();
                       },
                       asio::detached);
        const auto written =
            (*runtime)->block_on(write_plan_geojson(dir / "plan.geojson", *set, stop));
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_FALSE(*written);
        EXPECT_EQ(requested_by_task, !c.before);
        EXPECT_EQ(entries(dir.path()), std::vector<std::filesystem::path>{});
    }
}

}  // namespace
}  // namespace tolmir
