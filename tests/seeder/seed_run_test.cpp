// The seeding run against a scripted local upstream: what is skipped, what is fetched, how
// many tasks run at once, and the exact progress and totals lines.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "tolmir/core/log.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/http/http_client.hpp"
#include "tolmir/seed/app_state.hpp"
#include "tolmir/seed/seeder.hpp"
#include "tolmir/store/db.hpp"

namespace tolmir {
namespace {

using testing::FakeUpstream;
using testing::Step;
using testing::TempDir;

Step answer(int status, std::string body,
            std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    Step step;
    step.status = status;
    step.body = std::move(body);
    step.delay = delay;
    return step;
}

struct Outcome {
    Result<RunSummary> result;
    std::string out;
    std::string log;

    bool has_line(const std::string& line) const {
        return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
    }
    std::size_t count_in_log(const std::string& text) const {
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
};

class SeedRun : public ::testing::Test {
  protected:
    SeedRun() {
        config.bind_addr = "127.0.0.1:1";
        config.cache_dir = (tmp / "cache").string();
        config.tile_ttl_days = 30;
        config.user_agent = "tolsow-test";
        config.layers["osm"] = LayerConfig{upstream.url("/{z}/{x}/{y}.png"), std::nullopt};
        use_box(testing::tile_box(12, 2140, 1430, 3, 2));
        config.seed.parallelism = 4;
    }

    void use_box(const SeedConfig& box) {
        const auto parallelism = config.seed.parallelism;
        const auto delay = config.seed.delay_ms;
        config.seed = box;
        config.seed.parallelism = parallelism;
        config.seed.delay_ms = delay;
    }

    Outcome run(std::optional<std::uint8_t> zoom_max = std::nullopt,
                std::function<void(std::uint8_t, std::uint32_t, std::uint32_t)> hook = {}) {
        SeedOptions options;
        options.zoom_max = zoom_max;
        std::function<void(const TileId&, StopSource&)> tile_hook;
        if (hook) tile_hook = [hook](const TileId& t, StopSource&) { hook(t.z, t.x, t.y); };
        return run_with(std::move(options), std::move(tile_hook));
    }

    // A run with `options`; `hook` is called before each fetch with the run's stop source.
    Outcome run_with(SeedOptions options, std::function<void(const TileId&, StopSource&)> hook = {},
                     std::chrono::milliseconds grace = std::chrono::seconds(5)) {
        std::ostringstream log_lines;
        LogSettings settings{*LogFilter::parse("tolmir=info"), false};
        init_logging(settings, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_lines));

        Outcome outcome{fail("the run did not start"), {}, {}};
        auto runtime = Runtime::create();
        if (!runtime) {
            ADD_FAILURE() << runtime.error().message;
            return outcome;
        }
        auto client = make_http_client((*runtime)->executor());
        auto state = AppState::create(std::make_shared<const Config>(config), *client);
        if (!state) {
            ADD_FAILURE() << state.error().message;
            return outcome;
        }
        StopSource stop((*runtime)->executor());

        char* buffer = nullptr;
        std::size_t size = 0;
        std::FILE* out = ::open_memstream(&buffer, &size);
        SeedContext ctx;
        ctx.out = out;
        ctx.stop = &stop;
        ctx.knobs.backoff_base = std::chrono::milliseconds(1);
        ctx.knobs.interrupt_grace = grace;
        if (hook) {
            ctx.knobs.before_fetch = [hook, &stop](const TileId& t) { hook(t, stop); };
        }
        auto result =
            (*runtime)->block_on(run_seed(std::move(*state), "osm", std::move(options), ctx));
        std::fclose(out);
        outcome = Outcome{std::move(result), std::string(buffer, size), log_lines.str()};
        std::free(buffer);
        init_logging(log_settings_from_env());
        return outcome;
    }

