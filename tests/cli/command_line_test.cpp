// The program as a user starts it: options, help, exit statuses, start-up errors and logging.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace tolmir {
namespace {

using testing::env_unset;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

// A configuration whose cache lies in the working directory; nothing is fetched in a dry run.
const std::string valid_config = R"(bind_addr = "127.0.0.1:8080"
cache_dir = "cache"
max_cache_size_gb = 1
tile_ttl_days = 30
user_agent = "tolsow-test"
eviction_interval_secs = 3600

[layers.osm]
upstream_url = "http://127.0.0.1:9/{z}/{x}/{y}.png"

[layers.sat]
upstream_url = "http://127.0.0.1:9/sat/{z}/{x}/{y}.png"

[seed]
min_zoom = 0
max_zoom = 2
min_lat = 47.0
max_lat = 47.5
min_lon = 8.0
max_lon = 8.5
parallelism = 2
delay_ms = 0
)";

// A config.toml that fails to parse: a run that gets past the command line ends with status 1.
const std::string broken_config = "bind_addr = \n";

class Program : public ::testing::Test {
  protected:
    RunResult run(std::vector<std::string> args,
                  std::vector<std::pair<std::string, std::string>> env = {}) {
        args.insert(args.begin(), TOLSOW_BIN);
        // The log filter of the test's own environment must not change what the program shows;
        // a case's own setting comes later and wins.
        env.insert(env.begin(), {"TOLSOW_LOG", env_unset});
        return testing::run_program(std::move(args), std::move(env), dir.path());
    }

    TempDir dir;
};

TEST_F(Program, RejectedCommandLines) {
    write_file(dir / "config.toml", broken_config);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{}, "--layer is required"},
        {{"--zoom-max", "5"}, "--layer is required"},
        {{"-l", "osm", "--zoom-max", "256"}, "--zoom-max"},
        {{"-l", "osm", "--zoom-max", "-1"}, "--zoom-max"},
        {{"-l", "osm", "--zoom-max", "high"}, "--zoom-max"},
        {{"-l", "osm", "--zoom-max=1.5"}, "--zoom-max"},
        {{"-l", "osm", "--zoom-max"}, "--zoom-max"},
        {{"-l", "osm", "--dry-run=x"}, "--dry-run"},
        {{"-l", "osm", "--dry-run=true"}, "--dry-run"},
        {{"-l", "osm", "stray"}, "stray"},
        {{"-l"}, "--layer"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const auto result = run(c.args);
        // Status 2 and not 1: the parser stopped the run before the broken file was read.
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("Usage: tolsow"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("Error:"), std::string::npos) << result.err;
    }
}

// An accepted command line reaches the configuration, which here fails to parse.
TEST_F(Program, AcceptedCommandLinesReachTheConfiguration) {
    write_file(dir / "config.toml", broken_config);
    write_file(dir / "other.toml", broken_config);
    const std::vector<std::vector<std::string>> lines = {
        {"-l", "osm"},
        {"--layer=osm", "--zoom-max", "0"},
        {"-losm", "--zoom-max=255"},
        {"--layer", "osm", "--dry-run"},
        {"-l", "osm", "-c", "other.toml"},
        {"-l", "osm", "--config=other.toml", "--dry-run", "--zoom-max", "12"},
    };
    for (const auto& args : lines) {
        SCOPED_TRACE(args.back());
        const auto result = run(args);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.err.rfind("Error: Failed to parse config: TOML parse error at line 1", 0),
                  0u)
            << result.err;
    }
}

TEST_F(Program, HelpGoesToStandardOutput) {
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        // Help wins over a missing --layer.
        const auto result = run({flag});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        for (const char* part :
             {"Pre-seed tile cache for a geographic region", "Usage: tolsow", "-c,--config",
              "CONFIG", "config.toml", "-l,--layer", "LAYER", "Layer to seed (e.g. osm, satellite)",
              "--zoom-max", "ZOOM_MAX", "Override maximum zoom level from config", "--dry-run",
              "Count tiles without downloading anything", "-h,--help"}) {
            EXPECT_NE(result.out.find(part), std::string::npos) << part << " not in\n"
                                                                << result.out;
        }
    }
}

