#include "tolmir/core/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

namespace tolmir {
namespace {

using spdlog::level::level_enum;

// Sets (or with nullopt unsets) an environment variable for the scope, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (m_old) {
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Whether an event of `level` for `target` gets through.
bool passes(const LogFilter& filter, const char* target, level_enum level) {
    const auto threshold = filter.level_for(target);
    return threshold != level_enum::off && level >= threshold;
}

TEST(LogFilter, DefaultPassesLibraryInfoAndAboveOnly) {
    const auto filter = LogFilter::parse(default_log_filter);
    ASSERT_TRUE(filter);
    EXPECT_TRUE(passes(*filter, "tolmir::upstream", level_enum::warn));
    EXPECT_TRUE(passes(*filter, "tolmir::cache", level_enum::info));
    EXPECT_TRUE(passes(*filter, "tolmir::seeder", level_enum::err));
    EXPECT_FALSE(passes(*filter, "tolmir::cache", level_enum::debug));
    EXPECT_FALSE(passes(*filter, "hyper", level_enum::err));
    EXPECT_FALSE(passes(*filter, "tolmirx::cache", level_enum::err));
}

TEST(LogFilter, LevelForTarget) {
    struct Case {
        const char* filter;
        const char* target;
        level_enum level;
    };
    const Case cases[] = {
        {"tolmir=info,tolmir::upstream=warn", "tolmir::upstream", level_enum::warn},
        {"tolmir=info,tolmir::upstream=warn", "tolmir::cache", level_enum::info},
        // The longest matching prefix decides, not the order of the directives.
        {"tolmir::upstream=warn,tolmir=debug", "tolmir::upstream", level_enum::warn},
        {"tolmir::upstream=warn,tolmir=debug", "tolmir::seeder", level_enum::debug},
        // Prefixes match whole path steps only.
        {"tolmir::up=error", "tolmir::upstream", level_enum::off},
        {"warn", "anything", level_enum::warn},
        {"warn,tolmir::cache=trace", "tolmir::cache", level_enum::trace},
        {"warn,tolmir::cache=trace", "tolmir::seeder", level_enum::warn},
        {"tolmir::cache", "tolmir::cache", level_enum::trace},
        {"tolmir::cache", "tolmir::seeder", level_enum::off},
        {" tolmir = ERROR , other=off", "tolmir::cache", level_enum::err},
        {"tolmir=warning", "tolmir", level_enum::warn},
        {"tolmir=off", "tolmir::cache", level_enum::off},
        // `tolsow` is another name of `tolmir`, at every step below it too.
        {"tolsow=warn", "tolmir::seeder", level_enum::warn},
        {"tolsow=warn", "tolmir::upstream", level_enum::warn},
        {"tolsow::seeder=debug", "tolmir::seeder", level_enum::debug},
        {"tolsow::seeder=debug", "tolmir::cache", level_enum::off},
        {"tolsow", "tolmir::cache", level_enum::trace},
        {"tolmir=info,tolsow::upstream=error", "tolmir::upstream", level_enum::err},
        {"tolsow=error,tolmir::cache=debug", "tolmir::cache", level_enum::debug},
        {"tolsowx=warn", "tolmir::seeder", level_enum::off},
        {"tolsowx=warn", "tolsowx", level_enum::warn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
        const auto filter = LogFilter::parse(c.filter);
        ASSERT_TRUE(filter);
        EXPECT_EQ(filter->level_for(c.target), c.level);
    }
}

TEST(LogFilter, RejectsMalformedText) {
    for (const char* text : {"", ",", "tolmir=loud", "=info", "tolmir=", "tol mir", "a=info=b",
                             "tolmir=info,bad-target!"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(LogFilter::parse(text));
    }
}

TEST(LogSettings, FromEnvironment) {
    // What the warning says after `TOLSOW_LOG="..." `.
    const std::string unparsed = "is not a log filter";
    const std::string unmatched = "names none of the targets";
    struct Case {
        const char* name;
        std::optional<std::string> filter;
        std::optional<std::string> no_color;
        level_enum cache_level;
        bool color;
        std::string warning;
    };
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, level_enum::info, true, {}},
        {"NO_COLOR set", std::nullopt, "1", level_enum::info, false, {}},
        {"NO_COLOR empty", std::nullopt, "", level_enum::info, true, {}},
        {"valid filter", "tolmir::cache=debug", std::nullopt, level_enum::debug, true, {}},
        {"under our name", "tolsow=warn", std::nullopt, level_enum::warn, true, {}},
        {"all off", "off", std::nullopt, level_enum::off, true, {}},
        {"ours off", "tolsow=off", std::nullopt, level_enum::off, true, {}},
        {"empty counts as unset", "", std::nullopt, level_enum::info, true, {}},
        {"invalid filter falls back", "tolmir=loud", std::nullopt, level_enum::info, true,
         unparsed},
        {"only separators", " , ", std::nullopt, level_enum::info, true, unparsed},
        {"another program's targets", "hyper=debug,rustls", std::nullopt, level_enum::info, true,
         unmatched},
        {"below our targets", "tolmir::cache::sql=debug", std::nullopt, level_enum::info, true,
         unmatched},
        {"a near miss", "tolsow_seeder=warn", std::nullopt, level_enum::info, true, unmatched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv filter(log_filter_variable, c.filter);
        ScopedEnv no_color("NO_COLOR", c.no_color);
        const auto settings = log_settings_from_env();
        EXPECT_EQ(settings.color, c.color);
        EXPECT_EQ(settings.filter.level_for("tolmir::cache"), c.cache_level);
        EXPECT_EQ(settings.filter.level_for("other"), level_enum::off);
        if (c.warning.empty()) {
            EXPECT_EQ(settings.warning, "");
            continue;
        }
        // One line that names the variable, quotes its value, says why and what is used.
        const std::string start = "Warning: TOLSOW_LOG=\"" + *c.filter + "\" " + c.warning;
        EXPECT_EQ(settings.warning.rfind(start, 0), 0u) << settings.warning;
        EXPECT_TRUE(settings.warning.ends_with("; using the default filter \"tolmir=info\"\n"))
            << settings.warning;
        EXPECT_EQ(settings.warning.find('\n'), settings.warning.size() - 1) << settings.warning;
    }
    // A value that could break the line or drive the terminal is shown escaped.
    ScopedEnv filter(log_filter_variable, "x\n\x1b[2J");
    EXPECT_EQ(log_settings_from_env().warning.rfind("Warning: TOLSOW_LOG=\"x\\n\\x1B[2J\" ", 0), 0u)
        << log_settings_from_env().warning;
}

TEST(LogLines, TimestampLevelTargetMessage) {
    // In a zone far from UTC a local timestamp could not pass for a UTC one.
    ScopedEnv tz("TZ", "Asia/Tokyo");
    ::tzset();
    std::ostringstream lines;
    init_logging(LogSettings{*LogFilter::parse(default_log_filter), false},
                 std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));

    const std::time_t before = std::time(nullptr);
    cache_log().info("layer {} ready", "osm");
    cache_log().debug("not shown");
    upstream_log().warn("retrying");
    const std::time_t after = std::time(nullptr);

    const std::string text = lines.str();
    const std::regex layout(
        R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{6}Z  INFO tolmir::cache: layer osm ready
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN tolmir::upstream: retrying
)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, layout)) << text;
    std::tm stamp{};
    stamp.tm_year = std::stoi(m[1]) - 1900;
    stamp.tm_mon = std::stoi(m[2]) - 1;
    stamp.tm_mday = std::stoi(m[3]);
    stamp.tm_hour = std::stoi(m[4]);
    stamp.tm_min = std::stoi(m[5]);
    stamp.tm_sec = std::stoi(m[6]);
    const std::time_t logged = ::timegm(&stamp);
    EXPECT_GE(logged, before);
    EXPECT_LE(logged, after);

    init_logging(log_settings_from_env());
}

}  // namespace
}  // namespace tolmir
