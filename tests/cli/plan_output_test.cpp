// The plan as the program prints it: dry run, unknown layer, reversed zoom range.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/sqlite_rows.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir::testing {
namespace {

namespace fs = std::filesystem;

// Two layers whose upstream nobody listens on: a plan never contacts it.
std::string config_text(int min_zoom, int max_zoom) {
    ConfigFixture config;
    config.layers = {{"osm", "http://127.0.0.1:9/osm/{z}/{x}/{y}.png"},
                     {"satellite", "http://127.0.0.1:9/sat/{z}/{x}/{y}.png"}};
    // The casts keep only the low 8 bits, so a zoom of 256 would silently become 0; callers must
    // stay within 0 to 255.
    config.seed = region(47.37, 47.41, 8.0, 8.6, static_cast<std::uint8_t>(min_zoom),
                         static_cast<std::uint8_t>(max_zoom));
    // These two values come back in the "Workers" and "Delay" lines that the reversed-range test
    // expects.
    config.seed.parallelism = 4;
    config.seed.delay_ms = 100;
    return config.text();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the line break, keeps empty lines and adds nothing for a final break:
    // "a\n\nb\n" gives "a", "" and "b". The test for the empty line after the pacing lines depends
    // on this.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines after the leading per-layer INFO lines; fails the test unless there are exactly
// `layers` of them.
std::vector<std::string> after_layer_logs(const std::string& out, std::size_t layers) {
    std::vector<std::string> lines = lines_of(out);
    std::size_t logs = 0;
    // The index is checked before the line is read, so output made of log lines alone ends the
    // loop cleanly. Only the leading run is skipped; a log line after the plan has begun stays in
    // the result.
    while (logs < lines.size() && lines[logs].find("INFO") != std::string::npos &&
           lines[logs].find("tolmir::cache") != std::string::npos) {
        ++logs;
    }
    // A non-fatal check, because the ASSERT macros cannot be used in a function that returns a
    // value. The remaining lines are returned even when the count is wrong.
    EXPECT_EQ(logs, layers) << out;
    return {lines.begin() + static_cast<std::ptrdiff_t>(logs), lines.end()};
}

// Files under a layer's directory other than its database and the database's side files.
std::vector<std::string> tile_files(const fs::path& layer_dir) {
    std::vector<std::string> found;
    // Throws if the directory does not exist, so a layer that was never created fails the test
    // instead of passing as one without tiles.
    for (const auto& entry : fs::recursive_directory_iterator(layer_dir)) {
        const std::string name = entry.path().filename().string();
        // Matching the start of the name also covers SQLite's companions such as meta.db-wal and
        // meta.db-journal.
        if (entry.is_regular_file() && name.rfind("meta.db", 0) != 0) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// Runs the program with a fixed environment so that its output can be compared line by line. Each
// test has its own directory, shared by the runs within it.
class PlanProgram : public ::testing::Test {
  protected:
    // Default log filter, no colour codes, the cache under the test's directory.
    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), TOLSOW_BIN);
        return run_program(std::move(args), {{"NO_COLOR", "1"}, {"TOLSOW_LOG", env_unset}},
                           dir.path());
    }

    TempDir dir;
};

TEST_F(PlanProgram, DryRunPrintsSevenLinesAndWritesNoRow) {
    write_file(dir / "config.toml", config_text(10, 14));
    const auto result = run({"-c", "config.toml", "-l", "osm", "--dry-run"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Both latitudes, 47.37 and 47.41, round to 47.4. From zoom 14 down to 10 the region covers
    // 28x3, 14x2, 7x2, 4x2 and 3x1 tiles, that is 84 + 28 + 14 + 8 + 3 = 137. At 20 KB each this
    // makes 2740 KB, and the expected 2 MB shows that the estimate is cut off, not rounded to 3.
    const std::vector<std::string> want = {
        "Layer   : osm",
        "Upstream: http://127.0.0.1:9/osm/{z}/{x}/{y}.png",
        "Region  : lat 47.4\u201347.4, lon 8.0\u20138.6",
        "Zoom    : 10\u201314",
        "Tiles   : 137",
        "Est. size: ~2 MB (at 20 KB/tile avg)",
        "Dry run \u2014 nothing downloaded.",
    };
    EXPECT_EQ(after_layer_logs(result.out, 2), want);
    for (const std::string layer : {"osm", "satellite"}) {
        SCOPED_TRACE(layer);
        EXPECT_EQ(tile_rows(dir / "cache" / layer / "meta.db"), 0);
        EXPECT_EQ(tile_files(dir / "cache" / layer), std::vector<std::string>{});
    }
}

TEST_F(PlanProgram, UnknownLayerFailsAfterEveryLayerIsCreated) {
    write_file(dir / "config.toml", config_text(10, 14));
    // Not a dry run: the name is checked before anything else of the run.
    const auto result = run({"-c", "config.toml", "-l", "OSM"});
    EXPECT_EQ(result.status, 1);
    // The configured layer is "osm", so the lookup is case-sensitive. The available names may be
    // listed in either order.
    const std::string prefix = "Error: Unknown layer 'OSM'. Available: ";
    EXPECT_TRUE(result.err == prefix + "osm, satellite\n" ||
                result.err == prefix + "satellite, osm\n")
        << result.err;
    EXPECT_EQ(after_layer_logs(result.out, 2), std::vector<std::string>{})
        << "no plan line before the error";
    for (const std::string layer : {"osm", "satellite"}) {
        SCOPED_TRACE(layer);
        EXPECT_TRUE(fs::is_directory(dir / "cache" / layer));
        EXPECT_TRUE(fs::is_regular_file(dir / "cache" / layer / "meta.db"));
        EXPECT_EQ(tile_rows(dir / "cache" / layer / "meta.db"), 0);
    }
}

TEST_F(PlanProgram, ReversedZoomRangeCountsNothing) {
    write_file(dir / "config.toml", config_text(10, 14));
    // The option replaces the configured maximum of 14 and falls below the minimum of 10. Such a
    // range is an empty plan and not an error.
    const auto dry = run({"-c", "config.toml", "-l", "satellite", "--zoom-max", "5", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    const auto lines = after_layer_logs(dry.out, 2);
    // Fatal, because the checks below index into the lines.
    ASSERT_EQ(lines.size(), 7u) << dry.out;
    EXPECT_EQ(lines[3], "Zoom    : 10\u20135");
    EXPECT_EQ(lines[4], "Tiles   : 0");
    EXPECT_EQ(lines[5], "Est. size: ~0 MB (at 20 KB/tile avg)");

    // Without --dry-run the pacing lines and the empty line follow, and no tile is fetched.
    const auto full = run({"-c", "config.toml", "-l", "satellite", "--zoom-max=5"});
    EXPECT_EQ(full.status, 0) << full.err;
    const auto run_lines = after_layer_logs(full.out, 2);
    // A lower bound only, since a real run may print more after the plan.
    ASSERT_GE(run_lines.size(), 9u) << full.out;
    // The first six lines must equal the dry run's. The seventh is where they part: "Dry run"
    // there, "Workers" here.
    EXPECT_EQ(std::vector<std::string>(run_lines.begin(), run_lines.begin() + 6),
              std::vector<std::string>(lines.begin(), lines.begin() + 6));
    EXPECT_EQ(run_lines[6], "Workers : 4");
    EXPECT_EQ(run_lines[7], "Delay   : 100 ms/worker");
    EXPECT_EQ(run_lines[8], "");
    EXPECT_EQ(tile_rows(dir / "cache" / "satellite" / "meta.db"), 0);
}

// Credentials in the upstream URL never reach the output: not in the layer's INFO line, the
// plan's Upstream line, nor the warning of a tile the upstream fails.
TEST_F(PlanProgram, HidesTheSecretsOfTheUpstreamUrl) {
    FakeUpstream upstream;
    // Every request is answered with status 500, which makes the seeder write the warning examined
    // below.
    upstream.set_default(Step{500, "", {}, {}, false});
    // Mixes `&` and `;` as separators, since a secret must be masked after either one. `style` is
    // no secret and has to stay readable.
    const std::string query =
        "?style=dark&access_key=S1;client_secret=S2&password=S3&X-Amz-Signature=S4;auth=S5";
    ConfigFixture config;
    config.layers = {{"osm", upstream.url("/{z}/{x}/{y}.png") + query}};
    // The box holds a single tile, so the one request counted below also shows that a failed tile
    // is not asked for again during the run.
    config.seed = tile_box(12, 2140, 1430, 1, 1);
    write_file(dir / "config.toml", config.text());
    const std::string shown = upstream.url("/{z}/{x}/{y}.png") +
                              "?style=dark&access_key=***;client_secret=***&password=***"
                              "&X-Amz-Signature=***;auth=***";

    const auto result = run({"-c", "config.toml", "-l", "osm"});
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(upstream.request_count(), 1u) << "the tile was asked for with its secrets";
    const auto lines = lines_of(result.out);
    ASSERT_GE(lines.size(), 3u) << result.out;
    EXPECT_TRUE(lines[0].ends_with("INFO tolmir::cache: Layer 'osm': upstream=" + shown))
        << lines[0];
    EXPECT_EQ(lines[2], "Upstream: " + shown);
    const auto warning = result.out.find("WARN tolmir::seeder");
    ASSERT_NE(warning, std::string::npos) << result.out;
    // The search starts at the warning, because the INFO and Upstream lines before it contain the
    // same masked text and would satisfy it.
    EXPECT_NE(result.out.find("?style=dark&access_key=***;", warning), std::string::npos)
        << result.out;
    // Looking for the equals sign together with the value finds a secret left unmasked in the
    // query, and avoids chance matches of a short text like "S1" elsewhere.
    for (const std::string secret : {"S1", "S2", "S3", "S4", "S5"}) {
        EXPECT_EQ(result.out.find("=" + secret), std::string::npos) << secret << result.out;
        EXPECT_EQ(result.err.find("=" + secret), std::string::npos) << secret << result.err;
    }
}

}  // namespace
}  // namespace tolmir::testing
