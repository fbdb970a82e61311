#pragma once

#include <cstdint>
#include <utility>

#include "tolmir/config/config.hpp"

namespace tolmir {

/// The latitude of the grid's northern edge, and minus that of its southern one, in degrees:
/// atan(sinh(pi)), where the Mercator ordinate reaches the edge of the square.
inline constexpr double mercator_limit = 85.0511287798066;

/// Column and row of the Web-Mercator tile holding (lat, lon) at `zoom`; not clamped to the
/// grid, saturated to the 32-bit range (NaN and negatives give 0).
std::pair<std::uint32_t, std::uint32_t> deg2num(double lat, double lon, std::uint8_t zoom);

/// floor(v) as an unsigned 32-bit number: NaN and anything below 0 give 0, a floor above
/// 4294967295 (+inf included) gives 4294967295.
std::uint32_t floor_to_u32(double v);

/// The tiles of a seed region at one zoom: every (x, y) with x_lo <= x <= x_hi and
/// y_lo <= y <= y_hi. Never empty.
struct TileRect {
    std::uint8_t z = 0;
    std::uint32_t x_lo = 0;
    std::uint32_t x_hi = 0;
    std::uint32_t y_lo = 0;
    std::uint32_t y_hi = 0;

    /// The rectangle of the corners (max_lat, min_lon) and (min_lat, max_lon) at zoom `z`.
    static TileRect at(const SeedConfig& seed, std::uint8_t z);
    std::uint64_t columns() const { return std::uint64_t{x_hi} - x_lo + 1; }
    std::uint64_t rows() const { return std::uint64_t{y_hi} - y_lo + 1; }
};

/// Number of tiles of the region over min_zoom..max_zoom (0 when reversed), without listing
/// them; saturates at 2^64 - 1.
std::uint64_t count_tiles(const SeedConfig& seed);

}  // namespace tolmir
