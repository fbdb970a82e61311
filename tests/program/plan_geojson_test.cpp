// --plan-geojson through the program, read by GDAL's ogrinfo as a user's GIS would read it: one
// feature per zoom, each with the zoom's count of the summary and a valid geometry, for every
// kind of plan. A signal while the outline is made ends the program at once, leaving no file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/config_fixture.hpp"
#include "support/run_program.hpp"
#include "support/seed_output.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The zoom and tiles of each feature ogrinfo lists, by zoom; empty when it failed.
std::map<unsigned, std::uint64_t> features(const std::filesystem::path& file, std::string& out) {
    auto r = testing::run_program({"/usr/bin/ogrinfo", "-ro", "-al", "-q", file.string()});
    // Joined so a failed comparison can print either the listing or ogrinfo's own error; the
    // matching below reads standard output alone.
    out = r.out + r.err;
    std::map<unsigned, std::uint64_t> found;
    if (r.status != 0) return found;
    // The tiles field must come straight after zoom, so a feature with another order or type of
    // fields does not match and is missing from the map, which the caller's comparison then shows.
    const std::regex feature(R"(OGRFeature\([^)]*\):\d+\s+zoom \(Integer\) = (\d+)\s+)"
                             R"(tiles \(Integer(?:64)?\) = (\d+))");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), feature), end; it != end; ++it) {
        const auto z = static_cast<unsigned>(std::stoul((*it)[1]));
        // A map holds one count per zoom, so a second feature of the same zoom would silently
        // replace the first. EXPECT is used because ASSERT needs a function that returns void.
        EXPECT_FALSE(found.contains(z)) << "two features of zoom " << z;
        found[z] = std::stoull((*it)[2]);
    }
    return found;
}

// Gives each test its own directory with a configured box, a polygon and a tile list, so that
// every kind of plan can be made from the same place without a tile server.
class PlanGeojson : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test's body from running, so this holds for every test of
        // the fixture.
        if (!std::filesystem::exists("/usr/bin/ogrinfo")) {
            GTEST_SKIP() << "ogrinfo is not installed (gdal-bin, scripts/install-deps)";
        }
        testing::ConfigFixture config;
        config.seed = testing::region(47.30, 47.45, 8.0, 8.7, 8, 13);
        testing::write_config(dir / "config.toml", config);
        testing::write_file(dir / "region.geojson",
                            R"({"type":"Polygon","coordinates":[[[8.0,47.3],[8.7,47.35],)"
                            R"([8.3,47.45],[8.0,47.3]]]})");
        // The zoom 12 tile lies inside the first zoom 10 tile (2145 / 4 = 536, 1434 / 4 = 358), so
        // the list holds tiles of different zooms that overlap.
        testing::write_file(dir / "list.txt", "10/536/358\n10/536/359\n10/537/358\n12/2145/1434\n");
    }

    // The program runs inside `dir`, which lets the plans name region.geojson and list.txt by
    // relative paths. Each call writes its summary to the same path, so it must be read before the
    // next call.
    testing::RunResult run(std::vector<std::string> extra) {
        std::vector<std::string> args{TOLSOW_BIN,  "-l",        "osm",
                                      "--dry-run", "--summary", (dir / "summary.json").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return testing::run_program(args, {{"NO_COLOR", "1"}}, dir.path(), 30s);
    }

    testing::TempDir dir;
};

