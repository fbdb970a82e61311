// Connections to an HTTPS upstream, through the program against nginx: HTTP/2 requests share
// few connections (at most --max-connections), HTTP/1.1 keeps one per download, and a
// connection that another transfer's handshake preceded resumes its TLS session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/seed_output.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "support/tls_nginx.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;
using testing::TlsNginx;

// nginx's access lines: connection number, session resumed ("r") or not ("."), protocol.
struct Access {
    std::set<std::string> connections;
    std::size_t requests = 0;
    std::size_t full_handshakes = 0;  // requests on a connection whose session was new
    std::set<std::string> protocols;
};

// The lines of `log` after its first `skip`.
Access read_access(const std::filesystem::path& log, std::size_t skip) {
    Access access;
    std::ifstream in(log);
    std::set<std::string> counted;
    for (std::string line; std::getline(in, line);) {
        if (skip > 0) {
            --skip;
            continue;
        }
        std::istringstream fields(line);
        std::string connection, reused, protocol;
        fields >> connection >> reused >> protocol;
        ++access.requests;
        access.connections.insert(connection);
        access.protocols.insert(protocol);
        if (reused == "." && counted.insert(connection).second) ++access.full_handshakes;
    }
    return access;
}

class HttpsConnections : public ::testing::Test {
  protected:
    // nginx with the options, the test's CA as the bundle; false (the test skipped) without it.
    bool start(const TlsNginx::Options& options, const std::string& tile = std::string(600, 't')) {
        std::string why_not;
        std::filesystem::create_directories(dir / "nginx");
        nginx = TlsNginx::start(dir / "nginx", tile, why_not, options);
        if (!nginx) skipped = why_not;
        return nginx != nullptr;
    }

