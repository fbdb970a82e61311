#pragma once

#include <cstdint>
#include <memory>

#include "tolmir/config/config.hpp"
#include "tolmir/core/types.hpp"
#include "tolmir/tiles/tiles.hpp"

namespace tolmir {

/// Consecutive rows y_lo..y_hi (both included) of one column: the unit in which a plan is
/// walked, and in which the walk reads a column's rows from meta.db with one query.
struct ColumnRun {
    std::uint8_t z = 0;
    std::uint32_t x = 0;
    std::uint32_t y_lo = 0;
    std::uint32_t y_hi = 0;

    std::uint64_t size() const { return std::uint64_t{y_hi} - y_lo + 1; }
};

/// Yields a plan's column runs in walk order: zoom ascending, then column ascending, then
/// row ascending; runs of one column never overlap or touch out of order.
class RunCursor {
  public:
    virtual ~RunCursor() = default;
    /// The next run, or false at the end.
    virtual bool next(ColumnRun& run) = 0;
    /// Passes over the runs that come next, up to the end of their zoom, when the cursor knows
    /// without yielding them that each lies wholly outside the grid (its column or its first
    /// row 2^z or more); returns their tile count, 0 when it passes over nothing.
    virtual std::uint64_t skip_off_grid() { return 0; }
};

/// Tiles that cannot exist, outside the grid of 2^z x 2^z tiles (only below zoom 32, where the
/// 32-bit columns and rows can reach 2^z): `east` those past the last column (a longitude of
/// 180), `south` the others, past the last row (a latitude south of the grid's edge).
struct OffGrid {
    std::uint64_t east = 0;
    std::uint64_t south = 0;

    /// Saturates at 2^64 - 1.
    std::uint64_t total() const;
};

/// Yields the runs of another cursor that lie in the grid, cut at its last row, and passes
/// over the rest (a zoom at a time where that cursor allows), counting their tiles. Walk order
/// and the tiles in the grid stay as they are.
class GridCursor final : public RunCursor {
  public:
    explicit GridCursor(std::unique_ptr<RunCursor> plan) : m_plan(std::move(plan)) {}
    bool next(ColumnRun& run) override;
    /// Tiles passed over so far.
    std::uint64_t passed_over() const { return m_passed_over; }

  private:
    std::unique_ptr<RunCursor> m_plan;
    std::uint64_t m_passed_over = 0;
};

/// The tiles of a plan: its exact count, made without listing them, and a cursor over them
/// that visits exactly the tiles counted. Memory of both is bounded by the plan's description
/// (a box, a polygon, a list), never by its tile count.
class TileSet {
  public:
    virtual ~TileSet() = default;
    /// Number of tiles; saturates at 2^64 - 1.
    virtual std::uint64_t count() const = 0;
    /// Tiles of one zoom level (same saturation); 0 for zooms the plan does not touch.
    virtual std::uint64_t count_at(std::uint8_t z) const = 0;
    /// A fresh cursor at the first run.
    virtual std::unique_ptr<RunCursor> runs() const = 0;
    /// Of the first `first` tiles of zoom z in walk order (at most count_at(z)), those outside
    /// the grid; worked out without listing tiles.
    virtual OffGrid off_grid_at(std::uint8_t z, std::uint64_t first) const = 0;
};

/// The tiles of `set` outside the grid, over all its zooms.
OffGrid off_grid(const TileSet& set);

/// The seed table's box over its zoom range: the rectangles of `TileRect::at`, so its count
/// is `count_tiles(seed)`.
std::unique_ptr<TileSet> box_tiles(const SeedConfig& seed);

}  // namespace tolmir