TEST_F(Program, UsageNamesTheInvokedFile) {
    const auto link = dir / "seed-tiles";
    std::filesystem::create_symlink(TOLSOW_BIN, link);
    const auto result = testing::run_program({link.string(), "--zoom-max", "300"}, {}, dir.path());
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("Usage: seed-tiles [OPTIONS]"), std::string::npos) << result.err;
}

TEST_F(Program, ConfigurationErrorsEndWithStatusOne) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string report;  // the exact report, or its start when `prefix` is set
        bool prefix;
    };
    write_file(dir / "broken.toml", "[seed\n");
    write_file(dir / "empty.toml", "");
    const Case cases[] = {
        {"default file missing",
         {"-l", "osm"},
         "Error: Failed to read config \"config.toml\": No such file or directory (os error 2)\n",
         false},
        {"named file broken",
         {"-l", "osm", "-c", "broken.toml"},
         "Error: Failed to parse config: TOML parse error at line 1, column ",
         true},
        {"empty file",
         {"-l", "osm", "-c", "empty.toml"},
         "Error: Failed to parse config: TOML parse error at line 1, column 1\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(c.args);
        EXPECT_EQ(result.status, 1);
        if (c.prefix) {
            EXPECT_EQ(result.err.substr(0, c.report.size()), c.report) << result.err;
        } else {
            EXPECT_EQ(result.err, c.report);
        }
    }
}

TEST_F(Program, DryRunCreatesEveryLayerAndSucceeds) {
    write_file(dir / "config.toml", valid_config);
    const auto result = run({"-l", "osm", "--dry-run"}, {{"NO_COLOR", "1"}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(std::filesystem::exists(dir / "cache/osm/meta.db"));
    EXPECT_TRUE(std::filesystem::exists(dir / "cache/sat/meta.db"));
    EXPECT_NE(result.out.find("INFO tolmir::cache: "), std::string::npos) << result.out;
}

TEST_F(Program, UnknownLayerAfterTheCacheStateWasBuilt) {
    write_file(dir / "config.toml", valid_config);
    const auto result = run({"-l", "nope", "--dry-run"}, {{"NO_COLOR", "1"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "cache/osm/meta.db"));
    EXPECT_TRUE(std::filesystem::exists(dir / "cache/sat/meta.db"));
    // One INFO line per layer, both written before the report.
    std::size_t lines = 0;
    for (auto at = result.out.find(" INFO tolmir::cache: "); at != std::string::npos;
         at = result.out.find(" INFO tolmir::cache: ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << result.out;
}

TEST_F(Program, LogFilterAndColourFromTheEnvironment) {
    write_file(dir / "config.toml", valid_config);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        bool info_shown;
        bool coloured;
    };
    const Case cases[] = {
        {"defaults", {{"NO_COLOR", env_unset}}, true, true},
        {"NO_COLOR set", {{"NO_COLOR", "1"}}, true, false},
        {"NO_COLOR empty", {{"NO_COLOR", ""}}, true, true},
        {"filter off", {{"NO_COLOR", "1"}, {"TOLSOW_LOG", "off"}}, false, false},
        {"cache above info",
         {{"NO_COLOR", "1"}, {"TOLSOW_LOG", "tolmir::cache=warn"}},
         false,
         false},
        {"invalid filter falls back",
         {{"NO_COLOR", "1"}, {"TOLSOW_LOG", "tolmir=loud"}},
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run({"-l", "osm", "--dry-run"}, c.env);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.find("tolmir::cache: ") != std::string::npos, c.info_shown)
            << result.out;
        EXPECT_EQ(result.out.find('\x1b') != std::string::npos, c.coloured) << result.out;
    }
}

}  // namespace
}  // namespace tolmir
