#include "tolmir/seed/size_plan.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "tolmir/core/text.hpp"

namespace tolmir {

namespace {

constexpr double mib = 1024.0 * 1024.0;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// A byte count from a double: rounded, and saturated at 2^64 - 1 (2^64 is the first double
// that does not fit).
std::uint64_t to_bytes(double bytes) {
    if (!(bytes > 0)) return 0;
    if (bytes >= 18446744073709551616.0) return u64_max;
    return static_cast<std::uint64_t>(std::round(bytes));
}

// Whole megabytes, rounded down as the plan's estimate line does.
std::uint64_t whole_mb(std::uint64_t bytes) { return bytes / (1024 * 1024); }

// "10–12, 15": consecutive zooms as a range.
std::string zoom_ranges(const TileSizes& sizes) {
    std::string out;
    const auto& zooms = sizes.per_zoom;
    for (std::size_t i = 0; i < zooms.size();) {
        std::size_t j = i;
        while (j + 1 < zooms.size() && zooms[j + 1].first == zooms[j].first + 1) ++j;
        if (!out.empty()) out += ", ";
        out += std::to_string(zooms[i].first);
        if (j > i) out += "\u2013" + std::to_string(zooms[j].first);
        i = j + 1;
    }
    return out;
}

}  // namespace

SizePlan size_plan(const std::vector<std::pair<unsigned, std::uint64_t>>& per_zoom,
                   std::optional<TileSizes> sizes) {
    SizePlan plan;
    for (const auto& [z, count] : per_zoom) {
        plan.tiles = count > u64_max - plan.tiles ? u64_max : plan.tiles + count;
    }
    if (!sizes || sizes->measured.tiles == 0) {
        // The estimate line's 20 KB per tile, saturated.
        plan.estimated_bytes = plan.tiles > u64_max / 20480 ? u64_max : plan.tiles * 20480;
        return plan;
    }
    double bytes = 0;
    for (const auto& [z, count] : per_zoom) {
        bytes += static_cast<double>(count) * sizes->average_at(static_cast<std::uint8_t>(z));
    }
    plan.estimated_bytes = to_bytes(bytes);
    plan.cached_bytes = sizes->measured.tiles == sizes->rows
                            ? to_bytes(sizes->measured.bytes)
                            : to_bytes(static_cast<double>(sizes->rows) * sizes->average());
    plan.sizes = std::move(sizes);
    return plan;
}

std::string measured_line(const SizePlan& plan) {
    if (!plan.sizes) return {};
    const double per_tile =
        plan.tiles > 0 ? static_cast<double>(plan.estimated_bytes) / static_cast<double>(plan.tiles)
                       : plan.sizes->average();
    return fmt::format("Measured: ~{} MB at {} KB/tile from {} cached tiles of zooms {}\n",
                       whole_mb(plan.estimated_bytes), one_decimal(per_tile / 1024.0),
                       plan.sizes->measured.tiles, zoom_ranges(*plan.sizes));
}

std::optional<std::string> cache_limit_problem(const SizePlan& plan, double max_cache_size_gb) {
    if (!(max_cache_size_gb > 0)) return std::nullopt;
    const double limit = max_cache_size_gb * 1024.0 * mib;
    const std::uint64_t total = plan.cached_bytes > u64_max - plan.estimated_bytes
                                    ? u64_max
                                    : plan.estimated_bytes + plan.cached_bytes;
    if (!(static_cast<double>(total) > limit)) return std::nullopt;
    std::string what = fmt::format("the plan's estimate of ~{} MB", whole_mb(plan.estimated_bytes));
    if (plan.cached_bytes > 0) {
        what += fmt::format(" and the ~{} MB of the layer's {} cached tiles make ~{} MB",
                            whole_mb(plan.cached_bytes), plan.sizes->rows, whole_mb(total));
    }
    return fmt::format(
        "{}, above max_cache_size_gb = {} ({} MB): the tile server will evict tiles to stay under "
        "its limit, deleting seeded tiles again",
        what, max_cache_size_gb, whole_mb(to_bytes(limit)));
}

}  // namespace tolmir
