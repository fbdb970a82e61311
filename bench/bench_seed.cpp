// Seeds from local upstreams on 127.0.0.1 and prints, in one run, each workload of the peer
// benchmark beside the ceilings of this machine measured in the same run, then one table of
// the targets. Groups (--only=GROUP runs one, with the ceilings it is compared against):
//   ceilings     a keep-alive request (wrk, 8 connections, the same nginx), creating a 20 KB
//                file in a z/x/y tree, one autocommit upsert and one primary-key lookup through
//                tolmir's open_db, upsert_tile and get_tile_meta, one stat of an existing file;
//                their sum in microseconds is "the parts of a cold tile";
//   cold         W1: cold seed of 21,213 tiles at parallelism 8, nginx serving one 20 KB PNG
//                for every path: tiles/s, wall, CPU per tile of tolsow;
//   rerun        W2: the same command over the cache W1 left (every tile fresh), and the start-up
//                of the dry run;
//   slow         W3: cold seeds of 2,591 tiles at parallelism 16 and 64 against an upstream that
//                answers after 50 ms, against parallelism / latency and against wrk;
//   revalidate, rate, rerun-large, memory: bytes moved by --refresh and --revalidate after the
//                rows went stale, --max-rate accuracy, a re-run over 1,000,000 fresh rows, and
//                peak memory for plans of 100,000 and 1,000,000 tiles.
// W1, W2 and W3 use the peer harness's boxes, zooms, concurrencies and tile size, so the figures
// compare with its tables. Needs nginx, its echo module and wrk (scripts/install-deps --bench);
// without the module the 50 ms upstream is the demo upstream, and the output says so. Every
// child process is started here and ended here by its PID; every run and loop is bounded in
// count and time, and no group starts after the run's time budget.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/nginx.hpp"
#include "bench/support/process.hpp"
#include "bench/support/report.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "tolmir/store/db.hpp"
#include "tolmir/tiles/tiles.hpp"

namespace fs = std::filesystem;
using std::chrono::seconds;
using namespace tolsow::bench;

namespace {

// ----- Configurations and runs -------------------------------------------------------------

tolmir::SeedConfig box(int z, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
                       std::uint32_t h) {
    // Callers pass zoom 16 as a plain int, and the cast narrows it to the eight bits tile_box
    // takes, so z must stay within 0 to 255.
    return tolmir::testing::tile_box(static_cast<std::uint8_t>(z), x0, y0, w, h);
}

// Writes a whole config for one run: one cache directory, one upstream and one plan. The layer is
// called "bench"; run_tolsow selects that name with -l, and the database paths built in revalidate
// and rerun_large contain it, so all of them have to change together. delay_ms is 0 so that no
// configured pause enters the timings.
void write_config(const fs::path& file, const fs::path& cache, const std::string& url,
                  const tolmir::SeedConfig& s, std::size_t parallelism) {
    // The url goes in as an argument and fmt does not parse arguments again, so the {z}, {x} and
    // {y} inside it reach the file unchanged. Twelve decimals keep the rounding of a bound below
    // 1e-12 degrees, while a tile at zoom 17 is 360 / 131072, about 0.0027 degrees, wide.
    tolmir::testing::write_file(
        file, fmt::format(R"(bind_addr = "127.0.0.1:1"
cache_dir = "{}"
max_cache_size_gb = 1
tile_ttl_days = 30
user_agent = "tolsow-bench"
eviction_interval_secs = 60
[layers.bench]
upstream_url = "{}"
[seed]
min_zoom = {}
max_zoom = {}
min_lat = {:.12f}
max_lat = {:.12f}
min_lon = {:.12f}
max_lon = {:.12f}
parallelism = {}
delay_ms = 0
)",
                          cache.string(), url, s.min_zoom, s.max_zoom, s.min_lat, s.max_lat,
                          s.min_lon, s.max_lon, parallelism));
}

// How the process ended and what it used, with the "Seed complete:" line of its log. totals stays
// empty when the log has no such line, as after a run that was cut off before printing it.
struct SeedRun {
    Finished finished;
    std::string totals;
};

