// The memory for tile bodies and the CA bundle, through the program: an upstream whose bodies
// never end costs a bounded amount and fails only its own tiles, and a CA bundle that cannot be
// read stops the program at start-up.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "options/seed_dir.hpp"
#include "support/tile_box.hpp"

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
