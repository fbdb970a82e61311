#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "tolmir/core/types.hpp"

namespace tolmir {

/// Longitudes and latitudes in degrees.
struct GeoBounds {
    double west = 0;
    double south = 0;
    double east = 0;
    double north = 0;
};

/// What an archive holds, gathered tile by tile: its zooms and, per zoom, the columns and
/// rows its tiles span. Bounds and centre come from them.
class ArchiveExtent {
  public:
    void add(const TileId& tile);
    bool empty() const { return m_min_zoom > m_max_zoom; }
    std::uint8_t min_zoom() const { return empty() ? 0 : m_min_zoom; }
    std::uint8_t max_zoom() const { return empty() ? 0 : m_max_zoom; }
    /// The union of the tiles' squares; all zeros when empty.
    GeoBounds bounds() const;
    /// The middle of the bounds, at the lowest zoom.
    double center_lon() const;
    double center_lat() const;

  private:
    struct Span {
        std::uint32_t x_lo = UINT32_MAX, x_hi = 0, y_lo = UINT32_MAX, y_hi = 0;
    };
    std::array<Span, 256> m_spans{};
    std::uint8_t m_min_zoom = 255;
    std::uint8_t m_max_zoom = 0;
};

}  // namespace tolmir
