// The tiles of a polygon region, column by column.
//
// Column x of zoom z holds the longitudes [W(x), W(x + 1)), where W(x) is the smallest double
// whose column (by deg2num) is at least x: deg2num's column never decreases as the longitude
// grows, so a point on a column boundary falls into the column east of it, as the box's
// corners do. Within one column, the region's points lie on three kinds of sets:
//   - the parts of its edges inside the column: each runs from its west end (a vertex in the
//     column, or its crossing with longitude W(x)) to its east end (a vertex, or its crossing
//     with W(x + 1), which itself belongs to the next column);
//   - the interior seen on the line just east of W(x): moving west from any point of the
//     region inside the column, one leaves the region on an edge or reaches that line, so
//     these two cover every point.
// Their latitudes, converted with deg2num, give the column's rows; the union of their row
// ranges is the column's tiles. The count and the walk run this same sweep, so they agree
// tile for tile.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "tolmir/tiles/region.hpp"
#include "tolmir/tiles/tiles.hpp"

namespace tolmir {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr double inf = std::numeric_limits<double>::infinity();

std::uint32_t column_of(double lon, std::uint8_t z) { return deg2num(0.0, lon, z).first; }
std::uint32_t row_of(double lat, std::uint8_t z) { return deg2num(lat, 0.0, z).second; }

// Doubles other than NaN as unsigned numbers in the same order, consecutive doubles giving
// consecutive numbers (-0.0 just below +0.0): the search below steps through them.
std::uint64_t order_key(double d) {
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    const auto bits = std::bit_cast<std::uint64_t>(d);
    return (bits & sign) != 0 ? ~bits : bits | sign;
}

double from_order_key(std::uint64_t k) {
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    return std::bit_cast<double>((k & sign) != 0 ? k & ~sign : ~k);
}

// W(x): the smallest double whose column at zoom z is at least x; -inf for column 0, +inf
// past the last 32-bit column. Starts from the closed formula, which lands within a few
// doubles, then gallops away from it until the answer is bracketed and bisects.
double column_west(std::uint64_t x, std::uint8_t z) {
    if (x == 0) return -inf;
    if (x > u32_max) return inf;
    const auto at_least = [&](std::uint64_t k) { return column_of(from_order_key(k), z) >= x; };
    const std::uint64_t k_min = order_key(-inf);  // column 0, below x
    const std::uint64_t k_max = order_key(inf);   // column 2^32 - 1, at least x
    const std::uint64_t k =
        order_key(std::ldexp(static_cast<double>(x), -static_cast<int>(z)) * 360.0 - 180.0);
    std::uint64_t lo = k;  // column below x
    std::uint64_t hi = k;  // column at least x
    std::uint64_t step = 1;
    if (at_least(k)) {
        do {
            hi = lo;
            lo = k - k_min <= step ? k_min : k - step;
            step = step > (std::uint64_t{1} << 62) ? u64_max : step * 2;
        } while (at_least(lo));
    } else {
        do {
            lo = hi;
            hi = k_max - k <= step ? k_max : k + step;
            step = step > (std::uint64_t{1} << 62) ? u64_max : step * 2;
        } while (!at_least(hi));
    }
    while (hi - lo > 1) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        (at_least(mid) ? hi : lo) = mid;
    }
    return from_order_key(hi);
}

// One edge of a ring, its ends ordered west to east.
struct Edge {
    std::uint32_t west = 0;  // vertex indices
    std::uint32_t east = 0;
    // +1 when the ring runs from west to east, -1 from east to west, 0 along a meridian. With
    // outer rings counter-clockwise and holes clockwise, the sum of these over the edges
    // crossed south of a point is positive exactly inside the union.
    int winding = 0;
};

// The region as the sweep reads it: vertices and edges, edges sorted by their west ends.
struct Shape {
    std::vector<LonLat> vertices;
    std::vector<Edge> edges;
};