// Runs one seed of the layer "bench" to its end or to `limit`, then takes the totals from its log.
// The result is not judged here; Bench::seed compares it with what was due.
SeedRun run_tolsow(const std::string& tolsow, const fs::path& config, const fs::path& log,
                   seconds limit, std::vector<std::string> extra = {}) {
    // Taken before the spawn, so the wall time includes creating the process and its start-up.
    const auto started = Clock::now();
    std::vector<std::string> args{tolsow, "-c", config.string(), "-l", "bench"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = spawn(args, log);
    // The log may be read only after this wait; before it the child could still be writing the
    // totals line.
    SeedRun run{wait_for(child, started, limit), {}};
    const auto text = slurp(log);
    const auto at = text.find("Seed complete:");
    // Cuts from the marker up to the end of its line. If the text ends without a newline, find
    // gives npos, npos - at is still larger than what remains, and substr takes the rest of the
    // text.
    if (at != std::string::npos) run.totals = text.substr(at, text.find('\n', at) - at);
    return run;
}

// What is read out of one wrk report. The latency stays text because wrk prints it with a unit
// that varies, such as us or ms.
struct WrkFigures {
    double rate = 0;
    std::string latency;  // wrk's mean latency, as it prints it
    std::uint64_t non_2xx = 0;
};

// Runs wrk for duration_s seconds and parses its report; nullopt means the report has no rate
// line. The report file is named after the connection count, so a second run with the same count
// uses the same file. wrk wants at least one connection per thread, so with -t2 `connections` must
// be 2 or more.
std::optional<WrkFigures> run_wrk(const fs::path& dir, const std::string& url, int connections,
                                  int duration_s, const fs::path& script = {}) {
    const fs::path out = dir / fmt::format("wrk-{}.txt", connections);
    std::vector<std::string> args{"/usr/bin/wrk", "-t2", fmt::format("-c{}", connections),
                                  fmt::format("-d{}s", duration_s)};
    // The option has to stand before the URL, which is pushed last. An empty script leaves wrk
    // requesting that one URL over and over.
    if (!script.empty()) args.insert(args.end(), {"-s", script.string()});
    args.push_back(url);
    const auto started = Clock::now();
    // The exit status is not looked at: whether the run was good is decided by the rate line
    // below. The 30 seconds on top of the duration leave wrk time to start, drain and print.
    wait_for(spawn(args, out), started, seconds(duration_s + 30));
    const auto text = slurp(out);
    const auto at = text.find("Requests/sec:");
    if (at == std::string::npos) return std::nullopt;
    WrkFigures figures;
    // 13 is the length of "Requests/sec:"; strtod skips the blanks that follow it.
    figures.rate = std::strtod(text.c_str() + at + 13, nullptr);
    // A missing "Latency" gives npos, which min turns into text.size(): the stream is then empty
    // and the latency stays an empty string, where substr(npos) would throw. Otherwise the first
    // word read is the label and the second the mean.
    std::istringstream latency(text.substr(std::min(text.find("Latency"), text.size())));
    std::string word;
    latency >> word >> figures.latency;
    const auto bad = text.find("Non-2xx or 3xx responses:");
    // wrk prints this line only when there were such answers, so its absence leaves the count at
    // 0. The 25 below is the length of the searched text.
    if (bad != std::string::npos)
        figures.non_2xx = std::strtoull(text.c_str() + bad + 25, nullptr, 10);
    return figures;
}

// ----- The ceilings ------------------------------------------------------------------------

// Probe tile i is (17, 68000 + i / 128, 45000 + i % 128): columns of 128 rows, as in a region.
constexpr std::uint32_t probe_x0 = 68000, probe_y0 = 45000, probe_rows = 128;
// The upper bound of one measure() call, so a slow disk ends a phase early with fewer operations
// instead of holding up the run.
constexpr auto phase_bound = seconds(20);
// A stat or a lookup takes so little time that one pass would be too short to time well.
constexpr int passes = 5;  // the short phases (stat, lookup) go over their keys this often

// Example: i = 300 gives column 300 / 128 = 2 and row 300 % 128 = 44, so the path ends in
// /17/68002/45044.png. Files and database rows use the same mapping from i, so it must stay the
// same in measure_local's upsert and lookup loops.
void probe_path(char (&buf)[4096], const std::string& root, std::size_t i) {
    std::snprintf(buf, sizeof buf, "%s/17/%zu/%zu.png", root.c_str(), probe_x0 + i / probe_rows,
                  probe_y0 + i % probe_rows);
}

// ops counts the operations that succeeded, which are exactly the indices 0 to ops - 1;
// measure_local relies on this when it goes back over what it made.
struct Rate {
    std::size_t ops = 0;
    double per_second = 0;
};

// Runs op(i) for i < n until it fails or the phase bound passes.
Rate measure(std::size_t n, const std::function<bool(std::size_t)>& op) {
    // The timed loop behind the disk and database ceilings. A failing op ends it without being
    // counted: if op(5) fails, ops is 5, for the indices 0 to 4.
    const auto started = Clock::now();
    std::size_t i = 0;
    for (; i < n; ++i) {
        if (!op(i)) break;
        // The clock is read once in 64 operations, at i = 63, 127 and so on, to keep its cost out
        // of the figure; a phase can therefore overrun the bound by up to 64 operations.
        if ((i & 63) == 63 && Clock::now() - started > phase_bound) {
            // The operation just done succeeded, but break skips the loop's own increment.
            // Stopping at i = 127 must report 128 operations.
            ++i;
            break;
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - started).count();
    // Zero elapsed time, possible when n is 0 or tiny, gives rate 0 rather than a division by
    // zero.
    return {i, secs > 0 ? static_cast<double>(i) / secs : 0.0};
}

// The medians that the workloads are compared with, held as rates and turned into microseconds
// only for printing and for the sum.
struct Ceilings {
    WrkFigures request;                                  // wrk at 8 connections against nginx
    double files = 0, upsert = 0, lookup = 0, stat = 0;  // per second
    std::size_t probes = 0;

    // Time of one operation from its rate: 25,000 per second is 40 us. A rate of 0 means nothing
    // was measured and gives 0, so such a part adds nothing to the sum in cold_tile_us.
    static double us(double rate) { return rate > 0 ? 1e6 / rate : 0; }
    /// Request, file, upsert, lookup and stat of one tile, microseconds.
    double cold_tile_us() const {
        // A plain sum, as if the steps of a tile ran one after another. A seed with several
        // requests in flight can take less wall time per tile than this.
        return us(request.rate) + us(files) + us(upsert) + us(lookup) + us(stat);
    }
};

// One round of the disk and database ceilings in `dir` (emptied before and after): n files of
// `body` created, then stat'ed; n rows upserted one per transaction, then looked up.
void measure_local(const fs::path& dir, const std::string& body, std::size_t n,
                   std::vector<double>& files, std::vector<double>& stats,
                   std::vector<double>& upserts, std::vector<double>& lookups) {
    // Appends at most one rate to each vector. The phases depend on each other: stat goes over the
    // files just created and lookup over the rows just inserted, so their order cannot change.
    fs::remove_all(dir);
    fs::create_directories(dir / "files" / "17");
    const std::string root = (dir / "files").string();
    char path[4096];
    // Zero is no probe column, as they start at 68000, so the first probe makes its directory.
    // After that mkdir runs once for each 128 files, and its cost is part of the file figure.
    std::uint32_t column = 0;
    const auto made = measure(n, [&](std::size_t i) {
        const auto x = static_cast<std::uint32_t>(probe_x0 + i / probe_rows);
        if (x != column) {
            std::snprintf(path, sizeof path, "%s/17/%u", root.c_str(), x);
            // A directory that is already there is as good as a new one; any other error ends the
            // phase.
            if (::mkdir(path, 0755) != 0 && errno != EEXIST) return false;
            column = x;
        }
        probe_path(path, root, i);
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        // A short write counts as a failure, so ops covers complete files only. The result is kept
        // in a variable so that the descriptor is closed either way. There is no fsync: the figure
        // is for handing the data to the kernel.
        const bool whole =
            ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
        ::close(fd);
        return whole;
    });
    files.push_back(made.per_second);
    struct stat st {};
    // Goes over the files that were really made, `passes` times. If none were made the count is 0
    // as well, the lambda is not called, and k % made.ops cannot divide by zero.
    stats.push_back(measure(made.ops * passes, [&](std::size_t k) {
                        probe_path(path, root, k % made.ops);
                        return ::stat(path, &st) == 0;
                    }).per_second);

    const auto db_path = (dir / "layer" / "meta.db").string();
    // Stays 0 when the database cannot be opened or the first upsert fails; the lookup phase is
    // then skipped and adds no rate.
    std::size_t rows = 0;
    // db lives in the scope of this if, so the connection is closed before the database is opened
    // again for the lookups.
    if (auto db = tolmir::open_db(db_path)) {
        const auto now = tolmir::now_epoch();
        const auto size = static_cast<std::uint64_t>(body.size());
        // An upsert that returns an error ends the phase, so the first `rows` probes are the ones
        // known to be in the table.
        const auto done = measure(n, [&](std::size_t i) {
            const auto x = static_cast<std::uint32_t>(probe_x0 + i / probe_rows);
            const auto y = static_cast<std::uint32_t>(probe_y0 + i % probe_rows);
            return tolmir::upsert_tile(*db, {17, x, y, now, now, size}).has_value();
        });
        rows = done.ops;
        upserts.push_back(done.per_second);
    }
    // A fresh connection, as a re-run finds the database (closing the last one checkpointed
    // the write-ahead log into the main file).
    if (auto db = tolmir::open_db(db_path); db && rows > 0) {
        lookups.push_back(measure(rows * passes, [&](std::size_t k) {
                              const auto i = k % rows;
                              const auto row = tolmir::get_tile_meta(
                                  *db, {17, static_cast<std::uint32_t>(probe_x0 + i / probe_rows),
                                        static_cast<std::uint32_t>(probe_y0 + i % probe_rows)});
                              // Two checks: the query itself succeeded, and it found a row. A
                              // missing row ends the phase instead of counting as a fast lookup.
                              return row && row->has_value();
                          }).per_second);
    }
    fs::remove_all(dir);
    ::sync();  // the next figure should not pay for writing these pages back
}

// The primary-key lookup rate over every tile of the plan's last zoom, for two seconds.
double plan_lookup_rate(const fs::path& db_path, const tolmir::SeedConfig& s) {
    // Measures the lookup ceiling on the very database a seed has just used. The result is 0 when
    // it cannot be opened.
    auto db = tolmir::open_db(db_path.string());
    if (!db) return 0;
    const auto rect = tolmir::TileRect::at(s, s.max_zoom);
    std::uint64_t lookups = 0;
    const auto started = Clock::now();
    // The time is checked between whole sweeps of the rectangle, so a large plan runs past two
    // seconds: with 1,000,000 tiles at least that many lookups are made. The rate stays right
    // because the division below uses the time really taken.
    while (Clock::now() - started < seconds(2)) {
        // x_hi and y_hi belong to the rectangle, hence <=. The counters have 64 bits, so they can
        // step past a 32-bit upper bound and the loops end.
        for (std::uint64_t x = rect.x_lo; x <= rect.x_hi; ++x) {
            for (std::uint64_t y = rect.y_lo; y <= rect.y_hi; ++y) {
                (void)tolmir::get_tile_meta(
                    *db, {rect.z, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)});
                ++lookups;
            }
        }
    }
    return lookups / std::chrono::duration<double>(Clock::now() - started).count();
}

// Writes a fresh row for every tile of the plan, in one transaction (a fixture; the seeder
// itself commits every row on its own).
void fill_fresh_rows(const fs::path& db_path, const tolmir::SeedConfig& s) {
    { (void)tolmir::open_db(db_path.string()); }  // creates the directory and the schema
    // The rows are written through SQLite directly, over a second connection opened once the one
    // that made the schema is closed.
    sqlite3* db = nullptr;
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return;
    // Without this each insert would be its own transaction with its own commit, far too slow for
    // the million rows of rerun_large.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    // Parameter 4 is used twice, so a row gets the same time as fetched_at and last_accessed_at.
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO tiles (z, x, y, fetched_at, last_accessed_at, "
                       "file_size) VALUES (?1, ?2, ?3, ?4, ?4, 583)",
                       -1, &stmt, nullptr);
    const auto now = tolmir::now_epoch();
    // Rows are written for the last zoom alone, so a plan passed here has to consist of one zoom
    // if all its tiles are to count as fresh.
    const auto rect = tolmir::TileRect::at(s, s.max_zoom);
    for (std::uint64_t x = rect.x_lo; x <= rect.x_hi; ++x) {
        for (std::uint64_t y = rect.y_lo; y <= rect.y_hi; ++y) {
            sqlite3_bind_int64(stmt, 1, rect.z);
            sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(x));
            sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(y));
            sqlite3_bind_int64(stmt, 4, now);
            sqlite3_step(stmt);
            // A statement that has been stepped must be reset before its parameters can be bound
            // again for the next row.
            sqlite3_reset(stmt);
        }
    }
    // Finalize comes before close: sqlite3_close refuses to close a connection that still has an
    // open statement.
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}
// ----- The bench ---------------------------------------------------------------------------

