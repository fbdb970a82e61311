// The options of a polite client, through the program: a request rate, Retry-After, refreshing
// stale tiles that are on disk, and storing only images.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "options/seed_dir.hpp"
#include "support/sqlite_rows.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using testing::SeedDir;
using testing::Step;
using testing::Tile;

Step answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers,
            std::chrono::milliseconds delay = 0ms) {
    return Step{status, std::move(body), delay, std::move(headers), false};
}

// The option reaches the run: every tile is fetched, and the run cannot end before the last
// start is due. The pacing itself is tested against a clock of the test's own
// (RateLimiter.*), and its figure on this machine is bench_rate's; a bound from below is the
// one that no load on the machine can break.
TEST(MaxRateOption, PacesTheWholeRun) {
    SeedDir seed;
    seed.config.seed = testing::tile_box(12, 2140, 1430, 10, 10);  // 100 tiles
    seed.config.seed.parallelism = 8;
    const auto started = std::chrono::steady_clock::now();
    const auto run = seed.run({"--max-rate", "50"});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Workers : 8\nDelay   : 0 ms/worker\nMax rate: 50 requests/s\n\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(seed.upstream.request_count(), 100u);
    EXPECT_EQ(testing::line_starting(run.out, "Seed complete: "),
              "Seed complete: 100 downloaded, 0 skipped, 0 failed");
    // 99 intervals of 20 ms after the first start.
    EXPECT_GE(elapsed, 1980ms);
}

TEST(MaxRateOption, InvalidRateIsACommandLineError) {
    SeedDir seed;
    for (const char* rate : {"0", "-1", "abc", "1e3", "nan", "inf", "", "0.0"}) {
        SCOPED_TRACE(rate);
        const auto run = seed.run({"--max-rate", rate});
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_NE(run.err.find("--max-rate"), std::string::npos) << run.err;
    }
    EXPECT_EQ(seed.upstream.request_count(), 0u);
}

// The program's back-off is 2 s; a 503 that asks for 3 s within a bound of 3 s waits 3 s.
TEST(RetryAfterOption, UnavailableWithRetryAfterWaitsWhatItSays) {
    SeedDir seed;
    seed.config.seed = testing::tile_box(12, 2140, 1430, 1, 1);
    seed.upstream.script("/12/2140/1430.png",
                         {answer(503, "busy", {{"Retry-After", "3"}}), answer(200, "tile", {})});
    const auto run = seed.run({"--retry-after-max", "3"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(testing::log_lines(run.out, " WARN "),
              std::vector<std::string>{"tolmir::upstream: Unavailable (503) fetching tile z=12 "
                                       "x=2140 y=1430, backing off 3s"});
    EXPECT_EQ(testing::line_starting(run.out, "Seed complete: "),
              "Seed complete: 1 downloaded, 0 skipped, 0 failed");
    const auto requests = seed.upstream.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_GE(requests[1].arrived - requests[0].arrived, 3s);
    EXPECT_LT(requests[1].arrived - requests[0].arrived, 3700ms);
}

// A 502 fails the tile at once; with --retry-5xx it is retried after the program's back-off.
TEST(Retry5xxOption, RetriesABadGatewayAfterTheBackOff) {
    SeedDir seed;
    seed.config.seed = testing::tile_box(12, 2140, 1430, 1, 1);
    const std::vector<Step> script = {answer(502, "bad gateway", {}), answer(200, "tile", {})};
    seed.upstream.script("/12/2140/1430.png", script);
    const auto plain = seed.run({});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(testing::log_lines(plain.out, " WARN tolmir::upstream: "),
              std::vector<std::string>{});
    EXPECT_EQ(testing::line_starting(plain.out, "Seed complete: "),
              "Seed complete: 0 downloaded, 0 skipped, 1 failed");
    EXPECT_EQ(seed.upstream.request_count(), 1u);

    seed.upstream.clear_records();
    seed.upstream.script("/12/2140/1430.png", script);
    const auto run = seed.run({"--retry-5xx"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(testing::log_lines(run.out, " WARN "),
              std::vector<std::string>{"tolmir::upstream: Bad gateway (502) fetching tile z=12 "
                                       "x=2140 y=1430, backing off 2s"});
    EXPECT_EQ(testing::line_starting(run.out, "Seed complete: "),
              "Seed complete: 1 downloaded, 0 skipped, 0 failed");
    const auto requests = seed.upstream.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_GE(requests[1].arrived - requests[0].arrived, 2s);

    const auto valued = seed.run({"--retry-5xx=true"});
    EXPECT_EQ(valued.status, 2) << valued.out << valued.err;
}

TEST(RetryAfterOption, InvalidBoundIsACommandLineError) {
    SeedDir seed;
    for (const char* bound : {"-1", "1.5", "abc", "", "9223372036854775808"}) {
        SCOPED_TRACE(bound);
        const auto run = seed.run({"--retry-after-max", bound});
        EXPECT_EQ(run.status, 2) << run.out << run.err;
    }
}

// Sets a tile's row to a fetch and access long ago.
void make_stale(const SeedDir& seed, unsigned z, std::uint32_t x, std::uint32_t y) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(seed.db().c_str(), &db), SQLITE_OK);
    const auto sql = fmt::format(
        "UPDATE tiles SET fetched_at = 1, last_accessed_at = 1 WHERE z = {} AND x = {} AND y = {}",
        z, x, y);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
}

void drop_row(const SeedDir& seed, unsigned z, std::uint32_t x, std::uint32_t y) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(seed.db().c_str(), &db), SQLITE_OK);
    const auto sql = fmt::format("DELETE FROM tiles WHERE z = {} AND x = {} AND y = {}", z, x, y);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
}

