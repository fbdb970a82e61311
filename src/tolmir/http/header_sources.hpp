#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolmir/core/error.hpp"

namespace tolmir {

/// The header lines one `--header` argument gives, and a warning for the person running it.
struct HeaderLines {
    std::vector<std::string> lines;
    std::optional<std::string> warning;
};

/// Looks an environment variable up; null when it is not set.
using LookUpEnv = std::function<const char*(const char*)>;

/// The name of the environment variable that `--header NAME` takes its value from:
/// "TOLSOW_HEADER_" and NAME in upper case with each `-` written as `_` (X-Api-Key gives
/// TOLSOW_HEADER_X_API_KEY).
std::string header_env_name(std::string_view name);

/// The lines of one `--header` argument, each checked by `parse_header`, so that a secret
/// never has to stand in the process list:
/// - "@FILE": FILE's lines, one header a line (CR LF too; blank lines skipped). A FILE that
///   other users may read gives a warning; one that cannot be read, or holds no line, is an
///   error. An error in a line names FILE and the line's number.
/// - a bare header name ("X-Api-Key"): the value of `header_env_name(NAME)`; an error when
///   it is not set.
/// - otherwise the argument itself, "Name: value".
[[nodiscard]] Result<HeaderLines> header_lines(std::string_view argument, const LookUpEnv& env);

}  // namespace tolmir
