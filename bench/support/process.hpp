// The processes a benchmark starts and ends by their PID: output into a file, the wall time,
// CPU and peak memory of a run, and the local ports of the servers it starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace tolsow::bench {

using Clock = std::chrono::steady_clock;

/// A started process; null when none was started.
using Process = std::unique_ptr<tolmir::testing::Child>;

/// Starts `args[0]` (a path) with standard output and error into `out_file`. The process ends
/// with the bench, however the bench ends, and has SIGPIPE at its default disposition.
Process spawn(const std::vector<std::string>& args, const std::filesystem::path& out_file);

struct Finished {
    int status = -1;
    double seconds = 0;
    long max_rss_kb = 0;
    /// User plus system CPU of the child, seconds.
    double cpu_seconds = 0;
};

/// Waits for the child, ending it (by its PID) when it runs past `limit` from `started`. The
/// wait blocks rather than polls, so a dry run of a few milliseconds is timed to well under one.
Finished wait_for(const Process& child, Clock::time_point started, std::chrono::seconds limit);

/// Asks the child to stop, and ends it after five seconds if it has not.
void stop(const Process& child);

/// User plus system CPU a running process has used so far, seconds (0 when unreadable).
double cpu_of(pid_t pid);

/// A port on 127.0.0.1 that nothing listens on just now.
int free_port();

/// Whether something listens on 127.0.0.1:`port` within `limit`.
bool wait_for_port(int port, std::chrono::seconds limit);

/// The whole content of `p` ("" when it cannot be read).
std::string slurp(const std::filesystem::path& p);

}  // namespace tolsow::bench
