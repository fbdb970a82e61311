// The summary file and the exit statuses of a completed run: the JSON holds the plan and the
// totals of the totals line, is written whole, and --strict turns a failed tile into status 3.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/seed_output.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeUpstream;
using testing::Step;
using testing::TempDir;

json read_json(const std::filesystem::path& path) {
    // With exceptions turned off, malformed text gives a discarded value instead of a throw. Its
    // is_object() is false, so callers check that before they read fields.
    return json::parse(testing::read_file(path), nullptr, false);
}

// The names in `dir`, for "nothing but the summary is left there".
std::set<std::string> names_in(const std::filesystem::path& dir) {
    // Lists the directory's own entries without going into subdirectories. A temporary file left
    // beside the summary would appear here as an extra name.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Runs the program against a fake upstream with scripted answers, so each count in the summary can
// be worked out beforehand. Every test starts with an empty cache, and runs within one test share
// that cache unless the test removes it.
class Summary : public ::testing::Test {
  protected:
    void SetUp() override {
        // Zoom 11 and 12 over a box of 10 x 6 tiles at zoom 12: 15 + 60 tiles. At zoom 12, two
        // are missing upstream and one fails.
        seed = testing::tile_box(12, 2140, 1430, 10, 6);
        // The box covers x 2140 to 2149 and y 1430 to 1435. Halved for zoom 11 that is x 1070 to
        // 1074 and y 715 to 717, so 5 x 3 = 15 tiles.
        seed.min_zoom = 11;
        upstream.script("/12/2141/1430.png", {Step{404, "", {}, {}, false}});
        upstream.script("/12/2142/1431.png", {Step{404, "", {}, {}, false}});
        upstream.script("/12/2143/1432.png", {Step{500, "", {}, {}, false}});
        testing::write_seed_config(dir.path(), upstream.url("/{z}/{x}/{y}.png"), seed, 2);
        // The summary gets a directory of its own, apart from the configuration and the cache, so
        // that names_in() can expect exactly one name. It has to exist before the run, as a
        // missing directory is an error.
        std::filesystem::create_directory(dir / "out");
    }

    // There is no --dry-run here: each call really downloads and fills the cache in `dir`, which
    // later calls in the same test then find.
    testing::RunResult run(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{TOLSOW_BIN, "-l", "osm", "--summary",
                                      (dir / "out/summary.json").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return testing::run_program(args, {{"NO_COLOR", "1"}}, dir.path(), 30s);
    }

    TempDir dir;
    FakeUpstream upstream;
    // Kept after SetUp so that tests can compare the summary's region with it, or change it and
    // write the configuration again.
    SeedConfig seed;
};

TEST_F(Summary, HoldsThePlanAndTheTotalsOfTheTotalsLine) {
    const std::set<std::string> keys = {"layer",
                                        "region",
                                        "part",
                                        "min_zoom",
                                        "max_zoom",
                                        "planned",
                                        "planned_per_zoom",
                                        "queued",
                                        "downloaded",
                                        "skipped",
                                        "failed",
                                        "not_found",
                                        "revalidated",
                                        "skipped_fresh",
                                        "skipped_on_disk",
                                        "skipped_off_grid",
                                        "bytes_written",
                                        "seconds",
                                        "tiles_per_second",
                                        "interrupted",
                                        "exit_status",
                                        "http_protocols",
                                        "connections"};

    // A cold run, then a re-run that skips what the first stored.
    for (const bool rerun : {false, true}) {
        // The expected values that differ between the two passes are told apart at the end of the
        // loop; all checks before that hold for both.
        SCOPED_TRACE(rerun ? "re-run" : "cold run");
        const auto r = run();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto totals = testing::totals_line(r.out);
        ASSERT_TRUE(totals) << r.out;
        EXPECT_EQ(names_in(dir / "out"), std::set<std::string>{"summary.json"});
        const auto s = read_json(dir / "out/summary.json");
        ASSERT_TRUE(s.is_object());
        std::set<std::string> found;
        for (const auto& [key, value] : s.items()) found.insert(key);
        // Compared as whole sets, so a key that is added fails the test just as one that is lost
        // does.
        EXPECT_EQ(found, keys);

        EXPECT_EQ(s["layer"], "osm");
        EXPECT_EQ(s["region"], (json{{"min_lat", seed.min_lat},
                                     {"max_lat", seed.max_lat},
                                     {"min_lon", seed.min_lon},
                                     {"max_lon", seed.max_lon}}));
        // Full precision: the edges read back as the very doubles of the configuration.
        EXPECT_EQ(s["region"]["min_lat"].get<double>(), seed.min_lat);
        // Without --part the key is still there, with null as its value.
        EXPECT_TRUE(s["part"].is_null());
        EXPECT_EQ(s["min_zoom"], 11);
        EXPECT_EQ(s["max_zoom"], 12);
        EXPECT_EQ(s["planned"], 75);
        EXPECT_EQ(s["planned_per_zoom"], (json{{"11", 15}, {"12", 60}}));

        EXPECT_EQ(s["downloaded"], totals->downloaded);
        EXPECT_EQ(s["skipped"], totals->skipped);
        EXPECT_EQ(s["failed"], totals->failed);
        EXPECT_EQ(s["failed"], 1);
        // The skipped total is the sum of its three reasons. In the re-run all 72 fall under
        // skipped_fresh, so the other two add nothing.
        EXPECT_EQ(s["skipped"], s["skipped_fresh"].get<std::uint64_t>() +
                                    s["skipped_on_disk"].get<std::uint64_t>() +
                                    s["skipped_off_grid"].get<std::uint64_t>());
        // Each planned tile is either queued or skipped: 75 + 0 in the cold run, 3 + 72 in the
        // re-run, where the three are the two missing tiles and the failing one.
        EXPECT_EQ(s["queued"].get<std::uint64_t>() + totals->skipped, 75u);
        EXPECT_EQ(s["revalidated"], 0);
        EXPECT_EQ(s["interrupted"], false);
        EXPECT_EQ(s["exit_status"], 0);
        EXPECT_GT(s["seconds"].get<double>(), 0);
        if (!rerun) {
            // 72 bodies "tile" stored; the 404s count as downloaded and store nothing.
            EXPECT_EQ(*totals, (testing::Totals{74, 0, 1}));
            EXPECT_EQ(s["not_found"], 2);
            EXPECT_EQ(s["bytes_written"], 72 * 4);
            // The rate counts all 75 tiles, the failed one too, over the run's seconds. The
            // tolerance leaves room for rounding.
            EXPECT_NEAR(s["tiles_per_second"].get<double>(), 75 / s["seconds"].get<double>(), 0.01);
        } else {
            // Only the 72 stored tiles are skipped. The two missing tiles count as downloaded
            // again, and the failing one fails again, since a failure stores nothing either.
            EXPECT_EQ(*totals, (testing::Totals{2, 72, 1}));
            // The 404s are asked for again; nothing of theirs was stored.
            EXPECT_EQ(s["skipped_fresh"], 72);
            EXPECT_EQ(s["not_found"], 2);
            EXPECT_EQ(s["bytes_written"], 0);
        }
    }
}

TEST_F(Summary, NamesTheRegionFileOrTileListAndThePart) {
    // The zoom 11 tile is the parent of both zoom 12 tiles (2140 / 2 = 1070, 1430 / 2 = 715), so
    // the list spans two zooms.
    testing::write_file(dir / "tiles.txt", "12/2140/1430\n12/2141/1430\n11/1070/715\n");
    // Doubled braces are literal ones for fmt. Points are longitude first, as GeoJSON has them,
    // and the ring ends on its first corner to be closed.
    testing::write_file(dir / "region.geojson",
                        fmt::format(R"({{"type":"Polygon","coordinates":[[[{0},{2}],[{1},{2}],)"
                                    R"([{1},{3}],[{0},{3}],[{0},{2}]]]}})",
                                    seed.min_lon, seed.max_lon, seed.min_lat, seed.max_lat));
    const std::string tiles = (dir / "tiles.txt").string();
    const std::string region = (dir / "region.geojson").string();
    struct Case {
        std::vector<std::string> args;
        json region;
        json part;
    };
    // The summary names the source under a key for its kind, "tiles" or "geojson", with the path
    // as it was given. The part is repeated as text, and is null when none was asked for.
    const Case cases[] = {
        {{"--tiles", tiles}, {{"tiles", tiles}}, nullptr},
        {{"--tiles", tiles, "--part", "1/2"}, {{"tiles", tiles}}, "1/2"},
        {{"--region", region, "--part", "0/3"}, {{"geojson", region}}, "0/3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        // The cases share one cache, so a tile stored by an earlier case can be skipped in a later
        // one. The checks below therefore use sums that hold either way, not fixed counts.
        const auto r = run(c.args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto s = read_json(dir / "out/summary.json");
        ASSERT_TRUE(s.is_object());
        EXPECT_EQ(s["region"], c.region);
        EXPECT_EQ(s["part"], c.part);
        EXPECT_EQ(s["downloaded"].get<std::uint64_t>() + s["skipped"].get<std::uint64_t>() +
                      s["failed"].get<std::uint64_t>(),
                  s["planned"].get<std::uint64_t>());
        // With --part, the counts per zoom must add up to the part's own planned total.
        std::uint64_t per_zoom = 0;
        for (const auto& [z, n] : s["planned_per_zoom"].items()) per_zoom += n.get<std::uint64_t>();
        EXPECT_EQ(per_zoom, s["planned"].get<std::uint64_t>());
    }
}

TEST_F(Summary, StrictTurnsAFailedTileIntoStatusThree) {
    struct Case {
        const char* name;
        bool strict;
        int answer;  // of the one scripted tile
        int status;
    };
    const Case cases[] = {
        {"--strict, a tile fails", true, 500, 3},
        {"--strict, a tile is missing (not a failure)", true, 404, 0},
        {"--strict, nothing fails", true, 200, 0},
        {"a tile fails without --strict", false, 500, 0},
    };
    // Six tiles at zoom 12 only.
    seed = testing::tile_box(12, 2140, 1430, 3, 2);
    // Replaces the configuration SetUp wrote. The smaller box leaves out the failing tile
    // 12/2143/1432 but still holds 12/2142/1431, whose 404 counts as downloaded, so only the tile
    // scripted below can fail.
    testing::write_seed_config(dir.path(), upstream.url("/{z}/{x}/{y}.png"), seed, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, tiles stored by the case before would be skipped, and the scripted answer
        // might never be asked for. In the first case there is nothing to remove.
        std::filesystem::remove_all(dir / "cache");
        // Takes the place of the answer set for this tile by SetUp or by the case before.
        upstream.script("/12/2141/1430.png", {Step{c.answer, "tile", {}, {}, false}});
        const auto r =
            run(c.strict ? std::vector<std::string>{"--strict"} : std::vector<std::string>{});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // The totals come first, and nothing is reported as an error.
        const auto failed = c.answer == 500 ? 1u : 0u;
        // A 500 gives 5 downloaded and 1 failed; a 404 or a 200 gives 6 and 0. Nothing is skipped,
        // as the cache was emptied.
        EXPECT_EQ(testing::totals_line(r.out), (testing::Totals{6 - failed, 0, failed})) << r.out;
        EXPECT_EQ(r.err, "");
        // The file holds the status the process really ends with, so 3 in the strict case and not
        // 0.
        EXPECT_EQ(read_json(dir / "out/summary.json")["exit_status"], c.status);
    }
}

TEST_F(Summary, ReplacesAnOldFileAndReportsOneItCannotWrite) {
    // The old content is longer than a summary, so writing over it without cutting it off would
    // leave x's at the end and the file would not parse.
    testing::write_file(dir / "out/summary.json", std::string(10000, 'x'));
    auto r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_json(dir / "out/summary.json").is_object());
    EXPECT_EQ(names_in(dir / "out"), std::set<std::string>{"summary.json"});

    // With the cache gone, a run that did start would have tiles to download and totals to print.
    std::filesystem::remove_all(dir / "cache");
    // Called directly because run() passes the path in out/, which exists.
    r = testing::run_program(
        {TOLSOW_BIN, "-l", "osm", "--summary", (dir / "missing/summary.json").string()},
        {{"NO_COLOR", "1"}}, dir.path(), 30s);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(testing::totals_line(r.out)) << "the path is checked before the run";
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    // The message names the directory that is missing and the file.
    EXPECT_NE(r.err.find("missing/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("summary.json"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tolmir
