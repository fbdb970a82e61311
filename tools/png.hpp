#pragma once

#include <cstdint>
#include <vector>

namespace tolsow::tools {

/// A square 8-bit RGB PNG of `side` pixels from its raw scanlines: each row a filter byte
/// (0, none) and then `side` RGB triples.
std::vector<std::uint8_t> rgb_png(std::uint32_t side, const std::vector<std::uint8_t>& raw);

/// A valid 256x256 RGB PNG of one colour with a darker one-pixel border, as tile servers
/// draw a tile grid.
std::vector<std::uint8_t> solid_tile_png(std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace tolsow::tools
