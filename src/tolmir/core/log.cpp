/*
 * Parses the log filter, picks a level for each target, and writes log lines through the console.
 * Settings come from the environment or the caller, and install turns them into three loggers that
 * share one sink, with the filter applied as logger levels. The loggers live in one process-wide
 * set behind a mutex, which both init_logging and the accessors take. An accessor used before
 * init_logging installs the set from the environment, so no call order is needed for a logger to
 * exist.
 */
#include "tolmir/core/log.hpp"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "tolmir/core/console.hpp"
#include "tolmir/core/text.hpp"

namespace tolmir {

namespace {

using spdlog::level::level_enum;

// Matches without regard to case, since the table is in lower case and each character of the word
// is lowered first. A word outside the table gives none, and LogFilter::parse then takes a bare
// one for a target.
std::optional<level_enum> parse_level(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, level_enum>, 7> names{{
        {"trace", level_enum::trace},
        {"debug", level_enum::debug},
        {"info", level_enum::info},
        {"warn", level_enum::warn},
        {"error", level_enum::err},
        {"off", level_enum::off},
        {"warning", level_enum::warn},
    }};
    for (const auto& [name, level] : names) {
        // Equal sizes keep the index below inside both strings.
        if (word.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < word.size() && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(word[i])) == name[i];
        }
        if (same) return level;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Matches whole "::" segments: "tolmir" covers "tolmir" and "tolmir::cache", but not "tolmirx". A
// target shorter than the prefix already fails the first comparison, so the second substr never
// starts past the end.
bool covers(std::string_view prefix, std::string_view target) {
    if (target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// The variable is TOLSOW_LOG, so `tolsow` is the name people write first: it stands for the
// library's `tolmir` and its targets below it.
std::string canonical_target(std::string_view target) {
    constexpr std::string_view alias = "tolsow";
    // "tolsow::seeder" becomes "tolmir::seeder", while "tolsowx" stays as it is because the alias
    // ends inside a segment.
    if (!covers(alias, target)) return std::string(target);
    return "tolmir" + std::string(target.substr(alias.size()));
}

// The level column in upper case, padded to five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        // Indexed by spdlog's level number, so the order must follow its enum; critical, which
        // parse_level does not know, shows as ERROR.
        static constexpr std::array<std::string_view, 7> names{"TRACE", "DEBUG", " INFO", " WARN",
                                                               "ERROR", "ERROR", "  OFF"};
        const auto text = names[static_cast<std::size_t>(msg.level)];
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc,
                                                                 std::string("\n"));
    // The flag must be added before set_pattern, which compiles the pattern and looks up custom
    // flags as it does so. %^ and %$ mark the level as the range ConsoleSink colours.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    return formatter;
}

// Standard output through the console: each event is one write, serialised with the plan,
// progress and totals lines. With colour, the level is wrapped in the same ANSI codes as
// spdlog's colour sink uses.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit ConsoleSink(bool color) : m_color(color) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        // Formatting comes first because it sets the message's colour range, as offsets into the
        // formatted text, which the code below reads.
        formatter_->format(msg, formatted);
        const std::string_view text(formatted.data(), formatted.size());
        if (!m_color || msg.color_range_end <= msg.color_range_start) {
            write_console(stdout, text);
            return;
        }
        static constexpr std::array<std::string_view, 7> codes{
            "\033[37m",        "\033[36m",        "\033[32m", "\033[33m\033[1m",
            "\033[31m\033[1m", "\033[1m\033[41m", "\033[m"};
        std::string line;
        // Room for the longest colour code, 9 bytes, and the 3-byte reset, so the appends need no
        // second allocation.
        line.reserve(text.size() + 16);
        line.append(text.substr(0, msg.color_range_start));
        line.append(codes[static_cast<std::size_t>(msg.level)]);
        line.append(
            text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
        line.append("\033[m");
        line.append(text.substr(msg.color_range_end));
        write_console(stdout, line);
    }
    // The sink keeps no text between events, so a flush has nothing to pass on.
    void flush_() override {}

  private:
    bool m_color;
};

struct Loggers {
    std::mutex mutex;
    std::shared_ptr<spdlog::logger> cache;
    std::shared_ptr<spdlog::logger> seeder;
    std::shared_ptr<spdlog::logger> upstream;
};

// Built on first use, which the language makes thread-safe, so a logger can be asked for during
// static initialisation too.
Loggers& loggers() {
    static Loggers all;
    return all;
}

// The caller holds the mutex of `all`. A sink passed in has its formatter and level replaced;
// settings.color matters only for the console sink made here.
void install(Loggers& all, const LogSettings& settings, spdlog::sink_ptr sink) {
    if (!sink) sink = std::make_shared<ConsoleSink>(settings.color);
    sink->set_formatter(make_formatter());
    // The sink passes everything, which leaves the filtering to each logger's level.
    sink->set_level(level_enum::trace);
    // Loggers are kept across re-installs so references handed out stay valid.
    auto make = [&](std::shared_ptr<spdlog::logger>& logger, const char* name) {
        if (!logger) {
            logger = std::make_shared<spdlog::logger>(name, sink);
        } else {
            logger->sinks().assign(1, sink);
        }
        logger->set_level(settings.filter.level_for(name));
        // Every line reaches the stream at once, in order with the plan lines on stdout.
        logger->flush_on(level_enum::trace);
    };
    make(all.cache, "tolmir::cache");
    make(all.seeder, "tolmir::seeder");
    make(all.upstream, "tolmir::upstream");
}

// Takes a pointer to member so the lookup happens under the lock. The first use installs all three
// loggers, and the returned reference stays valid because install never replaces a logger that
// exists.
spdlog::logger& get(std::shared_ptr<spdlog::logger> Loggers::*which) {
    auto& all = loggers();
    std::lock_guard lock(all.mutex);
    if (!(all.*which)) install(all, log_settings_from_env(), nullptr);
    return *(all.*which);
}

}  // namespace

// Cuts the text at commas and reads one directive per turn. Empty items are skipped, so "info,"
// parses like "info", but a text with no directive at all, such as ",", gives none. Of several
// bare levels the last one counts.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    LogFilter filter;
    bool any = false;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto item = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is either a level for every target or a target at the most verbose
            // level.
            if (auto level = parse_level(item)) {
                filter.m_default = *level;
            } else {
                // A misspelt level such as "inof" passes this check and becomes a target;
                // names_a_target lets log_settings_from_env notice that it matches nothing.
                for (char c : item) {
                    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) {
                        return std::nullopt;
                    }
                }
                filter.m_directives.emplace_back(canonical_target(item), level_enum::trace);
            }
        } else {
            const auto target = trim(item.substr(0, eq));
            const auto level = parse_level(trim(item.substr(eq + 1)));
            if (target.empty() || !level) return std::nullopt;
            filter.m_directives.emplace_back(canonical_target(target), *level);
        }
        any = true;
    }
    if (!any) return std::nullopt;
    return filter;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
    std::size_t best = 0;
    std::optional<level_enum> found = m_default;
    for (const auto& [prefix, level] : m_directives) {
        // With "tolmir=warn,tolmir::cache=debug", the target tolmir::cache matches prefixes of 6
        // and 13 characters and gets debug, in whichever order they stand; tolmir::seeder gets
        // warn. On equal lengths the later directive wins, and any match beats the bare level.
        if (covers(prefix, target) && (prefix.size() >= best)) {
            best = prefix.size();
            found = level;
        }
    }
    return found.value_or(level_enum::off);
}

