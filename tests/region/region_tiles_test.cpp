// The polygon's tiles against a brute force that decides each tile on its own: the tile's
// extent in degrees comes from bisecting deg2num, and the closed region meets it when a
// vertex lies in it, an edge passes through it, or its centre lies inside the region.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "region/walk.hpp"
#include "support/tile_box.hpp"
#include "tolmir/tiles/region.hpp"
#include "tolmir/tiles/region_check.hpp"
#include "tolmir/tiles/tiles.hpp"

namespace tolmir {
namespace {

using testing::walk;

constexpr double inf = std::numeric_limits<double>::infinity();

// The boundary between doubles where `at_least` turns from false (at `lo`) to true (at
// `hi`), by halving the interval until the two are neighbours; returns the last true one.
template <class Pred>
double bisect(double lo, double hi, Pred at_least) {
    for (;;) {
        double mid = lo + (hi - lo) / 2;
        if (mid == lo || mid == hi) mid = std::nextafter(lo, hi);
        if (mid == hi) return hi;
        (at_least(mid) ? hi : lo) = mid;
    }
}

// The smallest double longitude in column x or east of it.
double column_start(std::uint64_t x, std::uint8_t z) {
    if (deg2num(0, -200, z).first >= x) return -200;
    return bisect(-200, 200, [&](double lon) { return deg2num(0, lon, z).first >= x; });
}

// The largest double latitude in row y or south of it.
double row_start(std::uint64_t y, std::uint8_t z) {
    if (deg2num(90, 0, z).second >= y) return 90;
    return bisect(90, -90, [&](double lat) { return deg2num(lat, 0, z).second >= y; });
}

struct Box {
    double west, east, south, north;  // closed
    bool contains(const LonLat& p) const {
        return p.lon >= west && p.lon <= east && p.lat >= south && p.lat <= north;
    }
};

// Liang-Barsky: does the segment meet the closed box? The clip's rounding can let a segment
// that ends on a box edge seem to reach into it, so a point of the clipped part (an end of the
// segment itself when the part shrinks to one) must lie in the box.
bool segment_meets(const LonLat& a, const LonLat& b, const Box& box) {
    double t0 = 0;
    double t1 = 1;
    const double dx = b.lon - a.lon;
    const double dy = b.lat - a.lat;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a.lon - box.west, box.east - a.lon, a.lat - box.south, box.north - a.lat};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0) {
            if (q[i] < 0) return false;
            continue;
        }
        const double r = q[i] / p[i];
        if (p[i] < 0) {
            t0 = std::max(t0, r);
        } else {
            t1 = std::min(t1, r);
        }
        if (t0 > t1) return false;
    }
    const double t = (t0 + t1) / 2;
    if (t == 0) return box.contains(a);
    if (t == 1) return box.contains(b);
    return box.contains({a.lon + t * dx, a.lat + t * dy});
}

// Even-odd crossing test of one ring; `p` is never on the ring in the cases below.
bool inside_ring(const Ring& ring, const LonLat& p) {
    bool inside = false;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
        const LonLat& a = ring[i];
        const LonLat& b = ring[i + 1];
        if ((a.lat > p.lat) != (b.lat > p.lat)) {
            const double lon = a.lon + (p.lat - a.lat) / (b.lat - a.lat) * (b.lon - a.lon);
            if (p.lon < lon) inside = !inside;
        }
    }
    return inside;
}

bool inside_region(const Region& region, const LonLat& p) {
    return std::any_of(region.polygons.begin(), region.polygons.end(), [&](const Polygon& poly) {
        if (!inside_ring(poly.rings[0], p)) return false;
        return std::none_of(poly.rings.begin() + 1, poly.rings.end(),
                            [&](const Ring& hole) { return inside_ring(hole, p); });
    });
}

