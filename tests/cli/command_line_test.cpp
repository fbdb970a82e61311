// The program as a user starts it: options, help, exit statuses, start-up errors and logging.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace tolmir {
namespace {

using testing::env_unset;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

// A configuration whose cache lies in the working directory; nothing is fetched in a dry run.
testing::ConfigFixture valid_config() {
    testing::ConfigFixture config;
    // Adds to the layers the fixture starts with instead of replacing them; tests below expect
    // both `cache/osm` and `cache/sat`.
    config.layers.push_back({"sat", "http://127.0.0.1:9/sat/{z}/{x}/{y}.png"});
    return config;
}

// A config.toml that fails to parse: a run that gets past the command line ends with status 1.
const std::string broken_config = "bind_addr = \n";

// Runs the built program as a child process in a temporary directory. GoogleTest makes a new
// fixture object for each test, so files from one test are not seen by another, while all runs
// within one test share the directory and whatever earlier runs left there.
class Program : public ::testing::Test {
  protected:
    RunResult run(std::vector<std::string> args,
                  std::vector<std::pair<std::string, std::string>> env = {}) {
        // Cases list only what a user types after the program name. The vector is a copy, so the
        // insertion leaves the case tables unchanged.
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
    // Some rows pin the whole message, others only the option it must name. A lone `-l` is
    // reported under its long name, and `--dry-run=true` is refused like `=x` because the flag
    // takes no value at all.
    const Case cases[] = {
        {{}, "--layer is required"},
        {{"--zoom-max", "5"}, "--layer is required"},
        {{"-l", "osm", "--zoom-max", "256"},
         "--zoom-max: '256' is not a whole number from 0 to 255"},
        {{"-l", "osm", "--zoom-max", "-1"}, "--zoom-max"},
        {{"-l", "osm", "--zoom-max", "high"},
         "--zoom-max: 'high' is not a whole number from 0 to 255"},
        {{"-l", "osm", "--zoom-max=1.5"}, "--zoom-max"},
        {{"-l", "osm", "--give-up-after", "0"},
         "--give-up-after: '0' is not a whole number from 1 to 9223372036854775807"},
        {{"-l", "osm", "--zoom-max"}, "--zoom-max"},
        {{"-l", "osm", "--dry-run=x"}, "--dry-run"},
        {{"-l", "osm", "--dry-run=true"}, "--dry-run"},
        {{"-l", "osm", "stray"}, "stray"},
        {{"-l"}, "--layer"},
    };
    for (const auto& c : cases) {
        // The arguments are joined into one line so that a failure shows which command was run;
        // for the first case the line is empty.
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const auto result = run(c.args);
        // Status 2 and not 1: the parser stopped the run before the broken file was read.
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("Usage: tolsow"), std::string::npos) << result.err;
        // Failures after parsing start with "Error:", as the tests below show, so its absence
        // confirms that the usage text came from the parser.
        EXPECT_EQ(result.err.find("Error:"), std::string::npos) << result.err;
    }
}

// An accepted command line reaches the configuration, which here fails to parse.
TEST_F(Program, AcceptedCommandLinesReachTheConfiguration) {
    write_file(dir / "config.toml", broken_config);
    write_file(dir / "other.toml", broken_config);
    // Lines without a configuration option read config.toml by default, the others read
    // other.toml; both files are broken in the same way, so one expectation fits all. The zoom
    // values 0 and 255 are the two ends of the accepted range.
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
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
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
        // Names, placeholders and descriptions are looked up separately, which leaves the column
        // spacing of the help free to change.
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
    // The link's name differs from the program's, so the usage line can only be right if it
    // follows the name used to start the program.
    std::filesystem::create_symlink(TOLSOW_BIN, link);
    // Calls run_program directly because run() would put the real binary's path first. The value
    // 300 is out of range, so the parser stops the run and no configuration file is needed here.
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

// Files that would crash the TOML reader, never end, or carry a NUL into a path or a URL end
// with a report and status 1, before anything is created or fetched.
TEST_F(Program, HostileConfigurationsEndWithStatusOne) {
    testing::FakeUpstream upstream;
    std::string deep = "a";
    // Starting at 1 accounts for the "a" already there: 49,999 additions make 50,000 parts.
    for (int i = 1; i < 50000; ++i) deep += ".a";
    auto nul_dir = valid_config();
    // The length is passed because construction from a plain literal would stop at the NUL and
    // leave just "ca". The six characters are c, a, NUL, c, h, e.
    nul_dir.cache_dir = std::string("ca\0che", 6);
    auto nul_url = valid_config();
    // Here the explicit 5 counts the NUL and the four letters after it; appending std::string
    // objects keeps both the NUL and the tail.
    nul_url.layers = {{"osm", upstream.url("/{z}/{x}/{y}.png") + std::string("\0evil", 5)}};
    auto nul_layer = valid_config();
    nul_layer.layers.push_back({std::string("ca\0che", 6), upstream.url("/{z}/{x}/{y}.png")});
    // The key follows a complete valid configuration, so it is the only thing wrong with the file,
    // and the reported line is the one right after the fixture's text.
    write_file(dir / "deep.toml", valid_config().text() + deep + " = 1\n");
    testing::write_config(dir / "nul_dir.toml", nul_dir);
    testing::write_config(dir / "nul_url.toml", nul_url);
    testing::write_config(dir / "nul_layer.toml", nul_layer);
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // The assertion is fatal because without the FIFO the case would only test a missing file.
    ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::string config;
        std::string start;  // of the report
        std::string end;
    };
    const std::string parse_error = "Error: Failed to parse config: TOML parse error at line ";
    // The line and column numbers depend on how the fixture lays out its text, so a field added
    // there shifts them. For the endless device `start` is already the whole report, and its empty
    // `end` matches anything.
    const Case cases[] = {
        {"a dotted key of 50,000 parts", "deep.toml", parse_error + "23, column 1\n",
         "\ndotted key with more than 64 parts\n"},
        {"a device without end", "/dev/zero",
         "Error: Failed to read config \"/dev/zero\": the file is larger than 16 MiB\n", ""},
        {"a FIFO without a writer", "fifo.toml", parse_error + "1, column 1\n",
         "missing field `bind_addr`\n"},
        {"a NUL in cache_dir", "nul_dir.toml", parse_error + "2, column 13\n",
         "\ninvalid value for `cache_dir`: it holds a NUL character\n"},
        {"a NUL in an upstream URL", "nul_url.toml", parse_error + "9, column 16\n",
         "\ninvalid value for `upstream_url`: it holds a NUL character\n"},
        {"a NUL in a layer name", "nul_layer.toml", parse_error + "14, column 9\n",
         "\ninvalid layer name `ca\\x00che`: it holds a NUL character\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Not a dry run: a configuration that loaded would fetch tiles.
        const auto result =
            testing::run_program({TOLSOW_BIN, "-l", "osm", "-c", c.config},
                                 {{"TOLSOW_LOG", env_unset}}, dir.path(), std::chrono::seconds(20));
        // The limit of 20 seconds turns a program that hangs on the FIFO or the device into a
        // failure here instead of a stuck test run.
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 1) << result.err.substr(0, 300);
        const auto& err = result.err;
        EXPECT_EQ(err.substr(0, c.start.size()), c.start) << err.substr(0, 300);
        // Taking the smaller length keeps the subtraction from wrapping below zero when the report
        // is shorter than the expected end; the comparison then fails normally instead of substr
        // throwing.
        EXPECT_EQ(err.substr(err.size() - std::min(err.size(), c.end.size())), c.end)
            << err.substr(err.size() - std::min<std::size_t>(err.size(), 300));
        // "ca" is the directory that would appear if the path with the NUL were cut off there. A
        // layer directory made from the bad layer name would lie under `cache`, which the next
        // check covers.
        EXPECT_FALSE(std::filesystem::exists(dir / "ca"));
        EXPECT_FALSE(std::filesystem::exists(dir / "cache"));
    }
    // Checked once after the loop, so it covers every case that points at this server.
    EXPECT_EQ(upstream.request_count(), 0u);
}

TEST_F(Program, DryRunCreatesEveryLayerAndSucceeds) {
    testing::write_config(dir / "config.toml", valid_config());
    // Colour is switched off so that no escape codes can split the "INFO tolmir::cache: " text
    // searched for below. Only osm is selected, yet both layers must get their database.
    const auto result = run({"-l", "osm", "--dry-run"}, {{"NO_COLOR", "1"}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(std::filesystem::exists(dir / "cache/osm/meta.db"));
    EXPECT_TRUE(std::filesystem::exists(dir / "cache/sat/meta.db"));
    EXPECT_NE(result.out.find("INFO tolmir::cache: "), std::string::npos) << result.out;
}

TEST_F(Program, UnknownLayerAfterTheCacheStateWasBuilt) {
    testing::write_config(dir / "config.toml", valid_config());
    const auto result = run({"-l", "nope", "--dry-run"}, {{"NO_COLOR", "1"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
    // The first line break being the last character means that the report is a single, finished
    // line.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "cache/osm/meta.db"));
    EXPECT_TRUE(std::filesystem::exists(dir / "cache/sat/meta.db"));
    // One INFO line per layer, both written before the report.
    std::size_t lines = 0;
    // Each search resumes one character past the previous match, so every log line is counted
    // once.
    for (auto at = result.out.find(" INFO tolmir::cache: "); at != std::string::npos;
         at = result.out.find(" INFO tolmir::cache: ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << result.out;
}

TEST_F(Program, LogFilterAndColourFromTheEnvironment) {
    testing::write_config(dir / "config.toml", valid_config());
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        bool info_shown;
        bool coloured;
        // The start of the one warning line on standard error, empty for none.
        std::string warning = {};
    };
    // Colour is expected by default even though the output is captured and not shown on a
    // terminal, and an empty NO_COLOR counts as not set. A filter may use the program's name for
    // the log targets: `tolsow=warn` silences `tolmir::cache`. An unusable filter gives the
    // default output plus one warning, and the run still succeeds.
    const Case cases[] = {
        {"defaults", {{"NO_COLOR", env_unset}}, true, true},
        {"NO_COLOR set", {{"NO_COLOR", "1"}}, true, false},
        {"NO_COLOR empty", {{"NO_COLOR", ""}}, true, true},
        {"filter off", {{"NO_COLOR", "1"}, {"TOLSOW_LOG", "off"}}, false, false},
        {"cache above info",
         {{"NO_COLOR", "1"}, {"TOLSOW_LOG", "tolmir::cache=warn"}},
         false,
         false},
        {"our name above info", {{"NO_COLOR", "1"}, {"TOLSOW_LOG", "tolsow=warn"}}, false, false},
        {"our name for one target",
         {{"NO_COLOR", "1"}, {"TOLSOW_LOG", "tolsow::cache=info"}},
         true,
         false},
        {"invalid filter falls back",
         {{"NO_COLOR", "1"}, {"TOLSOW_LOG", "tolmir=loud"}},
         true,
         false,
         "Warning: TOLSOW_LOG=\"tolmir=loud\" is not a log filter;"},
        {"a filter of none of our targets falls back",
         {{"NO_COLOR", "1"}, {"TOLSOW_LOG", "tolsowx=warn"}},
         true,
         false,
         "Warning: TOLSOW_LOG=\"tolsowx=warn\" names none of the targets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run({"-l", "osm", "--dry-run"}, c.env);
        EXPECT_EQ(result.status, 0) << result.err;
        // The coloured cases use this check too, so no escape code may stand between the target
        // and its colon.
        EXPECT_EQ(result.out.find("tolmir::cache: ") != std::string::npos, c.info_shown)
            << result.out;
        // The escape character introduces terminal colour codes, so finding one anywhere means
        // that colour was on.
        EXPECT_EQ(result.out.find('\x1b') != std::string::npos, c.coloured) << result.out;
        if (c.warning.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.err.rfind(c.warning, 0), 0u) << result.err;
            // One line break means one warning, with no further lines after the expected start.
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
    }
}

}  // namespace
}  // namespace tolmir
