/*
 * Returns zeros whatever the config or coordinates, except that the rectangle carries the zoom it
 * was given.
 */
#include "tolmir/seeder/tiles.hpp"

namespace tolmir::tiles {

std::pair<std::uint32_t, std::uint32_t> deg2num(double, double, std::uint8_t) { return {0, 0}; }

TileRect TileRect::at(const SeedConfig&, std::uint8_t z) { return TileRect{z, 0, 0, 0, 0}; }

std::uint64_t count_tiles(const SeedConfig&) { return 0; }

}  // namespace tolmir::tiles
