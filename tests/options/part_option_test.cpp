// --part K/N: parts run at once against one upstream and one cache complete the plan, each
// tile fetched once; an invalid K/N is a command-line error.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "options/seed_dir.hpp"
#include "support/child.hpp"
#include "support/run_program.hpp"
#include "support/sqlite_rows.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using testing::SeedDir;
using testing::Tile;

// Reads the number that follows `prefix` on the first line starting with it: "Tiles   : 40" gives
// 40. A missing line gives 0, so callers have to check for a plausible value themselves; a line
// with no digits after the prefix makes stoull throw.
std::uint64_t number_after(const std::string& out, std::string_view prefix) {
    const auto line = testing::line_starting(out, prefix);
    return line.empty() ? 0 : std::stoull(line.substr(prefix.size()));
}

TEST(PartOption, FourPartsAtOnceFetchEveryTileOnce) {
    SeedDir seed;
    // Zooms 10 to 12 over a box: 10 + 30 + 120 tiles (checked below against the dry run).
    seed.config.seed = testing::tile_box(12, 2140, 1430, 12, 10);
    // The box is given at zoom 12 only; lowering min_zoom adds the coarser tiles over the same
    // area to the plan.
    seed.config.seed.min_zoom = 10;
    seed.config.seed.parallelism = 3;
    // Slow enough answers that the four processes overlap in meta.db.
    seed.upstream.set_default({200, "tile", std::chrono::milliseconds(10), {}, false});
    // Besides giving the plan's size, this run writes config.toml. The threads below start the
    // program through command(), which writes no config, so the settings above must be final
    // before this line.
    const auto dry = seed.run({"--dry-run"});
    const auto plan = number_after(dry.out, "Tiles   : ");
    // Zooms 11 and 12 make 150 tiles on their own, so a larger plan shows that zoom 10 is in it.
    // It also stops the test if no count was printed, since number_after then gives 0.
    ASSERT_GT(plan, 150u);

    std::array<testing::RunResult, 4> runs;
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        // `k` is copied because the loop changes it while the threads run. `runs` is shared by
        // reference without a lock, as each thread writes only its own element. Calling
        // run_program directly keeps four seed.run calls from rewriting config.toml under each
        // other.
        threads.emplace_back([&, k] {
            runs[k] = testing::run_program(seed.command({"--part", fmt::format("{}/4", k)}),
                                           {{"NO_COLOR", "1"}}, seed.dir.path());
        });
    }
    // The results may be read only after the joins, and a thread still joinable when the vector is
    // destroyed would end the test program.
    for (auto& thread : threads) thread.join();

    std::uint64_t planned = 0;
    std::uint64_t downloaded = 0;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& run = runs[k];
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(testing::log_lines(run.out, " WARN "), std::vector<std::string>{}) << run.out;
        EXPECT_EQ(testing::line_starting(run.out, "Part    : "), fmt::format("Part    : {}/4", k));
        // The part line follows the zoom line.
        EXPECT_NE(run.out.find(fmt::format("Zoom    : 10\u201312\nPart    : {}/4\nTiles   : ", k)),
                  std::string::npos);
        const auto tiles = number_after(run.out, "Tiles   : ");
        // Shares may differ by one tile at most: a plan of 161 would give parts of 40 or 41 tiles.
        EXPECT_GE(tiles, plan / 4);
        EXPECT_LE(tiles, plan / 4 + 1);
        EXPECT_EQ(testing::line_starting(run.out, "Seed complete: "),
                  fmt::format("Seed complete: {} downloaded, 0 skipped, 0 failed", tiles));
        planned += tiles;
        downloaded += tiles;
    }
    EXPECT_EQ(planned, plan);
    EXPECT_EQ(downloaded, plan);
    // The parts did overlap: more requests were in flight than one part's parallelism.
    EXPECT_GT(seed.upstream.peak_in_flight(), 3u);

    // Every tile of the plan, once: the requests are the dry run's plan without repeats.
    const auto requested = testing::requested_tiles(seed.upstream);
    EXPECT_EQ(requested.size(), plan);
    // The multiset keeps repeats and the set drops them. One tile fetched twice and another missed
    // would still pass the size check above, but would leave this set one short.
    EXPECT_EQ(std::set<Tile>(requested.begin(), requested.end()).size(), plan);
    // The database shared by the four processes must hold a row for each tile, and the cache a
    // file for each.
    EXPECT_EQ(testing::tile_rows(seed.db()), static_cast<std::int64_t>(plan));
    EXPECT_EQ(seed.tile_files(), plan);

    // The four parts left the whole plan fresh.
    seed.upstream.clear_records();
    // Without --part this run covers the whole plan, so a tile that any part had missed would show
    // up here as a download.
    const auto whole = seed.run({});
    EXPECT_EQ(testing::line_starting(whole.out, "Seed complete: "),
              fmt::format("Seed complete: 0 downloaded, {} skipped, 0 failed", plan));
    EXPECT_EQ(seed.upstream.request_count(), 0u);
}

