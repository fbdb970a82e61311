#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/child.hpp"

namespace tolmir::testing {

/// What a finished program left behind.
struct RunResult {
    std::string out;
    std::string err;
    /// The exit status; 128 + the signal's number when a signal ended it, -1 when it could not
    /// be started or was killed after the time-out.
    int status = -1;
    bool timed_out = false;
};

/// Runs `args[0]` (a path, not searched in PATH) with `args` as its argument list, standard
/// input from /dev/null, the test's environment changed by `env_overrides` (a value of
/// `env_unset` removes the variable; the last override of a name wins) and `cwd` as the working
/// directory when not empty. Waits for it to end, killing it after `timeout`. A `Child` with
/// pipes for both outputs and no other change to the environment.
RunResult run_program(std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::string>> env_overrides = {},
                      std::filesystem::path cwd = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tolmir::testing