Shape shape_of(const Region& region) {
    Shape shape;
    for (const Polygon& polygon : region.polygons) {
        for (const Ring& ring : polygon.rings) {
            // The closing position repeats the first one.
            const auto first = static_cast<std::uint32_t>(shape.vertices.size());
            const std::size_t m = ring.size() - 1;
            shape.vertices.insert(shape.vertices.end(), ring.begin(), ring.end() - 1);
            for (std::size_t i = 0; i < m; ++i) {
                const auto p = static_cast<std::uint32_t>(first + i);
                const auto q = static_cast<std::uint32_t>(first + (i + 1) % m);
                const LonLat& a = shape.vertices[p];
                const LonLat& b = shape.vertices[q];
                if (a == b) continue;  // a repeated position adds nothing
                if (a.lon < b.lon) {
                    shape.edges.push_back({p, q, 1});
                } else if (a.lon > b.lon) {
                    shape.edges.push_back({q, p, -1});
                } else {
                    shape.edges.push_back({p, q, 0});
                }
            }
        }
    }
    std::sort(shape.edges.begin(), shape.edges.end(), [&](const Edge& a, const Edge& b) {
        return shape.vertices[a.west].lon < shape.vertices[b.west].lon;
    });
    return shape;
}

// The latitude of a non-meridian edge at longitude `lon`, exact at its ends and never
// outside their latitudes.
double lat_at(const LonLat& w, const LonLat& e, double lon) {
    if (lon <= w.lon) return w.lat;
    if (lon >= e.lon) return e.lat;
    const double t = (lon - w.lon) / (e.lon - w.lon);
    return std::clamp(w.lat + t * (e.lat - w.lat), std::min(w.lat, e.lat), std::max(w.lat, e.lat));
}

struct RowRun {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
};

// The columns of one zoom, west to east, each with its rows.
class ColumnSweep {
  public:
    ColumnSweep(const Shape& shape, std::uint8_t z) : m_shape(shape), m_z(z) {
        m_tiles.reserve(shape.vertices.size());
        for (const LonLat& v : shape.vertices) m_tiles.push_back(deg2num(v.lat, v.lon, z));
    }

    // The next column that holds part of the region, with its rows as ascending runs that
    // neither overlap nor touch; false after the last.
    bool next(std::uint32_t& x, std::vector<RowRun>& rows) {
        const std::vector<Edge>& edges = m_shape.edges;
        for (;;) {
            if (m_active.empty()) {
                if (m_next_edge == edges.size()) return false;
                m_x = std::max(m_x, std::uint64_t{west_tile(edges[m_next_edge]).first});
            }
            while (m_next_edge < edges.size() && west_tile(edges[m_next_edge]).first <= m_x) {
                m_active.push_back(m_next_edge++);
            }
            std::erase_if(m_active, [&](std::size_t i) { return east_tile(edges[i]).first < m_x; });
            if (m_active.empty()) continue;
            x = static_cast<std::uint32_t>(m_x);
            column_rows(rows);
            ++m_x;
            return true;
        }
    }

  private:
    const std::pair<std::uint32_t, std::uint32_t>& west_tile(const Edge& e) const {
        return m_tiles[e.west];
    }
    const std::pair<std::uint32_t, std::uint32_t>& east_tile(const Edge& e) const {
        return m_tiles[e.east];
    }

    // W(x) for the current column and W(x + 1), reusing the previous column's east edge.
    double boundary(std::uint64_t x) {
        if (x != m_boundary_x) {
            m_boundary_x = x;
            m_boundary = column_west(x, m_z);
        }
        return m_boundary;
    }