std::int64_t fetched_at(const SeedDir& seed, unsigned z, std::uint32_t x, std::uint32_t y) {
    return testing::query_int(
        seed.db(),
        fmt::format("SELECT fetched_at FROM tiles WHERE z = {} AND x = {} AND y = {}", z, x, y));
}

// Three tiles on disk: A with a stale row, B without a row, C fresh.
TEST(RefreshOption, FetchesStaleTilesOnDiskAndKeepsTheFileOnFailure) {
    SeedDir seed;
    seed.config.seed = testing::tile_box(12, 2140, 1430, 3, 1);
    const Tile a{12, 2140, 1430}, b{12, 2141, 1430}, c{12, 2142, 1430};
    seed.upstream.set_default(answer(200, "v1", {}));
    ASSERT_EQ(seed.run({}).status, 0);
    seed.upstream.set_default(answer(200, "v2", {}));
    seed.upstream.clear_records();

    // Without the option: the files stay, A's row is renewed and B's created, no request.
    make_stale(seed, 12, 2140, 1430);
    drop_row(seed, 12, 2141, 1430);
    const auto plain = seed.run({});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(testing::line_starting(plain.out, "Seed complete: "),
              "Seed complete: 0 downloaded, 3 skipped, 0 failed");
    EXPECT_EQ(seed.upstream.request_count(), 0u);
    EXPECT_GT(fetched_at(seed, 12, 2140, 1430), 1);
    EXPECT_GT(fetched_at(seed, 12, 2141, 1430), 1);
    EXPECT_EQ(testing::read_file(seed.tile_file(12, 2140, 1430)), "v1");

    // With it: A and B are fetched, C is not. A's fetch fails and its old file stays.
    make_stale(seed, 12, 2140, 1430);
    drop_row(seed, 12, 2141, 1430);
    seed.upstream.script("/12/2140/1430.png", {answer(500, "down", {})});
    const auto refresh = seed.run({"--refresh"});
    ASSERT_EQ(refresh.status, 0) << refresh.err;
    EXPECT_EQ(testing::requested_tiles(seed.upstream), (std::multiset<Tile>{a, b}));
    EXPECT_EQ(testing::line_starting(refresh.out, "Seed complete: "),
              "Seed complete: 1 downloaded, 1 skipped, 1 failed");
    EXPECT_EQ(testing::read_file(seed.tile_file(12, 2140, 1430)), "v1");
    EXPECT_EQ(testing::read_file(seed.tile_file(12, 2141, 1430)), "v2");
    EXPECT_EQ(testing::read_file(seed.tile_file(12, 2142, 1430)), "v1");
    EXPECT_EQ(fetched_at(seed, 12, 2140, 1430), 1);  // a failed refresh leaves the row stale

    // Once the upstream answers, A's file and row are replaced.
    seed.upstream.clear_records();
    seed.upstream.script("/12/2140/1430.png", {answer(200, "v2", {})});
    const auto again = seed.run({"--refresh"});
    EXPECT_EQ(testing::requested_tiles(seed.upstream), (std::multiset<Tile>{a}));
    EXPECT_EQ(testing::read_file(seed.tile_file(12, 2140, 1430)), "v2");
    EXPECT_GT(fetched_at(seed, 12, 2140, 1430), 1);
    EXPECT_EQ(testing::query_int(seed.db(), "SELECT file_size FROM tiles WHERE x = 2140"), 2);
}

