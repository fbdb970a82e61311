// Taking the cache elsewhere: --export of a cache to PMTiles and to MBTiles, in tiles per
// second and peak RSS, against reading the same files alone (the read ceiling, in a process of
// its own) and against `cp -r` of the layer's tree; and --merge-from of a cache into an empty
// one and into a full one.
//   W1        the W1 plan (lat 47.30-47.50, lon 8.40-8.80, zooms 0-17): 21,213 tiles
//   million   1,000,000 tiles (zoom 13, 1000 x 1000), --million=N for another count; no merge
// Tiles are small (60 to 300 bytes, one in eight the same "sea" body) so that building the
// caches stays quick; the files are in the page cache when measured (warm: nothing is
// dropped on a shared machine).
//   W1 MVT    the W1 plan again, its tiles gzipped vector tiles (two layers of 4 features with
//             3 fields each), whose layers the exports read for their metadata
// --only=w1, --only=w1mvt or --only=million runs one of them; --vector makes the million's
// tiles those vector tiles; --tolsow=PATH measures another build of the program (an earlier
// one, for a comparison); every run has a time limit.
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/report.hpp"
#include "support/config_fixture.hpp"
#include "support/measured_run.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "tolmir/store/db.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace {

namespace fs = std::filesystem;
using tolsow::bench::Goal;
using tolsow::bench::Row;

constexpr auto limit = std::chrono::seconds(280);

// The plan's tiles within the grid, in walk order.
template <class Visit>
void each_tile(const tolmir::SeedConfig& seed, Visit&& visit) {
    const auto plan = tolmir::box_tiles(seed);
    tolmir::GridCursor cursor(plan->runs());
    tolmir::ColumnRun run;
    while (cursor.next(run)) {
        for (std::uint64_t y = run.y_lo; y <= run.y_hi; ++y) {
            visit(tolmir::TileId{run.z, run.x, static_cast<std::uint32_t>(y)});
        }
    }
}

std::string varint(std::uint64_t value) {
    std::string out;
    for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    out.push_back(static_cast<char>(value));
    return out;
}

std::string field(unsigned number, const std::string& bytes) {
    return varint(number << 3 | 2) + varint(bytes.size()) + bytes;
}

