#pragma once

#include <cstdint>
#include <tuple>

#include "tolmir/config/config.hpp"

namespace tolmir::testing {

/// A tile as (z, x, y), the one coordinate type of the tests.
using Tile = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

/// A seed region of exactly `w` x `h` tiles at zoom `z`, from tile (x0, y0) eastward and
/// southward; its corners lie at tile centres, so no edge case of the grid is involved.
SeedConfig tile_box(std::uint8_t z, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
                    std::uint32_t h);

/// A seed region from its edges in degrees and its zoom range (parallelism 1, no delay).
SeedConfig region(double min_lat, double max_lat, double min_lon, double max_lon,
                  std::uint8_t min_zoom, std::uint8_t max_zoom);

}  // namespace tolmir::testing