TEST(PartOption, SplitsATileListToo) {
    SeedDir seed;
    // The configured box is a single tile at zoom 12 that the list does not hold, so a request for
    // it would show that the list had not replaced the box.
    seed.config.seed = testing::tile_box(12, 2140, 1430, 1, 1);
    testing::write_file(seed.path("list.txt"), "1/0/0\n1/0/1\n1/1/0\n1/1/1\n2/0/0\n");
    // A multiset, so that a tile taken by both parts stays in it twice and fails the final
    // comparison, just as a missing one does.
    std::multiset<Tile> all;
    for (const char* part : {"0/2", "1/2"}) {
        // Each part is judged by its own requests; without this the second would be counted
        // together with the first.
        seed.upstream.clear_records();
        const auto run = seed.run({"--tiles", "list.txt", "--part", part});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto tiles = testing::requested_tiles(seed.upstream);
        EXPECT_EQ(number_after(run.out, "Tiles   : "), tiles.size());
        all.insert(tiles.begin(), tiles.end());
    }
    // tile_lines writes the tiles in sorted order, so the order in which the requests arrived does
    // not matter here.
    EXPECT_EQ(testing::tile_lines(all), "1/0/0\n1/0/1\n1/1/0\n1/1/1\n2/0/0\n");
}

// The variables of every batch system --part auto reads, unset: the test may run in one.
std::vector<std::pair<std::string, std::string>> batch_env(
    std::vector<std::pair<std::string, std::string>> set) {
    std::vector<std::pair<std::string, std::string>> env{{"NO_COLOR", "1"}};
    for (const char* name :
         {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_MIN",
          "SLURM_ARRAY_TASK_STEP", "AWS_BATCH_JOB_ARRAY_INDEX", "AWS_BATCH_JOB_ARRAY_SIZE",
          "BATCH_TASK_INDEX", "BATCH_TASK_COUNT", "CLOUD_RUN_TASK_INDEX", "CLOUD_RUN_TASK_COUNT",
          "JOB_COMPLETION_INDEX"}) {
        env.emplace_back(name, testing::env_unset);
    }
    // The caller's variables go after the unset entries. A name such as SLURM_ARRAY_TASK_ID is
    // then listed twice, with its value last.
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

TEST(PartOption, AutoTakesThePartFromTheBatchJob) {
    SeedDir seed;
    seed.config.seed = testing::tile_box(9, 100, 100, 6, 5);
    // The explicit part is the reference that the auto cases are compared with. This run also
    // writes the config.toml that the lambda below relies on.
    const auto given = seed.run({"--dry-run", "--part", "1/3"});
    ASSERT_EQ(given.status, 0) << given.err;
    ASSERT_NE(given.out.find("Part    : 1/3\n"), std::string::npos) << given.out;
    const auto run = [&](const std::string& part,
                         std::vector<std::pair<std::string, std::string>> env) {
        return testing::run_program(seed.command({"--dry-run", "--part", part}),
                                    batch_env(std::move(env)), seed.dir.path());
    };
    // `line` is the full plan line with its newline, because the test cuts it out of the output
    // and puts the plain one in its place.
    struct Case {
        const char* part;
        std::vector<std::pair<std::string, std::string>> env;
        const char* line;
    };
    // In the first case the part is the task's id less the lowest id, 2 - 1 = 1, of 3. In the
    // second the variable gives only an index, so the count comes from "auto/3".
    const Case cases[] = {
        // --array=1-3: the first task is part 0.
        {"auto",
         {{"SLURM_ARRAY_TASK_ID", "2"},
          {"SLURM_ARRAY_TASK_COUNT", "3"},
          {"SLURM_ARRAY_TASK_MIN", "1"}},
         "Part    : 1/3 (SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_COUNT, SLURM_ARRAY_TASK_MIN)\n"},
        {"auto/3", {{"JOB_COMPLETION_INDEX", "1"}}, "Part    : 1/3 (JOB_COMPLETION_INDEX)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto result = run(c.part, c.env);
        ASSERT_EQ(result.status, 0) << result.err;
        // The same plan as --part 1/3, its line naming where the part came from.
        auto out = result.out;
        const auto at = out.find(c.line);
        ASSERT_NE(at, std::string::npos) << out;
        // With the source of the part removed, the rest of the plan can be compared as text with
        // that of --part 1/3.
        out.replace(at, std::string_view(c.line).size(), "Part    : 1/3\n");
        EXPECT_EQ(testing::from_line(out, "Layer   :"), testing::from_line(given.out, "Layer   :"));
    }

    // Each text is the start of the expected message, not always the whole of it. Parts count from
    // 0, so index 4 of 4 is already one too many.
    const std::pair<std::vector<std::pair<std::string, std::string>>, const char*> errors[] = {
        {{},
         "Error: --part auto: none of SLURM_ARRAY_TASK_ID, AWS_BATCH_JOB_ARRAY_INDEX, "
         "BATCH_TASK_INDEX, CLOUD_RUN_TASK_INDEX, JOB_COMPLETION_INDEX is set"},
        {{{"JOB_COMPLETION_INDEX", "1"}}, "Error: --part auto: JOB_COMPLETION_INDEX is set but"},
        {{{"AWS_BATCH_JOB_ARRAY_INDEX", "4"}, {"AWS_BATCH_JOB_ARRAY_SIZE", "4"}},
         "Error: --part auto: AWS_BATCH_JOB_ARRAY_INDEX gives part 4, but there are 4 parts"},
    };
    for (const auto& [env, error] : errors) {
        SCOPED_TRACE(error);
        const auto result = run("auto", env);
        EXPECT_EQ(result.status, 1) << result.err;
        // Position 0 means that the error output begins with the message, with nothing logged
        // before it.
        EXPECT_EQ(result.err.find(error), 0u) << result.err;
        EXPECT_EQ(result.out.find("Part"), std::string::npos) << result.out;
    }
    // A count given after "auto/" has to agree with the one the batch system reports.
    const auto other =
        run("auto/4", {{"CLOUD_RUN_TASK_INDEX", "0"}, {"CLOUD_RUN_TASK_COUNT", "3"}});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err, "Error: --part auto/4: CLOUD_RUN_TASK_COUNT is 3, not 4\n");
    EXPECT_EQ(seed.upstream.request_count(), 0u);
}

TEST(PartOption, InvalidPartIsACommandLineError) {
    SeedDir seed;
    // K must be below N and N at least 1, both in plain decimal digits: signs, spaces, hex and a
    // number too large for 64 bits are refused. "auto" is accepted only in lower case.
    for (const char* part :
         {"4/4", "5/4", "0/0", "a/b", "1", "1/", "/4", "-1/4", "1/4/5", " 1/4", "1/4 ", "0x1/4",
          "+1/4", "99999999999999999999/4", "auto/0", "auto/", "autox", "AUTO"}) {
        SCOPED_TRACE(part);
        const auto run = seed.run({"--part", part});
        // Status 2 is for an option that does not parse. The test above expects 1 where the option
        // is well formed but the environment gives no usable part.
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_NE(run.err.find("--part"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(seed.upstream.request_count(), 0u);
    // The largest valid part.
    const auto last = seed.run({"--dry-run", "--part", "3/4"});
    EXPECT_EQ(last.status, 0) << last.err;
}

}  // namespace
}  // namespace tolmir
