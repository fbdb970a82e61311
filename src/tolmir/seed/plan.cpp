#include "tolmir/seed/plan.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "tolmir/core/text.hpp"
#include "tolmir/tiles/tiles.hpp"

namespace tolmir {

Result<std::shared_ptr<const LayerState>> select_layer(const AppState& state,
                                                       const std::string& name) {
    std::string available;
    if (state.layers) {
        if (const auto it = state.layers->find(name); it != state.layers->end()) {
            return it->second;
        }
        for (const auto& [layer, unused] : *state.layers) {
            if (!available.empty()) available += ", ";
            available += layer;
        }
    }
    return fail(fmt::format("Unknown layer '{}'. Available: {}", escape_control(name),
                            escape_control(available)));
}

SeedConfig seed_settings(const Config& config, std::optional<std::uint8_t> zoom_max) {
    SeedConfig seed = config.seed;
    if (zoom_max) seed.max_zoom = *zoom_max;
    return seed;
}

std::uint64_t estimate_mb(std::uint64_t tile_count) {
    // tile_count * 20 can leave the 64-bit range (the count saturates at 2^64 - 1). With
    // tile_count = 1024 q + r the quotient is 20 q + floor(20 r / 1024), and neither part
    // overflows.
    return tile_count / 1024 * 20 + tile_count % 1024 * 20 / 1024;
}

// The labels are padded to one width so that the colons of these lines and of the pacing
// lines line up; only the estimate line is left as it is.
std::string plan_text(const std::string& layer, const std::string& upstream_url,
                      const SeedConfig& seed, std::uint64_t tile_count,
                      const std::string& region_line, const std::string& part_line) {
    std::string out;
    // Configuration text is shown with its secrets hidden and its control characters escaped,
    // so that a file cannot forge lines; plain names and URLs print as they are.
    out += fmt::format("Layer   : {}\n", escape_control(layer));
    out += fmt::format("Upstream: {}\n", display_url(upstream_url));
    if (region_line.empty()) {
        out += fmt::format("Region  : lat {}\u2013{}, lon {}\u2013{}\n", one_decimal(seed.min_lat),
                           one_decimal(seed.max_lat), one_decimal(seed.min_lon),
                           one_decimal(seed.max_lon));
    } else {
        out += region_line + "\n";
    }
    out += fmt::format("Zoom    : {}\u2013{}\n", unsigned{seed.min_zoom}, unsigned{seed.max_zoom});
    if (!part_line.empty()) out += part_line + "\n";
    out += fmt::format("Tiles   : {}\n", tile_count);
    out += fmt::format("Est. size: ~{} MB (at 20 KB/tile avg)\n", estimate_mb(tile_count));
    return out;
}

std::vector<std::string> plan_warnings(const PlanFacts& facts) {
    const SeedConfig& seed = facts.seed;
    std::vector<std::string> warnings;
    if (facts.box && seed.min_lon > seed.max_lon) {
        warnings.push_back(fmt::format(
            "min_lon {} is east of max_lon {}: the box covers {:g}\u00b0 of longitude: the grid "
            "does not wrap at \u00b1180",
            seed.min_lon, seed.max_lon, seed.min_lon - seed.max_lon));
    }
    if (facts.box && seed.min_lat > seed.max_lat) {
        warnings.push_back(
            fmt::format("min_lat {} is north of max_lat {}: the box is taken with the two swapped",
                        seed.min_lat, seed.max_lat));
    }
    if (facts.box) {
        // North of the grid the rows saturate to 0. South of it they pass the last one, and
        // those tiles get the warning about tiles outside the grid below, unless no zoom of
        // the plan has any (from zoom 32 on the rows saturate at the last).
        std::vector<std::string> beyond;
        for (const auto& [name, lat] :
             {std::pair{"min_lat", seed.min_lat}, {"max_lat", seed.max_lat}}) {
            if (lat > mercator_limit || (lat < -mercator_limit && facts.off_grid.south == 0)) {
                beyond.push_back(fmt::format("{} {}", name, lat));
            }
        }
        if (!beyond.empty()) {
            warnings.push_back(fmt::format(
                "{} {} beyond \u00b185.0511, the edge of the Web-Mercator grid: the grid clamps {}",
                fmt::join(beyond, " and "), beyond.size() == 1 ? "lies" : "lie",
                beyond.size() == 1 ? "it" : "them"));
        }
    }
    if (!facts.list && seed.max_zoom < seed.min_zoom) {
        warnings.push_back(fmt::format("{} {} is below min_zoom {}: the plan has zero tiles",
                                       facts.zoom_override ? "--zoom-max" : "max_zoom",
                                       unsigned{seed.max_zoom}, unsigned{seed.min_zoom}));
    } else if (seed.max_zoom > 30) {
        std::string text = fmt::format("zooms up to {} lie above 30: beyond any tile server's grid",
                                       unsigned{seed.max_zoom});
        if (seed.max_zoom > 32) {
            text += "; above zoom 32 the counts saturate (columns and rows end at 4294967295)";
        }
        warnings.push_back(std::move(text));
    }
    if (const std::uint64_t off = facts.off_grid.total(); off > 0) {
        std::vector<std::string> why;
        if (facts.off_grid.east > 0) why.emplace_back("longitude 180");
        if (facts.off_grid.south > 0) why.emplace_back("latitudes beyond \u00b185.0511");
        warnings.push_back(fmt::format(
            "{} tiles of the plan lie outside the grid ({}): they are counted as skipped and "
            "never requested",
            off, fmt::join(why, " and ")));
    }
    return warnings;
}

std::string dry_run_text() { return "Dry run \u2014 nothing downloaded.\n"; }

std::string pacing_text(const SeedConfig& seed, double max_rate, std::uint64_t max_connections) {
    std::string out =
        fmt::format("Workers : {}\nDelay   : {} ms/worker\n", seed.parallelism, seed.delay_ms);
    if (max_rate > 0) out += fmt::format("Max rate: {} requests/s\n", max_rate);
    if (max_connections > 0) out += fmt::format("Max conn: {} per host\n", max_connections);
    return out + "\n";
}

}  // namespace tolmir
