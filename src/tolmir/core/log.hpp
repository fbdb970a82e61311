#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolmir {

/// The environment variable that holds the log filter.
inline constexpr const char* log_filter_variable = "TOLSOW_LOG";
/// The filter used when the variable is unset or invalid.
inline constexpr std::string_view default_log_filter = "tolmir=info";
/// The library's targets, one logger each.
inline constexpr std::array<std::string_view, 3> log_targets = {"tolmir::cache", "tolmir::seeder",
                                                                "tolmir::upstream"};

/// A log filter: comma-separated directives, each "target=level" or a bare level that applies
/// to every target. The directive with the longest target that is a prefix of an event's target
/// (on "::" boundaries) decides; a target that no directive covers logs nothing. `tolsow`
/// names the same targets as `tolmir` (`tolsow::seeder` is `tolmir::seeder`).
class LogFilter {
  public:
    /// Parses a filter; absent when any directive is malformed.
    static std::optional<LogFilter> parse(std::string_view text);
    /// The most verbose level that passes for this target (`off` when none does).
    spdlog::level::level_enum level_for(std::string_view target) const;
    /// True when a directive decides for at least one of `log_targets` (a bare level does).
    bool names_a_target() const;

  private:
    std::optional<spdlog::level::level_enum> m_default;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> m_directives;
};

/// How logging is set up: the filter and whether lines carry colour codes.
struct LogSettings {
    LogFilter filter;
    bool color = true;
    /// A line for standard error when the filter variable was set but not taken, else empty.
    std::string warning{};
};

/// Settings from the environment: the filter variable and `NO_COLOR` (non-empty: no colour).
/// A filter that does not parse, or that names none of `log_targets`, gives way to the default
/// filter with a `warning`; an empty variable counts as unset.
LogSettings log_settings_from_env();

/// Installs the process-wide loggers. Lines go to standard output unless a sink is given.
/// Call it before any task logs; calling it again replaces sinks and levels.
void init_logging(const LogSettings& settings, spdlog::sink_ptr sink = nullptr);

/// The loggers of the library's targets. Usable before `init_logging` (default filter, stdout).
spdlog::logger& cache_log();
spdlog::logger& seeder_log();
spdlog::logger& upstream_log();

}  // namespace tolmir
