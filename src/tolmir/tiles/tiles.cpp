#include "tolmir/tiles/tiles.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tolmir {

namespace {

// The doubles nearest to pi/180 and to pi, pinned by their bit patterns so that no edit of
// the literals can move a point that lies on a tile edge.
constexpr double deg_to_rad = 0.017453292519943295;
constexpr double pi = 3.141592653589793;
static_assert(std::bit_cast<std::uint64_t>(deg_to_rad) == 0x3F91DF46A2529D39);
static_assert(std::bit_cast<std::uint64_t>(pi) == 0x400921FB54442D18);

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::uint32_t floor_to_u32(double v) {
    // Written as comparisons on the double so that the one cast below only ever sees a whole
    // number inside [0, 2^32 - 1]; `!(v >= 0)` also catches NaN.
    if (!(v >= 0.0)) return 0;
    const double f = std::floor(v);
    if (f > 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(f);
}

// The slippy-map formulas:
//   x = floor((lon + 180) / 360 * n)
//   y = floor((1 - ln(tan(phi) + 1 / cos(phi)) / pi) / 2 * n)
// The operations are kept in this order and the ordinate is taken as ln(1/cos + tan) rather
// than asinh(tan): both decide which tile a point on an edge falls into, and the latter
// makes the south pole come out as ln(0) = -inf, hence the last row. No pole is special-cased.
std::pair<std::uint32_t, std::uint32_t> deg2num(double lat, double lon, std::uint8_t zoom) {
    const double n = std::ldexp(1.0, zoom);  // exact for every zoom up to 255

    const double a = lon + 180.0;
    const double b = a / 360.0;
    const double c = b * n;
    const std::uint32_t x = floor_to_u32(c);

    const double phi = lat * deg_to_rad;
    const double t = std::tan(phi);
    const double s = 1.0 / std::cos(phi) + t;
    const double l = std::log(s);
    const double q = l / pi;
    const double r = (1.0 - q) * 0.5;
    const std::uint32_t y = floor_to_u32(n * r);

    return {x, y};
}

TileRect TileRect::at(const SeedConfig& seed, std::uint8_t z) {
    const auto [x1, y1] = deg2num(seed.max_lat, seed.min_lon, z);
    const auto [x2, y2] = deg2num(seed.min_lat, seed.max_lon, z);
    return TileRect{z, std::min(x1, x2), std::max(x1, x2), std::min(y1, y2), std::max(y1, y2)};
}

// One pass per zoom through the same rectangle the walk uses, so the plan's count is exactly
// the number of tiles visited. Columns and rows each reach at most 2^32, so only their product
// (at 2^32 x 2^32) and the running sum can leave the 64-bit range; both saturate.
std::uint64_t count_tiles(const SeedConfig& seed) {
    if (seed.min_zoom > seed.max_zoom) return 0;
    std::uint64_t total = 0;
    // An int counter, so that a max_zoom of 255 ends the loop instead of wrapping to 0.
    for (int z = seed.min_zoom; z <= seed.max_zoom; ++z) {
        const TileRect rect = TileRect::at(seed, static_cast<std::uint8_t>(z));
        const std::uint64_t columns = rect.columns();
        const std::uint64_t rows = rect.rows();
        if (rows > u64_max / columns) return u64_max;
        const std::uint64_t tiles = columns * rows;
        if (tiles > u64_max - total) return u64_max;
        total += tiles;
    }
    return total;
}

}  // namespace tolmir