    // Names under the layer's directory that start with a dot: temporary files left behind.
    std::vector<std::string> stray_files() const {
        std::vector<std::string> found;
        const auto dir = config.layer_cache_dir("osm");
        if (!std::filesystem::exists(dir)) return found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            if (entry.path().filename().string().front() == '.') {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }

    std::filesystem::path tile(std::uint8_t z, std::uint32_t x, std::uint32_t y) const {
        return config.layer_cache_dir("osm") / std::to_string(z) / std::to_string(x) /
               (std::to_string(y) + ".png");
    }

    Db db() {
        auto opened = open_db(config.layer_db_path("osm"));
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }

    std::optional<TileMeta> row(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
        auto conn = db();
        auto meta = get_tile_meta(conn, {z, x, y});
        EXPECT_TRUE(meta);
        return *meta;
    }

    TempDir tmp;
    FakeUpstream upstream;
    Config config;
};

TEST_F(SeedRun, DownloadsEveryTileThenSkipsThemAll) {
    upstream.set_default(answer(200, "png-bytes"));
    const auto before = now_epoch();
    auto first = run();
    ASSERT_TRUE(first.result);
    EXPECT_TRUE(first.has_line("Workers : 4"));
    EXPECT_TRUE(first.has_line("Delay   : 0 ms/worker"));
    EXPECT_NE(first.out.find("Delay   : 0 ms/worker\n\nAll 6 tasks queued (0 skipped), waiting "
                             "for completion...\n\nSeed complete: 6 downloaded, 0 skipped, 0 "
                             "failed\n"),
              std::string::npos)
        << first.out;
    EXPECT_EQ(upstream.request_count(), 6u);
    for (std::uint32_t x = 2140; x < 2143; ++x) {
        for (std::uint32_t y = 1430; y < 1432; ++y) {
            EXPECT_EQ(testing::read_file(tile(12, x, y)), "png-bytes");
            const auto meta = row(12, x, y);
            ASSERT_TRUE(meta);
            EXPECT_GE(meta->fetched_at, before);
            EXPECT_EQ(meta->fetched_at, meta->last_accessed_at);
            EXPECT_EQ(meta->file_size, 9u);
        }
    }

    upstream.clear_records();
    auto second = run();
    ASSERT_TRUE(second.result);
    EXPECT_EQ(upstream.request_count(), 0u);
    EXPECT_TRUE(second.has_line("All 0 tasks queued (6 skipped), waiting for completion..."));
    EXPECT_TRUE(second.has_line("Seed complete: 0 downloaded, 6 skipped, 0 failed"));
    EXPECT_EQ(second.out.find("Queued"), std::string::npos);
}

TEST_F(SeedRun, EmptyPlanCreatesNoTask) {
    config.seed.min_zoom = 10;
    auto outcome = run(std::uint8_t{5});
    ASSERT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.has_line("Tiles   : 0"));
    EXPECT_NE(outcome.out.find("All 0 tasks queued (0 skipped), waiting for completion...\n\n"
                               "Seed complete: 0 downloaded, 0 skipped, 0 failed\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_EQ(upstream.request_count(), 0u);
}

TEST_F(SeedRun, ProgressLineEveryThousandQueued) {
    struct Case {
        std::uint32_t w, h;
        std::uint32_t fresh;  // tiles with a fresh row before the run, in walk order
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {50, 50, 0, {"Queued 1000/2500 (0 skipped)...", "Queued 2000/2500 (0 skipped)..."}},
        {27, 37, 0, {}},  // 999 tiles
        // The second number is the whole plan, the third the tiles skipped so far.
        {41, 25, 25, {"Queued 1000/1025 (25 skipped)..."}},
    };
    upstream.set_default(answer(404, ""));  // counts as downloaded, writes nothing
    config.seed.parallelism = 16;
    std::uint32_t x0 = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
        use_box(testing::tile_box(14, x0, 5000, c.w, c.h));
        if (c.fresh > 0) {
            auto conn = db();
            const auto now = now_epoch();
            for (std::uint32_t y = 0; y < c.fresh; ++y) {
                ASSERT_TRUE(upsert_tile(conn, {14, x0, 5000 + y, now, now, 1}));
            }
        }
        auto outcome = run();
        ASSERT_TRUE(outcome.result);
        std::vector<std::string> progress;
        std::istringstream lines(outcome.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Queued ", 0) == 0) progress.push_back(line);
        }
        EXPECT_EQ(progress, c.lines);
        const auto total = std::uint64_t{c.w} * c.h;
        EXPECT_TRUE(
            outcome.has_line(fmt::format("Seed complete: {} downloaded, {} skipped, 0 "
                                         "failed",
                                         total - c.fresh, c.fresh)))
            << outcome.out;
        x0 += 100;
    }
}

TEST_F(SeedRun, TilesOnDiskAreKeptAndTheirRowsRenewed) {
    // (x 2140) file without a row; (2141) stale row with its file; (2142) stale row whose file
    // is gone; (y 1431 of 2140) a directory at the tile's path, which is no tile: it is
    // fetched, and its store fails.
    upstream.set_default(answer(200, "new"));
    testing::write_file(tile(12, 2140, 1430), "kept!");
    testing::write_file(tile(12, 2141, 1430), "old");
    std::filesystem::create_directories(tile(12, 2140, 1431));
    const std::int64_t stale = now_epoch() - 31 * 86400;
    {
        auto conn = db();
        ASSERT_TRUE(upsert_tile(conn, {12, 2141, 1430, stale, stale, 3}));
        ASSERT_TRUE(upsert_tile(conn, {12, 2142, 1430, stale, stale, 3}));
    }
    const auto before = now_epoch();
    auto outcome = run();
    ASSERT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.has_line("Seed complete: 3 downloaded, 2 skipped, 1 failed"))
        << outcome.out;

