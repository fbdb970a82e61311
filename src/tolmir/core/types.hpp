#pragma once

#include <cstdint>
#include <vector>

namespace tolmir {

/// The whole body of one upstream answer: the bytes of one tile.
using TileBody = std::vector<std::uint8_t>;

/// One tile of the grid: zoom, column, row.
struct TileId {
    std::uint8_t z = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;

    friend bool operator==(const TileId&, const TileId&) = default;
};

/// An area between two longitudes and two latitudes, in degrees.
struct GeoBounds {
    double west = 0;
    double south = 0;
    double east = 0;
    double north = 0;
};

}  // namespace tolmir
