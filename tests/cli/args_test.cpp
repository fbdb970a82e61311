// The command-line parser in process: the parsed values, and what ends the process instead.
#include "bin/args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolsow {
namespace {

TEST(ParseArgs, Values) {
    struct Case {
        std::vector<std::string> argv;
        std::string config;
        std::string layer;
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
        {{"tolsow", "-l", "", "--zoom-max", "+9"}, "config.toml", "", 9, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[1]);
        const auto parsed = parse_args(c.argv);
        ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<CliExit>(parsed).err;
        const auto& args = std::get<Args>(parsed);
        EXPECT_EQ(args.config, c.config);
        EXPECT_EQ(args.layer, c.layer);
        EXPECT_EQ(args.zoom_max, c.zoom_max);
        EXPECT_EQ(args.dry_run, c.dry_run);
    }
}

TEST(ParseArgs, RejectedZoomValues) {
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

}  // namespace
}  // namespace tolsow