// W1 and W2 (the peer harness's W1): lat 47.30-47.50, lon 8.40-8.80, zooms 0-17, 21,213 tiles.
const tolmir::SeedConfig w1_region = tolmir::testing::region(47.30, 47.50, 8.40, 8.80, 0, 17);
// W3: lat 47.30-47.45, lon 8.40-8.65, zooms 0-16, 2,591 tiles.
const tolmir::SeedConfig w3_region = tolmir::testing::region(47.30, 47.45, 8.40, 8.65, 0, 16);
// Must agree with the delay of the upstream that slow() uses: the --delay-ms 50 of the demo and
// the echo_sleep 0.050 of nginx. The floor rates are computed from it.
constexpr double w3_latency_s = 0.050;

// The state shared by the groups. Each group is a method that prints its own section and adds to
// `rows`, while failed checks go to `problems`; main prints both at the end. main must fill in
// tolsow, demo, tile, nginx and tile_url before the first group runs. tmp is declared before nginx
// and is therefore destroyed after it.
struct Bench {
    std::string tolsow;
    std::string demo;
    int reps = 3;
    // Side of the larger square plan in memory(): 1000 x 1000 is 1,000,000 tiles; --quick sets
    // 500, which is 250,000.
    std::uint32_t memory_side_large = 1000;
    tolmir::testing::TempDir tmp;
    std::string tile;
    Nginx nginx;
    std::string tile_url;
    // Filled by the first call of measure_ceilings and reused by the groups that follow, so they
    // are compared against the same figures.
    std::optional<Ceilings> ceilings;
    bool w1_cache = false;  // tmp/w1 holds a complete W1 seed
    std::vector<Row> rows;
    std::vector<std::string> problems;
    // main sets this anew once nginx is up, so that it counts from the same moment as the budget.
    Clock::time_point deadline = Clock::now() + std::chrono::minutes(9);

    // Runs tolsow and notes a problem when it did not end as `expected` says.
    SeedRun seed(const std::string& what, const fs::path& config, const std::string& name,
                 const std::string& expected, seconds limit, std::vector<std::string> extra = {}) {
        // No run goes past the deadline of the whole bench.
        const auto left = std::chrono::duration_cast<seconds>(deadline - Clock::now());
        // Example: a limit of 120 s with 45 s left becomes 45 s. Once the deadline has passed
        // `left` is zero or negative and the run still gets one second, so it is started and ended
        // in the normal way.
        limit = std::max(seconds(1), std::min(limit, left));
        auto run = run_tolsow(tolsow, config, tmp / (name + ".log"), limit, std::move(extra));
        // An empty `expected` leaves the exit status as the only check, as for the dry run. A
        // mismatch is recorded and the run is returned all the same, so the group goes on and
        // prints its figures, and main's exit status tells that something was off.
        if (run.finished.status != 0 || (!expected.empty() && run.totals != expected)) {
            problems.push_back(fmt::format("{}: exit status {}, \"{}\" where \"{}\" was due", what,
                                           run.finished.status, run.totals, expected));
        }
        return run;
    }

