#include "tolmir/export/extent.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tolmir {

namespace {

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

GeoBounds ArchiveExtent::bounds() const {
    if (empty()) return {};
    GeoBounds b{180, 90, -180, -90};
    for (int z = m_min_zoom; z <= m_max_zoom; ++z) {
        const auto& span = m_spans[static_cast<std::size_t>(z)];
        if (span.x_lo > span.x_hi) continue;
        const auto zoom = static_cast<std::uint8_t>(z);
        b.west = std::min(b.west, tile_lon(span.x_lo, zoom));
        b.east = std::max(b.east, tile_lon(static_cast<double>(span.x_hi) + 1, zoom));
        b.north = std::max(b.north, tile_lat(span.y_lo, zoom));
        b.south = std::min(b.south, tile_lat(static_cast<double>(span.y_hi) + 1, zoom));
    }
    return b;
}

double ArchiveExtent::center_lon() const {
    const auto b = bounds();
    return (b.west + b.east) / 2;
}

double ArchiveExtent::center_lat() const {
    const auto b = bounds();
    return (b.south + b.north) / 2;
}

}  // namespace tolmir
