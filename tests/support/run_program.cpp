/*
 * Runs a program through Child and returns both outputs with its status; an empty argument list or
 * a failed start gives the default result, with status -1 and timed_out false.
 */
#include "support/run_program.hpp"

namespace tolmir::testing {

RunResult run_program(std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::string>> env_overrides,
                      std::filesystem::path cwd, std::chrono::milliseconds timeout) {
    RunResult result;
    if (args.empty()) return result;
    ChildOptions options;
    options.args = std::move(args);
    options.env = std::move(env_overrides);
    options.plain_terminal_env = false;
    options.cwd = std::move(cwd);
    Child child(std::move(options));
    if (!child.started()) return result;
    const auto ended = child.wait(timeout);
    // Both outputs are copied even after a time-out.
    result.out = child.out();
    result.err = child.err();
    result.timed_out = ended.timed_out;
    result.status = ended.timed_out ? -1 : ended.status;
    return result;
}

}  // namespace tolmir::testing