    // Has to match tolsow's own line character for character. "0 failed" is fixed, so a single
    // failed tile makes the comparison in seed() fail. Example: totals(21213, 0) is "Seed
    // complete: 21213 downloaded, 0 skipped, 0 failed".
    static std::string totals(std::uint64_t downloaded, std::uint64_t skipped) {
        return fmt::format("Seed complete: {} downloaded, {} skipped, 0 failed", downloaded,
                           skipped);
    }

    // Measures on the first call and returns the stored figures afterwards, so a group can ask for
    // them without knowing whether an earlier one did. The reference is into this Bench and stays
    // valid while it lives.
    const Ceilings& measure_ceilings() {
        if (ceilings) return *ceilings;
        fmt::print("== ceilings (--only=ceilings): this machine in this run, median of {} ==\n",
                   reps);
        // Built up locally and stored in `ceilings` at the end, so the member is either empty or
        // complete.
        Ceilings c;
        // wrk walks the tiles of W1's last zoom, as a seeder asks for them.
        const auto rect = tolmir::TileRect::at(w1_region, w1_region.max_zoom);
        // The script walks the rectangle row by row: with 10 columns, i = 23 asks for column x_lo
        // + 3 and row y_lo + 2, and i starts again at 0 after columns x rows. The Lua text has no
        // braces of its own, so fmt finds nothing but its numbered placeholders, two of which are
        // used more than once.
        const auto script = tmp / "tiles.lua";
        tolmir::testing::write_file(script, fmt::format(R"(local i = 0
request = function()
  i = (i + 1) % {4}
  return wrk.format("GET", "/{0}/" .. ({1} + i % {2}) .. "/" .. ({3} + math.floor(i / {2})) .. ".png")
end
)",
                                                        rect.z, rect.x_lo, rect.columns(),
                                                        rect.y_lo, rect.columns() * rect.rows()));
        std::vector<double> requests, files, stats, upserts, lookups;
        for (int rep = 0; rep < reps; ++rep) {
            // Eight connections, the same as the parallelism of the W1 seed it is compared with. A
            // repetition without a rate is left out of the median.
            if (auto wrk = run_wrk(tmp.path(), fmt::format("http://127.0.0.1:{}/", nginx.port), 8,
                                   3, script)) {
                requests.push_back(wrk->rate);
                // The latency shown is that of the last good repetition, not a median. The count
                // of bad answers is added up over all repetitions, so one bad run is enough to be
                // noticed.
                c.request.latency = wrk->latency;
                c.request.non_2xx += wrk->non_2xx;
            }
        }
        c.request.rate = median(requests);
        // As many probes as W1 has tiles, so the tree and the table reach the size that W1 gives
        // them.
        c.probes = tolmir::count_tiles(w1_region);
        for (int rep = 0; rep < reps; ++rep) {
            measure_local(tmp / "ceiling", tile, c.probes, files, stats, upserts, lookups);
        }
        c.files = median(files);
        c.stat = median(stats);
        c.upsert = median(upserts);
        c.lookup = median(lookups);
        // A request rate of 0 would make the request part vanish from the cold-tile sum, and error
        // answers are not the work of serving a tile, so both are noted as problems.
        if (c.request.rate == 0 || c.request.non_2xx > 0) {
            problems.push_back("ceilings: wrk gave no rate, or answers other than 2xx/3xx");
        }
        const auto us = Ceilings::us;
        fmt::print(
            "keep-alive request   : {:8.0f} /s = {:6.1f} us{}  wrk -t2 -c8, 3 s, z17 URLs "
            "of W1; mean latency {}\n",
            c.request.rate, us(c.request.rate), spread(requests, "", 0), c.request.latency);
        fmt::print(
            "20 KB file in z/x/y  : {:8.0f} /s = {:6.1f} us{}  open+write+close, mkdir "
            "per column, {} files\n",
            c.files, us(c.files), spread(files, "", 0), c.probes);
        fmt::print(
            "autocommit upsert    : {:8.0f} /s = {:6.1f} us{}  open_db + upsert_tile, "
            "one row per transaction, the table and its indexes\n",
            c.upsert, us(c.upsert), spread(upserts, "", 0));
        fmt::print(
            "primary-key lookup   : {:8.0f} /s = {:6.1f} us{}  get_tile_meta on the "
            "reopened database, {} passes\n",
            c.lookup, us(c.lookup), spread(lookups, "", 0), passes);
        fmt::print("stat, existing file  : {:8.0f} /s = {:6.1f} us{}  {} passes\n", c.stat,
                   us(c.stat), spread(stats, "", 0), passes);
        fmt::print(
            "parts of a cold tile : request {:.1f} + file {:.1f} + upsert {:.1f} + lookup "
            "{:.1f} + stat {:.1f} = {:.1f} us\n",
            us(c.request.rate), us(c.files), us(c.upsert), us(c.lookup), us(c.stat),
            c.cold_tile_us());
        ceilings = c;
        return *ceilings;
    }

    // W1: cold seeds, each into an empty cache written back to disk before the clock starts.
    void cold(bool report) {
        // With report false this makes just one seed, to give rerun() its cache: no ceilings, no
        // figures and no rows, though a failed check is still recorded.
        const auto n = tolmir::count_tiles(w1_region);
        write_config(tmp / "w1.toml", tmp / "w1", tile_url, w1_region, 8);
        // The ceilings come before the seeds, so that measuring them does not fall between the
        // repetitions or touch the cache left at the end.
        if (report) measure_ceilings();
        const int runs = report ? reps : 1;
        std::vector<double> walls, cpus, nginx_cpus;
        for (int rep = 0; rep < runs; ++rep) {
            // Each repetition deletes the cache of the one before; the cache of the last
            // repetition stays in place for W2.
            fs::remove_all(tmp / "w1");
            ::sync();
            // nginx keeps running over all repetitions, so its CPU time is read before and after,
            // and the difference is what this seed cost it.
            const double nginx_before = cpu_of(nginx.child->pid());
            const auto run =
                seed("W1 cold seed", tmp / "w1.toml", "w1", totals(n, 0), seconds(120));
            nginx_cpus.push_back(cpu_of(nginx.child->pid()) - nginx_before);
            walls.push_back(run.finished.seconds);
            cpus.push_back(run.finished.cpu_seconds);
        }
        w1_cache = true;
        if (!report) return;
        // Returns the figures stored above; nothing is measured a second time.
        const auto& c = measure_ceilings();
        const double wall = median(walls), cpu = median(cpus);
        // Example: 21,213 tiles in 2.0 s of wall time and 1.5 s of CPU time are 10,607 tiles/s,
        // 94.3 us of wall time and 70.7 us of CPU time per tile.
        const double rate = n / wall, cpu_us = cpu / n * 1e6, wall_us = wall / n * 1e6;
        fmt::print(
            "== W1 cold seed (--only=cold): {} tiles, zooms 0-17, parallelism 8, nginx, "
            "{} B tile; median of {} ==\n",
            n, tile.size(), runs);
        fmt::print("rate                 : {:.0f} tiles/s, wall {:.3f} s{}\n", rate, wall,
                   spread(walls, " s", 3));
        fmt::print(
            "CPU per tile         : {:.1f} us (user + system of tolsow, {:.2f} s{}; "
            "target <= 90); nginx used {:.2f} s\n",
            cpu_us, cpu, spread(cpus, " s", 2), median(nginx_cpus));
        fmt::print(
            "against the parts    : {:.1f} us wall and {:.1f} us CPU per tile; the parts "
            "of a cold tile {:.1f} us\n",
            wall_us, cpu_us, c.cold_tile_us());
        // A cold tile needs both a request and an upsert, so the slower of the two is the one to
        // compare with. Example: 60,000 requests/s and 20,000 upserts/s give 20,000; a seed at
        // 12,000 tiles/s is at 0.60 of it and meets the target of 0.5.
        const double smaller = std::min(c.request.rate, c.upsert);
        fmt::print(
            "against the ceilings : {:.2f} of the smaller of keep-alive request {:.0f} /s "
            "and autocommit upsert {:.0f} /s (target >= 0.5)\n",
            rate / smaller, c.request.rate, c.upsert);
        rows.push_back({"W1 cold, CPU per tile",
                        fmt::format("{:.1f} us", cpu_us),
                        "target 90 us",
                        cpu_us / 90,
                        {Goal::at_most, 1.0}});
        rows.push_back({"W1 cold, rate",
                        fmt::format("{:.0f} tiles/s", rate),
                        fmt::format("{:.0f} /s ceiling", smaller),
                        rate / smaller,
                        {Goal::at_least, 0.5}});
        // This row has no goal. Its parts are summed as if done in sequence while the seed has
        // eight tiles in flight, so the ratio is there to be read, not to be passed.
        rows.push_back({"W1 cold, wall per tile",
                        fmt::format("{:.1f} us", wall_us),
                        fmt::format("{:.1f} us parts", c.cold_tile_us()),
                        wall_us / c.cold_tile_us(),
                        {}});
    }

    // W2: the same command over the cache W1 left; then the dry run's start-up.
    void rerun() {
        const auto& c = measure_ceilings();
        // With --only=rerun, or after cold was skipped, there is no cache yet. cold(false) also
        // writes w1.toml, which the runs below read.
        if (!w1_cache) {
            fmt::print("(W2 needs W1's cache: one cold seed of W1 first, not reported)\n");
            cold(false);
        }
        const auto n = tolmir::count_tiles(w1_region);
        std::vector<double> walls, cpus;
        // The cache is not touched between the repetitions. All n tiles are expected as skipped
        // and none as downloaded, so one stale tile already makes a problem.
        for (int rep = 0; rep < reps; ++rep) {
            const auto run =
                seed("W2 warm re-run", tmp / "w1.toml", "w2", totals(0, n), seconds(60));
            walls.push_back(run.finished.seconds);
            cpus.push_back(run.finished.cpu_seconds);
        }
        // The dry run's start-up beside what starting any process costs here: /bin/true, and
        // tolsow loading its libraries (--version).
        auto startup_ms = [&](const std::vector<std::string>& args) {
            // Eleven runs, an odd number, so the median is a value that was really measured. The
            // exit status is not checked, as these figures are only context for the dry run.
            std::vector<double> ms;
            for (int i = 0; i < 11; ++i) {
                const auto started = Clock::now();
                ms.push_back(
                    wait_for(spawn(args, tmp / "start.log"), started, seconds(10)).seconds * 1e3);
            }
            return ms;
        };
        const auto true_ms = startup_ms({"/bin/true"});
        const auto version_ms = startup_ms({tolsow, "--version"});
        std::vector<double> dry;
        for (int i = 0; i < 11; ++i) {
            // The expected totals are empty because only the exit status is checked here. seed()
            // also applies the deadline, which startup_ms does not.
            dry.push_back(seed("dry run", tmp / "w1.toml", "dry", "", seconds(30), {"--dry-run"})
                              .finished.seconds *
                          1e3);
        }
        // The last use of the W1 cache. The flag has to go with the directory, or a later call
        // would re-run over a cache that is gone.
        fs::remove_all(tmp / "w1");
        w1_cache = false;
        const double wall = median(walls), rate = n / wall, cpu_us = median(cpus) / n * 1e6;
        fmt::print("== W2 warm re-run of W1 (--only=rerun): {} tiles fresh; median of {} ==\n", n,
                   reps);
        fmt::print("rate                 : {:.0f} tiles/s, wall {:.3f} s{} (start-up included)\n",
                   rate, wall, spread(walls, " s", 3));
        fmt::print("CPU per tile         : {:.2f} us (user + system of tolsow)\n", cpu_us);
        // The ratio can exceed 1: the ceiling is one query per tile, while the seeder gets the
        // rows of a column with one query.
        fmt::print(
            "against the ceiling  : {:.2f} of primary-key lookup {:.0f} /s (target >= "
            "0.7; tolsow reads a column's rows in one range query)\n",
            rate / c.lookup, c.lookup);
        const double dry_median = median(dry);
        // min_element is dereferenced, so the list must not be empty; the three lists passed here
        // hold eleven values each.
        const auto best = [](const std::vector<double>& v) {
            return *std::min_element(v.begin(), v.end());
        };
        fmt::print("dry run start-up     : best {:.1f} ms, median {:.1f} ms of {} (target <= 10)\n",
                   best(dry), dry_median, dry.size());
        fmt::print(
            "  starting a process : /bin/true best {:.1f} ms, median {:.1f} ms; tolsow "
            "--version best {:.1f} ms, median {:.1f} ms\n",
            best(true_ms), median(true_ms), best(version_ms), median(version_ms));
        rows.push_back({"W2 warm, rate",
                        fmt::format("{:.0f} tiles/s", rate),
                        fmt::format("{:.0f} /s lookup", c.lookup),
                        rate / c.lookup,
                        {Goal::at_least, 0.7}});
        rows.push_back({"W2 dry run start-up (median)",
                        fmt::format("{:.1f} ms", dry_median),
                        "target 10 ms",
                        dry_median / 10,
                        {Goal::at_most, 1.0}});
    }

    // W3: the 50 ms upstream at parallelism 16 and 64, against c / latency and against wrk.
    void slow() {
        // Stays empty when nginx provides the slow port, and stop() at the end is called on it in
        // either case.
        Process demo_child;
        int port = nginx.slow_port;
        std::string upstream = "nginx, echo_sleep 0.050";
        // Port 0 stands for an nginx without its echo module; the demo upstream takes its place
        // and `upstream` says so in the heading.
        if (port == 0) {
            port = free_port();
            // The 160 threads exceed the 64 connections of the larger run, and --max-seconds gives
            // the child a time limit of its own besides the stop() below.
            demo_child = spawn({demo, "--port", std::to_string(port), "--delay-ms", "50",
                                "--threads", "160", "--max-seconds", "300"},
                               tmp / "demo.out");
            upstream =
                "tolsow-demo-upstream --delay-ms 50, its own small tiles (nginx's echo module is "
                "missing)";
            // Without the wait the first requests could meet a port nobody listens on yet. If the
            // port does not open, the child is stopped here because the early return skips the
            // stop at the end.
            if (!wait_for_port(port, seconds(10))) {
                problems.push_back("W3: the demo upstream did not start");
                stop(demo_child);
                return;
            }
        }
        const auto n = tolmir::count_tiles(w3_region);
        // Doubled braces come out of fmt as single ones, so the config gets the literal
        // placeholders {z}/{x}/{y}.
        const std::string url = fmt::format("http://127.0.0.1:{}/{{z}}/{{x}}/{{y}}.png", port);
        fmt::print(
            "== W3 cold seed, 50 ms upstream (--only=slow): {} tiles, zooms 0-16, {}; "
            "median of {} ==\n",
            n, upstream, reps);
        for (const int parallelism : {16, 64}) {
            // Config, log and cache are named after the parallelism, so the two rounds share
            // nothing but the upstream.
            const auto name = fmt::format("w3-{}", parallelism);
            write_config(tmp / (name + ".toml"), tmp / name, url, w3_region,
                         static_cast<std::size_t>(parallelism));
            std::vector<double> walls, cpus;
            for (int rep = 0; rep < reps; ++rep) {
                fs::remove_all(tmp / name);
                ::sync();
                const auto run = seed(fmt::format("W3 at parallelism {}", parallelism),
                                      tmp / (name + ".toml"), name, totals(n, 0), seconds(120));
                walls.push_back(run.finished.seconds);
                cpus.push_back(run.finished.cpu_seconds);
            }
            fs::remove_all(tmp / name);
            const double wall = median(walls), rate = n / wall;
            // With c requests in flight and at least 50 ms for each, no client can do more than c
            // / 0.05 per second: 320 at 16 and 1,280 at 64. For 2,591 tiles that is a wall time of
            // at least 8.10 s and 2.02 s. The target of 0.97 at parallelism 16 is thus 310.4
            // tiles/s.
            const double floor_rate = parallelism / w3_latency_s;
            // wrk uses as many connections as the seed just measured and runs after it, so the two
            // do not compete for the upstream. One fixed path will do, since what is measured is
            // the delay.
            const auto wrk = run_wrk(
                tmp.path(), fmt::format("http://127.0.0.1:{}/16/1/1.png", port), parallelism, 3);
            // A rate of 0 stands for a wrk run without a report; the two ratios below then show 0
            // instead of dividing by it.
            const double wrk_rate = wrk ? wrk->rate : 0;
            fmt::print(
                "parallelism {:2}       : {:.0f} tiles/s, wall {:.3f} s{} (floor {:.3f} s), "
                "CPU {:.2f} s; {:.3f} of {:.0f} /s (target >= 0.97)\n",
                parallelism, rate, wall, spread(walls, " s", 3), n / floor_rate, median(cpus),
                rate / floor_rate, floor_rate);
            fmt::print(
                "  upstream alone     : wrk -c{} {:.0f} req/s, mean latency {}; tolsow at "
                "{:.3f} of it\n",
                parallelism, wrk_rate, wrk ? wrk->latency : "-",
                wrk_rate > 0 ? rate / wrk_rate : 0.0);
            rows.push_back({fmt::format("W3 50 ms, parallelism {}", parallelism),
                            fmt::format("{:.0f} tiles/s", rate),
                            fmt::format("{:.0f} /s floor", floor_rate),
                            rate / floor_rate,
                            {Goal::at_least, 0.97}});
            rows.push_back({fmt::format("W3 50 ms, parallelism {}, vs wrk", parallelism),
                            fmt::format("{:.0f} tiles/s", rate),
                            fmt::format("{:.0f} /s wrk", wrk_rate),
                            wrk_rate > 0 ? rate / wrk_rate : 0.0,
                            {}});
        }
        stop(demo_child);
    }

    // Refresh and revalidation after the rows went stale: the bytes the upstream sent.
    void revalidate() {
        // 40 x 25 tiles, a plan of 1,000 at a single zoom.
        const auto plan = box(16, 33000, 22000, 40, 25);
        const auto n = tolmir::count_tiles(plan);
        const std::string logged_url =
            fmt::format("http://127.0.0.1:{}/{{z}}/{{x}}/{{y}}.png", nginx.logged_port);
        write_config(tmp / "reval.toml", tmp / "reval", logged_url, plan, 8);
        // Cache directory, layer name, meta.db: the place where tolsow keeps the rows of the layer
        // "bench".
        const auto db_path = tmp / "reval" / "bench" / "meta.db";
        const auto bytes_log = tmp / "nginx" / "bytes.log";
        // The body bytes and the 304s nginx logged since `from` bytes of its log.
        auto moved = [&](std::size_t from, std::uint64_t& bytes, std::uint64_t& not_modified) {
            const auto text = slurp(bytes_log);
            bytes = 0;
            not_modified = 0;
            std::istringstream lines(text.substr(std::min(from, text.size())));
            int status = 0;
            std::uint64_t sent = 0;
            // A log line holds the status and the body bytes, two numbers. The loop ends at the
            // end of the text or at the first word that is not a number.
            while (lines >> status >> sent) {
                bytes += sent;
                if (status == 304) ++not_modified;
            }
            return text.size();
        };
        // fetched_at = 0 is the start of 1970, far older than the 30 days of tile_ttl_days, so all
        // rows become stale at once. This runs between seeds, when no tolsow has the database
        // open, and leaves the tile files alone.
        auto make_stale = [&] {
            sqlite3* db = nullptr;
            sqlite3_open(db_path.c_str(), &db);
            sqlite3_exec(db, "UPDATE tiles SET fetched_at = 0", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        };
        fmt::print("== revalidation (--only=revalidate): {} tiles, parallelism 8 ==\n", n);
        std::uint64_t bytes = 0, not_modified = 0;
        // Sets the mark behind whatever the log already holds, so that the first seed is counted
        // alone.
        auto mark = moved(0, bytes, not_modified);
        seed("revalidate, first seed", tmp / "reval.toml", "reval0", totals(n, 0), seconds(60),
             {"--revalidate"});
        mark = moved(mark, bytes, not_modified);
        fmt::print("seeded with --revalidate: {} body bytes\n", bytes);
        std::uint64_t refresh_bytes = 0;
        // The order matters: the bytes of --refresh are the base that the row for --revalidate is
        // compared with. The rows are made stale before each option, because the run before has
        // renewed them.
        for (const char* option : {"--refresh", "--revalidate"}) {
            make_stale();
            // Both options are expected to report n downloaded and none skipped, so a tile
            // answered with 304 has to be counted as downloaded too.
            const auto run = seed(fmt::format("stale re-run with {}", option), tmp / "reval.toml",
                                  "reval1", totals(n, 0), seconds(60), {option});
            mark = moved(mark, bytes, not_modified);
            fmt::print("  {:<13} : stale re-run moved {} body bytes, {} answers 304  [{}]\n",
                       option, bytes, not_modified, run.totals);
            // option is a char pointer; the std::string makes this a comparison of the text and
            // not of addresses.
            if (std::string(option) == "--refresh") {
                refresh_bytes = bytes;
            } else {
                rows.push_back({"stale re-run, --revalidate",
                                fmt::format("{} B", bytes),
                                fmt::format("{} B --refresh", refresh_bytes),
                                refresh_bytes > 0 ? static_cast<double>(bytes) / refresh_bytes : 0,
                                {}});
            }
        }
        fs::remove_all(tmp / "reval");
    }

    // --max-rate: the achieved request rate against its bound.
    void rate() {
        // Paths under /404/ are answered with 404, so there is no tile body to fetch or store. The
        // expected totals count such answers as downloaded, not as failed.
        const std::string url =
            fmt::format("http://127.0.0.1:{}/404/{{z}}/{{x}}/{{y}}.png", nginx.port);
        // 20 x 20 = 400 requests, which take about 2 s at 200 per second.
        const auto plan = box(16, 36000, 24000, 20, 20);
        const auto n = tolmir::count_tiles(plan);
        write_config(tmp / "rate.toml", tmp / "rate", url, plan, 8);
        const auto run = seed("--max-rate 200", tmp / "rate.toml", "rate", totals(n, 0),
                              seconds(60), {"--max-rate", "200"});
        // The wall time includes start-up, so the figure is a little below the pace of the
        // requests: 400 in 2.05 s is 195.1 per second. The goal is an upper bound; a slower run
        // still meets it.
        const double achieved = n / run.finished.seconds;
        fmt::print("== max rate (--only=rate) ==\n");
        fmt::print("{} requests at --max-rate 200: {:.1f} requests/s\n", n, achieved);
        rows.push_back({"--max-rate 200",
                        fmt::format("{:.1f} req/s", achieved),
                        "bound 200 /s",
                        achieved / 200,
                        {Goal::at_most, 1.0}});
        fs::remove_all(tmp / "rate");
    }

    // A re-run over a larger fresh plan, where start-up weighs less: rows written directly.
    void rerun_large() {
        // One zoom with 1000 x 1000 tiles. fill_fresh_rows covers the last zoom of a plan, which
        // here is the whole of it.
        const auto big = box(16, 30000, 20000, 1000, 1000);
        const auto n = tolmir::count_tiles(big);
        // The database must be complete before tolsow starts. Only rows are written and no tile
        // files, and the seed is still expected to skip all n tiles.
        fill_fresh_rows(tmp / "bigcache" / "bench" / "meta.db", big);
        write_config(tmp / "big.toml", tmp / "bigcache", tile_url, big, 8);
        const auto run = seed("large re-run", tmp / "big.toml", "big", totals(0, n), seconds(300));
        const double achieved = n / run.finished.seconds;
        // Taken after the seed and before the cache is deleted, so the ceiling comes from the same
        // rows.
        const double lookups = plan_lookup_rate(tmp / "bigcache" / "bench" / "meta.db", big);
        fmt::print("== re-run, large (--only=rerun-large) ==\n");
        fmt::print("{} tiles fresh: {:.0f} tiles/s ({:.2f} s, CPU {:.2f} s)  [{}]\n", n, achieved,
                   run.finished.seconds, run.finished.cpu_seconds, run.totals);
        fmt::print(
            "against the ceiling  : {:.2f} of primary-key lookup {:.0f} /s on this "
            "database (target >= 0.7)\n",
            achieved / lookups, lookups);
        rows.push_back({"re-run, 1,000,000 fresh",
                        fmt::format("{:.0f} tiles/s", achieved),
                        fmt::format("{:.0f} /s lookup", lookups),
                        achieved / lookups,
                        {Goal::at_least, 0.7}});
        fs::remove_all(tmp / "bigcache");
    }

    // Peak memory as the plan grows; 404 answers keep the disk out of it.
    void memory() {
        const std::string url =
            fmt::format("http://127.0.0.1:{}/404/{{z}}/{{x}}/{{y}}.png", nginx.port);
        fmt::print(
            "== memory (--only=memory): nginx answers 404, so only the dispatch counts ==\n");
        // Zero marks the first pass; after it this holds the peak of the smaller plan, the base of
        // the growth.
        long small_kb = 0;
        // 316 x 316 = 99,856, the "100,000" of the table. The smaller side has to come first,
        // because the growth is computed on the second pass.
        for (const std::uint32_t side : {316u, memory_side_large}) {
            const auto plan = box(16, 20000, 15000, side, side);
            const auto n = tolmir::count_tiles(plan);
            const auto name = fmt::format("mem{}", side);
            write_config(tmp / (name + ".toml"), tmp / name, url, plan, 8);
            const auto run = seed(fmt::format("memory, {} tiles", n), tmp / (name + ".toml"), name,
                                  totals(n, 0), seconds(300));
            const double mb = run.finished.max_rss_kb / 1024.0;
            fmt::print(
                "{} queued tiles: peak RSS {:.1f} MB ({:.1f} s, CPU {:.1f} s, {:.0f} tiles/s)  "
                "[{}]\n",
                n, mb, run.finished.seconds, run.finished.cpu_seconds, n / run.finished.seconds,
                run.totals);
            if (small_kb == 0) {
                small_kb = run.finished.max_rss_kb;
            } else {
                // Example: from 20,000 KB to 21,000 KB is +5%, which is 0.5 of the 10% allowed. A
                // smaller peak in the second run gives a negative growth, which meets the goal as
                // well.
                const double growth =
                    static_cast<double>(run.finished.max_rss_kb - small_kb) / small_kb;
                fmt::print(
                    "  growth: {:+.1f}% from the smaller plan (target within 10%, both "
                    "under 32 MB)\n",
                    100 * growth);
                rows.push_back({fmt::format("memory, {} tiles", n),
                                fmt::format("{:.1f} MB", mb),
                                "target 32 MB",
                                mb / 32,
                                {Goal::at_most, 1.0}});
                rows.push_back({"memory growth from 100,000",
                                fmt::format("{:+.1f}%", 100 * growth),
                                "target 10%",
                                growth / 0.10,
                                {Goal::at_most, 1.0}});
            }
            fs::remove_all(tmp / name);
        }
    }
};

