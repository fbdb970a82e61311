/*
 * Renders a run as the text of one JSON object, and counts a tile set's tiles per zoom. The pairs
 * from zoom_counts rise by zoom and have the form summary_json reads from the plan, whose order
 * decides both the key order and the zoom range.
 */
#include "tolmir/seed/summary.hpp"

#include <nlohmann/json.hpp>

namespace tolmir {

std::string summary_json(const SummaryPlan& plan, const RunSummary& run, int exit_status) {
    // Keys in the order written here.
    using json = nlohmann::ordered_json;
    const RunTotals& t = run.totals;
    json region;
    // A region file wins over a tiles file; the seed's box is written only when both are empty.
    if (!plan.region_file.empty()) {
        region = {{"geojson", plan.region_file}};
    } else if (!plan.tiles_file.empty()) {
        region = {{"tiles", plan.tiles_file}};
    } else {
        // Full precision: nlohmann writes the shortest text that reads back as the same double.
        region = {{"min_lat", plan.seed.min_lat},
                  {"max_lat", plan.seed.max_lat},
                  {"min_lon", plan.seed.min_lon},
                  {"max_lon", plan.seed.max_lon}};
    }
    // Zooms in numeric order ("2" before "10"), and the zoom range they span.
    json per_zoom = json::object();
    for (const auto& [z, count] : plan.per_zoom) per_zoom[std::to_string(z)] = count;
    // First and last entry bound the range only while the pairs are sorted: zooms 3, 4 and 7 give
    // 3 to 7.
    const unsigned min_zoom =
        plan.per_zoom.empty() ? plan.seed.min_zoom : plan.per_zoom.front().first;
    const unsigned max_zoom =
        plan.per_zoom.empty() ? plan.seed.max_zoom : plan.per_zoom.back().first;
    const double seconds = run.elapsed.count();
    // "downloaded" includes 404 and 304 answers: 10 with 3 not found and 2 revalidated means 5
    // stored bodies. A run of zero seconds reports a rate of 0.0 instead of dividing by zero.
    json out = {
        {"layer", plan.layer},
        {"region", region},
        {"part", plan.part.empty() ? json(nullptr) : json(plan.part)},
        {"min_zoom", min_zoom},
        {"max_zoom", max_zoom},
        {"planned", t.planned},
        {"planned_per_zoom", per_zoom},
        {"queued", t.queued},
        {"downloaded", t.downloaded},
        {"skipped", t.skipped()},
        {"failed", t.failed},
        {"not_found", t.not_found},
        {"revalidated", t.revalidated},
        {"skipped_fresh", t.skipped_fresh},
        {"skipped_on_disk", t.skipped_on_disk},
        {"skipped_off_grid", t.skipped_off_grid},
        {"bytes_written", t.bytes_written},
        {"seconds", seconds},
        {"tiles_per_second", seconds > 0 ? static_cast<double>(t.done()) / seconds : 0.0},
        {"interrupted", run.interrupted},
        {"exit_status", exit_status},
        {"http_protocols", run.http.protocols()},
        {"connections", run.http.connections},
    };
    return out.dump(2) + "\n";
}

std::vector<std::pair<unsigned, std::uint64_t>> zoom_counts(const TileSet& tiles) {
    std::vector<std::pair<unsigned, std::uint64_t>> counts;
    // The counter is wider than the zoom's type: a std::uint8_t would wrap from 255 to 0 and never
    // end the loop.
    for (unsigned z = 0; z <= 255; ++z) {
        if (const auto n = tiles.count_at(static_cast<std::uint8_t>(z)); n > 0) {
            counts.emplace_back(z, n);
        }
    }
    return counts;
}

}  // namespace tolmir
