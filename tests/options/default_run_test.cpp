// Without any of the newer options, a run is the plain seed: the same requests, the same
// headers and the same standard output, byte for byte.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "options/seed_dir.hpp"
#include "support/sqlite_rows.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using testing::SeedDir;

// Log lines carry the time; the rest of each line is fixed.
std::string without_times(const std::string& out) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  )",
                                  std::regex::multiline);
    return std::regex_replace(out, stamp, "TIME  ");
}

TEST(DefaultRun, RequestsAndLinesAreThePlainSeeds) {
    SeedDir seed;
    // 40 x 30 tiles: enough for one progress line.
    seed.config.seed = testing::tile_box(12, 2130, 1420, 40, 30);
    seed.config.seed.parallelism = 8;
    seed.config.user_agent = "tolsow-test/1.0 (+https://example.org/contact)";
    const std::string url = seed.upstream.url("/{z}/{x}/{y}.png");

    const auto run = seed.run({});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(without_times(run.out),
              "TIME  INFO tolmir::cache: Layer 'osm': upstream=" + url +
                  "\n"
                  "Layer   : osm\n"
                  "Upstream: " +
                  url +
                  "\n"
                  "Region  : lat 46.5\u201348.2, lon 7.3\u201310.7\n"
                  "Zoom    : 12\u201312\n"
                  "Tiles   : 1200\n"
                  "Est. size: ~23 MB (at 20 KB/tile avg)\n"
                  "Workers : 8\n"
                  "Delay   : 0 ms/worker\n"
                  "\n"
                  "Queued 1000/1200 (0 skipped)...\n"
                  "All 1200 tasks queued (0 skipped), waiting for completion...\n"
                  "\n"
                  "Seed complete: 1200 downloaded, 0 skipped, 0 failed\n");

    // Every request is a plain GET of its tile, once, with the configured agent, "*/*", and
    // no conditional or cache-control header.
    const auto requests = seed.upstream.requests();
    ASSERT_EQ(requests.size(), 1200u);
    std::set<std::string> targets;
    const std::vector<std::pair<std::string, std::string>> headers{
        {"Accept", "*/*"},
        {"Host", fmt::format("127.0.0.1:{}", seed.upstream.port())},
        {"User-Agent", seed.config.user_agent}};
    for (const auto& request : requests) {
        targets.insert(request.target);
        EXPECT_EQ(request.method, "GET");
        auto seen = request.headers;
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, headers) << request.target;
    }
    EXPECT_EQ(targets.size(), 1200u);
    EXPECT_EQ(testing::tile_rows(seed.db()), 1200);
    // No table of the newer options appears in the layer's database.
    EXPECT_EQ(testing::query_int(seed.db(),
                                 "SELECT count(*) FROM sqlite_master WHERE type = "
                                 "'table' AND name != 'tiles'"),
              0);

    // Again: everything is fresh, nothing is asked for.
    seed.upstream.clear_records();
    const auto again = seed.run({});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(seed.upstream.request_count(), 0u);
    EXPECT_EQ(testing::from_line(again.out, "Workers : "),
              "Workers : 8\n"
              "Delay   : 0 ms/worker\n"
              "\n"
              "All 0 tasks queued (1200 skipped), waiting for completion...\n"
              "\n"
              "Seed complete: 0 downloaded, 1200 skipped, 0 failed\n");

    const auto dry = seed.run({"--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(testing::from_line(dry.out, "Layer   : "),
              "Layer   : osm\n"
              "Upstream: " +
                  url +
                  "\n"
                  "Region  : lat 46.5\u201348.2, lon 7.3\u201310.7\n"
                  "Zoom    : 12\u201312\n"
                  "Tiles   : 1200\n"
                  "Est. size: ~23 MB (at 20 KB/tile avg)\n"
                  "Dry run \u2014 nothing downloaded.\n");
}

}  // namespace
}  // namespace tolmir
