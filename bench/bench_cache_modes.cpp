// The cache modes against their ceilings, measured in the same run on the same file system:
//   verify   --verify over the W1 cache (21,213 whole PNG tiles) beside a status call per tile,
//            and with every body read whole and checked beside a status call, open, read of
//            the first bytes and close per tile (the verify's work when it read only those)
//   clean    --clean of the W1 cache beside an unlink per tile and the rows deleted in batches
//   million  peak RSS of --verify and --clean over a plan of a million tiles (all with rows,
//            50,000 with files), against the seeder's bound of 24 MB
//   expand   100,000 zoom-14 lines expanded to zooms 10-18: tiles per second of the walk, and
//            the peak RSS of a --verify over the expansion
// Figures are medians of three; the goal is 0.8 of each ceiling.
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/support/process.hpp"
#include "bench/support/report.hpp"
#include "support/config_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "tolmir/clean/clean.hpp"
#include "tolmir/store/db.hpp"
#include "tolmir/tiles/expand_zooms.hpp"
#include "tolmir/tiles/tile_set.hpp"
#include "tolmir/verify/verify.hpp"
#include "tools/png.hpp"

namespace fs = std::filesystem;
using namespace tolsow::bench;

namespace {

constexpr int reps = 3;
constexpr std::size_t batch = 4096;
// A whole PNG of `side` pixels a side, of noise that does not compress: a verify reads and
// checks every file whole, chunk by chunk.
std::string noise_png(std::uint32_t side) {
    std::vector<std::uint8_t> raw;
    std::uint32_t state = side;
    for (std::uint32_t y = 0; y < side; ++y) {
        raw.push_back(0);
        for (std::uint32_t i = 0; i < side * 3; ++i) {
            state = state * 1664525u + 1013904223u;
            raw.push_back(static_cast<std::uint8_t>(state >> 24));
        }
    }
    const auto bytes = tolsow::tools::rgb_png(side, raw);
    return std::string(bytes.begin(), bytes.end());
}

const std::string png = noise_png(82);  // some 20 KiB
const std::string small_png = noise_png(1);

std::vector<tolmir::TileId> tiles_of(const tolmir::TileSet& set) {
    std::vector<tolmir::TileId> tiles;
    auto cursor = set.runs();
    tolmir::ColumnRun run;
    while (cursor->next(run)) {
        for (std::uint64_t y = run.y_lo; y <= run.y_hi; ++y) {
            tiles.push_back({run.z, run.x, static_cast<std::uint32_t>(y)});
        }
    }
    return tiles;
}

fs::path tile_path(const fs::path& layer, const tolmir::TileId& t) {
    return layer / std::to_string(t.z) / std::to_string(t.x) / (std::to_string(t.y) + ".png");
}

// Rows for every tile of `rows`, files of `body` for the first `files` of them.
void build_cache(const fs::path& layer, const tolmir::TileSet& set, std::uint64_t files,
                 const std::string& body) {
    fs::remove_all(layer);
    auto db = tolmir::open_db((layer / "meta.db").string());
    if (!db) throw std::runtime_error(db.error().message);
    sqlite3* h = db->get();
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(h, "INSERT INTO tiles VALUES (?1, ?2, ?3, ?4, ?4, ?5)", -1, &stmt, nullptr);
    std::uint64_t n = 0;
    auto cursor = set.runs();
    tolmir::ColumnRun run;
    while (cursor->next(run)) {
        for (std::uint64_t y = run.y_lo; y <= run.y_hi; ++y, ++n) {
            const tolmir::TileId t{run.z, run.x, static_cast<std::uint32_t>(y)};
            if (n < files) {
                const auto path = tile_path(layer, t);
                if (y == run.y_lo) fs::create_directories(path.parent_path());
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (::write(fd, body.data(), body.size()) < 0) throw std::runtime_error("write");
                ::close(fd);
            }
            // The clock is read after the file is written, as a writer records its row: a
            // clean takes a file newer than its row for a writer's whose row is to come.
            const std::int64_t values[] = {t.z, t.x, t.y, tolmir::now_epoch(),
                                           static_cast<std::int64_t>(body.size())};
            for (int i = 0; i < 5; ++i) sqlite3_bind_int64(stmt, i + 1, values[i]);
            sqlite3_step(stmt);
            sqlite3_reset(stmt);
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
}

double seconds_of(const std::function<void()>& work) {
    const auto started = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - started).count();
}

double median_of(const std::function<double()>& one) {
    std::vector<double> v;
    for (int i = 0; i < reps; ++i) v.push_back(one());
    return median(v);
}

// The ceiling of a verify: a status call per tile relative to its column's open directory,
// and with `magic` its first bytes read too.
void stat_each(const fs::path& layer, const std::vector<tolmir::TileId>& tiles, bool magic) {
    int dir = -1;
    std::uint32_t column = 0;
    for (const auto& t : tiles) {
        if (dir < 0 || t.x != column) {
            if (dir >= 0) ::close(dir);
            column = t.x;
            const auto path = layer / std::to_string(t.z) / std::to_string(t.x);
            dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
        }
        const auto name = std::to_string(t.y) + ".png";
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, 0) != 0 || !magic) continue;
        const int fd = ::openat(dir, name.c_str(), O_RDONLY);
        char head[12];
        if (::read(fd, head, sizeof head) < 0) std::abort();
        ::close(fd);
    }
    if (dir >= 0) ::close(dir);
}