    EXPECT_EQ(testing::read_file(tile(12, 2140, 1430)), "kept!");
    EXPECT_EQ(testing::read_file(tile(12, 2141, 1430)), "old");
    EXPECT_EQ(testing::read_file(tile(12, 2142, 1430)), "new");
    for (auto [x, y] : {std::pair{2140u, 1430u}, {2141u, 1430u}}) {
        const auto meta = row(12, x, y);
        ASSERT_TRUE(meta);
        EXPECT_GE(meta->fetched_at, before);
        EXPECT_EQ(meta->last_accessed_at, meta->fetched_at);
    }
    EXPECT_EQ(row(12, 2140, 1430)->file_size, 5u);
    EXPECT_EQ(row(12, 2141, 1430)->file_size, 3u);
    EXPECT_FALSE(row(12, 2140, 1431));

    std::vector<std::string> fetched;
    for (const auto& r : upstream.requests()) fetched.push_back(r.target);
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, (std::vector<std::string>{"/12/2140/1431.png", "/12/2141/1431.png",
                                                 "/12/2142/1430.png", "/12/2142/1431.png"}));
}

TEST_F(SeedRun, ParallelismBoundsTasksAlive) {
    struct Case {
        std::size_t parallelism;
        std::uint64_t delay_ms;
        std::chrono::milliseconds answer_delay;
    };
    for (const auto& c :
         {Case{1, 40, std::chrono::milliseconds(0)}, Case{2, 0, std::chrono::milliseconds(30)}}) {
        SCOPED_TRACE(c.parallelism);
        upstream.clear_records();
        upstream.set_default(answer(200, "x", c.answer_delay));
        config.seed.parallelism = c.parallelism;
        config.seed.delay_ms = c.delay_ms;
        use_box(testing::tile_box(13, 4000 + 10 * static_cast<std::uint32_t>(c.parallelism), 3000,
                                  4, 3));
        auto outcome = run();
        ASSERT_TRUE(outcome.result);
        EXPECT_TRUE(outcome.has_line("Seed complete: 12 downloaded, 0 skipped, 0 failed"));
        EXPECT_EQ(upstream.peak_in_flight(), c.parallelism);
        if (c.parallelism == 1) {
            // Each task's delay keeps its slot: the next request comes no sooner.
            const auto requests = upstream.requests();
            for (std::size_t i = 1; i < requests.size(); ++i) {
                EXPECT_GE(requests[i].arrived - requests[i - 1].arrived,
                          std::chrono::milliseconds(c.delay_ms));
            }
        }
    }
}

TEST_F(SeedRun, FailedTilesAreCountedAndTheRunSucceeds) {
    // Six tiles: a 404 (counted as downloaded), a 500, a tile whose store fails, a task that
    // ends abnormally, and two stored tiles.
    upstream.set_default(answer(200, "ok"));
    upstream.script("/12/2140/1430.png", {answer(404, "")});
    upstream.script("/12/2140/1431.png", {answer(500, "boom")});
    // A plain file where the tile's column directory belongs makes its store fail.
    testing::write_file(config.layer_cache_dir("osm") / "12" / "2141", "in the way");
    // 2141/1430 and 2141/1431 both fail to store; 2142/1430 panics.
    auto outcome = run(std::nullopt, [](std::uint8_t, std::uint32_t x, std::uint32_t y) {
        if (x == 2142 && y == 1430) throw std::runtime_error("injected fault");
    });
    ASSERT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.has_line("Seed complete: 2 downloaded, 0 skipped, 4 failed"))
        << outcome.out;
    EXPECT_EQ(outcome.count_in_log("Failed to seed z=12 x=2140 y=1431: Upstream 500 Internal "
                                   "Server Error for " +
                                   upstream.url("/12/2140/1431.png")),
              1u)
        << outcome.log;
    EXPECT_EQ(outcome.count_in_log("Failed to store z=12 x=2141 y=143"), 2u) << outcome.log;
    EXPECT_EQ(outcome.count_in_log("Task panicked: "), 1u);
    EXPECT_EQ(outcome.count_in_log("injected fault"), 1u);
    EXPECT_FALSE(row(12, 2140, 1430));
    EXPECT_FALSE(std::filesystem::exists(tile(12, 2140, 1430)));
    EXPECT_TRUE(row(12, 2142, 1431));
}