// Tells a filter that parses but would silence everything by mistake, such as "http=debug", from a
// useful one. A directive below a target, such as "tolmir::cache::x", does not count, as it covers
// no logger.
bool LogFilter::names_a_target() const {
    if (m_default) return true;
    return std::any_of(log_targets.begin(), log_targets.end(), [&](std::string_view target) {
        return std::any_of(m_directives.begin(), m_directives.end(),
                           [&](const auto& directive) { return covers(directive.first, target); });
    });
}

LogSettings log_settings_from_env() {
    // Dereferenced unchecked, so default_log_filter must stay a text that parses.
    LogSettings settings{*LogFilter::parse(default_log_filter), true, {}};
    if (const char* text = std::getenv(log_filter_variable); text && *text) {
        auto parsed = LogFilter::parse(text);
        if (parsed && parsed->names_a_target()) {
            settings.filter = std::move(*parsed);
        } else {
            // The message is only stored, for the caller to print. Control characters in the
            // variable's value are escaped before they go into it.
            settings.warning =
                fmt::format("Warning: {}=\"{}\" {}; using the default filter \"{}\"\n",
                            log_filter_variable, escape_control(text),
                            parsed ? "names none of the targets tolmir (or tolsow), tolmir::cache, "
                                     "tolmir::seeder and tolmir::upstream"
                                   : "is not a log filter",
                            default_log_filter);
        }
    }
    if (const char* no_color = std::getenv("NO_COLOR"); no_color && *no_color) {
        settings.color = false;
    }
    return settings;
}

// Takes the same mutex as the accessors, so a first use on another thread sees either no loggers
// or the full set.
void init_logging(const LogSettings& settings, spdlog::sink_ptr sink) {
    auto& all = loggers();
    std::lock_guard lock(all.mutex);
    install(all, settings, std::move(sink));
}

spdlog::logger& cache_log() { return get(&Loggers::cache); }
spdlog::logger& seeder_log() { return get(&Loggers::seeder); }
spdlog::logger& upstream_log() { return get(&Loggers::upstream); }

}  // namespace tolmir