// The ceiling of a clean: the rows deleted in transactions of `batch`, then the files unlinked.
void unlink_and_delete(const fs::path& layer, const std::vector<tolmir::TileId>& tiles) {
    sqlite3* h = nullptr;
    sqlite3_open((layer / "meta.db").c_str(), &h);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(h, "DELETE FROM tiles WHERE z = ?1 AND x = ?2 AND y = ?3", -1, &stmt,
                       nullptr);
    for (std::size_t i = 0; i < tiles.size(); i += batch) {
        const auto end = std::min(tiles.size(), i + batch);
        sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (std::size_t j = i; j < end; ++j) {
            sqlite3_bind_int64(stmt, 1, tiles[j].z);
            sqlite3_bind_int64(stmt, 2, tiles[j].x);
            sqlite3_bind_int64(stmt, 3, tiles[j].y);
            sqlite3_step(stmt);
            sqlite3_reset(stmt);
        }
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
        for (std::size_t j = i; j < end; ++j) ::unlink(tile_path(layer, tiles[j]).c_str());
    }
    sqlite3_finalize(stmt);
    sqlite3_close(h);
}

tolmir::LayerState layer_state(const fs::path& layer) {
    auto db = tolmir::open_db((layer / "meta.db").string());
    if (!db) throw std::runtime_error(db.error().message);
    return tolmir::LayerState{std::make_shared<tolmir::GuardedDb>(std::move(*db)), layer, {}};
}

double verify_in_process(const fs::path& layer, const tolmir::TileSet& set, bool magic) {
    const auto state = layer_state(layer);
    tolmir::VerifyOptions options;
    options.ttl_secs = 30 * 86400;
    options.read_magic = magic;
    return seconds_of([&] {
        tolmir::Verifier verifier(state, set.runs(), options);
        while (verifier.step()) {
        }
        if (verifier.totals().ok != set.count()) std::abort();
    });
}

double clean_in_process(const fs::path& layer, const tolmir::TileSet& set) {
    const auto state = layer_state(layer);
    return seconds_of([&] {
        tolmir::Cleaner cleaner(state, set.runs(), {});
        while (cleaner.step()) {
        }
        if (cleaner.totals().removed != set.count()) std::abort();
    });
}

// The configuration of the cache at `cache`, layer "bench" (no upstream is asked), seeding `s`.
void write_config(const fs::path& file, const fs::path& cache, tolmir::SeedConfig s) {
    tolmir::testing::ConfigFixture config;
    config.cache_dir = cache.string();
    config.user_agent = "tolsow-bench";
    config.layers = {{"bench", "http://127.0.0.1:1/{z}/{x}/{y}.png"}};
    s.parallelism = 8;
    s.delay_ms = 0;
    config.seed = s;
    tolmir::testing::write_config(file, config);
}

