// The plan's outlines: read back into tiles, the rectangles of each zoom cover exactly the
// tiles the walk visits, and a zoom's feature carries the zoom's count.
#include "tolmir/tiles/plan_geojson.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <vector>

#include "region/walk.hpp"
#include "support/tile_box.hpp"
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
    std::size_t rectangles = 0;
};

// Every tile inside the rectangles, checking that each is a closed, anticlockwise ring of
// five positions and that no tile lies in two of them.
Decoded decode(const std::string& text) {
    Decoded out;
    const auto doc = json::parse(text);
    EXPECT_EQ(doc.at("type"), "FeatureCollection");
    for (const auto& feature : doc.at("features")) {
        const unsigned z = feature.at("properties").at("zoom");
        EXPECT_FALSE(out.counts.contains(z)) << "a second feature of zoom " << z;
        out.counts[z] = feature.at("properties").at("tiles");
        EXPECT_EQ(feature.at("geometry").at("type"), "MultiPolygon");
        for (const auto& polygon : feature.at("geometry").at("coordinates")) {
            ++out.rectangles;
            EXPECT_EQ(polygon.size(), 1u);
            const auto& ring = polygon.at(0);
            EXPECT_EQ(ring.size(), 5u);
            EXPECT_EQ(ring.front(), ring.back());
            const double w = ring[0][0], s = ring[0][1], e = ring[1][0], n = ring[2][1];
            EXPECT_LT(w, e);
            EXPECT_LT(s, n);
            EXPECT_EQ(ring[1][1], s);
            EXPECT_EQ(ring[2][0], e);
            EXPECT_EQ(ring[3][0], w);
            EXPECT_EQ(ring[3][1], n);
            for (auto x = column_edge(w, z); x < column_edge(e, z); ++x) {
                for (auto y = row_edge(n, z); y < row_edge(s, z); ++y) {
                    EXPECT_TRUE(out.tiles.emplace(z, x, y).second)
                        << "tile " << z << "/" << x << "/" << y << " in two rectangles";
                }
            }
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

TEST(PlanGeojson, MergesColumnsWithTheSameRuns) {
    // A box is one rectangle per zoom, however many tiles it has.
    const auto box = box_tiles(testing::tile_box(14, 8000, 5000, 300, 200));
    EXPECT_EQ(decode(plan_geojson(*box)).rectangles, 1u);
    // The L of the test above: columns 3-4 give two rectangles, column 5 one, the lone tile one.
    std::vector<TileId> l_shape;
    for (std::uint32_t x : {3u, 4u}) {
        for (std::uint32_t y : {1u, 2u, 5u}) l_shape.push_back({5, x, y});
    }
    for (std::uint32_t y = 1; y <= 5; ++y) l_shape.push_back({5, 5, y});
    EXPECT_EQ(decode(plan_geojson(*listed(l_shape))).rectangles, 3u);
}

TEST(PlanGeojson, EmptyPlanIsAnEmptyCollection) {
    const auto empty = box_tiles(testing::region(47.37, 47.41, 8.0, 8.6, 10, 5));
    EXPECT_EQ(plan_geojson(*empty), "{\"type\":\"FeatureCollection\",\"features\":[]}\n");
}

}  // namespace
}  // namespace tolmir
