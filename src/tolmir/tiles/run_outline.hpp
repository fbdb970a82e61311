#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

namespace detail {

/// Runs of one column as edges: y_lo and the row past y_hi.
using Edges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

/// The sweep behind `RunOutline`: fed column edges from west to east (line x lies between
/// columns x - 1 and x), it writes each edge-connected group of tiles as one Polygon once no
/// column to come can touch it. One for each width of a zoom's edges (run_outline.cpp).
class Sweep {
  public:
    virtual ~Sweep() = default;
    /// Line x, between the last column given (x - 1, or none) and `column` (column x, or none).
    virtual void line(std::uint64_t x, const Edges& column, std::string& out) = 0;
    /// Whether the last column given has tiles.
    virtual bool front_empty() const = 0;
    /// Text that the rings held will take at least.
    std::uint64_t held_bytes() const { return m_held_bytes; }

  protected:
    std::uint64_t m_held_bytes = 0;
};

}  // namespace detail

/// One zoom's tiles traced into the coordinates of a GeoJSON MultiPolygon: fed the zoom's runs
/// in walk order (columns west to east, rows north to south, no two overlapping), it appends
/// each edge-connected group of tiles, once no later column can reach it, as one Polygon's
/// text: an anticlockwise outer ring, then a clockwise ring per hole, in longitude/latitude
/// with 7 decimals, polygons separated by commas and without the brackets around them all.
/// Memory: one column's runs and the rings of the groups that later columns may still reach;
/// `held_bytes` is the text those rings will take.
class RunOutline {
  public:
    explicit RunOutline(std::uint8_t z);
    RunOutline(const RunOutline&) = delete;
    RunOutline& operator=(const RunOutline&) = delete;

    /// Whether `run` would start a new column.
    bool starts_column(const ColumnRun& run) const { return !m_has_column || run.x != m_column_x; }

    /// Adds a run; a run that starts a column may write the polygons the last column ends.
    void add(const ColumnRun& run, std::string& out) {
        if (starts_column(run)) {
            start_column(run, out);
        } else if (!m_column.empty() && m_column.back().second == run.y_lo) {
            m_column.back().second = std::uint64_t{run.y_hi} + 1;  // touching runs make one
        } else {
            m_column.emplace_back(run.y_lo, std::uint64_t{run.y_hi} + 1);
        }
    }

    /// Writes what is still pending: the zoom's last polygons.
    void finish(std::string& out);

    /// Text that the rings held will take at least.
    std::uint64_t held_bytes() const { return m_sweep->held_bytes(); }

  private:
    void start_column(const ColumnRun& run, std::string& out);
    void close_front(std::string& out);
    void end_column(std::string& out);

    std::unique_ptr<detail::Sweep> m_sweep;
    bool m_has_column = false;
    std::uint32_t m_column_x = 0;
    detail::Edges m_column;
    std::uint64_t m_front_x = 0;  // the last column given to the sweep
};

}  // namespace tolmir