bool region_meets(const Region& region, const Box& box) {
    for (const Polygon& poly : region.polygons) {
        for (const Ring& ring : poly.rings) {
            for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
                if (box.contains(ring[i]) || segment_meets(ring[i], ring[i + 1], box)) return true;
            }
        }
    }
    return inside_region(region, {(box.west + box.east) / 2, (box.south + box.north) / 2});
}

// Every tile of the bbox's tile rectangle that the region meets. A tile holds the doubles
// from its first column's longitude up to the next column's, excluded, and from its row's
// first latitude down to the next row's, excluded: the closed box of those doubles.
std::vector<TileId> brute_force(const Region& region, std::uint8_t z) {
    const auto [x_lo, y_lo] = deg2num(region.max_lat, region.min_lon, z);
    const auto [x_hi, y_hi] = deg2num(region.min_lat, region.max_lon, z);
    std::vector<double> row_starts;
    for (std::uint64_t y = y_lo; y <= y_hi + 1; ++y) row_starts.push_back(row_start(y, z));
    std::vector<TileId> tiles;
    for (std::uint64_t x = x_lo; x <= x_hi; ++x) {
        const double west = column_start(x, z);
        const double east = std::nextafter(column_start(x + 1, z), -inf);
        for (std::uint64_t y = y_lo; y <= y_hi; ++y) {
            const double north = row_starts[y - y_lo];
            const double south = std::nextafter(row_starts[y - y_lo + 1], inf);
            if (region_meets(region, Box{west, east, south, north})) {
                tiles.push_back(
                    TileId{z, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)});
            }
        }
    }
    return tiles;
}

Ring rect(double west, double south, double east, double north) {
    return {{west, south}, {east, south}, {east, north}, {west, north}, {west, south}};
}

Polygon poly(std::vector<Ring> rings) { return Polygon{std::move(rings)}; }

// Tile corners at zoom 10, which are corners at every higher zoom too.
double lon10(std::uint64_t x) { return column_start(x, 10); }
double lat10(std::uint64_t y) { return row_start(y, 10); }

struct Case {
    std::string what;
    std::vector<Polygon> polygons;
};

std::vector<Case> cases() {
    // Column 540 and row 368 of zoom 10 start at about 9.84 E and 45.09 N.
    const double cx = lon10(540);
    const double cy = lat10(368);
    return {
        {"triangle", {poly({{{10.1, 45.1}, {11.3, 45.4}, {10.6, 46.2}, {10.1, 45.1}}})}},
        {"clockwise triangle", {poly({{{10.1, 45.1}, {10.6, 46.2}, {11.3, 45.4}, {10.1, 45.1}}})}},
        {"L-shape",
         {poly({{{10, 45}, {11, 45}, {11, 45.3}, {10.3, 45.3}, {10.3, 46}, {10, 46}, {10, 45}}})}},
        {"ring with a hole", {poly({rect(10, 45, 11, 46), rect(10.3, 45.7, 10.7, 45.3)})}},
        {"multipolygon, apart and overlapping",
         {poly({rect(10, 45, 10.4, 45.4)}), poly({rect(10.2, 45.2, 10.9, 45.5)}),
          poly({{{11.5, 46}, {12, 46.5}, {11.5, 46.6}, {11.5, 46}}})}},
        {"polygon over another's hole",
         {poly({rect(10, 45, 11, 46), rect(10.2, 45.2, 10.8, 45.8)}),
          poly({rect(10.4, 45.4, 10.6, 45.6)})}},
        {"triangle north-west of a tile corner",
         {poly({{{cx, cy}, {cx - 0.3, cy + 0.1}, {cx - 0.1, cy + 0.3}, {cx, cy}}})}},
        {"triangle south-east of a tile corner",
         {poly({{{cx, cy}, {cx + 0.1, cy - 0.3}, {cx + 0.3, cy - 0.1}, {cx, cy}}})}},
        {"triangle north-east of a tile corner",
         {poly({{{cx, cy}, {cx + 0.3, cy + 0.1}, {cx + 0.1, cy + 0.3}, {cx, cy}}})}},
        {"diamond with a vertex on a corner",
         {poly(
             {{{cx, cy - 0.2}, {cx + 0.2, cy}, {cx, cy + 0.2}, {cx - 0.2, cy}, {cx, cy - 0.2}}})}},
        {"rectangle on tile boundaries",
         {poly({rect(lon10(540), lat10(372), lon10(543), lat10(368))})}},
        {"boundary-hugging L",
         {poly({{{lon10(540), lat10(372)},
                 {lon10(543), lat10(372)},
                 {lon10(543), lat10(370)},
                 {lon10(541), lat10(370)},
                 {lon10(541), lat10(368)},
                 {lon10(540), lat10(368)},
                 {lon10(540), lat10(372)}}})}},
        {"thin sliver", {poly({{{10.05, 45.05}, {10.95, 45.06}, {10.95, 45.07}, {10.05, 45.05}}})}},
        {"inside one tile", {poly({rect(10.001, 45.001, 10.002, 45.002)})}},
        {"across the equator and the prime meridian", {poly({rect(-0.7, -0.4, 0.3, 0.6)})}},
        {"at the antimeridian", {poly({{{179.2, 10}, {180, 10}, {180, 11}, {179.2, 10}}})}},
        {"south of the Mercator limit", {poly({rect(20, -86, 21.5, -84.8)})}},
    };
}

