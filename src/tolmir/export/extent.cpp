#include "tolmir/export/extent.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tolmir {

namespace {

// The grid's northern and southern edge, where its rows end.
constexpr double max_lat = 85.0511287798066;

double tile_lon(double x, std::uint8_t z) { return x / std::ldexp(1.0, z) * 360.0 - 180.0; }

double tile_lat(double y, std::uint8_t z) {
    const double n = std::numbers::pi * (1.0 - 2.0 * y / std::ldexp(1.0, z));
    return std::atan(std::sinh(n)) * 180.0 / std::numbers::pi;
}

}  // namespace

void ArchiveExtent::add(const TileId& tile) {
    auto& span = m_spans[tile.z];
    span.x_lo = std::min(span.x_lo, tile.x);
    span.x_hi = std::max(span.x_hi, tile.x);
    span.y_lo = std::min(span.y_lo, tile.y);
    span.y_hi = std::max(span.y_hi, tile.y);
    m_min_zoom = std::min(m_min_zoom, tile.z);
    m_max_zoom = std::max(m_max_zoom, tile.z);
}

ArchivePlace ArchiveExtent::place(const std::optional<GeoBounds>& area) const {
    if (empty()) return {};
    // The lower zooms' tiles cover far more than was seeded (zoom 0 is the world): only the
    // deepest zoom says where the tiles are.
    const auto& span = m_spans[m_max_zoom];
    GeoBounds b{
        tile_lon(span.x_lo, m_max_zoom), tile_lat(static_cast<double>(span.y_hi) + 1, m_max_zoom),
        tile_lon(static_cast<double>(span.x_hi) + 1, m_max_zoom), tile_lat(span.y_lo, m_max_zoom)};
    if (area) {
        // The plan's area as the grid has it: edges in either order, latitudes clamped.
        const double west = std::min(area->west, area->east);
        const double east = std::max(area->west, area->east);
        const double south = std::clamp(std::min(area->south, area->north), -max_lat, max_lat);
        const double north = std::clamp(std::max(area->south, area->north), -max_lat, max_lat);
        const GeoBounds clipped{std::max(b.west, west), std::max(b.south, south),
                                std::min(b.east, east), std::min(b.north, north)};
        // Tiles that lie outside the area (a part of a tile list's) keep their own bounds.
        if (clipped.west <= clipped.east && clipped.south <= clipped.north) b = clipped;
    }
    return ArchivePlace{b, (b.west + b.east) / 2, (b.south + b.north) / 2};
}

}  // namespace tolmir
