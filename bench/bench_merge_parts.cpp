// Times a merge of a small source into plans from a million to 10^12 tiles: the merge reads the
// source's rows, so its time stays that of the source's rows however large the plan. Beside it,
// the plan's walk with one read of the source per column (what a merge cost before, and what
// --failed-tiles still costs), as far as it ends within a few seconds.
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "tolmir/export/export_run.hpp"
#include "tolmir/export/layer_reader.hpp"
#include "tolmir/export/merge_run.hpp"
#include "tolmir/store/db.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// A layer of side x side tiles at zoom z from column x0, row y0 (files of a few bytes, and
// their rows).
void make_source(const std::filesystem::path& layer, std::uint8_t z, std::uint32_t x0,
                 std::uint32_t y0, std::uint32_t side) {
    std::filesystem::create_directories(layer);
    auto db = tolmir::open_db((layer / "meta.db").string());
    if (!db) throw std::runtime_error(db.error().message);
    sqlite3_exec(db->get(), "BEGIN", nullptr, nullptr, nullptr);
    for (std::uint32_t x = x0; x < x0 + side; ++x) {
        for (std::uint32_t y = y0; y < y0 + side; ++y) {
            const auto body = fmt::format("tile {}/{}/{}", z, x, y);
            tolmir::testing::write_file(layer / fmt::format("{}/{}/{}.png", z, x, y), body);
            tolmir::TileMeta meta{z, x, y, 1000, 1000, body.size()};
            if (auto ok = tolmir::upsert_tile(*db, meta); !ok) {
                throw std::runtime_error(ok.error().message);
            }
        }
    }
    sqlite3_exec(db->get(), "COMMIT", nullptr, nullptr, nullptr);
}

// Merges the source at `dir` into each plan, dry (nothing written), and prints a line per plan.
int measure(const std::filesystem::path& dir, std::uint64_t walk_columns) {
    std::printf("%-22s %16s %10s %12s %8s %14s\n", "plan", "tiles", "columns", "merge ms", "reads",
                "plan walk ms");
    for (const int max_zoom : {10, 14, 16, 18, 20}) {
        const auto seed =
            tolmir::testing::region(-85, 85, -179.9, 179.9, 0, static_cast<std::uint8_t>(max_zoom));
        const auto plan = tolmir::box_tiles(seed);
        std::uint64_t columns = 0;
        for (int z = 0; z <= max_zoom; ++z) {
            const auto rect = tolmir::TileRect::at(seed, static_cast<std::uint8_t>(z));
            columns += std::uint64_t{rect.x_hi} - rect.x_lo + 1;
        }
        auto source = tolmir::LayerReader::open(dir);
        auto dest = tolmir::open_merge_preview(dir.parent_path() / "dest");
        if (!source || !dest) return 1;
        tolmir::MergeOptions options;
        options.dry_run = true;
        auto start = clock_type::now();
        const auto totals =
            tolmir::run_merge(*source, dir.parent_path() / "dest", *dest, *plan, options);
        const double merge_ms = ms_since(start);
        if (!totals) return 1;
        std::string walk = "-";
        if (columns <= walk_columns) {
            start = clock_type::now();
            auto walked = tolmir::walk_plan_rows(
                *source, *plan, [](const tolmir::ColumnRun&, const auto&) { return true; });
            if (!walked) return 1;
            walk = fmt::format("{:.1f}", ms_since(start));
        }
        std::printf("%-22s %16llu %10llu %12.1f %8llu %14s\n",
                    fmt::format("world, zooms 0-{}", max_zoom).c_str(),
                    static_cast<unsigned long long>(plan->count()),
                    static_cast<unsigned long long>(columns), merge_ms,
                    static_cast<unsigned long long>(totals->reads), walk.c_str());
    }
    return 0;
}

}  // namespace

int main() {
    tolmir::testing::TempDir tmp;
    constexpr std::uint32_t side = 40;  // 1,600 rows
    make_source(tmp / "z14" / "osm", 14, 8000, 5000, side);
    std::printf("source: %u rows at zoom 14\n", side * side);
    if (measure(tmp / "z14" / "osm", 600'000) != 0) return 1;
    // At the plan's last zoom the plan's cursor passes over every column before it (no read).
    make_source(tmp / "z20" / "osm", 20, 900'000, 300'000, side);
    std::printf("\nsource: %u rows at zoom 20, columns 900000 on\n", side * side);
    return measure(tmp / "z20" / "osm", 0);
}
