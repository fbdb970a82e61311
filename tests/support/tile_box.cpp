/*
 * Builds seed regions for tests, either from a block of tiles or directly from degrees. Fields not
 * set here keep the defaults of SeedConfig.
 */
#include "support/tile_box.hpp"

#include <cmath>

namespace tolmir::testing {

namespace {

// The inverse of the slippy-map formulas, for a fractional tile position.
double lat_of_row(double y, int z) {
    // At zoom z the grid has 2^z rows: for z = 1, row position 1 is the middle and gives latitude
    // 0.
    const double n = std::ldexp(1.0, z);
    return std::atan(std::sinh(M_PI * (1 - 2 * y / n))) * 180.0 / M_PI;
}
double lon_of_column(double x, int z) { return x / std::ldexp(1.0, z) * 360.0 - 180.0; }

}  // namespace

SeedConfig tile_box(std::uint8_t z, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
                    std::uint32_t h) {
    SeedConfig seed;
    seed.min_zoom = z;
    seed.max_zoom = z;
    seed.min_lon = lon_of_column(x0 + 0.5, z);
    // The last column is x0 + w - 1 and its centre half a tile further: x0 = 2 and w = 3 span 2.5
    // to 4.5, tiles 2, 3 and 4. `w` and `h` must be at least 1, or the edges swap.
    seed.max_lon = lon_of_column(x0 + w - 0.5, z);
    seed.max_lat = lat_of_row(y0 + 0.5, z);
    seed.min_lat = lat_of_row(y0 + h - 0.5, z);
    return seed;
}

SeedConfig region(double min_lat, double max_lat, double min_lon, double max_lon,
                  std::uint8_t min_zoom, std::uint8_t max_zoom) {
    SeedConfig seed;
    seed.min_lat = min_lat;
    seed.max_lat = max_lat;
    seed.min_lon = min_lon;
    seed.max_lon = max_lon;
    seed.min_zoom = min_zoom;
    seed.max_zoom = max_zoom;
    return seed;
}

}  // namespace tolmir::testing
