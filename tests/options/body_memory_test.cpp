// The memory for tile bodies and the CA bundle, through the program: an upstream whose bodies
// never end costs a bounded amount and fails only its own tiles, over HTTP/1.1 and HTTP/2, and a
// CA bundle that cannot be read stops the program at start-up.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "options/seed_dir.hpp"
#include "support/measured_run.hpp"
#include "support/tile_box.hpp"
#include "support/tls_nginx.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::Fault;
using testing::SeedDir;
using testing::Step;

TEST(MaxBodyMemoryOption, EndlessBodiesFailTheirTilesAndTheRunGoesOn) {
    SeedDir seed;
    FakeUpstream hostile(FakeUpstream::Mode::raw);
    seed.config.layers = {{"osm", hostile.url("/{z}/{x}/{y}.png")}};
    seed.config.seed = testing::tile_box(12, 2140, 1430, 6, 4);  // 24 tiles
    seed.config.seed.parallelism = 8;
    Step endless;
    endless.fault = Fault::endless_chunked;
    endless.delay = 20s;  // each body's bound, far beyond the run
    std::vector<std::string> endless_tiles;
    for (std::uint32_t x = 2140; x < 2146; x += 2) {
        endless_tiles.push_back(fmt::format("z=12 x={} y=1431", x));
        hostile.script(fmt::format("/12/{}/1431.png", x), {endless});
    }
    const auto run = seed.run({"--max-body-memory", "2097152"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(testing::line_starting(run.out, "Seed complete: "),
              "Seed complete: 21 downloaded, 0 skipped, 3 failed")
        << run.out;
    const auto warnings = testing::log_lines(run.out, " WARN tolmir::seeder: ");
    ASSERT_EQ(warnings.size(), 3u) << run.out;
    for (const auto& warning : warnings) {
        bool known = false;
        for (const auto& tile : endless_tiles) {
            known = known || warning.rfind("Failed to seed " + tile + ": ", 0) == 0;
        }
        EXPECT_TRUE(known) << warning;
        // Given up while all waited, or grown alone past the budget.
        EXPECT_TRUE(warning.find("(--max-body-memory)") != std::string::npos) << warning;
    }
    EXPECT_EQ(seed.tile_files(), 21u);
}

// A paused HTTP/2 stream is not held back by TCP: libcurl goes on receiving it, up to its window
// of 32 MiB. Fifteen endless bodies relayed by nginx over HTTP/2, with 2 MiB for bodies, while a
// sixteenth holds part of the budget for a second (a stalled body of announced length, so the
// paused ones are not given up for it): let receive so, the paused streams would hold hundreds
// of MB. Within the budget the run holds the 2 MiB, a 32nd more and one round of reading,
// beside the program's own few tens of MB.
TEST(MaxBodyMemoryOption, PausedHttp2StreamsStayWithinTheBudget) {
    SeedDir seed;
    FakeUpstream hostile(FakeUpstream::Mode::raw);
    Step endless;
    endless.fault = Fault::endless_chunked;
    endless.delay = 20s;  // each body's bound, far beyond the run
    hostile.set_default(endless);
    Step stalled;
    stalled.fault = Fault::garbage_then_stall;
    stalled.body = "HTTP/1.1 200 OK\r\nContent-Length: 524288\r\n\r\n" + std::string(1000, 't');
    stalled.delay = 1s;
    hostile.script("/12/2140/1430.png", {stalled});
    std::filesystem::create_directories(seed.path("nginx"));
    std::string why_not;
    const auto nginx = testing::TlsNginx::start(seed.path("nginx"), "", why_not,
                                                {.http2 = true, .proxy_to = hostile.url()});
    if (!nginx) GTEST_SKIP() << why_not;
    seed.config.layers = {{"osm", nginx->https_url() + "/{z}/{x}/{y}.png"}};
    seed.config.seed = testing::tile_box(12, 2140, 1430, 4, 4);  // 16 tiles
    seed.config.seed.parallelism = 16;
    testing::write_config(seed.path("config.toml"), seed.config);
    // Through env(1), which becomes the program: the log without colours, the program's RSS.
    std::vector<std::string> args{"/usr/bin/env", "NO_COLOR=1"};
    for (auto& arg : seed.command({"--cacert", nginx->ca_file().string(), "--max-body-memory",
                                   "2097152", "--threads", "1"})) {
        args.push_back(std::move(arg));
    }
    const auto run = testing::run_measured(args, seed.dir.path(), seed.path("run.out"), 60s);
    const auto out = testing::read_file(seed.path("run.out"));
    ASSERT_EQ(run.status, 0) << out;
    EXPECT_EQ(testing::line_starting(out, "Seed complete: "),
              "Seed complete: 0 downloaded, 0 skipped, 16 failed")
        << out;
    const auto warnings = testing::log_lines(out, " WARN tolmir::seeder: ");
    ASSERT_EQ(warnings.size(), 16u) << out;
    for (const auto& warning : warnings) {
        if (warning.rfind("Failed to seed z=12 x=2140 y=1430: ", 0) == 0) continue;
        EXPECT_TRUE(warning.find("(--max-body-memory)") != std::string::npos) << warning;
    }
    // The sanitizers' shadow memory and quarantine count in the peak too: AddressSanitizer's
    // stays well below the 15 x 32 MiB that the streams would hold, ThreadSanitizer's does not
    // (the failures above, each naming the budget, show the bound there).
#if defined(__SANITIZE_THREAD__)
    (void)run.max_rss_kb;
#elif defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(run.max_rss_kb, 400 * 1000) << "peak RSS " << run.max_rss_kb << " kB";
#else
    EXPECT_LT(run.max_rss_kb, 150 * 1000) << "peak RSS " << run.max_rss_kb << " kB";
#endif
}

// libcurl keeps what it received for a paused HTTP/2 stream that ends while its connection
// carries others, in the stream's handle, and hands it to the body of the handle's next request
// once that one pauses and resumes. Endless bodies that are given up while paused beside finite
// ones that wait for room: every tile stored is the body served for it.
TEST(MaxBodyMemoryOption, TilesAfterGivenUpHttp2StreamsAreWhole) {
    SeedDir seed;
    FakeUpstream upstream(FakeUpstream::Mode::raw);
    Step endless;
    endless.fault = Fault::endless_chunked;
    endless.delay = 20s;
    std::map<std::string, std::string> bodies;
    for (std::uint32_t x = 2140; x < 2144; ++x) {
        for (std::uint32_t y = 1430; y < 1438; ++y) {
            const auto path = fmt::format("/12/{}/{}.png", x, y);
            if (x == 2140) {
                upstream.script(path, {endless});
                continue;
            }
            Step tile;
            tile.body = std::string(100 * 1000, static_cast<char>('a' + (x * 8 + y) % 26));
            bodies[fmt::format("{}/{}", x, y)] = tile.body;
            upstream.script(path, {tile});
        }
    }
    std::filesystem::create_directories(seed.path("nginx"));
    std::string why_not;
    const auto nginx = testing::TlsNginx::start(seed.path("nginx"), "", why_not,
                                                {.http2 = true, .proxy_to = upstream.url()});
    if (!nginx) GTEST_SKIP() << why_not;
    seed.config.layers = {{"osm", nginx->https_url() + "/{z}/{x}/{y}.png"}};
    seed.config.seed = testing::tile_box(12, 2140, 1430, 4, 8);  // 32 tiles, 8 endless
    seed.config.seed.parallelism = 8;
    const auto run = seed.run(
        {"--cacert", nginx->ca_file().string(), "--max-body-memory", "524288", "--threads", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& [tile, body] : bodies) {
        const auto slash = tile.find('/');
        const auto file = seed.path(
            fmt::format("cache/osm/12/{}/{}.png", tile.substr(0, slash), tile.substr(slash + 1)));
        if (!std::filesystem::exists(file)) continue;  // failed, as a tile may
        EXPECT_TRUE(testing::read_file(file) == body) << tile;
    }
    EXPECT_GT(seed.tile_files(), 0u) << run.out;
}

TEST(MaxBodyMemoryOption, RejectsWhatIsNotAPositiveCount) {
    SeedDir seed;
    for (const char* value : {"0", "-1", "1k", ""}) {
        SCOPED_TRACE(value);
        const auto run = seed.run({"--max-body-memory", value, "--dry-run"});
        EXPECT_EQ(run.status, 2) << run.err;
    }
}

TEST(CacertOption, UnreadableBundleIsAStartUpError) {
    SeedDir seed;
    const auto missing = seed.run({"--cacert", "no-such.pem", "--dry-run"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "Error: Cannot read the CA bundle \"no-such.pem\": No such file or directory (os "
              "error 2)\n");
    const auto directory = seed.run({"--cacert", ".", "--dry-run"});
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.err,
              "Error: Cannot read the CA bundle \".\": Is a directory (os error 21)\n");
}

}  // namespace
}  // namespace tolmir