// Used to check --only. The names must be the same as those in `steps` in main: a name found only
// here would be accepted and then run nothing.
const std::vector<std::string> groups{"ceilings",   "cold", "rerun",       "slow",
                                      "revalidate", "rate", "rerun-large", "memory"};

}  // namespace

// Reads the options, starts nginx, runs the groups in a fixed order and prints the table. Exit
// status 2 means bad arguments, 1 a missing tool, an nginx that did not start or a recorded
// problem, and 0 a run without problems. A missed target shows in the table but does not change
// the status.
int main(int argc, char** argv) {
    std::string only;
    int reps = 3;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg.rfind("--only=", 0) == 0) {
            // Both "--only=" and "--reps=" are 7 characters long. An empty group name is the same
            // as no option and runs all groups.
            only = arg.substr(7);
        } else if (arg.rfind("--reps=", 0) == 0) {
            // atoi gives 0 for text that is not a number, so "--reps=x" becomes 1; "--reps=20"
            // becomes 9.
            reps = std::clamp(std::atoi(arg.c_str() + 7), 1, 9);
        } else {
            std::puts(
                "bench_seed [--quick] [--reps=N] [--only=GROUP]: seeds from local upstreams and\n"
                "prints each workload beside the ceilings of the same run, then a table.\n"
                "GROUP: ceilings, cold (W1), rerun (W2 and the dry run), slow (W3), revalidate,\n"
                "rate, rerun-large, memory; all of them without --only. --reps=N: runs per\n"
                "figure (default 3, at most 9); --quick: one run each, a smaller memory plan.");
            return arg == "--help" ? 0 : 2;
        }
    }
    if (!only.empty() && std::find(groups.begin(), groups.end(), only) == groups.end()) {
        std::fprintf(stderr, "bench_seed: no group %s (see --help)\n", only.c_str());
        return 2;
    }
    // Line buffering makes each finished line appear at once even when the output goes to a pipe
    // or a file, where stdio would otherwise hold back whole blocks.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // A reader that goes away (| head) must not end the bench before it stops its children.
    ::signal(SIGPIPE, SIG_IGN);
    if (!fs::exists("/usr/sbin/nginx") || !fs::exists("/usr/bin/wrk")) {
        std::fprintf(stderr, "bench_seed needs nginx and wrk: scripts/install-deps --bench\n");
        return 1;
    }

    Bench bench;
    bench.tolsow = TOLSOW_BIN;
    bench.demo = fs::path(TOLSOW_BIN).parent_path() / "tolsow-demo-upstream";
    // --quick wins over --reps, whichever comes first on the command line.
    bench.reps = quick ? 1 : reps;
    if (quick) bench.memory_side_large = 500;
    // The same bytes are served by nginx and written by the file ceiling, so both handle a body of
    // the same size.
    bench.tile = upstream_tile(20000);
    bench.nginx = start_nginx(bench.tmp / "nginx", bench.tile);
    if (bench.nginx.port == 0) {
        std::fprintf(stderr, "bench_seed: nginx did not start: %s\n",
                     slurp(bench.tmp / "nginx" / "error.log").c_str());
        // Stopped before the return, in case the process is there although it has no usable port.
        stop(bench.nginx.child);
        return 1;
    }
    bench.tile_url = fmt::format("http://127.0.0.1:{}/{{z}}/{{x}}/{{y}}.png", bench.nginx.port);

    // The clock for the budget and the deadline starts here, after nginx is up.
    const auto started = Clock::now();
    // Read before the first group, so it shows the load that was already on the machine and not
    // the bench's own.
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    wait_for(spawn({bench.tolsow, "--version"}, bench.tmp / "version.log"), Clock::now(),
             seconds(10));
    auto version_text = slurp(bench.tmp / "version.log");
    // Drops the newline so that the text fits into the line printed below; back() must not be
    // called on an empty string.
    if (!version_text.empty() && version_text.back() == '\n') version_text.pop_back();
    fmt::print(
        "bench_seed: {}; {} cores, load average {:.2f} {:.2f} {:.2f}; temporary files on "
        "{}; upstream nginx (1 worker) on 127.0.0.1, a {} B PNG for every path\n",
        version_text, std::thread::hardware_concurrency(), load[0], load[1], load[2],
        filesystem_of(bench.tmp.path()), bench.tile.size());

    // No group starts after this budget and no run goes past the deadline, so a slow machine
    // still ends the run in time.
    const auto budget = std::chrono::minutes(7);
    bench.deadline = started + std::chrono::minutes(9);
    // cold stands directly before rerun, which uses and then deletes the W1 cache; in another
    // order rerun would have to make a seed of its own. ceilings comes first, before the other
    // groups have loaded the disk.
    const std::vector<std::pair<std::string, std::function<void()>>> steps{
        {"ceilings", [&] { bench.measure_ceilings(); }},
        {"cold", [&] { bench.cold(true); }},
        {"rerun", [&] { bench.rerun(); }},
        {"slow", [&] { bench.slow(); }},
        {"revalidate", [&] { bench.revalidate(); }},
        {"rate", [&] { bench.rate(); }},
        {"rerun-large", [&] { bench.rerun_large(); }},
        {"memory", [&] { bench.memory(); }},
    };
    for (const auto& [name, step] : steps) {
        if (!only.empty() && only != name) continue;
        // A skipped group is printed but not recorded as a problem, so a slow machine does not
        // fail the run by this alone.
        if (Clock::now() - started > budget) {
            fmt::print("== {}: skipped, the run is past its budget of {} minutes ==\n", name,
                       budget.count());
            continue;
        }
        const auto step_started = Clock::now();
        step();
        fmt::print("({}: {:.0f} s)\n", name,
                   std::chrono::duration<double>(Clock::now() - step_started).count());
    }
    // The groups are done with the upstream here, and stopping it before the printing leaves no
    // child behind if the output goes wrong.
    stop(bench.nginx.child);

    if (!bench.rows.empty()) print_table(bench.rows);
    fmt::print("whole run: {:.0f} s\n",
               std::chrono::duration<double>(Clock::now() - started).count());
    for (const auto& p : bench.problems) fmt::print("problem: {}\n", p);
    return bench.problems.empty() ? 0 : 1;
}
