// A run in which the upstream has none of the tiles: a wrong path in the template answers 404
// to each, and the totals alone would read as a success. The totals line and the status stay
// as they are; warnings on standard error say what happened, and --strict fails such a run.
#include <gtest/gtest.h>

#include <chrono>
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
using testing::FakeUpstream;
using testing::Step;

constexpr const char* first_warning = "Warning: the first 50 tiles all answered 404 Not Found";
constexpr const char* end_warning = "Warning: every tile fetched, 60 of them, answered 404";

TEST(NotFound, WarnsWhenTheFirstTilesOrAllOfThemAreMissing) {
    // 60 tiles at zoom 12 in walk order: columns 2140 to 2149, six rows each; the 51st is
    // 2148/1432.
    struct Case {
        const char* name;
        std::vector<std::string> found;  // tiles answered 200; the others 404
        bool strict;
        int status;
        bool first_warns;
        bool end_warns;
    };
    const Case cases[] = {
        {"none found", {}, false, 0, true, true},
        {"none found, --strict", {}, true, 3, true, true},
        {"the 51st found, --strict", {"/12/2148/1432.png"}, true, 0, true, false},
        {"the 50th found", {"/12/2148/1431.png"}, false, 0, false, false},
        {"the first found", {"/12/2140/1430.png"}, false, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        FakeUpstream upstream;
        upstream.set_default(Step{404, "", {}, {}, false});
        for (const auto& path : c.found) {
            upstream.script(path + "?key=s3cr3t", {Step{200, "tile", {}, {}, false}});
        }
        testing::write_seed_config(dir.path(), upstream.url("/{z}/{x}/{y}.png?key=s3cr3t"),
                                   testing::tile_box(12, 2140, 1430, 10, 6), 4);
        std::vector<std::string> args{TOLSOW_BIN, "-l", "osm"};
        if (c.strict) args.push_back("--strict");
        const auto r = testing::run_program(args, {{"NO_COLOR", "1"}}, dir.path(), 30s);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The totals line is the run's as always: a 404 counts as downloaded.
        EXPECT_EQ(testing::totals_line(r.out), (testing::Totals{60, 0, 0})) << r.out;
        EXPECT_EQ(r.err.find(first_warning) != std::string::npos, c.first_warns) << r.err;
        EXPECT_EQ(r.err.find(end_warning) != std::string::npos, c.end_warns) << r.err;
        if (c.first_warns) {
            EXPECT_NE(r.err.find("(such as " + upstream.url("/12/2140/1430.png?key=***") +
                                 "): is upstream_url " + upstream.url("/{z}/{x}/{y}.png?key=***") +
                                 " right? The run goes on\n"),
                      std::string::npos)
                << r.err;
        }
        EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r.err;
    }
}

// A typo in the template is said on standard error before the plan, for the layer seeded only,
// and not by a mode that fetches nothing.
TEST(NotFound, ATemplateTypoIsWarnedBeforeThePlan) {
    testing::TempDir dir;
    FakeUpstream upstream;
    testing::write_seed_config(dir.path(), upstream.url("/{z}/{x}/{y.png"),
                               testing::tile_box(12, 2140, 1430, 1, 1), 1);
    const std::string warning = "Warning: Layer 'osm': upstream URL " +
                                upstream.url("/{z}/{x}/{y.png") +
                                " lacks {y}: tiles that differ "
                                "only there will fetch the same URL\n";
    const auto seeded =
        testing::run_program({TOLSOW_BIN, "-l", "osm", "--dry-run"}, {}, dir.path(), 30s);
    EXPECT_EQ(seeded.status, 0);
    EXPECT_EQ(seeded.err.rfind(warning, 0), 0u) << seeded.err;
    const auto cleaned =
        testing::run_program({TOLSOW_BIN, "-l", "osm", "--clean"}, {}, dir.path(), 30s);
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(cleaned.err.find("Warning: Layer"), std::string::npos) << cleaned.err;
}

}  // namespace
}  // namespace tolmir
