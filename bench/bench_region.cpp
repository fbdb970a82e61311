// Counting and walking the tiles of a country-sized polygon, next to the box around it, and
// the cost of a long tile list.
//
//   bench_region              polygon and box figures
//   bench_region list [N]     also load a list of N tiles (10,000,000 by default)
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "tolmir/tiles/region.hpp"
#include "tolmir/tiles/tile_list.hpp"

using namespace tolmir;

namespace {
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A star-shaped ring around (10 E, 47 N), about 10 degrees across, whose radius wobbles at
// three scales like a coast; star-shaped, so it never crosses itself.
Ring country(int vertices) {
    const double pi = 3.141592653589793;
    Ring ring;
    for (int i = 0; i < vertices; ++i) {
        // Evenly spaced angles in rising order, one vertex for each, are what make the ring
        // star-shaped.
        const double a = 2 * pi * i / vertices;
        // The three amplitudes add up to 0.22, so the radius stays between 3.9 and 6.1 degrees and
        // never reaches zero.
        const double r =
            5.0 * (1 + 0.15 * std::sin(7 * a) + 0.05 * std::sin(53 * a) + 0.02 * std::sin(331 * a));
        // A degree of longitude is shorter than one of latitude away from the equator. Dividing by
        // cos 47°, about 0.68, stretches the longitudes by about 1.47 so that the shape is roughly
        // round on the ground.
        ring.push_back({10 + r * std::cos(a) / std::cos(47 * pi / 180), 47 + r * std::sin(a)});
    }
    // Closes the ring by repeating its first point, so it holds vertices + 1 points; the printed
    // vertex count takes that one off again.
    ring.push_back(ring.front());
    return ring;
}

// Adds up whole column runs instead of stepping through their rows, so the time follows the number
// of runs, not of tiles.
std::uint64_t walk_tiles(const TileSet& set) {
    std::uint64_t tiles = 0;
    auto cursor = set.runs();
    for (ColumnRun run; cursor->next(run);) tiles += run.size();
    return tiles;
}

void report(const char* what, std::uint64_t tiles, double seconds) {
    std::printf("%-44s %12llu tiles %10.3f ms %10.3g tiles/s\n", what,
                static_cast<unsigned long long>(tiles), seconds * 1e3, tiles / seconds);
}

// The high-water mark of the whole process, in kilobytes on Linux. It never falls, so a difference
// of two readings shows only growth beyond the earlier peak.
long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void polygon_and_box() {
    const Ring ring = country(10000);
    const Region region = make_region({Polygon{{ring}}});
    std::printf("polygon: %zu vertices, bbox lat %.2f to %.2f, lon %.2f to %.2f\n", ring.size() - 1,
                region.min_lat, region.max_lat, region.min_lon, region.max_lon);

    // The GeoJSON reader with its validity check, on the same ring.
    tolmir::testing::TempDir dir;
    {
        std::ostringstream text;
        // 17 significant digits are enough to read back the same double, so the file holds exactly
        // the ring used in memory.
        text.precision(17);
        text << R"({"type": "Polygon", "coordinates": [[)";
        for (std::size_t i = 0; i < ring.size(); ++i) {
            text << (i ? "," : "") << "[" << ring[i].lon << "," << ring[i].lat << "]";
        }
        text << "]]}";
        tolmir::testing::write_file(dir / "country.geojson", text.str());
        // Started after the file is written, so the figure covers reading and parsing but not
        // building the text.
        const auto start = clock_type::now();
        const auto loaded = load_region(dir / "country.geojson");
        std::printf("%-44s %10.3f ms%s\n", "load_region (parse and validity check)",
                    seconds_since(start) * 1e3, loaded ? "" : "  FAILED");
    }

    for (const int max_zoom : {16, 18}) {
        const auto start = clock_type::now();
        // The time taken here is that of building the tile set; the call to count() for the report
        // comes after the clock is read.
        const auto polygon = region_tiles(region, 0, static_cast<std::uint8_t>(max_zoom));
        const double counted = seconds_since(start);
        const std::string label = "polygon z0-" + std::to_string(max_zoom) + " count";
        report(label.c_str(), polygon->count(), counted);
        // Only zoom 16 is walked. Each zoom has about four times the tiles of the one before, so a
        // plan to zoom 18 holds about 16 times as many.
        if (max_zoom != 16) continue;
        const auto walk_start = clock_type::now();
        const std::uint64_t walked = walk_tiles(*polygon);
        report("polygon z0-16 walk", walked, seconds_since(walk_start));
        // Checks the two ways against each other: the set's own count and the sum of its runs must
        // agree.
        if (walked != polygon->count()) std::printf("  walk and count differ!\n");
    }

    const auto seed = tolmir::testing::region(region.min_lat, region.max_lat, region.min_lon,
                                              region.max_lon, 0, 16);
    const auto box = box_tiles(seed);
    // Here the set already exists, so only count() is timed, unlike the polygon's figure, which
    // includes the building.
    auto start = clock_type::now();
    const std::uint64_t box_count = box->count();
    report("box of the bbox z0-16 count", box_count, seconds_since(start));
    start = clock_type::now();
    const std::uint64_t box_walked = walk_tiles(*box);
    report("box of the bbox z0-16 walk", box_walked, seconds_since(start));
}

void tile_list(std::uint64_t lines) {
    tolmir::testing::TempDir dir;
    const auto file = dir / "tiles.txt";
    {
        // Random tiles of a 20,000 x 20,000 square of zoom 18, a few of them repeated.
        std::ofstream out(file);
        // A fixed start gives the same list on every run. It must not be zero, since the shifts
        // and xors would then yield zero forever.
        std::uint64_t state = 88172645463325252u;
        for (std::uint64_t i = 0; i < lines; ++i) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            // x takes the top 24 bits and y the whole state, giving columns 130000 to 149999 and
            // rows 90000 to 109999, both below zoom 18's limit of 262144. Ten million draws from
            // 400 million tiles repeat roughly 125,000 times.
            out << "18/" << 130000 + (state >> 40) % 20000 << '/' << 90000 + state % 20000 << '\n';
        }
    }
    std::printf("tile list: %llu lines, %.1f MB file\n", static_cast<unsigned long long>(lines),
                static_cast<double>(std::filesystem::file_size(file)) / 1e6);
    const long rss_before = peak_rss_kb();
    std::istringstream unused;
    const auto start = clock_type::now();
    const auto list = load_tile_list(file, unused);
    const double seconds = seconds_since(start);
    if (!list) {
        std::printf("  failed: %s\n", list.error().message.c_str());
        return;
    }
    // The rate divides the lines written to the file, not the size of the loaded list.
    std::printf("%-44s %12llu tiles %10.3f ms %10.3g lines/s\n", "load_tile_list",
                static_cast<unsigned long long>(list->size()), seconds * 1e3, lines / seconds);
    // The first figure is worked out from the list's size, the second is measured.
    std::printf("  held: %.1f MB (8 bytes a tile); peak resident set grew by %.1f MB\n",
                static_cast<double>(list->size()) * 8 / 1e6,
                static_cast<double>(peak_rss_kb() - rss_before) / 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    // Runs in either mode and comes first, so its own memory peak is already part of the reading
    // that tile_list starts from.
    polygon_and_box();
    if (argc > 1 && std::string(argv[1]) == "list") {
        tile_list(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000000);
    }
    return 0;
}
