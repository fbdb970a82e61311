// The files a run writes at its end (--summary, --failed-tiles): a path that cannot be written
// stops the program at start-up, before any request, with an error that names the option and
// the path; a run killed before the end leaves nothing under the name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/seed_output.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::FakeUpstream;
using testing::Step;
using testing::TempDir;

// The names in `dir` that are not a hidden temporary file of a file system without unnamed
// files (which only a SIGKILL can leave behind).
std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        if (!(name.starts_with(".") && name.ends_with(".tmp"))) names.insert(name);
    }
    return names;
}

class OutputFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        upstream.set_default(Step{200, "tile", 100ms, {}, false});
        testing::write_seed_config(dir.path(), upstream.url("/{z}/{x}/{y}.png"),
                                   testing::tile_box(12, 2140, 1430, 10, 6), 2);
        std::filesystem::create_directory(dir / "out");
        testing::write_file(dir / "plain", "a file, not a directory");
    }

    TempDir dir;
    FakeUpstream upstream;
};

TEST_F(OutputFiles, AnUnwritablePathIsAStartUpErrorNamingTheOption) {
    struct Case {
        const char* name;
        std::string path;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"missing directory", "missing/out.txt", "No such file or directory"},
        {"a file as the directory", "plain/out.txt", "Not a directory"},
        {"a directory as the file", "out", "Is a directory"},
        {"a path ending in a slash", "out/new/", "Is a directory"},
    };
    // Permissions bind everyone but root.
    if (::geteuid() != 0) cases.push_back({"read-only directory", "locked/out.txt", "denied"});
    std::filesystem::create_directory(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0555);

    for (const std::string option : {"--summary", "--failed-tiles"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(option + " " + c.name);
            const auto path = (dir / c.path).string();
            // The other output is fine: only the bad one is reported.
            const auto other = option == "--summary" ? "--failed-tiles" : "--summary";
            const auto r = testing::run_program(
                {TOLSOW_BIN, "-l", "osm", option, path, other, (dir / "out/other").string()},
                {{"NO_COLOR", "1"}}, dir.path(), 30s);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_EQ(upstream.request_count(), 0u);
            EXPECT_EQ(r.out, "") << "nothing of the run before the error";
            EXPECT_EQ(r.err.rfind("Error: " + option + " " + path + ": ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(names_in(dir / "out"), std::set<std::string>{});
            EXPECT_EQ(names_in(dir / "locked"), std::set<std::string>{});
        }
    }
    ::chmod((dir / "locked").c_str(), 0755);
}

TEST_F(OutputFiles, AKilledRunLeavesTheOldFileOrNoneUnderTheName) {
    testing::write_file(dir / "out/summary.json", "the previous summary");
    Child child(
        ChildOptions{{TOLSOW_BIN, "-l", "osm", "--summary", (dir / "out/summary.json").string(),
                      "--failed-tiles", (dir / "out/failed.txt").string()},
                     dir.path(),
                     {},
                     testing::Terminal::none});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.read_until([&] { return upstream.request_count() >= 4; }, 10s))
        << child.out() << child.err();
    ASSERT_TRUE(child.signal(SIGKILL));
    const auto ended = child.wait(10s);
    EXPECT_EQ(ended.status, 128 + SIGKILL);

    EXPECT_EQ(testing::read_file(dir / "out/summary.json"), "the previous summary");
    EXPECT_FALSE(std::filesystem::exists(dir / "out/failed.txt"));
    EXPECT_EQ(names_in(dir / "out"), std::set<std::string>{"summary.json"});

    // The same run to its end puts both files in place and nothing else.
    upstream.set_default(Step{200, "tile", 0ms, {}, false});
    const auto r = testing::run_program(
        {TOLSOW_BIN, "-l", "osm", "--summary", (dir / "out/summary.json").string(),
         "--failed-tiles", (dir / "out/failed.txt").string()},
        {{"NO_COLOR", "1"}}, dir.path(), 30s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing::read_file(dir / "out/summary.json").rfind("{", 0), 0u);
    EXPECT_EQ(testing::read_file(dir / "out/failed.txt"), "");
    EXPECT_EQ(testing::temp_files(dir / "out"), std::vector<std::filesystem::path>{});
    EXPECT_EQ(names_in(dir / "out"), (std::set<std::string>{"failed.txt", "summary.json"}));
}

}  // namespace
}  // namespace tolmir
