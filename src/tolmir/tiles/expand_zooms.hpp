#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "tolmir/core/error.hpp"
#include "tolmir/tiles/tile_list.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

/// The zooms a tile list is expanded to, both included.
struct ZoomRange {
    std::uint8_t min = 0;
    std::uint8_t max = 0;
};

/// The highest zoom a list is expanded to.
inline constexpr std::uint8_t max_expand_zoom = 30;

/// "MIN-MAX" in decimal digits with MIN <= MAX <= 30. The error's message is the text for a
/// command-line error, for example "\"12-3\": MIN must not be above MAX".
[[nodiscard]] Result<ZoomRange> parse_zoom_range(std::string_view text);

/// The tiles a list stands for at the zooms of `zooms` (max at most 30): for each listed tile,
/// its ancestors at the zooms below it and its descendants at the zooms above it, and the tile
/// itself where its zoom is in the range. Each tile counts once. The counts are exact and made
/// without listing the expansion; the cursor walks it in the plan's order (zoom, column, row)
/// and holds, at any time, a few entries per listed tile, never one per tile of the expansion.
std::unique_ptr<TileSet> expanded_tiles(const TileList& list, ZoomRange zooms);

}  // namespace tolmir
