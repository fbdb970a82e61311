#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tolmir/config/config.hpp"
#include "tolmir/seed/seeder.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

/// What a summary file says about the plan, beside the run's own summary.
struct SummaryPlan {
    std::string layer;
    /// The seed table after the zoom override (its box is the region unless `region_file` or
    /// `tiles_file` is set).
    SeedConfig seed;
    std::string region_file;
    std::string tiles_file;
    std::string part;  // "K/N", or empty
    /// Tiles of the plan per zoom, for the zooms that have any.
    std::vector<std::pair<unsigned, std::uint64_t>> per_zoom;
    /// Bytes the plan's tiles are estimated to take (from the layer's rows where it has any).
    std::uint64_t estimated_bytes = 0;
};

/// The run's summary as one JSON object (keys documented in the README).
std::string summary_json(const SummaryPlan& plan, const RunSummary& run, int exit_status);

/// The zooms of `tiles` with a tile count above 0, with their counts.
std::vector<std::pair<unsigned, std::uint64_t>> zoom_counts(const TileSet& tiles);

}  // namespace tolmir