TEST_F(PlanGeojson, OneFeaturePerZoomWithTheSummarysCounts) {
    const auto file = (dir / "plan.geojson").string();
    const std::vector<std::vector<std::string>> plans = {
        {},
        {"--region", "region.geojson"},
        {"--tiles", "list.txt"},
        {"--region", "region.geojson", "--part", "1/3"},
    };
    for (const auto& plan : plans) {
        SCOPED_TRACE(plan.empty() ? std::string("box") : plan[0] + " " + plan[1]);
        auto args = plan;
        args.insert(args.end(), {"--plan-geojson", file});
        const auto r = run(args);
        // Stops here on failure, since the summary read next could still be the one of the plan
        // before.
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto summary = json::parse(testing::read_file(dir / "summary.json"));
        // The JSON keys are strings; turned into numbers they compare directly with what
        // features() returns.
        std::map<unsigned, std::uint64_t> planned;
        for (const auto& [z, n] : summary.at("planned_per_zoom").items()) {
            planned[static_cast<unsigned>(std::stoul(z))] = n.get<std::uint64_t>();
        }
        // Without this, an empty plan would equal the empty map that features() returns when
        // ogrinfo fails.
        ASSERT_FALSE(planned.empty());
        std::string listing;
        EXPECT_EQ(features(file, listing), planned) << listing;
        // Every feature is a valid geometry for GEOS, through SpatiaLite's ST_IsValid.
        const auto valid = testing::run_program(
            {"/usr/bin/ogrinfo", "-ro", "-q", "-dialect", "sqlite", "-sql",
             "SELECT count(*) AS invalid FROM plan WHERE NOT ST_IsValid(geometry)", file});
        // The count gives a row even when no geometry is invalid, so the zero is looked for in the
        // text; a query that fails prints no such row and fails the test too.
        EXPECT_NE(valid.out.find("invalid (Integer) = 0"), std::string::npos)
            << valid.out << valid.err;
        // Removed so that the next plan cannot pass on this plan's file.
        std::filesystem::remove(file);
    }
}

TEST_F(PlanGeojson, AnUnwritablePathIsAnErrorThatNamesTheOption) {
    const auto r = run({"--plan-geojson", (dir / "missing/plan.geojson").string()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Error: --plan-geojson "), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(PlanGeojsonSignal, EndsTheOutlineAtOnceAndLeavesNoFile) {
    // 1,000 columns of zoom 10 down to zoom 30: a walk of two billion columns (half a minute)
    // for a file of a few KB.
    std::string list;
    for (int x = 0; x < 1000; ++x) list += "10/" + std::to_string(x) + "/500\n";
    struct Case {
        int signal;
        int status;
    };
    // The expected statuses are 128 plus the signal's number: 128 + 2 for SIGINT and 128 + 15 for
    // SIGTERM.
    for (const auto& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
        SCOPED_TRACE(c.signal);
        testing::TempDir dir;
        testing::write_config(dir / "config.toml", testing::ConfigFixture{});
        testing::write_file(dir / "list.txt", list);
        testing::ChildOptions options;
        options.args = {TOLSOW_BIN,       "-l",      "osm",
                        "--dry-run",      "--tiles", "list.txt",
                        "--expand-zooms", "0-30",    "--plan-geojson",
                        "plan.geojson"};
        options.cwd = dir.path();
        testing::Child child(options);
        ASSERT_TRUE(child.started());
        // The outline is made after the plan's lines.
        ASSERT_TRUE(child.read_until(
            [&] { return child.out().find("Est. size") != std::string::npos; }, 20s))
            << child.out() << child.err();
        // The condition is never true, so this just lets 200 ms pass, time for the walk to be
        // under way when the signal comes. The result is ignored on purpose.
        child.read_until([] { return false; }, 200ms);
        ASSERT_TRUE(child.signal(c.signal));
        const auto ended = child.wait(10s);
        ASSERT_FALSE(ended.timed_out) << "the signal did not end the outline";
        EXPECT_TRUE(ended.exited);
        EXPECT_EQ(ended.status, c.status) << child.out() << child.err();
        EXPECT_EQ(child.out().find("Dry run"), std::string::npos) << child.out();
        EXPECT_NE(child.err().find("Interrupted: "), std::string::npos) << child.err();
        EXPECT_FALSE(std::filesystem::exists(dir / "plan.geojson"));
        // Neither the final name nor a temporary file may remain.
        EXPECT_EQ(testing::temp_files(dir.path()), std::vector<std::filesystem::path>{});
    }
}

}  // namespace
}  // namespace tolmir