TEST_F(SeedRun, TransportFailuresAreRetriedThenCounted) {
    config.layers["osm"].upstream_url =
        fmt::format("http://127.0.0.1:{}/{{z}}/{{x}}/{{y}}.png", testing::unused_port());
    use_box(testing::tile_box(12, 2140, 1430, 2, 1));
    auto outcome = run();
    ASSERT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.has_line("Seed complete: 0 downloaded, 0 skipped, 2 failed"));
    EXPECT_EQ(outcome.count_in_log("Request error (attempt 1)"), 2u);
    EXPECT_EQ(outcome.count_in_log("Request error (attempt 2)"), 2u);
    EXPECT_EQ(outcome.count_in_log("Failed to seed z=12 x=214"), 2u);
}

TEST_F(SeedRun, FailedRowRenewalIsLoggedAndTheTileStillSkipped) {
    upstream.set_default(answer(200, "new"));
    use_box(testing::tile_box(12, 2140, 1430, 1, 2));
    testing::write_file(tile(12, 2140, 1430), "kept!");
    {
        // Every insert into the table fails, as on a locked or full database.
        auto conn = db();
        ASSERT_EQ(sqlite3_exec(conn.get(),
                               "CREATE TRIGGER refuse BEFORE INSERT ON tiles "
                               "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    auto outcome = run();
    ASSERT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.has_line("Seed complete: 0 downloaded, 1 skipped, 1 failed"))
        << outcome.out;
    EXPECT_EQ(outcome.count_in_log("Failed to record z=12 x=2140 y=1430: refused by the test"), 1u)
        << outcome.log;
    EXPECT_EQ(testing::read_file(tile(12, 2140, 1430)), "kept!");
    EXPECT_EQ(upstream.request_count(), 1u);
}

TEST_F(SeedRun, RevalidationSendsTheKeptValidatorsAndA304RenewsTheRow) {
    use_box(testing::tile_box(12, 2140, 1430, 1, 1));
    const std::string target = "/12/2140/1430.png";
    Step first = answer(200, "first body");
    first.headers = {{"ETag", "\"v1\""}, {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}};
    upstream.script(target, {first, answer(304, ""), answer(200, "second body")});
    SeedOptions options;
    options.revalidate = true;
    options.refresh = true;
    ASSERT_TRUE(run_with(options).result);
    EXPECT_EQ(upstream.requests().at(0).header("If-None-Match"), std::nullopt);

    // Stale, with its file: a conditional request; the 304 renews the row and keeps the file.
    const std::int64_t stale = now_epoch() - 31 * 86400;
    {
        auto conn = db();
        ASSERT_TRUE(upsert_tile(conn, {12, 2140, 1430, stale, stale, 10}));
    }
    auto second = run_with(options);
    ASSERT_TRUE(second.result);
    ASSERT_EQ(upstream.request_count(), 2u);
    const auto conditional = upstream.requests().at(1);
    EXPECT_EQ(conditional.header("If-None-Match"), "\"v1\"");
    EXPECT_EQ(conditional.header("If-Modified-Since"), "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(conditional.header("Cache-Control"), std::nullopt);
    EXPECT_EQ(conditional.header("Pragma"), std::nullopt);
    EXPECT_EQ(second.result->totals.revalidated, 1u);
    EXPECT_TRUE(second.has_line("Seed complete: 1 downloaded, 0 skipped, 0 failed"));
    EXPECT_EQ(testing::read_file(tile(12, 2140, 1430)), "first body");
    const auto renewed = row(12, 2140, 1430);
    ASSERT_TRUE(renewed);
    EXPECT_GT(renewed->fetched_at, stale);
    EXPECT_EQ(renewed->file_size, 10u);

    // Without the option a stale tile on disk is skipped as before: no request.
    {
        auto conn = db();
        ASSERT_TRUE(upsert_tile(conn, {12, 2140, 1430, stale, stale, 10}));
    }
    auto plain = run();
    ASSERT_TRUE(plain.result);
    EXPECT_EQ(upstream.request_count(), 2u);
    EXPECT_TRUE(plain.has_line("Seed complete: 0 downloaded, 1 skipped, 0 failed"));
}

TEST_F(SeedRun, InterruptStopsQueuingAndLetsTasksInFlightFinish) {
    use_box(testing::tile_box(12, 2140, 1430, 10, 4));  // 40 tiles
    config.seed.parallelism = 2;
    upstream.set_default(answer(200, "tile", std::chrono::milliseconds(40)));
    std::size_t seen = 0;
    auto outcome = run_with({}, [&seen](const TileId&, StopSource& stop) {
        if (++seen == 5) stop.request();
    });
    ASSERT_TRUE(outcome.result);
    const auto& summary = *outcome.result;
    EXPECT_TRUE(summary.interrupted);
    // The stop comes as the fifth task starts: it makes no attempt and fails; the fourth, in
    // flight, finishes; nothing more is queued.
    EXPECT_EQ(summary.totals.queued, 5u);
    EXPECT_EQ(summary.totals.downloaded, 4u);
    EXPECT_EQ(summary.totals.failed, 1u);
    EXPECT_EQ(summary.totals.not_queued(), 35u);
    EXPECT_EQ(upstream.request_count(), 4u);
    EXPECT_TRUE(outcome.has_line("All 5 tasks queued (0 skipped), waiting for completion..."))
        << outcome.out;
    EXPECT_TRUE(outcome.has_line("Seed complete: 4 downloaded, 0 skipped, 1 failed"));
    EXPECT_EQ(stray_files(), std::vector<std::string>{});

    // A resumed run finishes the plan.
    auto resumed = run();
    ASSERT_TRUE(resumed.result);
    EXPECT_TRUE(resumed.has_line("Seed complete: 36 downloaded, 4 skipped, 0 failed"));
}

TEST_F(SeedRun, ForcedStopAbandonsTransfersInFlight) {
    use_box(testing::tile_box(12, 2140, 1430, 4, 1));
    config.seed.parallelism = 4;
    upstream.set_default(answer(200, "tile", std::chrono::milliseconds(1500)));
    std::size_t seen = 0;
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run_with(
        {},
        [&seen](const TileId&, StopSource& stop) {
            // The last task forces the stop as it starts: every fetch is in flight or starting.
            if (++seen == 4) {
                stop.request();
                stop.force();
            }
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(outcome.result);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
    EXPECT_TRUE(outcome.result->interrupted);
    EXPECT_EQ(outcome.result->totals.failed, 4u) << outcome.log;
    EXPECT_TRUE(outcome.has_line("Seed complete: 0 downloaded, 0 skipped, 4 failed"));
    EXPECT_EQ(stray_files(), std::vector<std::string>{});
}

// The same plan, run on the run's thread and on reactor threads, gives the same lines, rows,
// files and requests: 404s, a failed answer, tiles whose store fails, a task that ends
// abnormally and tiles already on disk, over more than a thousand tiles. A delay makes each
// task wait for its file, which the store's thread reports to the task's own thread.
TEST_F(SeedRun, ReactorThreadsChangeNothingButTheThreads) {
    config.seed.parallelism = 6;
    config.seed.delay_ms = 1;
    use_box(testing::tile_box(13, 4000, 3000, 30, 40));  // 1,200 tiles
    upstream.set_default(answer(200, "png"));
    upstream.script("/13/4001/3000.png", {answer(404, "")});
    upstream.script("/13/4002/3005.png", {answer(500, "boom")});
    struct Seen {
        std::string out;
        std::vector<std::string> rows;
        std::vector<std::string> requests;
        std::uint64_t downloaded = 0, failed = 0, skipped = 0;
    };
    const auto seed_with = [&](std::optional<std::size_t> threads) {
        std::filesystem::remove_all(config.cache_dir);
        upstream.clear_records();
        // A plain file where a column directory belongs fails that column's stores; a tile
        // on disk without a row gets its row.
        testing::write_file(config.layer_cache_dir("osm") / "13" / "4003", "in the way");
        testing::write_file(tile(13, 4004, 3001), "kept");
        SeedOptions options;
        options.threads = threads;
        auto outcome = run_with(std::move(options), [](const TileId& t, StopSource&) {
            if (t.x == 4005 && t.y == 3002) throw std::runtime_error("injected fault");
        });
        EXPECT_TRUE(outcome.result);
        Seen seen;
        if (!outcome.result) return seen;
        seen.out = outcome.out;
        seen.downloaded = outcome.result->totals.downloaded;
        seen.failed = outcome.result->totals.failed;
        seen.skipped = outcome.result->totals.skipped();
        auto conn = db();
        std::vector<TileMeta> rows;
        for (std::uint32_t x = 4000; x < 4030; ++x) {
            EXPECT_TRUE(get_tile_rows(conn, 13, x, 3000, 3039, rows));
        }
        for (const auto& r : rows) {
            seen.rows.push_back(fmt::format("{}/{} {}", r.x, r.y, r.file_size));
        }
        std::sort(seen.rows.begin(), seen.rows.end());
        for (const auto& r : upstream.requests()) seen.requests.push_back(r.target);
        std::sort(seen.requests.begin(), seen.requests.end());
        EXPECT_EQ(stray_files(), std::vector<std::string>{});
        return seen;
    };
    const Seen one = seed_with(std::nullopt);
    EXPECT_EQ(one.failed, 1u + 40u + 1u);
    EXPECT_EQ(one.skipped, 1u);
    EXPECT_NE(one.out.find("Queued 1000/1200 (1 skipped)..."), std::string::npos) << one.out;
    for (std::size_t threads : {2u, 3u}) {
        SCOPED_TRACE(threads);
        const Seen many = seed_with(threads);
        EXPECT_EQ(many.out, one.out);
        EXPECT_EQ(many.rows, one.rows);
        EXPECT_EQ(many.requests, one.requests);
        EXPECT_EQ(many.downloaded, one.downloaded);
        EXPECT_EQ(many.failed, one.failed);
    }
}

// Giving up and interrupts decide on the run's thread, whichever thread runs the tasks: a run
// of failures gives up after exactly K tiles in walk order, and an interrupt lets the tiles in
// flight end without leaving a file half written.
TEST_F(SeedRun, ReactorThreadsStopLikeTheRunsOwnThread) {
    config.seed.parallelism = 4;
    use_box(testing::tile_box(12, 2140, 1430, 10, 4));  // 40 tiles
    upstream.set_default(answer(500, "down"));
    SeedOptions give_up;
    give_up.threads = 2;
    give_up.give_up_after = 5;
    auto gave_up = run_with(give_up);
    ASSERT_TRUE(gave_up.result);
    ASSERT_TRUE(gave_up.result->stopped);
    EXPECT_EQ(gave_up.result->stopped->message.rfind("gave up after 5 consecutive failed tiles", 0),
              0u)
        << gave_up.result->stopped->message;
    EXPECT_EQ(gave_up.result->totals.queued, 5u);
    EXPECT_EQ(upstream.request_count(), 5u);

    upstream.clear_records();
    upstream.set_default(answer(200, "tile", std::chrono::milliseconds(20)));
    std::atomic<std::size_t> seen{0};
    SeedOptions interrupted;
    interrupted.threads = 3;
    // The interrupt comes from the run's thread, as a signal's does.
    auto outcome = run_with(interrupted, [&seen](const TileId&, StopSource& stop) {
        if (++seen == 6) asio::post(stop.executor(), [&stop] { stop.request(); });
    });
    ASSERT_TRUE(outcome.result);
    const auto& totals = outcome.result->totals;
    EXPECT_TRUE(outcome.result->interrupted);
    EXPECT_GE(totals.queued, 6u);
    EXPECT_LT(totals.queued, 40u);
    EXPECT_EQ(totals.downloaded + totals.failed, totals.queued);
    EXPECT_EQ(stray_files(), std::vector<std::string>{});
    auto resumed = run();
    ASSERT_TRUE(resumed.result);
    EXPECT_TRUE(resumed.has_line(fmt::format("Seed complete: {} downloaded, {} skipped, 0 failed",
                                             40 - totals.downloaded, totals.downloaded)))
        << resumed.out;
}

}  // namespace
}  // namespace tolmir
