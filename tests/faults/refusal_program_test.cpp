// A provider that refuses every tile of a 10,000-tile plan: the program warns once, on standard
// error, after about K requests, and with --stop-on-refusal it stops there.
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
