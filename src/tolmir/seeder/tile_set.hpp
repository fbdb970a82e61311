#pragma once

#include <cstdint>
#include <memory>

#include "tolmir/config.hpp"
#include "tolmir/seeder/tiles.hpp"

namespace tolmir::tiles {

/// One tile of the grid.
struct TileId {
    std::uint8_t z = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;

    friend bool operator==(const TileId&, const TileId&) = default;
};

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
};

/// The seed table's box over its zoom range: the rectangles of `TileRect::at`, so its count
/// is `count_tiles(seed)`.
std::unique_ptr<TileSet> box_tiles(const SeedConfig& seed);

}  // namespace tolmir::tiles