TEST(RegionTiles, MatchesBruteForceTileForTile) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const Region region = make_region(c.polygons);
        for (std::uint8_t z : {0, 3, 8, 10, 11, 12}) {
            SCOPED_TRACE("zoom " + std::to_string(z));
            const auto set = region_tiles(region, z, z);
            const std::vector<TileId> walked = walk(*set);
            const std::vector<TileId> expected = brute_force(region, z);
            EXPECT_EQ(walked, expected);
            EXPECT_EQ(set->count(), walked.size());
            EXPECT_EQ(set->count_at(z), walked.size());
        }
    }
}

TEST(RegionTiles, RandomPolygonsMatchBruteForce) {
    // Star-shaped rings anywhere on the map, a third of their coordinates moved onto tile
    // boundaries of zoom 9; the moves make some rings cross themselves, which are skipped as
    // the reader would refuse them.
    std::uint64_t state = 12345;
    const auto random = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    int tried = 0;
    for (int i = 0; i < 600; ++i) {
        const int n = 3 + static_cast<int>(random() * 40);
        const double cx = -170 + random() * 340;
        const double cy = -80 + random() * 160;
        const double size = 0.05 + random() * 2;
        Ring ring;
        for (int k = 0; k < n; ++k) {
            const double a = 6.283185307179586 * (k + 0.8 * random()) / n;
            const double r = size * (0.2 + random());
            double lon = cx + r * std::cos(a);
            double lat = cy + r * std::sin(a);
            if (random() < 0.3) lon = column_start(deg2num(0, lon, 9).first, 9);
            if (random() < 0.3) lat = row_start(deg2num(lat, 0, 9).second, 9);
            if (ring.empty() || ring.back() != LonLat{lon, lat}) ring.push_back({lon, lat});
        }
        ring.push_back(ring.front());
        const Region region = make_region({poly({ring})});
        if (ring.size() < 4 || detail::polygon_problem(region.polygons[0])) continue;
        ++tried;
        for (std::uint8_t z : {5, 9, 11}) {
            SCOPED_TRACE("polygon " + std::to_string(i) + ", zoom " + std::to_string(z));
            const auto set = region_tiles(region, z, z);
            const std::vector<TileId> walked = walk(*set);
            EXPECT_EQ(walked, brute_force(region, z));
            EXPECT_EQ(set->count(), walked.size());
        }
    }
    EXPECT_GT(tried, 150);
}

