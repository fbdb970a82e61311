/*
 * Runs a program through Child and copies what the wait reports into a MeasuredRun; an empty
 * argument list or a failed start returns the defaults, status -1 and zero figures.
 */
#include "support/measured_run.hpp"

#include "support/child.hpp"

namespace tolmir::testing {

MeasuredRun run_measured(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                         const std::filesystem::path& output, std::chrono::milliseconds limit) {
    MeasuredRun run;
    if (args.empty()) return run;
    ChildOptions options;
    options.args = args;
    options.cwd = cwd;
    options.plain_terminal_env = false;
    options.output_file = output;
    options.end_with_parent = true;
    Child child(std::move(options));
    if (!child.started()) return run;
    const auto ended = child.wait(limit);
    // A run that did not exit by itself still gets its times and peak memory below.
    run.status = ended.exited ? ended.status : -1;
    run.wall_seconds = ended.seconds;
    run.cpu_seconds = ended.cpu_seconds;
    run.max_rss_kb = ended.max_rss_kb;
    return run;
}

}  // namespace tolmir::testing