TEST(RequireImageOption, StoresOnlyImageBodies) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of it";
    struct Case {
        const char* name;
        Step answer;
        const char* why;  // nullptr: stored
    };
    const Case cases[] = {
        {"an HTML page", answer(200, "<html>blocked</html>", {{"Content-Type", "text/html"}}),
         "not an image (text/html, 20 bytes)"},
        {"JSON", answer(200, R"({"error":"quota"})", {{"Content-Type", "application/json"}}),
         "not an image (application/json, 17 bytes)"},
        {"an empty body", answer(200, "", {}), "not an image (no content type, 0 bytes)"},
        {"PNG's signature cut short", answer(200, "\x89PNG\r\n", {}),
         "not an image (application/octet-stream, 6 bytes)"},
        {"a PNG", answer(200, png, {{"Content-Type", "image/png"}}), nullptr},
        {"a PNG called text", answer(200, png, {{"Content-Type", "text/plain"}}), nullptr},
        {"a JPEG", answer(200, "\xff\xd8\xff\xe0 jfif", {}), nullptr},
        {"a GIF", answer(200, "GIF89a...", {}), nullptr},
        {"a WebP", answer(200, std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), {}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SeedDir seed;
        seed.config.seed = testing::tile_box(12, 2140, 1430, 1, 1);
        seed.upstream.set_default(c.answer);
        const auto run = seed.run({"--require-image"});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto warnings = testing::log_lines(run.out, " WARN tolmir::seeder: ");
        if (c.why) {
            EXPECT_EQ(warnings, std::vector<std::string>{
                                    std::string("Failed to seed z=12 x=2140 y=1430: ") + c.why});
            EXPECT_FALSE(std::filesystem::exists(seed.tile_file(12, 2140, 1430)));
            EXPECT_EQ(testing::tile_rows(seed.db()), 0);
            EXPECT_EQ(testing::line_starting(run.out, "Seed complete: "),
                      "Seed complete: 0 downloaded, 0 skipped, 1 failed");
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{});
            EXPECT_EQ(testing::read_file(seed.tile_file(12, 2140, 1430)), c.answer.body);
            EXPECT_EQ(testing::tile_rows(seed.db()), 1);
        }
    }

    // Without the option an HTML body is stored as the tile, as the plain seed does.
    SeedDir plain;
    plain.config.seed = testing::tile_box(12, 2140, 1430, 1, 1);
    plain.upstream.set_default(answer(200, "<html>blocked</html>", {}));
    ASSERT_EQ(plain.run({}).status, 0);
    EXPECT_EQ(testing::read_file(plain.tile_file(12, 2140, 1430)), "<html>blocked</html>");
}

}  // namespace
}  // namespace tolmir
