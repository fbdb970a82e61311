// The command-line parser in process: the parsed values, and what ends the process instead.
#include "bin/args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

namespace tolsow {
namespace {

// Passes whole argument vectors to parse_args and checks which alternative of the returned variant
// comes back: Args with the parsed values, or CliExit with a status and the text for each output
// stream. Each test asserts the alternative before reading it, because std::get throws on the
// wrong one. Rejected input is expected to give status 2 and a version request status 0. The
// version text is checked on fixed strings as well, since the version cases take their expected
// output from the same detail::version_text.
TEST(ParseArgs, Values) {
    struct Case {
        std::vector<std::string> argv;
        std::string config;
        std::string layer;
        // Empty means the option was not given, which must stay distinct from an explicit 0, as in
        // the `-lsat` case.
        std::optional<std::uint8_t> zoom_max;
        bool dry_run;
    };
    const Case cases[] = {
        {{"tolsow", "-l", "osm"}, "config.toml", "osm", std::nullopt, false},
        {{"tolsow", "--layer=a b", "--config", "/etc/x.toml", "--dry-run"},
         "/etc/x.toml",
         "a b",
         std::nullopt,
         true},
        {{"tolsow", "-lsat", "-c", "rel/c.toml", "--zoom-max", "0"}, "rel/c.toml", "sat", 0, false},
        {{"tolsow", "-l", "osm", "--zoom-max=255"}, "config.toml", "osm", 255, false},
        {{"tolsow", "-l", "osm", "--zoom-max", "007"}, "config.toml", "osm", 7, false},
        // Decimal with a leading zero, not octal.
        {{"tolsow", "-l", "osm", "--zoom-max", "010"}, "config.toml", "osm", 10, false},
        {{"tolsow", "-l", "", "--zoom-max", "+9"}, "config.toml", "", 9, false},
    };
    for (const auto& c : cases) {
        // Reads the second element, so a case added here needs at least one argument after the
        // program name.
        SCOPED_TRACE(c.argv[1]);
        const auto parsed = parse_args(c.argv);
        // The streamed std::get runs only when the assertion fails, so it does not throw for a
        // good parse.
        ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<CliExit>(parsed).err;
        const auto& args = std::get<Args>(parsed);
        EXPECT_EQ(args.config, c.config);
        EXPECT_EQ(args.layer, c.layer);
        EXPECT_EQ(args.zoom_max, c.zoom_max);
        EXPECT_EQ(args.dry_run, c.dry_run);
    }
}

TEST(ParseArgs, RejectedZoomValues) {
    // 256 is one past the 8-bit range and would wrap to 0 if it were merely narrowed; the
    // eleven-digit value does not fit 32 bits either. "0x10" and "1e2" would be in range as 16 and
    // 100, but those notations are refused.
    for (const char* value : {"256", "-1", "high", "", "1.5", "0x10", " 5", "1e2", "99999999999"}) {
        SCOPED_TRACE(value);
        const auto parsed = parse_args({"tolsow", "-l", "osm", "--zoom-max", value});
        ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
        const auto& exit = std::get<CliExit>(parsed);
        EXPECT_EQ(exit.status, 2);
        EXPECT_EQ(exit.out, "");
        EXPECT_NE(exit.err.find("--zoom-max"), std::string::npos) << exit.err;
    }
}

TEST(ParseArgs, UsageNamesTheProgram) {
    struct Case {
        std::vector<std::string> argv;
        std::string usage;
    };
    // No case gives --layer, so all of them stop at the same error and differ only in the program
    // name. The directory part is dropped, and both an empty name and an empty vector fall back to
    // "tolsow".
    const Case cases[] = {
        {{"/usr/local/bin/seed-tiles"}, "Usage: seed-tiles [OPTIONS]"},
        {{"./tolsow"}, "Usage: tolsow [OPTIONS]"},
        {{"plain"}, "Usage: plain [OPTIONS]"},
        {{""}, "Usage: tolsow [OPTIONS]"},
        {{}, "Usage: tolsow [OPTIONS]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usage);
        const auto parsed = parse_args(c.argv);
        ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
        const auto& exit = std::get<CliExit>(parsed);
        EXPECT_EQ(exit.status, 2);
        EXPECT_NE(exit.err.find("--layer is required"), std::string::npos) << exit.err;
        EXPECT_NE(exit.err.find(c.usage), std::string::npos) << exit.err;
    }
}

TEST(ParseArgs, VersionWinsOverEverythingBeforeTheSeparator) {
    // Built from the configured values, so a new project version does not break the test.
    const std::string line = detail::version_text(project_version, git_description);
    // The 999, the stray word and `--dry-run=x` would each be rejected without --version, and
    // --help loses to it too, whichever comes first.
    const std::vector<std::vector<std::string>> lines = {
        {"tolsow", "--version"},
        {"tolsow", "-l", "osm", "--version"},
        {"tolsow", "--version", "--zoom-max", "999"},
        {"tolsow", "--help", "--version"},
        {"tolsow", "--dry-run=x", "stray", "--version"},
        {"tolsow", "--version", "--", "x"},
    };
    for (const auto& argv : lines) {
        SCOPED_TRACE(::testing::PrintToString(argv));
        const auto parsed = parse_args(argv);
        ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
        const auto& exit = std::get<CliExit>(parsed);
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.out, line);
        EXPECT_EQ(exit.err, "");
    }
}

TEST(ParseArgs, VersionAfterTheSeparatorOrWithAValueIsRejected) {
    // After `--` the word is an ordinary argument and no longer an option. `--version=` counts as
    // having a value although nothing follows the equals sign.
    const std::vector<std::vector<std::string>> lines = {
        {"tolsow", "-l", "osm", "--", "--version"},
        {"tolsow", "-l", "osm", "--version=1"},
        {"tolsow", "--version=", "-l", "osm"},
    };
    for (const auto& argv : lines) {
        SCOPED_TRACE(::testing::PrintToString(argv));
        const auto parsed = parse_args(argv);
        ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
        const auto& exit = std::get<CliExit>(parsed);
        EXPECT_EQ(exit.status, 2);
        EXPECT_EQ(exit.out, "");
        EXPECT_NE(exit.err.find("--version"), std::string::npos) << exit.err;
    }
}

TEST(VersionText, ProjectVersionAndGitDescription) {
    // An empty description drops the parentheses together with the space before them.
    EXPECT_EQ(detail::version_text("0.1.0", ""), "tolsow 0.1.0\n");
    EXPECT_EQ(detail::version_text("0.1.0", "v0.1.0-12-gabc1234"),
              "tolsow 0.1.0 (v0.1.0-12-gabc1234)\n");
    // What the build configured: a dotted version and no placeholder left unfilled.
    const std::string line = detail::version_text(project_version, git_description);
    EXPECT_TRUE(
        std::regex_match(line, std::regex(R"(tolsow [0-9]+\.[0-9]+\.[0-9]+( \([^@()]+\))?\n)")))
        << line;
}

TEST(ParseArgs, HelpNamesVersionEnvironmentAndExitStatuses) {
    const auto parsed = parse_args({"tolsow", "--help"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
    const auto& help = std::get<CliExit>(parsed).out;
    // The status entries include the line break and the blanks around the number, so each must
    // start a line of its own: "\n  1 " does not match the line of 101.
    for (const char* part :
         {"Configuration file (TOML)", "--version", "Print the version and exit", "TOLSOW_LOG",
          "NO_COLOR", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "\n  0 ", "\n  1 ",
          "\n  2 ", "\n  3 ", "\n  101 ", "\n  130 ", "\n  143 "}) {
        EXPECT_NE(help.find(part), std::string::npos) << part << " not in\n" << help;
    }
    // The footer comes after the options.
    EXPECT_LT(help.find("--dry-run"), help.find("Exit status:")) << help;
}

}  // namespace
}  // namespace tolsow
