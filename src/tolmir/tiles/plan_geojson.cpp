#include "tolmir/tiles/plan_geojson.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolmir {

namespace {

using Rows = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // y_lo, y_hi

// Tile edges in degrees: column x starts at x / 2^z * 360 - 180, and row y at the latitude
// atan(sinh(pi (1 - 2 y / 2^z))), the inverse of the grid's Mercator ordinate.
double edge_lon(std::uint64_t x, std::uint8_t z) {
    return std::ldexp(static_cast<double>(x), -z) * 360.0 - 180.0;
}

double edge_lat(std::uint64_t y, std::uint8_t z) {
    constexpr double pi = 3.141592653589793;
    const double t = pi * (1.0 - 2.0 * std::ldexp(static_cast<double>(y), -z));
    return std::atan(std::sinh(t)) * (180.0 / pi);
}

// A coordinate with 7 decimals, without trailing zeros.
void put_coord(std::string& out, double v) {
    auto text = fmt::format("{:.7f}", v);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    if (text == "-0") text = "0";
    out += text;
}

// The rectangles of one zoom, written as MultiPolygon members into `out`. Columns arrive in
// walk order; a column joins the pending block when it is the next column and has the same runs.
class ZoomOutline {
  public:
    explicit ZoomOutline(std::uint8_t z) : m_z(z) {}

    void add(const ColumnRun& run) {
        if (m_has_column && run.x == m_column_x) {
            if (!m_column.empty() && m_column.back().second + 1 == run.y_lo) {
                m_column.back().second = run.y_hi;  // touching runs make one
            } else {
                m_column.emplace_back(run.y_lo, run.y_hi);
            }
            return;
        }
        end_column();
        m_has_column = true;
        m_column_x = run.x;
        m_column.assign(1, {run.y_lo, run.y_hi});
    }

    /// The members written so far and those still pending.
    std::string finish() {
        end_column();
        flush_block();
        return std::move(m_out);
    }

  private:
    void end_column() {
        if (!m_has_column) return;
        const bool extends = m_block_open && m_column_x == m_block_x_hi + 1 && m_column == m_block;
        if (extends) {
            m_block_x_hi = m_column_x;
        } else {
            flush_block();
            m_block = m_column;
            m_block_x_lo = m_block_x_hi = m_column_x;
            m_block_open = true;
        }
        m_has_column = false;
    }

    // Each rectangle as a polygon of one ring, anticlockwise: west-south, east-south,
    // east-north, west-north and back.
    void flush_block() {
        if (!m_block_open) return;
        const double w = edge_lon(m_block_x_lo, m_z);
        const double e = edge_lon(std::uint64_t{m_block_x_hi} + 1, m_z);
        for (const auto& [y_lo, y_hi] : m_block) {
            const double n = edge_lat(y_lo, m_z);
            const double s = edge_lat(std::uint64_t{y_hi} + 1, m_z);
            if (!m_out.empty()) m_out += ',';
            m_out += "[[";
            const std::pair<double, double> ring[] = {{w, s}, {e, s}, {e, n}, {w, n}, {w, s}};
            for (std::size_t i = 0; i < std::size(ring); ++i) {
                m_out += i == 0 ? "[" : ",[";
                put_coord(m_out, ring[i].first);
                m_out += ',';
                put_coord(m_out, ring[i].second);
                m_out += ']';
            }
            m_out += "]]";
        }
        m_block_open = false;
    }

    std::uint8_t m_z;
    std::string m_out;
    bool m_has_column = false;
    std::uint32_t m_column_x = 0;
    Rows m_column;
    bool m_block_open = false;
    std::uint32_t m_block_x_lo = 0;
    std::uint32_t m_block_x_hi = 0;
    Rows m_block;
};

}  // namespace

std::string plan_geojson(const TileSet& plan) {
    // One pass of the walk's own cursor, which leaves out the tiles outside the grid.
    std::map<unsigned, std::string> members;
    {
        GridCursor cursor(plan.runs());
        std::optional<ZoomOutline> zoom;
        unsigned current = 0;
        ColumnRun run;
        while (cursor.next(run)) {
            if (!zoom || run.z != current) {
                if (zoom) members[current] = zoom->finish();
                current = run.z;
                zoom.emplace(run.z);
            }
            zoom->add(run);
        }
        if (zoom) members[current] = zoom->finish();
    }
    std::string out = R"({"type":"FeatureCollection","features":[)";
    bool first = true;
    for (unsigned z = 0; z <= 255; ++z) {
        const auto count = plan.count_at(static_cast<std::uint8_t>(z));
        if (count == 0) continue;
        if (!first) out += ",\n";
        first = false;
        fmt::format_to(std::back_inserter(out),
                       R"({{"type":"Feature","properties":{{"zoom":{},"tiles":{}}},)"
                       R"("geometry":{{"type":"MultiPolygon","coordinates":[{}]}}}})",
                       z, count, members[z]);
    }
    return out + "]}\n";
}

}  // namespace tolmir
