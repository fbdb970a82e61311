// The plan's outlines: read back into tiles, the rectangles of each zoom cover exactly the
// tiles the walk visits, and a zoom's feature carries the zoom's count. Made in slices, the
// document is the same; written to a file, it is refused past its bound and dropped on a stop,
// leaving nothing behind.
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