// A gzipped vector tile of the tile: layers "roads" and "places" of 4 features each, whose
// fields are a name (a String, the tile's key), a rank (a Number) and a flag (a Boolean).
std::string mvt_body(const tolmir::TileId& t, std::uint64_t noise) {
    std::string tile;
    for (const char* name : {"roads", "places"}) {
        std::string layer = "\x78\x02" + field(1, name);
        for (std::uint32_t f = 0; f < 4; ++f) {
            const std::string tags =
                varint(0) + varint(0) + varint(1) + varint(1 + f % 2) + varint(2) + varint(3);
            const std::string geometry =
                varint(9) + varint((noise >> f) % 8192) + varint((noise >> (f + 8)) % 8192);
            layer += field(2, field(2, tags) + "\x18\x01" + field(4, geometry));
        }
        for (const char* key : {"name", "rank", "flag"}) layer += field(3, key);
        layer += field(4, field(1, fmt::format("{}/{}/{}", t.z, t.x, t.y)));
        layer += field(4, "\x28" + varint(noise % 100));
        layer += field(4, "\x28" + varint(noise % 7));
        layer += field(4, std::string("\x38\x01"));
        tile += field(3, layer + "\x28\x80\x20");
    }
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, static_cast<uLong>(tile.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(tile.data());
    zs.avail_in = static_cast<uInt>(tile.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A layer directory holding every tile of the plan: files and rows; PNG signatures with noise
// or gzipped vector tiles.
std::uint64_t make_cache(const fs::path& layer, const tolmir::SeedConfig& seed, bool vector) {
    auto db = tolmir::open_db((layer / "meta.db").string());
    if (!db) throw std::runtime_error(db.error().message);
    sqlite3_exec(db->get(), "BEGIN", nullptr, nullptr, nullptr);
    std::uint64_t n = 0;
    std::uint64_t noise = 88172645463325252ull;
    std::string column;
    each_tile(seed, [&](const tolmir::TileId& t) {
        noise ^= noise << 13;
        noise ^= noise >> 7;
        noise ^= noise << 17;
        std::string body = "\x89PNG\r\n\x1a\n";
        if (vector) {
            body = mvt_body(t, noise);
        } else if (noise % 8 == 0) {
            body += "sea";
        } else {
            body += fmt::format("{}/{}/{}", t.z, t.x, t.y);
            body.append(60 + noise % 240, static_cast<char>(noise >> 8));
        }
        const auto dir = fmt::format("{}/{}/{}", layer.string(), t.z, t.x);
        if (dir != column) {
            fs::create_directories(dir);
            column = dir;
        }
        tolmir::testing::write_file(fmt::format("{}/{}.png", dir, t.y), body);
        (void)tolmir::upsert_tile(*db, {t.z, t.x, t.y, 1000, 1000, body.size()});
        ++n;
    });
    sqlite3_exec(db->get(), "COMMIT", nullptr, nullptr, nullptr);
    return n;
}

// The read ceiling, run as a process of its own: each tile file of the plan read whole, in
// walk order, with the fewest system calls (open, one read into a large buffer, close).
int read_ceiling(const fs::path& layer, const tolmir::SeedConfig& seed) {
    std::vector<char> buffer(1 << 20);
    std::uint64_t bytes = 0;
    each_tile(seed, [&](const tolmir::TileId& t) {
        const auto path = fmt::format("{}/{}/{}/{}.png", layer.string(), t.z, t.x, t.y);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        for (ssize_t got = 0; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
            bytes += static_cast<std::uint64_t>(got);
            if (static_cast<std::size_t>(got) < buffer.size()) break;
        }
        ::close(fd);
    });
    return bytes > 0 ? 0 : 1;
}

struct Workload {
    std::string name;
    tolmir::SeedConfig seed;
    int reps = 1;
    bool merges = false;
    bool vector = false;
};

// The program measured: this build's, or the one --tolsow names.
std::string tolsow_bin = TOLSOW_BIN;

struct Measure {
    double seconds = 0;
    long rss_kb = 0;
};

// The median wall time and the largest peak RSS of `reps` runs; `before` runs ahead of each.
Measure measured(const std::vector<std::string>& args, const fs::path& cwd, int reps,
                 const std::function<void()>& before = {}) {
    std::vector<double> seconds;
    long rss_kb = 0;
    for (int i = 0; i < reps; ++i) {
        if (before) before();
        const auto run = tolmir::testing::run_measured(args, cwd, cwd / "output.txt", limit);
        if (run.status != 0) {
            fmt::print("  {} failed ({}): {}\n", args.front(), run.status,
                       tolmir::testing::read_file(cwd / "output.txt"));
        }
        seconds.push_back(run.wall_seconds);
        rss_kb = std::max(rss_kb, run.max_rss_kb);
    }
    return {tolsow::bench::median(seconds), rss_kb};
}

std::string rate(std::uint64_t n, double s) { return fmt::format("{:.0f} tiles/s", n / s); }

void bench_workload(const Workload& w, const std::string& self, std::vector<Row>& rows) {
    tolmir::testing::TempDir tmp;
    tolmir::testing::ConfigFixture config;
    config.seed = w.seed;
    config.cache_dir = "cache";
    tolmir::testing::write_config(tmp / "config.toml", config);
    const auto started = std::chrono::steady_clock::now();
    const auto n = make_cache(tmp / "cache/osm", w.seed, w.vector);
    fmt::print("== {}: {} tiles, cache built in {:.1f} s ({})\n", w.name, n,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
               tolsow::bench::filesystem_of(tmp.path()));
    const auto seed_args =
        fmt::format("{},{},{},{},{},{}", w.seed.min_lat, w.seed.max_lat, w.seed.min_lon,
                    w.seed.max_lon, w.seed.min_zoom, w.seed.max_zoom);
    const auto ceiling = measured({self, "--read-ceiling", (tmp / "cache/osm").string(), seed_args},
                                  tmp.path(), w.reps);
    const auto copy = measured({"/bin/cp", "-r", "cache/osm", "copy"}, tmp.path(), w.reps,
                               [&] { fs::remove_all(tmp / "copy"); });
    fs::remove_all(tmp / "copy");
    fmt::print("  read ceiling  {:>8.2f} s  {:>14}  peak RSS {:>7} KB\n", ceiling.seconds,
               rate(n, ceiling.seconds), ceiling.rss_kb);
    fmt::print("  cp -r         {:>8.2f} s  {:>14}  peak RSS {:>7} KB\n", copy.seconds,
               rate(n, copy.seconds), copy.rss_kb);
    for (const char* file : {"out.pmtiles", "out.mbtiles"}) {
        const auto e = measured({tolsow_bin, "-c", "config.toml", "-l", "osm", "--export", file},
                                tmp.path(), w.reps);
        fmt::print("  export {:<12} {:>8.2f} s  {:>14}  peak RSS {:>7} KB  ({:.1f} MB)\n", file,
                   e.seconds, rate(n, e.seconds), e.rss_kb,
                   static_cast<double>(fs::file_size(tmp / file)) / 1e6);
        rows.push_back({fmt::format("{} export {}", w.name, file), rate(n, e.seconds),
                        "read " + rate(n, ceiling.seconds), ceiling.seconds / e.seconds,
                        Goal{Goal::at_least, 0.7}});
        rows.push_back({fmt::format("{} export {} vs cp -r", w.name, file), rate(n, e.seconds),
                        "cp " + rate(n, copy.seconds), copy.seconds / e.seconds, Goal{}});
        if (std::string(file) == "out.pmtiles") {
            rows.push_back({fmt::format("{} export {} peak RSS", w.name, file),
                            fmt::format("{:.1f} MB", e.rss_kb / 1024.0), "64 MB",
                            e.rss_kb / 1024.0 / 64, Goal{Goal::at_most, 1.0}});
        }
        fs::remove(tmp / file);
    }
    if (!w.merges) return;
    // Merges: into an empty cache, then again into the same cache, which holds every tile.
    config.cache_dir = "merged";
    tolmir::testing::write_config(tmp / "merge.toml", config);
    const std::vector<std::string> merge = {tolsow_bin, "-c",           "merge.toml", "-l",
                                            "osm",      "--merge-from", "cache/osm"};
    for (const char* into : {"empty", "full"}) {
        const bool empty = std::string(into) == "empty";
        const auto m = measured(merge, tmp.path(), w.reps, [&] {
            if (empty) fs::remove_all(tmp / "merged");
        });
        fmt::print("  merge into {:<5} {:>7.2f} s  {:>14}  peak RSS {:>7} KB\n", into, m.seconds,
                   rate(n, m.seconds), m.rss_kb);
        rows.push_back({fmt::format("{} merge into {}", w.name, into), rate(n, m.seconds),
                        "cp " + rate(n, copy.seconds), copy.seconds / m.seconds, Goal{}});
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Each figure is printed as it is measured: the clean-up of a large cache takes minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string only;
    std::uint32_t million = 1000000;
    bool vector_million = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--read-ceiling" && i + 2 < argc) {
            tolmir::SeedConfig seed;
            unsigned min_zoom = 0, max_zoom = 0;
            std::sscanf(argv[i + 2], "%lf,%lf,%lf,%lf,%u,%u", &seed.min_lat, &seed.max_lat,
                        &seed.min_lon, &seed.max_lon, &min_zoom, &max_zoom);
            seed.min_zoom = static_cast<std::uint8_t>(min_zoom);
            seed.max_zoom = static_cast<std::uint8_t>(max_zoom);
            return read_ceiling(argv[i + 1], seed);
        }
        if (arg.rfind("--only=", 0) == 0) only = arg.substr(7);
        if (arg.rfind("--tolsow=", 0) == 0) tolsow_bin = fs::absolute(arg.substr(9)).string();
        if (arg == "--vector") vector_million = true;
        if (arg.rfind("--million=", 0) == 0)
            million = static_cast<std::uint32_t>(std::stoul(arg.substr(10)));
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<Row> rows;
    if (only.empty() || only == "w1") {
        bench_workload({"W1", tolmir::testing::region(47.30, 47.50, 8.40, 8.80, 0, 17), 3, true},
                       self, rows);
    }
    if (only.empty() || only == "w1mvt") {
        bench_workload(
            {"W1 MVT", tolmir::testing::region(47.30, 47.50, 8.40, 8.80, 0, 17), 3, false, true},
            self, rows);
    }
    if (only.empty() || only == "million") {
        const auto side = static_cast<std::uint32_t>(std::sqrt(million));
        bench_workload(
            {fmt::format("{}k{}", side * side / 1000, vector_million ? " MVT" : ""),
             tolmir::testing::tile_box(13, 2000, 2000, side, side), 1, false, vector_million},
            self, rows);
    }
    tolsow::bench::print_table(rows);
    return 0;
}
