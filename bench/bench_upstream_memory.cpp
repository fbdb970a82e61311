// What the upstream costs the program in memory, measured on the tolsow process itself (its
// peak resident set, wall and CPU time):
//
//   endless  an upstream whose every body is endless (chunked, never finishing) at parallelism
//            8, 32 and 64, with the default limits (64 MiB a tile, 256 MiB of bodies); with
//            --unbounded also with a budget too large to matter, as before it existed; then 64
//            endless bodies relayed by nginx over TLS, as HTTP/1.1 and as HTTP/2, at parallelism
//            16 and 64 on 1 and 4 download threads
//   tls      400 tiles at parallelism 64 from nginx over HTTPS (a CA made here, after the
//            system's certificates so that the bundle costs what the system's does) and over
//            plain HTTP
//   http2    400 tiles at parallelism 8 and 64 from nginx offering HTTP/2: one multiplexed
//            connection per download thread (the default) against one connection per worker,
//            and plain HTTP
//   threads  5,440 tiles at parallelism 8 and 64 from nginx offering HTTP/2, on 1, 2 and 4
//            download threads and the default, with CPU per tile; plain HTTP on 1 and 2
//
// Usage: bench_upstream_memory [--only=endless|endless-tls|tls|http2|threads] [--unbounded]
// The tls group needs nginx and openssl (scripts/install-deps --bench); it is skipped without.

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/measured_run.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "support/tls_nginx.hpp"

namespace {

using tolmir::testing::MeasuredRun;

struct Seeded {
    MeasuredRun run;
    std::string totals;  // the "Seed complete: ..." line
};

Seeded seed(const std::filesystem::path& dir, const std::string& name, const std::string& upstream,
            std::uint32_t columns, std::uint32_t rows, std::uint32_t parallelism,
            const std::vector<std::string>& options) {
    tolmir::testing::ConfigFixture config;
    config.cache_dir = name;
    config.layers = {{"osm", upstream + "/{z}/{x}/{y}.png"}};
    config.seed = tolmir::testing::tile_box(12, 2140, 1430, columns, rows);
    config.seed.parallelism = parallelism;
    const auto file = dir / (name + ".toml");
    tolmir::testing::write_config(file, config);
    std::vector<std::string> args{TOLSOW_BIN, "-c", file.string(), "-l", "osm"};
    args.insert(args.end(), options.begin(), options.end());
    Seeded seeded;
    const auto out = dir / (name + ".out");
    seeded.run = tolmir::testing::run_measured(args, dir, out, std::chrono::minutes(5));
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Seed complete: ", 0) == 0) seeded.totals = line.substr(15);
    }
    return seeded;
}

void print(const char* what, const Seeded& s) {
    std::printf("  %-34s %7.2f s wall %7.2f s CPU %8.1f MB peak RSS   %s%s\n", what,
                s.run.wall_seconds, s.run.cpu_seconds, static_cast<double>(s.run.max_rss_kb) / 1e3,
                s.totals.c_str(), s.run.status == 0 ? "" : "  (exit status not 0)");
}

// nginx over TLS serving `tile` for every path, and a bundle of the system's certificates with
// the run's CA after them, so that the bundle costs what the system's does to parse; null
// (with the reason printed) when nginx or openssl is missing.
struct TlsRig {
    std::unique_ptr<tolmir::testing::TlsNginx> nginx;
    std::string bundle;
};

TlsRig tls_rig(const std::filesystem::path& dir, std::string tile,
               tolmir::testing::TlsNginx::Options options = {}) {
    std::string why_not;
    TlsRig rig;
    rig.nginx = tolmir::testing::TlsNginx::start(dir, std::move(tile), why_not, options);
    if (!rig.nginx) {
        std::printf("  skipped: %s\n", why_not.c_str());
        return rig;
    }
    const auto bundle = dir / "bundle.pem";
    tolmir::testing::write_file(bundle,
                                tolmir::testing::read_file("/etc/ssl/certs/ca-certificates.crt") +
                                    tolmir::testing::read_file(rig.nginx->ca_file()));
    rig.bundle = bundle.string();
    return rig;
}

void endless(bool unbounded) {
    std::printf("== endless: every body endless, 2 tiles per worker, default limits\n");
    for (const std::uint32_t parallelism : {8u, 32u, 64u}) {
        tolmir::testing::TempDir tmp;
        tolmir::testing::FakeUpstream upstream(tolmir::testing::FakeUpstream::Mode::raw, 256);
        tolmir::testing::Step step;
        step.fault = tolmir::testing::Fault::endless_chunked;
        step.delay = std::chrono::seconds(60);  // each body's bound
        upstream.set_default(step);
        const auto bounded =
            seed(tmp.path(), "bounded", upstream.url(), 2, parallelism, parallelism, {});
        print(fmt::format("parallelism {}", parallelism).c_str(), bounded);
        if (unbounded) {
            const auto free = seed(tmp.path(), "unbounded", upstream.url(), 2, parallelism,
                                   parallelism, {"--max-body-memory", "1099511627776"});
            print(fmt::format("parallelism {}, no budget", parallelism).c_str(), free);
        }
    }
}

