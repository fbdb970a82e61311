// tolsow: pre-seeds the tile cache of one layer for the configured region.
#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bin/args.hpp"
#include "tolmir/cache.hpp"
#include "tolmir/config.hpp"
#include "tolmir/error.hpp"
#include "tolmir/http_client.hpp"
#include "tolmir/log.hpp"
#include "tolmir/runtime.hpp"
#include "tolmir/seeder/seeder.hpp"

namespace {

using tolmir::Result;

// Exit statuses of the process.
constexpr int exit_success = 0;
constexpr int exit_error = 1;
constexpr int exit_runtime = 101;

// The run's executors; every other setting keeps its default.
tolmir::SeedContext seed_context(tolmir::Runtime& runtime) {
    return tolmir::SeedContext{runtime.worker_executor(), runtime.blocking_executor()};
}

// Everything after the command line: configuration, HTTP client, cache state and the run.
asio::awaitable<Result<void>> seed(tolmir::Runtime& runtime, tolsow::Args args) {
    auto loaded = tolmir::load_config(args.config);
    if (!loaded) co_return tl::unexpected(std::move(loaded.error()));
    auto config = std::make_shared<const tolmir::Config>(std::move(*loaded));

    auto client = tolmir::make_http_client();
    if (!client) co_return tl::unexpected(std::move(client.error()));

    auto state = tolmir::AppState::create(config, std::move(*client));
    if (!state) co_return tl::unexpected(std::move(state.error()));

    // Named before it is awaited: g++ 12 mishandles temporaries inside a co_await expression.
    auto run = tolmir::run_seed(std::move(*state), std::move(args.layer), args.zoom_max,
                                args.dry_run, seed_context(runtime));
    co_return co_await std::move(run);
}

// The root task: logging first, then the command line, then the run. Returns the exit status;
// everything the user is to see has been written when it returns.
asio::awaitable<int> main_sequence(tolmir::Runtime& runtime, std::vector<std::string> argv) {
    tolmir::log::init(tolmir::log::settings_from_env());

    auto parsed = tolsow::parse_args(argv);
    if (auto* done = std::get_if<tolsow::CliExit>(&parsed)) {
        std::fputs(done->out.c_str(), stdout);
        std::fflush(stdout);
        std::fputs(done->err.c_str(), stderr);
        co_return done->status;
    }

    auto run = seed(runtime, std::move(std::get<tolsow::Args>(parsed)));
    const auto outcome = co_await std::move(run);
    if (!outcome) {
        std::fflush(stdout);
        std::fputs(tolmir::format_error_report(outcome.error()).c_str(), stderr);
        co_return exit_error;
    }
    co_return exit_success;
}

}  // namespace

int main(int argc, char** argv) {
    // Plan lines and log lines share standard output; each reaches a pipe or file whole.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    auto runtime = tolmir::Runtime::create();
    if (!runtime) {
        fmt::print(stderr, "Failed building the Runtime: {}\n", runtime.error().message);
        return exit_runtime;
    }

    std::vector<std::string> args(argv, argv + argc);
    try {
        return (*runtime)->block_on(main_sequence(**runtime, std::move(args)));
    } catch (const std::exception& e) {
        // Nothing of ours throws; this is the last stop for a library that did.
        std::fflush(stdout);
        std::fputs(tolmir::format_error_report(tolmir::Error(e.what())).c_str(), stderr);
        return exit_error;
    }
}
