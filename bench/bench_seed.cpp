// Seeds from local upstreams on 127.0.0.1 and prints throughput and memory figures of the
// tolsow program beside the ceilings measured in the same run:
//   1. cold seed at parallelism 8 from nginx serving one PNG for every tile, against the
//      upstream's raw keep-alive rate (wrk) and SQLite's autocommit upsert rate;
//   2. the re-run over the same cache (every tile fresh), against the primary-key lookup rate;
//   3. parallelism 16 and 64 against an upstream that answers after 50 ms, against
//      parallelism / latency;
//   4. peak resident memory for plans of about 100,000 and 1,000,000 queued tiles (nginx
//      answers 404, so nothing is written and only the dispatch is measured).
// Needs nginx and wrk (scripts/install-deps --bench). Every child process is started here and
// ended here by its PID; every run is bounded in tiles and in time.
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "png.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "tolmir/db.hpp"
#include "tolmir/seeder/tiles.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Child {
    pid_t pid = -1;
};

Child spawn(const std::vector<std::string>& args, const fs::path& out_file) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return Child{pid};
}

struct Finished {
    int status = -1;
    double seconds = 0;
    long max_rss_kb = 0;
    /// User plus system CPU of the child, seconds.
    double cpu_seconds = 0;
};

// Waits for the child, ending it (by its PID) when it runs past the limit.
Finished wait_for(Child child, Clock::time_point started, std::chrono::seconds limit) {
    Finished done;
    int status = 0;
    rusage usage{};
    while (true) {
        const pid_t r = ::wait4(child.pid, &status, WNOHANG, &usage);
        if (r == child.pid) break;
        if (Clock::now() - started > limit) {
            ::kill(child.pid, SIGKILL);
            ::wait4(child.pid, &status, 0, &usage);
            std::fprintf(stderr, "bench: a child ran past %llds and was ended\n",
                         static_cast<long long>(limit.count()));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    done.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    done.max_rss_kb = usage.ru_maxrss;
    const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    done.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
    return done;
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool wait_for_port(int port, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string slurp(const fs::path& p) { return tolmir::testing::read_file(p); }

tolmir::SeedConfig box(int z, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
                       std::uint32_t h) {
    return tolmir::testing::tile_box(static_cast<std::uint8_t>(z), x0, y0, w, h);
}

void write_config(const fs::path& file, const fs::path& cache, const std::string& url,
                  const tolmir::SeedConfig& s, std::size_t parallelism) {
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

struct SeedRun {
    Finished finished;
    std::string totals;
};

SeedRun run_tolsow(const std::string& tolsow, const fs::path& config, const fs::path& log,
                   std::chrono::seconds limit, std::vector<std::string> extra = {}) {
    const auto started = Clock::now();
    std::vector<std::string> args{tolsow, "-c", config.string(), "-l", "bench"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = spawn(args, log);
    SeedRun run{wait_for(child, started, limit), {}};
    const auto text = slurp(log);
    const auto at = text.find("Seed complete:");
    if (at != std::string::npos) run.totals = text.substr(at, text.find('\n', at) - at);
    return run;
}

std::optional<double> wrk_rate(int port, int connections) {
    const fs::path out = fs::temp_directory_path() / fmt::format("tolsow-wrk-{}.txt", ::getpid());
    const auto started = Clock::now();
    auto child = spawn({"/usr/bin/wrk", "-t2", fmt::format("-c{}", connections), "-d5s",
                        fmt::format("http://127.0.0.1:{}/16/1/1.png", port)},
                       out);
    wait_for(child, started, std::chrono::seconds(30));
    const auto text = slurp(out);
    fs::remove(out);
    const auto at = text.find("Requests/sec:");
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(text.c_str() + at + 13, nullptr);
}

double upsert_rate(const fs::path& dir, int rows) {
    auto db = tolmir::open_db((dir / "ceiling" / "meta.db").string());
    if (!db) return 0;
    const auto started = Clock::now();
    for (int i = 0; i < rows; ++i) {
        const auto now = tolmir::now_epoch();
        (void)tolmir::upsert_tile(*db, {16, static_cast<std::uint32_t>(i % 1000),
                                        static_cast<std::uint32_t>(i / 1000), now, now, 583});
    }
    return rows / std::chrono::duration<double>(Clock::now() - started).count();
}

double lookup_rate(const fs::path& db_path, const tolmir::SeedConfig& s) {
    auto db = tolmir::open_db(db_path.string());
    if (!db) return 0;
    const auto rect = tolmir::tiles::TileRect::at(s, s.max_zoom);
    std::uint64_t lookups = 0;
    const auto started = Clock::now();
    while (Clock::now() - started < std::chrono::seconds(2)) {
        for (std::uint64_t x = rect.x_lo; x <= rect.x_hi; ++x) {
            for (std::uint64_t y = rect.y_lo; y <= rect.y_hi; ++y) {
                (void)tolmir::get_tile_meta(*db, rect.z, static_cast<std::uint32_t>(x),
                                            static_cast<std::uint32_t>(y));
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
    sqlite3* db = nullptr;
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO tiles (z, x, y, fetched_at, last_accessed_at, "
                       "file_size) VALUES (?1, ?2, ?3, ?4, ?4, 583)",
                       -1, &stmt, nullptr);
    const auto now = tolmir::now_epoch();
    const auto rect = tolmir::tiles::TileRect::at(s, s.max_zoom);
    for (std::uint64_t x = rect.x_lo; x <= rect.x_hi; ++x) {
        for (std::uint64_t y = rect.y_lo; y <= rect.y_hi; ++y) {
            sqlite3_bind_int64(stmt, 1, rect.z);
            sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(x));
            sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(y));
            sqlite3_bind_int64(stmt, 4, now);
            sqlite3_step(stmt);
            sqlite3_reset(stmt);
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

struct Nginx {
    Child child;
    int port = 0;
    int logged_port = 0;
};

Nginx start_nginx(const fs::path& dir) {
    Nginx nginx;
    nginx.port = free_port();
    nginx.logged_port = free_port();
    fs::create_directories(dir / "www");
    const auto png = tolsow::tools::solid_tile_png(120, 190, 160);
    tolmir::testing::write_file(dir / "www" / "tile.png", std::string(png.begin(), png.end()));
    tolmir::testing::write_file(dir / "nginx.conf",
                                fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 10000000;
  keepalive_timeout 60s;
  client_body_temp_path {0}/tmp;
  proxy_temp_path {0}/tmp;
  fastcgi_temp_path {0}/tmp;
  uwsgi_temp_path {0}/tmp;
  scgi_temp_path {0}/tmp;
  server {{
    listen 127.0.0.1:{1};
    root {0}/www;
    location /404/ {{ return 404; }}
    location / {{ default_type image/png; try_files /tile.png =404; }}
  }}
  # The same tiles with an access log of statuses and body bytes (ETag and
  # If-None-Match as nginx does them for static files).
  log_format bytes '$status $body_bytes_sent';
  server {{
    listen 127.0.0.1:{2};
    root {0}/www;
    access_log {0}/bytes.log bytes;
    location / {{ default_type image/png; try_files /tile.png =404; }}
  }}
}}
)",
                                            dir.string(), nginx.port, nginx.logged_port));
    nginx.child =
        spawn({"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()},
              dir / "nginx.out");
    if (!wait_for_port(nginx.port, std::chrono::seconds(10)) ||
        !wait_for_port(nginx.logged_port, std::chrono::seconds(10))) {
        nginx.port = 0;
    }
    return nginx;
}

void stop(Child child) {
    if (child.pid <= 0) return;
    ::kill(child.pid, SIGTERM);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string tolsow = TOLSOW_BIN;
    std::string demo = fs::path(TOLSOW_BIN).parent_path() / "tolsow-demo-upstream";
    std::uint32_t memory_side_large = 1000;  // 1000 x 1000 tiles
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") memory_side_large = 500;
        if (arg.rfind("--only=", 0) == 0) only = arg.substr(7);
        if (arg == "--help") {
            std::puts(
                "bench_seed [--quick] [--only=cold|rerun|slow|memory|revalidate|rate]: seeds from "
                "local "
                "upstreams and prints figures");
            return 0;
        }
    }
    auto wanted = [&](const char* part) { return only.empty() || only == part; };
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    if (!fs::exists("/usr/sbin/nginx") || !fs::exists("/usr/bin/wrk")) {
        std::fprintf(stderr, "bench_seed needs nginx and wrk: scripts/install-deps --bench\n");
        return 1;
    }
    tolmir::testing::TempDir tmp;
    const auto limit = std::chrono::seconds(600);

    auto nginx = start_nginx(tmp / "nginx");
    if (nginx.port == 0) {
        std::fprintf(stderr, "bench_seed: nginx did not start: %s\n",
                     slurp(tmp / "nginx" / "error.log").c_str());
        stop(nginx.child);
        return 1;
    }
    const std::string tile_url =
        fmt::format("http://127.0.0.1:{}/{{z}}/{{x}}/{{y}}.png", nginx.port);

    // 1. Cold seed of about 20,000 tiles at parallelism 8 (the re-run needs it too).
    if (wanted("cold") || wanted("rerun")) {
        const auto cold = box(16, 34300, 22900, 142, 141);
        const auto cold_tiles = tolmir::tiles::count_tiles(cold);
        write_config(tmp / "cold.toml", tmp / "cache", tile_url, cold, 8);
        const auto seeded = run_tolsow(tolsow, tmp / "cold.toml", tmp / "cold.log", limit);
        const double cold_rate = cold_tiles / seeded.finished.seconds;
        const auto raw = wrk_rate(nginx.port, 8);
        const double upserts = upsert_rate(tmp.path(), 50000);
        const double ceiling = std::min(raw.value_or(0), upserts);
        fmt::print("cold seed       : {} tiles, parallelism 8: {:.0f} tiles/s ({:.2f} s)  [{}]\n",
                   cold_tiles, cold_rate, seeded.finished.seconds, seeded.totals);
        fmt::print(
            "  ceilings      : upstream keep-alive {:.0f} req/s (wrk, 8 connections), "
            "SQLite autocommit upsert {:.0f} rows/s\n",
            raw.value_or(0), upserts);
        fmt::print("  fraction      : {:.2f} of the smaller ceiling (target >= 0.5)\n",
                   ceiling > 0 ? cold_rate / ceiling : 0.0);
        fmt::print("  CPU per tile  : {:.0f} us (user + system of tolsow; target <= 90)\n",
                   seeded.finished.cpu_seconds / cold_tiles * 1e6);

        // 2. The re-run over the same cache.
        const auto rerun = run_tolsow(tolsow, tmp / "cold.toml", tmp / "rerun.log", limit);
        const double rerun_rate = cold_tiles / rerun.finished.seconds;
        const double lookups = lookup_rate(tmp / "cache" / "bench" / "meta.db", cold);
        fmt::print(
            "re-run          : {} tiles fresh: {:.0f} tiles/s ({:.3f} s incl. start-up)  [{}]\n",
            cold_tiles, rerun_rate, rerun.finished.seconds, rerun.totals);
        fmt::print(
            "  ceiling       : primary-key lookup {:.0f} /s; fraction {:.2f} (target >= 0.7)\n",
            lookups, rerun_rate / lookups);

        // Start-up: the best of a few dry runs over the same configuration.
        double best = 1e9;
        for (int i = 0; i < 5; ++i) {
            const auto dry =
                run_tolsow(tolsow, tmp / "cold.toml", tmp / "dry.log", limit, {"--dry-run"});
            best = std::min(best, dry.finished.seconds);
        }
        fmt::print("dry run         : {:.1f} ms wall, best of 5 (target <= 10)\n", best * 1e3);
    }

    // Refresh and revalidation after the rows went stale: the bytes the upstream sent.
    if (wanted("revalidate")) {
        const auto plan = box(16, 33000, 22000, 40, 25);
        const auto n = tolmir::tiles::count_tiles(plan);
        const std::string logged_url =
            fmt::format("http://127.0.0.1:{}/{{z}}/{{x}}/{{y}}.png", nginx.logged_port);
        write_config(tmp / "reval.toml", tmp / "reval", logged_url, plan, 8);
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
            while (lines >> status >> sent) {
                bytes += sent;
                if (status == 304) ++not_modified;
            }
            return text.size();
        };
        auto make_stale = [&] {
            sqlite3* db = nullptr;
            sqlite3_open(db_path.c_str(), &db);
            sqlite3_exec(db, "UPDATE tiles SET fetched_at = 0", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        };
        std::uint64_t bytes = 0, not_modified = 0;
        auto mark = moved(0, bytes, not_modified);
        run_tolsow(tolsow, tmp / "reval.toml", tmp / "reval0.log", limit, {"--revalidate"});
        mark = moved(mark, bytes, not_modified);
        fmt::print("revalidation    : {} tiles seeded with --revalidate: {} body bytes\n", n,
                   bytes);
        for (const char* option : {"--refresh", "--revalidate"}) {
            make_stale();
            const auto run =
                run_tolsow(tolsow, tmp / "reval.toml", tmp / "reval1.log", limit, {option});
            mark = moved(mark, bytes, not_modified);
            fmt::print("  {:<13} : stale re-run moved {} body bytes, {} answers 304  [{}]\n",
                       option, bytes, not_modified, run.totals);
        }
        fs::remove_all(tmp / "reval");
    }

    // --max-rate: the achieved request rate against its bound.
    if (wanted("rate")) {
        const std::string url =
            fmt::format("http://127.0.0.1:{}/404/{{z}}/{{x}}/{{y}}.png", nginx.port);
        const auto plan = box(16, 36000, 24000, 20, 20);
        const auto n = tolmir::tiles::count_tiles(plan);
        write_config(tmp / "rate.toml", tmp / "rate", url, plan, 8);
        const auto run =
            run_tolsow(tolsow, tmp / "rate.toml", tmp / "rate.log", limit, {"--max-rate", "200"});
        fmt::print("max rate        : {} requests at --max-rate 200: {:.1f} requests/s\n", n,
                   n / run.finished.seconds);
        fs::remove_all(tmp / "rate");
    }

    // A re-run over a larger fresh plan, where start-up weighs less: rows written directly.
    if (wanted("rerun")) {
        const auto big = box(16, 30000, 20000, 1000, 1000);
        const auto big_tiles = tolmir::tiles::count_tiles(big);
        fill_fresh_rows(tmp / "bigcache" / "bench" / "meta.db", big);
        write_config(tmp / "big.toml", tmp / "bigcache", tile_url, big, 8);
        const auto run = run_tolsow(tolsow, tmp / "big.toml", tmp / "big.log", limit);
        const double rate = big_tiles / run.finished.seconds;
        const double ceiling_big = lookup_rate(tmp / "bigcache" / "bench" / "meta.db", big);
        fmt::print("re-run, large   : {} tiles fresh: {:.0f} tiles/s ({:.2f} s)  [{}]\n", big_tiles,
                   rate, run.finished.seconds, run.totals);
        fmt::print(
            "  ceiling       : primary-key lookup {:.0f} /s; fraction {:.2f} "
            "(target >= 0.7)\n",
            ceiling_big, rate / ceiling_big);
        fs::remove_all(tmp / "bigcache");
    }

    // 3. An upstream that answers after 50 ms.
    if (wanted("slow")) {
        const fs::path out = tmp / "slow.out";
        const int port = free_port();
        auto slow = spawn({demo, "--port", std::to_string(port), "--delay-ms", "50", "--threads",
                           "160", "--max-seconds", "300"},
                          out);
        if (!wait_for_port(port, std::chrono::seconds(10))) {
            std::fprintf(stderr, "bench_seed: the demo upstream did not start\n");
        } else {
            const std::string url = fmt::format("http://127.0.0.1:{}/{{z}}/{{x}}/{{y}}.png", port);
            for (const std::size_t parallelism : {16u, 64u}) {
                // About ten seconds of work at the ideal rate.
                const auto side = static_cast<std::uint32_t>(std::sqrt(parallelism * 200.0));
                const auto plan = box(16, 31000 + 200 * static_cast<std::uint32_t>(parallelism),
                                      21000, side, side);
                const auto n = tolmir::tiles::count_tiles(plan);
                const auto name = fmt::format("slow{}", parallelism);
                write_config(tmp / (name + ".toml"), tmp / name, url, plan, parallelism);
                const auto run =
                    run_tolsow(tolsow, tmp / (name + ".toml"), tmp / (name + ".log"), limit);
                const double rate = n / run.finished.seconds;
                const double ideal = parallelism / 0.050;
                fmt::print(
                    "50 ms upstream  : parallelism {}: {} tiles, {:.0f} tiles/s, ideal "
                    "{:.0f}: fraction {:.3f} (target >= 0.97)  [{}]\n",
                    parallelism, n, rate, ideal, rate / ideal, run.totals);
                // What the upstream itself gives a plain client at the same concurrency.
                const auto raw_slow = wrk_rate(port, static_cast<int>(parallelism));
                fmt::print(
                    "  upstream alone: {:.0f} req/s (wrk, {} connections); tolsow at {:.3f} "
                    "of it\n",
                    raw_slow.value_or(0), parallelism, raw_slow ? rate / *raw_slow : 0.0);
                fs::remove_all(tmp / name);
            }
        }
        stop(slow);
    }

    // 4. Peak memory as the plan grows; 404 answers keep the disk out of it.
    if (wanted("memory")) {
        const std::string url =
            fmt::format("http://127.0.0.1:{}/404/{{z}}/{{x}}/{{y}}.png", nginx.port);
        long small_kb = 0;
        for (const std::uint32_t side : {316u, memory_side_large}) {
            const auto plan = box(16, 20000, 15000, side, side);
            const auto n = tolmir::tiles::count_tiles(plan);
            const auto name = fmt::format("mem{}", side);
            write_config(tmp / (name + ".toml"), tmp / name, url, plan, 8);
            const auto run =
                run_tolsow(tolsow, tmp / (name + ".toml"), tmp / (name + ".log"), limit);
            fmt::print(
                "memory          : {} queued tiles: peak RSS {:.1f} MB ({:.1f} s, {:.0f} "
                "tiles/s)  [{}]\n",
                n, run.finished.max_rss_kb / 1024.0, run.finished.seconds, n / run.finished.seconds,
                run.totals);
            if (small_kb == 0) {
                small_kb = run.finished.max_rss_kb;
            } else {
                fmt::print(
                    "  growth        : {:+.1f}% from the smaller plan (target within 10%, "
                    "both under 32 MB)\n",
                    100.0 * (run.finished.max_rss_kb - small_kb) / small_kb);
            }
            fs::remove_all(tmp / name);
        }
    }

    stop(nginx.child);
    return 0;
}