Finished run_tolsow(const fs::path& config, const fs::path& log, std::vector<std::string> extra) {
    std::vector<std::string> args{TOLSOW_BIN, "-c", config.string(), "-l", "bench"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto started = Clock::now();
    auto child = spawn(args, log);
    auto finished = wait_for(child, started, std::chrono::seconds(300));
    if (finished.status != 0) fmt::print("  ({} ended with {})\n", log.string(), finished.status);
    return finished;
}

Row rate_row(const std::string& what, std::uint64_t tiles, double ours, double ceiling) {
    return Row{what, fmt::format("{:.0f} tiles/s", tiles / ours),
               fmt::format("{:.0f} tiles/s", tiles / ceiling), ceiling / ours,
               Goal{Goal::at_least, 0.8}};
}

Row rss_row(const std::string& what, const Finished& run) {
    return Row{what, fmt::format("{:.1f} MB", run.max_rss_kb / 1024.0), "24 MB bound",
               run.max_rss_kb / 1024.0 / 24.0, Goal{Goal::at_most, 1.0}};
}

}  // namespace

namespace {

const tolmir::SeedConfig w1_region = tolmir::testing::region(47.30, 47.50, 8.40, 8.80, 0, 17);

void verify_group(const fs::path& tmp, std::vector<Row>& rows) {
    const auto set = tolmir::box_tiles(w1_region);
    const auto tiles = tiles_of(*set);
    const auto layer = tmp / "cache/bench";
    build_cache(layer, *set, tiles.size(), png);
    write_config(tmp / "w1.toml", tmp / "cache", w1_region);
    fmt::print("== verify: {} tiles of W1 on {} ==\n", tiles.size(), filesystem_of(layer));
    // Each repetition measures all of them one after another, so that the load of a shared
    // machine falls on the ceilings and on the verify alike.
    std::vector<double> stat_ceilings, magic_ceilings, sizes_runs, magic_runs, cli;
    Finished last;
    for (int i = 0; i < 2 * reps - 1; ++i) {
        stat_ceilings.push_back(seconds_of([&] { stat_each(layer, tiles, false); }));
        sizes_runs.push_back(verify_in_process(layer, *set, false));
        magic_ceilings.push_back(seconds_of([&] { stat_each(layer, tiles, true); }));
        magic_runs.push_back(verify_in_process(layer, *set, true));
        last = run_tolsow(tmp / "w1.toml", tmp / "verify.log", {"--verify"});
        cli.push_back(last.seconds);
    }
    const double stat_ceiling = median(stat_ceilings), magic_ceiling = median(magic_ceilings);
    const double sizes = median(sizes_runs), magic = median(magic_runs);
    rows.push_back(rate_row("verify W1, sizes only (library)", tiles.size(), sizes, stat_ceiling));
    rows.push_back(
        rate_row("verify W1, whole bodies (library)", tiles.size(), magic, magic_ceiling));
    rows.push_back(
        rate_row("verify W1, tolsow --verify", tiles.size(), median(cli), magic_ceiling));
    rows.push_back(rss_row("verify W1, peak RSS", last));
}

void clean_group(const fs::path& tmp, std::vector<Row>& rows) {
    const auto set = tolmir::box_tiles(w1_region);
    const auto tiles = tiles_of(*set);
    const auto layer = tmp / "cache/bench";
    fmt::print("== clean: {} tiles of W1 ==\n", tiles.size());
    // Interleaved, as the verify's are: a shared disk's journal slows all three alike.
    std::vector<double> ceilings, library_runs, cli;
    Finished last;
    for (int i = 0; i < 2 * reps - 1; ++i) {
        build_cache(layer, *set, tiles.size(), png);
        ceilings.push_back(seconds_of([&] { unlink_and_delete(layer, tiles); }));
        build_cache(layer, *set, tiles.size(), png);
        library_runs.push_back(clean_in_process(layer, *set));
        build_cache(layer, *set, tiles.size(), png);
        last = run_tolsow(tmp / "w1.toml", tmp / "clean.log", {"--clean"});
        cli.push_back(last.seconds);
    }
    const double ceiling = median(ceilings), library = median(library_runs);
    rows.push_back(rate_row("clean W1 (library)", tiles.size(), library, ceiling));
    rows.push_back(rate_row("clean W1, tolsow --clean", tiles.size(), median(cli), ceiling));
    rows.push_back(rss_row("clean W1, peak RSS", last));
}

// A million tiles of zoom 17, 1000 columns of 1000 rows; the first 50 columns have files.
void million_group(const fs::path& tmp, std::vector<Row>& rows) {
    const auto box = tolmir::testing::tile_box(17, 68000, 45000, 1000, 1000);
    const auto set = tolmir::box_tiles(box);
    const auto layer = tmp / "cache/bench";
    build_cache(layer, *set, 50'000, small_png);
    write_config(tmp / "million.toml", tmp / "cache", box);
    fmt::print("== million: {} tiles, 50,000 files ==\n", set->count());
    const auto verify = run_tolsow(tmp / "million.toml", tmp / "million-verify.log", {"--verify"});
    rows.push_back(
        rss_row(fmt::format("verify 1M-tile plan ({:.1f} s), peak RSS", verify.seconds), verify));
    const auto clean = run_tolsow(tmp / "million.toml", tmp / "million-clean.log", {"--clean"});
    rows.push_back(
        rss_row(fmt::format("clean 1M-tile plan ({:.1f} s), peak RSS", clean.seconds), clean));
    fs::remove_all(layer);
}

void expand_group(const fs::path& tmp, std::vector<Row>& rows) {
    std::mt19937 random(14);
    tolmir::TileList list;
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    std::string text;
    for (std::uint64_t added = 0; added < 100'000;) {
        const tolmir::TileId t{14, 8000 + static_cast<std::uint32_t>(random() % 1000),
                               5000 + static_cast<std::uint32_t>(random() % 1000)};
        if (!seen.emplace(t.x, t.y).second || !list.add(t)) continue;
        text += fmt::format("{}/{}/{}\n", t.z, t.x, t.y);
        ++added;
    }
    list.finish();
    const auto lines = list.size();
    tolmir::testing::write_file(tmp / "expired.list", text);
    const auto set = tolmir::expanded_tiles(list, {10, 18});
    fmt::print("== expand: {} distinct z14 lines to zooms 10-18, {} tiles ==\n", lines,
               set->count());
    std::uint64_t walked = 0;
    const double walk = median_of([&] {
        return seconds_of([&] {
            auto cursor = set->runs();
            tolmir::ColumnRun run;
            walked = 0;
            while (cursor->next(run)) walked += run.size();
        });
    });
    if (walked != set->count()) fmt::print("  walked {} of {}\n", walked, set->count());
    rows.push_back(Row{"expand 100k lines to 10-18, walk",
                       fmt::format("{:.0f} tiles/s", walked / walk),
                       fmt::format("{} tiles", walked), 0, Goal{}});
    fs::remove_all(tmp / "cache/bench");
    const auto run = run_tolsow(
        tmp / "w1.toml", tmp / "expand.log",
        {"--tiles", (tmp / "expired.list").string(), "--expand-zooms", "10-18", "--verify"});
    rows.push_back(
        rss_row(fmt::format("expand, tolsow --verify ({:.1f} s), peak RSS", run.seconds), run));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const auto wanted = [&](const char* group) {
        return only.empty() || only == std::string("--only=") + group;
    };
    tolmir::testing::TempDir tmp;
    std::vector<Row> rows;
    if (wanted("verify") || wanted("clean") || wanted("expand")) verify_group(tmp.path(), rows);
    if (wanted("clean")) clean_group(tmp.path(), rows);
    if (wanted("million")) million_group(tmp.path(), rows);
    if (wanted("expand")) expand_group(tmp.path(), rows);
    print_table(rows);
    return 0;
}
