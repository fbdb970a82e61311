// A provider that refuses every tile of a 10,000-tile plan: the program warns once, on standard
// error, after about K requests, and with --stop-on-refusal it stops there. An HTTPS upstream
// whose certificate is not trusted is told at its first tile.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "support/child.hpp"
#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/seed_output.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "support/tls_nginx.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;

constexpr unsigned parallelism = 4;

class RefusingUpstream : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::Step refused;
        refused.status = 403;
        upstream.set_default(refused);
        testing::ConfigFixture fixture;
        fixture.layers = {{"osm", upstream.url("/{z}/{x}/{y}.png")}};
        fixture.seed = testing::tile_box(14, 8500, 5700, 100, 100);
        fixture.seed.parallelism = parallelism;
        testing::write_config(dir / "config.toml", fixture);
    }

    testing::TempDir dir;
    testing::FakeUpstream upstream;
};

TEST_F(RefusingUpstream, WarnsOnceAfterFiftyTilesAndGoesOn) {
    // Past the first fifty tiles of the walk each answer takes a second, so the requests
    // counted when the warning is read are those sent before it.
    testing::Step slow;
    slow.status = 403;
    slow.delay = 1s;
    upstream.set_default(slow);
    testing::Step refused;
    refused.status = 403;
    for (std::uint32_t y = 5700; y < 5750; ++y) {
        upstream.script(fmt::format("/14/8500/{}.png", y), {refused});
    }
    testing::Child child(testing::ChildOptions{{TOLSOW_BIN, "-l", "osm"}, dir.path(), {}});
    const auto warned = [&] { return child.err().find("in a row") != std::string::npos; };
    ASSERT_TRUE(child.read_until(warned, 30s)) << child.err();
    const auto sent = upstream.request_count();
    // The fiftieth refusal in walk order, and at most the other workers' tiles under way.
    EXPECT_GE(sent, 50u);
    EXPECT_LE(sent, 50u + parallelism);
    // The run goes on; it is cut short here only to keep the test short.
    ASSERT_TRUE(child.read_until([&] { return upstream.request_count() > sent; }, 30s));
    child.signal(SIGINT);
    const auto ended = child.wait(30s);
    EXPECT_TRUE(ended.exited) << child.err();
    EXPECT_NE(child.err().find(fmt::format("Warning: 50 tiles in a row were refused: "
                                           "127.0.0.1:{} answered 403 Forbidden.",
                                           upstream.port())),
              std::string::npos)
        << child.err();
    EXPECT_EQ(child.err().find("in a row"), child.err().rfind("in a row")) << "warned twice";
    EXPECT_EQ(child.out().find("in a row"), std::string::npos);
}

TEST_F(RefusingUpstream, StopOnRefusalStopsAfterTheRow) {
    for (const auto& [option, k] :
         {std::pair{"--stop-on-refusal", 50u}, std::pair{"--stop-on-refusal=20", 20u}}) {
        SCOPED_TRACE(option);
        upstream.clear_records();
        const auto run = testing::run_program({TOLSOW_BIN, "-l", "osm", option},
                                              {{"NO_COLOR", "1"}}, dir.path(), 60s);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(fmt::format("Error: stopped after {} tiles in a row were refused: "
                                           "127.0.0.1:{} answered 403 Forbidden.",
                                           k, upstream.port())),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("Warning: "), std::string::npos) << run.err;
        const auto totals = testing::totals_line(run.out);
        ASSERT_TRUE(totals) << run.out;
        EXPECT_EQ(totals->failed, upstream.request_count());
        EXPECT_GE(upstream.request_count(), k);
        EXPECT_LE(upstream.request_count(), k + parallelism - 1);
    }
}

// The program's own back-off (2 s, then 4 s) runs here: each tile takes 6 s to fail. The run that
// goes on and the one that stops run at once, each against an nginx of its own.
TEST(RefusedCertificate, IsToldAtTheFirstTileAndStopsTheRunThere) {
    testing::TempDir going_dir, stopping_dir;
    std::string why_not;
    const auto going = testing::TlsNginx::start(going_dir.path(), "png", why_not);
    if (!going) GTEST_SKIP() << why_not;
    const auto stopping = testing::TlsNginx::start(stopping_dir.path(), "png", why_not);
    ASSERT_TRUE(stopping) << why_not;
    for (const auto* nginx : {going.get(), stopping.get()}) {
        testing::ConfigFixture fixture;
        fixture.layers = {{"osm", nginx->https_url() + "/{z}/{x}/{y}.png"}};
        fixture.seed = testing::tile_box(12, 2140, 1430, 1, 3);
        fixture.seed.parallelism = 1;
        const auto& dir = nginx == going.get() ? going_dir : stopping_dir;
        testing::write_config(dir.path() / "config.toml", fixture);
    }
    // The system's bundle, whatever the test's environment names.
    const std::vector<std::pair<std::string, std::string>> env = {
        {"CURL_CA_BUNDLE", testing::env_unset}, {"SSL_CERT_FILE", testing::env_unset}};
    const std::string error =
        "was refused: SSL certificate problem: unable to get local issuer certificate; the "
        "certificate is not signed by a CA of the bundle: --cacert FILE or CURL_CA_BUNDLE names a "
        "CA bundle that signs it";

    testing::Child child(testing::ChildOptions{{TOLSOW_BIN, "-l", "osm"}, going_dir.path(), env});
    const auto stopped = testing::run_program({TOLSOW_BIN, "-l", "osm", "--stop-on-refusal"}, env,
                                              stopping_dir.path(), 60s);
    EXPECT_EQ(stopped.status, 1) << stopped.err;
    EXPECT_NE(stopped.err.find(fmt::format("Error: stopped after the certificate of {} {}",
                                           stopping->https_url().substr(8), error)),
              std::string::npos)
        << stopped.err;
    EXPECT_EQ(stopped.err.find("Warning: "), std::string::npos) << stopped.err;
    const auto totals = testing::totals_line(stopped.out);
    ASSERT_TRUE(totals) << stopped.out;
    EXPECT_EQ(totals->failed, 1u);
    EXPECT_EQ(stopping->connections(), 3);

    const auto warned = [&] { return child.err().find("Warning: ") != std::string::npos; };
    ASSERT_TRUE(child.read_until(warned, 30s)) << child.err();
    // The first tile's three handshakes, and perhaps the next tile's first.
    const long seen = going->connections();
    EXPECT_GE(seen, 3);
    EXPECT_LE(seen, 4);
    child.signal(SIGINT);
    const auto ended = child.wait(30s);
    EXPECT_TRUE(ended.exited) << child.err();
    EXPECT_NE(child.err().find(fmt::format("Warning: the certificate of {} {}. That does not heal",
                                           going->https_url().substr(8), error)),
              std::string::npos)
        << child.err();
    EXPECT_EQ(child.err().find("Warning: "), child.err().rfind("Warning: ")) << "warned twice";
    EXPECT_EQ(child.err().find("cannot be reached"), std::string::npos) << child.err();
}

TEST(StopOnRefusalOption, TakesOnlyAWholeNumberAfterAnEqualsSign) {
    for (const auto& args : {std::vector<std::string>{"--stop-on-refusal=0"},
                             std::vector<std::string>{"--stop-on-refusal=x"},
                             std::vector<std::string>{"--stop-on-refusal", "7"}}) {
        std::vector<std::string> argv{TOLSOW_BIN, "-l", "osm", "--dry-run"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto run = testing::run_program(argv);
        EXPECT_EQ(run.status, 2) << args.front() << ": " << run.err;
    }
}

}  // namespace
}  // namespace tolmir
