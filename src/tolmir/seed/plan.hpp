#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolmir/config/config.hpp"
#include "tolmir/core/error.hpp"
#include "tolmir/core/text.hpp"
#include "tolmir/seed/app_state.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

/// The layer named exactly `name`, or "Unknown layer '{}'. Available: {}" with every layer's
/// name joined by ", " in the map's order.
[[nodiscard]] Result<std::shared_ptr<const LayerState>> select_layer(const AppState& state,
                                                                     const std::string& name);

/// The run's own copy of the seed table, with `max_zoom` replaced by the override if given
/// (taken as it is: not clamped, not compared with `min_zoom`).
SeedConfig seed_settings(const Config& config, std::optional<std::uint8_t> zoom_max);

/// The plan's numbers are printed with the text helpers' `one_decimal`.
using tolmir::one_decimal;

/// Estimated megabytes of `tile_count` tiles at 20 KB each: floor(tile_count * 20 / 1024),
/// exact for every 64-bit count.
std::uint64_t estimate_mb(std::uint64_t tile_count);

/// The six plan lines, from "Layer   : " to the size estimate, each ending in "\n". A non-empty
/// `region_line` replaces the box's region line; a non-empty `part_line` comes after the zoom
/// line (both without their line break).
std::string plan_text(const std::string& layer, const std::string& upstream_url,
                      const SeedConfig& seed, std::uint64_t tile_count,
                      const std::string& region_line = {}, const std::string& part_line = {});

/// What the warnings about a plan look at.
struct PlanFacts {
    /// The run's seed settings; for a tile list, its zooms are the list's lowest and highest.
    SeedConfig seed;
    /// The plan is the seed's box (neither a polygon region nor a tile list).
    bool box = true;
    /// The plan is a tile list.
    bool list = false;
    /// `seed.max_zoom` is the command line's override.
    bool zoom_override = false;
    /// The plan's tiles outside the grid.
    OffGrid off_grid;
};

/// One line each, without "Warning: " and the line break, about a plan that is surely not
/// what was meant: a box with min_lon east of max_lon (the grid does not wrap), min_lat north
/// of max_lat (taken swapped), latitudes
/// beyond the grid's edge at ±85.0511 (the grid clamps them), a maximum zoom below the minimum
/// (no tiles), zooms above 30 (beyond any tile server; above 32 the counts saturate), and
/// tiles outside the grid (skipped, never requested). None for an ordinary plan.
std::vector<std::string> plan_warnings(const PlanFacts& facts);

/// "Dry run — nothing downloaded.\n".
std::string dry_run_text();

/// The workers and delay lines, the rate line when `max_rate` > 0, and the empty line after
/// them.
std::string pacing_text(const SeedConfig& seed, double max_rate = 0,
                        std::uint64_t max_connections = 0);

}  // namespace tolmir