TEST(RegionTiles, CornerTilesAreDecidedSouthEast) {
    // The triangles' shared vertex lies on the corner of four tiles and belongs to the one
    // south-east of it, whatever side the triangle lies on.
    const double cx = lon10(540);
    const double cy = lat10(368);
    const auto set = region_tiles(
        make_region({poly({{{cx, cy}, {cx - 0.3, cy + 0.1}, {cx - 0.1, cy + 0.3}, {cx, cy}}})}), 10,
        10);
    const std::vector<TileId> tiles = walk(*set);
    EXPECT_NE(std::find(tiles.begin(), tiles.end(), TileId{10, 540, 368}), tiles.end());
    EXPECT_EQ(std::find(tiles.begin(), tiles.end(), TileId{10, 539, 368}), tiles.end());
    EXPECT_EQ(std::find(tiles.begin(), tiles.end(), TileId{10, 540, 367}), tiles.end());
}

TEST(RegionTiles, RectangleGivesTheBoxTiles) {
    struct Rect {
        std::string what;
        double min_lat, max_lat, min_lon, max_lon;
    };
    const Rect rects[] = {
        {"ordinary", 10, 12.5, 20, 23},
        {"edges on zoom-10 boundaries", lat10(372), lat10(368), lon10(540), lon10(543)},
        {"east edge on a boundary", 45.2, 45.8, 9.9, lon10(543)},
        {"south edge on a boundary", lat10(372), 45.8, 9.9, 10.3},
        {"on the equator and the prime meridian", 0, 1, 0, 1},
        {"up to longitude 180", -10, 10, 170, 180},
        {"from longitude -180", -10, 10, -180, -170},
        {"into the rows past the Mercator limit", -89, -80, 0, 10},
        {"a degree wide", 47.37, 47.41, 8, 8.6},
    };
    for (const Rect& r : rects) {
        SCOPED_TRACE(r.what);
        const Region region =
            make_region({poly({rect(r.min_lon, r.min_lat, r.max_lon, r.max_lat)})});
        const SeedConfig seed =
            tolmir::testing::region(r.min_lat, r.max_lat, r.min_lon, r.max_lon, 0, 12);
        const auto box = box_tiles(seed);
        const auto polygon = region_tiles(region, 0, 12);
        EXPECT_EQ(walk(*polygon), walk(*box));
        EXPECT_EQ(polygon->count(), box->count());
        for (std::uint8_t z = 0; z <= 12; ++z) EXPECT_EQ(polygon->count_at(z), box->count_at(z));
    }
}

TEST(RegionTiles, CountsPerZoomAndSaturatedZooms) {
    const Region region = make_region({poly({rect(10, 45, 11, 46)})});
    // Reversed zooms plan nothing.
    const auto none = region_tiles(region, 5, 4);
    EXPECT_EQ(none->count(), 0u);
    EXPECT_TRUE(walk(*none).empty());
    // Above zoom 32 columns and rows saturate to 2^32 - 1, as deg2num has them: one tile.
    const auto deep = region_tiles(region, 40, 41);
    EXPECT_EQ(deep->count(), 2u);
    EXPECT_EQ(deep->count_at(40), 1u);
    EXPECT_EQ(deep->count_at(39), 0u);
    const std::vector<TileId> tiles = walk(*deep);
    ASSERT_EQ(tiles.size(), 2u);
    EXPECT_EQ(tiles[0], (TileId{40, 4294967295u, 4294967295u}));
}

TEST(RegionTiles, ReachingTheSouthPoleTakesTheBoxRows) {
    // As for the box, latitude -90 is row 2^32 - 1 at every zoom, so the one column of zoom 0
    // holds every row from 0 on.
    const auto set = region_tiles(make_region({poly({rect(0, -90, 1, 0)})}), 0, 0);
    EXPECT_EQ(set->count(), 4294967296u);
    auto cursor = set->runs();
    ColumnRun run;
    ASSERT_TRUE(cursor->next(run));
    EXPECT_EQ(run.y_lo, 0u);
    EXPECT_EQ(run.y_hi, 4294967295u);
    EXPECT_FALSE(cursor->next(run));
}

}  // namespace
}  // namespace tolmir