    testing::RunResult run(const SeedConfig& seed, std::uint32_t parallelism,
                           std::vector<std::string> extra = {}) {
        testing::write_seed_config(dir.path(), nginx->https_url() + "/{z}/{x}/{y}.png", seed,
                                   parallelism);
        std::filesystem::remove_all(dir / "cache");
        logged_before = read_access(nginx->access_log(), 0).requests;
        std::vector<std::string> args{TOLSOW_BIN,
                                      "-l",
                                      "osm",
                                      "--cacert",
                                      nginx->ca_file().string(),
                                      "--summary",
                                      (dir / "summary.json").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return testing::run_program(args, {{"NO_COLOR", "1"}}, dir.path(), 60s);
    }

    // nginx's lines of the last run.
    Access access() const { return read_access(nginx->access_log(), logged_before); }

    json summary() const {
        return json::parse(testing::read_file(dir / "summary.json"), nullptr, false);
    }

    TempDir dir;
    std::unique_ptr<TlsNginx> nginx;
    std::string skipped;
    std::size_t logged_before = 0;
};

TEST_F(HttpsConnections, Http2RequestsShareAtMostMaxConnections) {
    if (!start({.http2 = true, .access_log = true})) GTEST_SKIP() << skipped;
    const SeedConfig seed = testing::tile_box(12, 2140, 1430, 10, 10);
    struct Case {
        std::optional<std::uint64_t> max_connections;
        std::uint64_t at_most;
    };
    // Without the option the eight workers' requests go as streams of one connection per
    // thread, two at this parallelism.
    for (const Case c : {Case{std::nullopt, 2}, Case{1, 1}, Case{3, 3}}) {
        SCOPED_TRACE(c.max_connections ? std::to_string(*c.max_connections) : "default");
        std::vector<std::string> extra;
        if (c.max_connections) extra = {"--max-connections", std::to_string(*c.max_connections)};
        const auto r = run(seed, 8, extra);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ(testing::totals_line(r.out), (testing::Totals{100, 0, 0})) << r.out;
        const auto s = summary();
        EXPECT_EQ(s["http_protocols"], json::array({"HTTP/2"}));
        EXPECT_GE(s["connections"].get<std::uint64_t>(), 1u);
        EXPECT_LE(s["connections"].get<std::uint64_t>(), c.at_most);
        const auto seen = access();
        EXPECT_EQ(seen.requests, 100u);
        EXPECT_EQ(seen.protocols, std::set<std::string>{"HTTP/2.0"});
        EXPECT_EQ(seen.connections.size(), s["connections"].get<std::uint64_t>());
        // The cap is part of the plan's pacing lines only when it is given.
        const bool shown = r.out.find("Max conn: ") != std::string::npos;
        EXPECT_EQ(shown, c.max_connections.has_value()) << r.out;
        if (c.max_connections) {
            EXPECT_NE(r.out.find("Max conn: " + std::to_string(*c.max_connections) + " per host\n"),
                      std::string::npos)
                << r.out;
        }
    }
}

TEST_F(HttpsConnections, Http11KeepsOneConnectionPerDownload) {
    if (!start({.http2 = false, .access_log = true})) GTEST_SKIP() << skipped;
    const auto r = run(testing::tile_box(12, 2140, 1430, 10, 10), 8);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(testing::totals_line(r.out), (testing::Totals{100, 0, 0})) << r.out;
    const auto s = summary();
    EXPECT_EQ(s["http_protocols"], json::array({"HTTP/1.1"}));
    EXPECT_EQ(s["connections"], 8);
    EXPECT_EQ(access().connections.size(), 8u);
}

// Requests paced 100 ms apart whose answers take a second each: every request needs a
// transfer (and a connection) of its own, and each handshake after the first resumes the
// session of the first, whoever made it.
TEST_F(HttpsConnections, LaterConnectionsResumeTheFirstSession) {
    if (!start({.http2 = false, .access_log = true, .limit_rate = "32k"},
               std::string(48 * 1024, 't'))) {
        GTEST_SKIP() << skipped;
    }
    const auto r = run(testing::tile_box(12, 2140, 1430, 4, 1), 4, {"--max-rate", "10"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(testing::totals_line(r.out), (testing::Totals{4, 0, 0})) << r.out;
    const auto seen = access();
    ASSERT_EQ(seen.connections.size(), 4u) << testing::read_file(nginx->access_log());
    EXPECT_EQ(seen.full_handshakes, 1u) << testing::read_file(nginx->access_log());
}

// Each reactor thread has a connection pool of its own: with --threads N the HTTP/2 requests
// share N connections, one per thread, and a cap of connections holds for the run as a whole.
TEST_F(HttpsConnections, EachThreadOpensItsOwnConnections) {
    if (!start({.http2 = true, .access_log = true})) GTEST_SKIP() << skipped;
    const SeedConfig seed = testing::tile_box(12, 2140, 1430, 10, 10);
    struct Case {
        std::vector<std::string> extra;
        std::uint64_t connections;
    };
    for (const auto& c :
         {Case{{"--threads", "3"}, 3}, Case{{"--threads", "4", "--max-connections", "2"}, 2}}) {
        SCOPED_TRACE(c.extra.size());
        const auto r = run(seed, 8, c.extra);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ(testing::totals_line(r.out), (testing::Totals{100, 0, 0})) << r.out;
        const auto s = summary();
        EXPECT_EQ(s["http_protocols"], json::array({"HTTP/2"}));
        EXPECT_EQ(s["connections"], c.connections);
        const auto seen = access();
        EXPECT_EQ(seen.requests, 100u);
        EXPECT_EQ(seen.connections.size(), c.connections);
    }
}

TEST(MaxConnectionsOption, RejectsWhatIsNotAPositiveCount) {
    TempDir dir;
    testing::write_seed_config(dir.path(), "https://127.0.0.1:9/{z}/{x}/{y}.png",
                               testing::tile_box(12, 2140, 1430, 1, 1), 8);
    for (const char* option : {"--max-connections", "--threads"}) {
        for (const char* value : {"0", "-1", "2x", ""}) {
            SCOPED_TRACE(std::string(option) + " " + value);
            const auto r = testing::run_program(
                {TOLSOW_BIN, "-l", "osm", "--dry-run", option, value}, {}, dir.path(), 30s);
            EXPECT_EQ(r.status, 2) << r.err;
        }
        const auto r = testing::run_program({TOLSOW_BIN, "-l", "osm", "--dry-run", option, "2"}, {},
                                            dir.path(), 30s);
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

}  // namespace
}  // namespace tolmir
