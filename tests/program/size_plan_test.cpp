// The size plan through the program: measured from the layer's rows on standard error, with the
// plan's lines on standard output as they are, and the cache's size limit as a warning, or
// with --strict as an error before any request.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Standard output without the log's lines, which carry the time.
std::string without_log(const std::string& out) {
    std::istringstream in(out);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (line.find(" tolmir::") == std::string::npos) kept += line + "\n";
    }
    return kept;
}

class SizePlanRun : public ::testing::Test {
  protected:
    // Zooms 11 and 12 over 10 x 6 tiles at zoom 12: 15 + 60 tiles, against the fake upstream.
    void write_config(double max_cache_size_gb) {
        testing::ConfigFixture config;
        config.layers = {{"osm", upstream.url("/{z}/{x}/{y}.png")}};
        config.seed = testing::tile_box(12, 2140, 1430, 10, 6);
        config.seed.min_zoom = 11;
        config.max_cache_size_gb = max_cache_size_gb;
        const auto text = config.text();
        std::ofstream(dir / "config.toml") << text;
    }

    testing::RunResult run(std::vector<std::string> extra) {
        std::vector<std::string> args{TOLSOW_BIN, "-l", "osm", "--summary",
                                      (dir / "summary.json").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return testing::run_program(args, {{"NO_COLOR", "1"}}, dir.path(), 30s);
    }

    // Rows of zoom 12 at 61440 bytes and of zoom 13 at 1024: zoom 11 has none and is
    // estimated at their average.
    void add_rows() {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "cache/osm/meta.db").c_str(), &db), SQLITE_OK);
        const char* sql =
            "INSERT INTO tiles VALUES (12,1,1,1,1,61440),(12,1,2,1,1,61440),(13,5,5,1,1,1024)";
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    std::uint64_t estimated_bytes() {
        const auto summary = json::parse(testing::read_file(dir / "summary.json"));
        return summary.at("estimated_bytes").get<std::uint64_t>();
    }

    testing::TempDir dir;
    testing::FakeUpstream upstream;
};

TEST_F(SizePlanRun, MeasuredFromTheRowsOnStandardErrorOnly) {
    write_config(10);
    const auto before = run({"--dry-run"});
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(before.err.find("Measured"), std::string::npos) << before.err;
    EXPECT_EQ(estimated_bytes(), 75u * 20480);

    add_rows();
    const auto after = run({"--dry-run"});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(without_log(after.out), without_log(before.out));
    EXPECT_NE(without_log(after.out).find("Est. size: ~1 MB (at 20 KB/tile avg)\n"),
              std::string::npos)
        << after.out;
    // 60 tiles at 61440 bytes, 15 at the average of 41301.33: 4305920 bytes, 56.1 KB a tile.
    EXPECT_EQ(after.err,
              "Measured: ~4 MB at 56.1 KB/tile from 3 cached tiles of zooms 12\u201313\n");
    EXPECT_EQ(estimated_bytes(), 4305920u);
    EXPECT_EQ(upstream.request_count(), 0u);
}

TEST_F(SizePlanRun, AboveTheCacheLimitWarnsAndStrictStopsBeforeAnyRequest) {
    // 0.004 GiB: 4 MB, below the 4.1 MB of the estimate and the rows.
    write_config(0.004);
    ASSERT_EQ(run({"--dry-run"}).status, 0);
    add_rows();
    const std::string warning =
        "the plan's estimate of ~4 MB and the ~0 MB of the layer's 3 cached tiles make ~4 MB, "
        "above max_cache_size_gb = 0.004 (4 MB): the tile server will evict tiles to stay "
        "under its limit, deleting seeded tiles again";

    const auto dry = run({"--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.err.find("Warning: " + warning + "\n"), std::string::npos) << dry.err;

    // A dry run with --strict is the check a script makes before it seeds.
    EXPECT_EQ(run({"--dry-run", "--strict"}).status, 1);

    const auto strict = run({"--strict"});
    EXPECT_EQ(strict.status, 1) << strict.err;
    EXPECT_NE(strict.err.find("Error: " + warning + " (--strict stops before any download)\n"),
              std::string::npos)
        << strict.err;
    EXPECT_EQ(upstream.request_count(), 0u);

    // Without --strict the run goes on, after one warning.
    const auto plain = run({});
    EXPECT_EQ(plain.status, 0) << plain.err;
    std::size_t warnings = 0;
    for (auto at = plain.err.find(warning); at != std::string::npos;
         at = plain.err.find(warning, at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << plain.err;
    EXPECT_EQ(upstream.request_count(), 75u);
}

}  // namespace
}  // namespace tolmir
