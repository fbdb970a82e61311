// What the CA bundle costs a process with several HTTP clients, each on a reactor thread of
// its own (as the program's reactors are): CPU and peak resident set of a process whose 1 or
// 4 clients each fetch 16 tiles at once (16 connections each) from nginx over HTTPS. The
// bundle is the system's certificates and the CA made here, so that it costs what the
// system's does to parse; each figure is the median of five processes. Then the program's
// fixed cost over HTTPS: a run of 5 tiles (one client) with that bundle (--cacert), and the
// same over plain HTTP.
//
// Usage: bench_ca_store [--program=PATH]   (the program measured; the built one by default)
// Needs nginx and openssl (scripts/install-deps --bench); skipped without.

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/report.hpp"
#include "support/config_fixture.hpp"
#include "support/measured_run.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "support/tls_nginx.hpp"
#include "tolmir/http/http_client.hpp"

namespace {

constexpr std::size_t requests_per_client = 16;

// One client on this thread's own reactor: `count` requests at once; the ones that failed.
std::size_t fetch(const std::string& url, const std::string& ca_file, std::size_t count) {
    asio::io_context io;
    tolmir::HttpClientOptions options;
    options.ca_file = ca_file;
    auto client = tolmir::make_http_client(io.get_executor(), options);
    if (!client) return count;
    std::size_t done = 0;
    std::size_t failed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        asio::co_spawn(io, (*client)->get(tolmir::HttpRequest{url, "tolsow-bench"}),
                       [&](std::exception_ptr e, tolmir::HttpResult r) {
                           if (e || !r || r->status != 200) ++failed;
                           ++done;
                       });
    }
    while (done < count) io.run_one();
    return failed;
}

// The measured process: `clients` reactor threads at once.
int child(const std::string& url, const std::string& ca_file, std::size_t clients) {
    std::vector<std::size_t> failed(clients);
    std::vector<std::thread> reactors;
    for (std::size_t i = 0; i < clients; ++i) {
        reactors.emplace_back([&, i] { failed[i] = fetch(url, ca_file, requests_per_client); });
    }
    for (auto& t : reactors) t.join();
    std::size_t all = 0;
    for (auto f : failed) all += f;
    std::printf("%zu failed\n", all);
    return all == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") {
        return child(argv[2], argv[3], std::stoul(argv[4]));
    }
    std::string program = TOLSOW_BIN;
    if (argc == 2 && std::string(argv[1]).rfind("--program=", 0) == 0) program = argv[1] + 10;
    tolmir::testing::TempDir tmp;
    std::string why_not;
    const auto nginx = tolmir::testing::TlsNginx::start(tmp.path(), std::string(600, 't'), why_not);
    if (!nginx) {
        std::printf("skipped: %s\n", why_not.c_str());
        return 0;
    }
    const auto bundle = tmp.path() / "bundle.pem";
    tolmir::testing::write_file(bundle,
                                tolmir::testing::read_file("/etc/ssl/certs/ca-certificates.crt") +
                                    tolmir::testing::read_file(nginx->ca_file()));
    const std::string url = nginx->https_url() + "/1/2/3.png";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::printf("%-8s %10s %12s\n", "clients", "CPU s", "peak RSS MB");
    for (const std::size_t clients : {1u, 4u}) {
        std::vector<double> cpu;
        std::vector<double> rss;
        for (int round = 0; round < 5; ++round) {
            const auto out = tmp.path() / "child.out";
            const auto run = tolmir::testing::run_measured(
                {self, "--child", url, bundle.string(), std::to_string(clients)}, tmp.path(), out);
            if (run.status != 0) {
                std::printf("the process with %zu clients failed: %s\n", clients,
                            tolmir::testing::read_file(out).c_str());
                return 1;
            }
            cpu.push_back(run.cpu_seconds);
            rss.push_back(static_cast<double>(run.max_rss_kb) / 1024.0);
        }
        std::printf("%-8zu %10.3f %12.1f\n", clients, tolsow::bench::median(cpu),
                    tolsow::bench::median(rss));
    }
    tolmir::testing::ConfigFixture config;
    config.seed = tolmir::testing::tile_box(12, 2140, 1430, 5, 1);
    config.seed.parallelism = 5;
    std::printf("\n%-22s %10s %12s\n", "program, 5 tiles", "CPU s", "peak RSS MB");
    const std::pair<const char*, std::string> runs[] = {{"https, --cacert", nginx->https_url()},
                                                        {"plain http", nginx->http_url()}};
    for (const auto& [name, upstream] : runs) {
        config.layers = {{"osm", upstream + "/{z}/{x}/{y}.png"}};
        std::vector<double> cpu;
        std::vector<double> rss;
        for (int round = 0; round < 5; ++round) {
            config.cache_dir = fmt::format("cache-{}-{}", name[0], round);
            const auto file = tmp.path() / "five.toml";
            tolmir::testing::write_config(file, config);
            const auto run = tolmir::testing::run_measured(
                {program, "-c", file.string(), "-l", "osm", "--cacert", bundle.string()},
                tmp.path(), tmp.path() / "five.out");
            if (run.status != 0) {
                std::printf("the run over %s failed: %s\n", name,
                            tolmir::testing::read_file(tmp.path() / "five.out").c_str());
                return 1;
            }
            cpu.push_back(run.cpu_seconds);
            rss.push_back(static_cast<double>(run.max_rss_kb) / 1024.0);
        }
        std::printf("%-22s %10.3f %12.1f\n", name, tolsow::bench::median(cpu),
                    tolsow::bench::median(rss));
    }
    return 0;
}