// Endless bodies relayed by nginx over TLS, as HTTP/1.1 and as HTTP/2, where a paused stream is
// not held back by TCP as a paused HTTP/1.1 transfer is: 64 tiles at parallelism 16 and 64, on 1
// and 4 download threads.
void endless_tls() {
    std::printf("== endless over TLS: 64 endless bodies relayed by nginx, default limits\n");
    tolmir::testing::TempDir tmp;
    tolmir::testing::FakeUpstream upstream(tolmir::testing::FakeUpstream::Mode::raw, 256);
    tolmir::testing::Step step;
    step.fault = tolmir::testing::Fault::endless_chunked;
    step.delay = std::chrono::seconds(60);  // each body's bound
    upstream.set_default(step);
    for (const bool http2 : {false, true}) {
        const auto dir = tmp.path() / (http2 ? "h2" : "h1");
        std::filesystem::create_directories(dir);
        const auto rig = tls_rig(dir, "", {.http2 = http2, .proxy_to = upstream.url()});
        if (!rig.nginx) return;
        for (const std::uint32_t parallelism : {16u, 64u}) {
            for (const char* threads : {"1", "4"}) {
                const auto name =
                    fmt::format("{}-p{}-t{}", http2 ? "h2" : "h1", parallelism, threads);
                print(fmt::format("{} p{}, {} threads", http2 ? "HTTP/2" : "HTTP/1.1 over TLS",
                                  parallelism, threads)
                          .c_str(),
                      seed(dir, name, rig.nginx->https_url(), 8, 8, parallelism,
                           {"--cacert", rig.bundle, "--threads", threads}));
            }
        }
    }
}

void tls() {
    std::printf("== tls: 400 tiles of 600 bytes, parallelism 64, nginx\n");
    tolmir::testing::TempDir tmp;
    const auto rig = tls_rig(tmp.path(), std::string(600, 't'));
    if (!rig.nginx) return;
    const auto& nginx = rig.nginx;
    print("https",
          seed(tmp.path(), "https", nginx->https_url(), 20, 20, 64, {"--cacert", rig.bundle}));
    print("plain http", seed(tmp.path(), "plain", nginx->http_url(), 20, 20, 64, {}));
}

// HTTP/2 offered by ALPN: the requests as streams of one connection per download thread (the
// default), against one connection per worker, and plain HTTP beside them; at parallelism 8
// and 64.
void http2() {
    std::printf("== http2: 400 tiles of 20000 bytes, nginx offering HTTP/2\n");
    tolmir::testing::TempDir tmp;
    const auto rig = tls_rig(tmp.path(), std::string(20000, 't'), {.http2 = true});
    if (!rig.nginx) return;
    const auto& nginx = rig.nginx;
    for (const std::uint32_t parallelism : {8u, 64u}) {
        const auto workers = std::to_string(parallelism);
        print(fmt::format("p{} https, default", parallelism).c_str(),
              seed(tmp.path(), "h2-" + workers, nginx->https_url(), 20, 20, parallelism,
                   {"--cacert", rig.bundle}));
        print(fmt::format("p{} https, a connection a worker", parallelism).c_str(),
              seed(tmp.path(), "h2-each-" + workers, nginx->https_url(), 20, 20, parallelism,
                   {"--cacert", rig.bundle, "--max-connections", workers}));
        print(fmt::format("p{} plain http", parallelism).c_str(),
              seed(tmp.path(), "plain-" + workers, nginx->http_url(), 20, 20, parallelism, {}));
    }
}

// The download threads over TLS, where encrypting bounds one thread, and over plain HTTP, where
// the rows do. A column of 80 by 68 tiles of 20,000 bytes, about the W4 workload's count.
void threads() {
    std::printf("== threads: 5,440 tiles of 20000 bytes, nginx offering HTTP/2\n");
    tolmir::testing::TempDir tmp;
    const auto rig = tls_rig(tmp.path(), std::string(20000, 't'), {.http2 = true});
    if (!rig.nginx) return;
    const auto& nginx = rig.nginx;
    const auto per_tile = [](const Seeded& s) {
        std::printf("  %-34s %7.0f us CPU a tile\n", "", s.run.cpu_seconds * 1e6 / 5440);
    };
    for (const std::uint32_t parallelism : {8u, 64u}) {
        for (const char* threads : {"1", "2", "4", ""}) {
            std::vector<std::string> options{"--cacert", rig.bundle};
            if (*threads) options.insert(options.end(), {"--threads", threads});
            const auto name = fmt::format("t{}-p{}", *threads ? threads : "default", parallelism);
            const auto s = seed(tmp.path(), name, nginx->https_url(), 80, 68, parallelism, options);
            print(fmt::format("p{} https, {} threads", parallelism, *threads ? threads : "default")
                      .c_str(),
                  s);
            per_tile(s);
        }
        for (const char* threads : {"1", "2"}) {
            const auto s = seed(tmp.path(), fmt::format("plain-t{}-p{}", threads, parallelism),
                                nginx->http_url(), 80, 68, parallelism, {"--threads", threads});
            print(fmt::format("p{} plain http, {} threads", parallelism, threads).c_str(), s);
            per_tile(s);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string only;
    bool unbounded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--only=", 0) == 0) {
            only = arg.substr(7);
        } else if (arg == "--unbounded") {
            unbounded = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--only=endless|endless-tls|tls|http2|threads] [--unbounded]\n",
                         argv[0]);
            return 2;
        }
    }
    if (only.empty() || only == "endless") endless(unbounded);
    if (only.empty() || only == "endless" || only == "endless-tls") endless_tls();
    if (only.empty() || only == "tls") tls();
    if (only.empty() || only == "http2") http2();
    if (only.empty() || only == "threads") threads();
    return 0;
}
