#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolmir/store/tile_sizes.hpp"

namespace tolmir {

/// How large a plan's tiles will be, from the sizes the layer's `tiles` rows record where it
/// has any, else at the 20 KB per tile of the plan's estimate line.
struct SizePlan {
    /// Bytes of the plan's tiles; saturates at 2^64 - 1.
    std::uint64_t estimated_bytes = 0;
    /// Tiles of the plan.
    std::uint64_t tiles = 0;
    /// The measured sizes, when the layer has rows.
    std::optional<TileSizes> sizes;
    /// Bytes the layer's rows account for already: their count times the measured average
    /// (their sum when every row was measured); 0 without rows.
    std::uint64_t cached_bytes = 0;
};

/// The plan's sizes: each zoom's tiles (`per_zoom`, zoom and count) at that zoom's measured
/// average, or at the average of all measured tiles for a zoom without rows. `sizes` with no
/// rows is the same as none.
SizePlan size_plan(const std::vector<std::pair<unsigned, std::uint64_t>>& per_zoom,
                   std::optional<TileSizes> sizes);

/// "Measured: ~N MB at M KB/tile from K cached tiles of zooms …" and a line break, with the
/// measured zooms as ranges ("10–12, 15"); empty without measured rows.
std::string measured_line(const SizePlan& plan);

/// Without "Warning: " and the line break: the estimate plus what the rows account for is
/// above `max_cache_size_gb` (GiB), naming both figures. None when within it, and when the
/// limit is not a number above 0.
std::optional<std::string> cache_limit_problem(const SizePlan& plan, double max_cache_size_gb);

}  // namespace tolmir
