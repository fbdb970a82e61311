// A program run measured as a whole: its wall time, CPU time and peak resident memory.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tolmir::testing {

struct MeasuredRun {
    /// The exit status; -1 when the program could not be started, was ended by a signal or ran
    /// past the limit (it is then killed).
    int status = -1;
    double wall_seconds = 0;
    /// User plus system CPU.
    double cpu_seconds = 0;
    /// Peak resident set, kilobytes (the kernel's ru_maxrss).
    long max_rss_kb = 0;
};

/// Runs `args[0]` (a path) with `args` in `cwd`, standard input from /dev/null and standard
/// output and error into `output`, and waits for it, killing it after `limit`.
MeasuredRun run_measured(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                         const std::filesystem::path& output,
                         std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace tolmir::testing