    void column_rows(std::vector<RowRun>& rows) {
        const double west = boundary(m_x);
        double east = 0;
        bool east_known = false;
        m_spans.clear();
        m_crossings.clear();
        for (const std::size_t i : m_active) {
            const Edge& edge = m_shape.edges[i];
            const LonLat& w = m_shape.vertices[edge.west];
            const LonLat& e = m_shape.vertices[edge.east];
            const bool w_here = west_tile(edge).first == m_x;
            const bool e_here = east_tile(edge).first == m_x;
            if (!e_here && !east_known) {
                // Computed after `west`, so that the cache keeps W(x + 1) for the next column.
                east = boundary(m_x + 1);
                east_known = true;
            }
            const double lat_w = w_here ? w.lat : lat_at(w, e, west);
            const double lat_e = e_here ? e.lat : lat_at(w, e, east);
            const std::uint32_t row_w = w_here ? west_tile(edge).second : row_of(lat_w, m_z);
            std::uint32_t row_e = e_here ? east_tile(edge).second : row_of(lat_e, m_z);
            // An east end outside the column is left out; when it is the south end, the edge's
            // southernmost row here is that of the latitudes just north of it.
            if (!e_here && lat_e < lat_w) row_e = row_of(std::nextafter(lat_e, inf), m_z);
            m_spans.push_back({std::min(row_w, row_e), std::max(row_w, row_e)});
            if (edge.winding != 0 && w.lon <= west && e.lon > west) {
                m_crossings.emplace_back(lat_w, edge.winding);
            }
        }
        // The interior on the line just east of W(x), from the south: where the winding sum
        // is positive between two crossings, the region fills the line.
        std::sort(m_crossings.begin(), m_crossings.end());
        int winding = 0;
        double south = 0;
        for (const auto& [lat, turn] : m_crossings) {
            const int before = winding;
            winding += turn;
            if (before <= 0 && winding > 0) south = lat;
            if (before > 0 && winding <= 0) {
                m_spans.push_back({row_of(lat, m_z), row_of(south, m_z)});
            }
        }
        std::sort(m_spans.begin(), m_spans.end(), [](const RowRun& a, const RowRun& b) {
            return a.lo < b.lo || (a.lo == b.lo && a.hi < b.hi);
        });
        rows.clear();
        for (const RowRun& span : m_spans) {
            if (!rows.empty() && span.lo <= std::uint64_t{rows.back().hi} + 1) {
                rows.back().hi = std::max(rows.back().hi, span.hi);
            } else {
                rows.push_back(span);
            }
        }
    }

    const Shape& m_shape;
    std::uint8_t m_z;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_tiles;  // per vertex
    std::size_t m_next_edge = 0;
    std::vector<std::size_t> m_active;
    std::uint64_t m_x = 0;
    std::uint64_t m_boundary_x = u64_max;
    double m_boundary = 0;
    std::vector<RowRun> m_spans;
    std::vector<std::pair<double, int>> m_crossings;
};

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return b > u64_max - a ? u64_max : a + b;
}

// Of the first `first` tiles of the sweep of zoom z, those outside the grid (below zoom 32,
// where columns and rows can reach 2^z): the columns past the last one, and the rows past the
// last one of the others.
OffGrid off_grid_of_sweep(const Shape& shape, std::uint8_t z, std::uint64_t first) {
    OffGrid off;
    if (z >= 32 || first == 0) return off;
    const std::uint64_t n = std::uint64_t{1} << z;
    ColumnSweep sweep(shape, z);
    std::vector<RowRun> rows;
    std::uint32_t x = 0;
    while (first > 0 && sweep.next(x, rows)) {
        for (const RowRun& run : rows) {
            const std::uint64_t size =
                std::min<std::uint64_t>(std::uint64_t{run.hi} - run.lo + 1, first);
            first -= size;
            if (x >= n) {
                off.east += size;
            } else if (run.lo + size > n) {
                off.south += run.lo + size - std::max<std::uint64_t>(run.lo, n);
            }
            if (first == 0) break;
        }
    }
    return off;
}

// Whether any vertex lies outside the grid at zoom z: tiles off the grid need one. Every
// column and row of the region lies between those of its vertices.
bool off_grid_ends_past(const Shape& shape, std::uint8_t z) {
    if (z >= 32) return false;
    const std::uint64_t n = std::uint64_t{1} << z;
    return std::any_of(shape.vertices.begin(), shape.vertices.end(), [&](const LonLat& v) {
        const auto [x, y] = deg2num(v.lat, v.lon, z);
        return x >= n || y >= n;
    });
}

