// Fuzzes the GeoJSON region reader with arbitrary text. Beyond the sanitizers' checks, it holds
// the reader to its promises: an error is one of its own messages, a region read has closed
// rings of at least four positions within the coordinates' ranges and a bounding box that
// holds them, and the region's tiles at low zooms count what their cursor visits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tolmir/tiles/region.hpp"

namespace {

void check(bool holds) {
    if (!holds) __builtin_trap();
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto region = tolmir::parse_region(text, "fuzz.geojson");
    if (!region) {
        check(starts_with(region.error().message, "Failed to read region \"fuzz.geojson\": "));
        return 0;
    }
    check(!region->polygons.empty());
    for (const auto& polygon : region->polygons) {
        check(!polygon.rings.empty());
        for (const auto& ring : polygon.rings) {
            check(ring.size() >= 4 && ring.front() == ring.back());
            for (const auto& p : ring) {
                check(p.lon >= -180 && p.lon <= 180 && p.lat >= -90 && p.lat <= 90);
                check(p.lon >= region->min_lon && p.lon <= region->max_lon);
                check(p.lat >= region->min_lat && p.lat <= region->max_lat);
            }
        }
    }
    (void)tolmir::region_line("fuzz.geojson", *region);

    // Zooms 0-6 hold at most 5,461 tiles: the walk is cheap.
    const auto set = tolmir::region_tiles(*region, 0, 6);
    auto cursor = set->runs();
    tolmir::ColumnRun run;
    std::uint64_t walked = 0;
    while (walked <= set->count() && cursor->next(run)) {
        check(run.y_lo <= run.y_hi);
        walked += run.size();
    }
    check(walked == set->count());
    return 0;
}
