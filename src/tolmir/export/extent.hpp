#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tolmir/core/types.hpp"

namespace tolmir {

/// Where an archive lies: its bounds and a centre inside them, in degrees.
struct ArchivePlace {
    GeoBounds bounds;
    double center_lon = 0;
    double center_lat = 0;
};

/// What an archive holds, gathered tile by tile: its zooms and, per zoom, the columns and
/// rows its tiles span. Its place comes from them.
class ArchiveExtent {
  public:
    void add(const TileId& tile);
    bool empty() const { return m_min_zoom > m_max_zoom; }
    std::uint8_t min_zoom() const { return empty() ? 0 : m_min_zoom; }
    std::uint8_t max_zoom() const { return empty() ? 0 : m_max_zoom; }
    /// The union of the squares of the deepest zoom's tiles, which lie closest to what was
    /// seeded, clipped to `area` (the plan's box or region, when it has one), and the middle of
    /// that; all zeros when empty.
    ArchivePlace place(const std::optional<GeoBounds>& area = std::nullopt) const;

  private:
    struct Span {
        std::uint32_t x_lo = UINT32_MAX, x_hi = 0, y_lo = UINT32_MAX, y_hi = 0;
    };
    std::array<Span, 256> m_spans{};
    std::uint8_t m_min_zoom = 255;
    std::uint8_t m_max_zoom = 0;
};

}  // namespace tolmir
