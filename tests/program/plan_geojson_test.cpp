// --plan-geojson through the program, read by GDAL's ogrinfo as a user's GIS would read it: one
// feature per zoom, each with the zoom's count of the summary, for every kind of plan.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/config_fixture.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The zoom and tiles of each feature ogrinfo lists, by zoom; empty when it failed.
std::map<unsigned, std::uint64_t> features(const std::filesystem::path& file, std::string& out) {
    auto r = testing::run_program({"/usr/bin/ogrinfo", "-ro", "-al", "-q", file.string()});
    out = r.out + r.err;
    std::map<unsigned, std::uint64_t> found;
    if (r.status != 0) return found;
    const std::regex feature(R"(OGRFeature\([^)]*\):\d+\s+zoom \(Integer\) = (\d+)\s+)"
                             R"(tiles \(Integer(?:64)?\) = (\d+))");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), feature), end; it != end; ++it) {
        const auto z = static_cast<unsigned>(std::stoul((*it)[1]));
        EXPECT_FALSE(found.contains(z)) << "two features of zoom " << z;
        found[z] = std::stoull((*it)[2]);
    }
    return found;
}

class PlanGeojson : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/ogrinfo")) {
            GTEST_SKIP() << "ogrinfo is not installed (gdal-bin, scripts/install-deps)";
        }
        testing::ConfigFixture config;
        config.seed = testing::region(47.30, 47.45, 8.0, 8.7, 8, 13);
        testing::write_config(dir / "config.toml", config);
        testing::write_file(dir / "region.geojson",
                            R"({"type":"Polygon","coordinates":[[[8.0,47.3],[8.7,47.35],)"
                            R"([8.3,47.45],[8.0,47.3]]]})");
        testing::write_file(dir / "list.txt", "10/536/358\n10/536/359\n10/537/358\n12/2145/1434\n");
    }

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
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto summary = json::parse(testing::read_file(dir / "summary.json"));
        std::map<unsigned, std::uint64_t> planned;
        for (const auto& [z, n] : summary.at("planned_per_zoom").items()) {
            planned[static_cast<unsigned>(std::stoul(z))] = n.get<std::uint64_t>();
        }
        ASSERT_FALSE(planned.empty());
        std::string listing;
        EXPECT_EQ(features(file, listing), planned) << listing;
        std::filesystem::remove(file);
    }
}

TEST_F(PlanGeojson, AnUnwritablePathIsAnErrorThatNamesTheOption) {
    const auto r = run({"--plan-geojson", (dir / "missing/plan.geojson").string()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Error: --plan-geojson "), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace tolmir