class RegionCursor final : public RunCursor {
  public:
    RegionCursor(std::shared_ptr<const Shape> shape, std::uint8_t min_zoom, std::uint8_t max_zoom)
        : m_shape(std::move(shape)), m_z(min_zoom), m_max_zoom(max_zoom) {}

    bool next(ColumnRun& run) override {
        while (m_pos == m_rows.size()) {
            if (!m_sweep) {
                if (m_z > m_max_zoom) return false;
                m_sweep.emplace(*m_shape, static_cast<std::uint8_t>(m_z));
            }
            m_pos = 0;
            if (!m_sweep->next(m_x, m_rows)) {
                m_rows.clear();
                m_sweep.reset();
                ++m_z;
            }
        }
        const RowRun& rows = m_rows[m_pos++];
        run = ColumnRun{static_cast<std::uint8_t>(m_z), m_x, rows.lo, rows.hi};
        return true;
    }

  private:
    std::shared_ptr<const Shape> m_shape;
    // An int, so that a max_zoom of 255 ends the walk instead of wrapping.
    int m_z;
    int m_max_zoom;
    std::optional<ColumnSweep> m_sweep;
    std::uint32_t m_x = 0;
    std::vector<RowRun> m_rows;
    std::size_t m_pos = 0;
};

class RegionTiles final : public TileSet {
  public:
    RegionTiles(const Region& region, std::uint8_t min_zoom, std::uint8_t max_zoom)
        : m_shape(std::make_shared<const Shape>(shape_of(region))),
          m_min_zoom(min_zoom),
          m_max_zoom(max_zoom) {
        std::vector<RowRun> rows;
        for (int z = min_zoom; z <= max_zoom; ++z) {
            ColumnSweep sweep(*m_shape, static_cast<std::uint8_t>(z));
            std::uint64_t tiles = 0;
            std::uint32_t x = 0;
            while (sweep.next(x, rows)) {
                for (const RowRun& run : rows) {
                    tiles = add_saturating(tiles, std::uint64_t{run.hi} - run.lo + 1);
                }
            }
            m_counts.push_back(tiles);
            m_total = add_saturating(m_total, tiles);
            // Counted apart, so that a plan without tiles off the grid pays no second sweep.
            m_off_grid.push_back(
                off_grid_ends_past(*m_shape, static_cast<std::uint8_t>(z))
                    ? off_grid_of_sweep(*m_shape, static_cast<std::uint8_t>(z), tiles)
                    : OffGrid{});
        }
    }

    std::uint64_t count() const override { return m_total; }

    std::uint64_t count_at(std::uint8_t z) const override {
        if (z < m_min_zoom || z > m_max_zoom) return 0;
        return m_counts[z - m_min_zoom];
    }

    std::unique_ptr<RunCursor> runs() const override {
        return std::make_unique<RegionCursor>(m_shape, m_min_zoom, m_max_zoom);
    }

    OffGrid off_grid_at(std::uint8_t z, std::uint64_t first) const override {
        if (z < m_min_zoom || z > m_max_zoom) return {};
        if (first >= m_counts[z - m_min_zoom]) return m_off_grid[z - m_min_zoom];
        return off_grid_of_sweep(*m_shape, z, first);
    }

  private:
    std::shared_ptr<const Shape> m_shape;
    std::uint8_t m_min_zoom;
    std::uint8_t m_max_zoom;
    std::vector<std::uint64_t> m_counts;
    std::vector<OffGrid> m_off_grid;  // per zoom, as m_counts
    std::uint64_t m_total = 0;
};

}  // namespace

std::unique_ptr<TileSet> region_tiles(const Region& region, std::uint8_t min_zoom,
                                      std::uint8_t max_zoom) {
    return std::make_unique<RegionTiles>(region, min_zoom, max_zoom);
}

}  // namespace tolmir
