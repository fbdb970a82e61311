// tolsow: pre-seeds the tile cache of one layer for the configured region.
#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <csignal>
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
#include "tolmir/console.hpp"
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
constexpr int exit_signal_base = 128;

// SIGINT and SIGTERM: the first asks the run to stop (it finishes what is in flight and prints
// its totals), the second forces it. Handling them also makes them work when the program is
// PID 1 of a container, where signals without a handler are ignored.
class Interrupts {
  public:
    Interrupts(asio::any_io_executor executor, tolmir::StopSource& stop)
        : m_signals(executor, SIGINT, SIGTERM), m_stop(stop) {
        wait();
    }
    ~Interrupts() { m_signals.cancel(); }

    /// The first signal received, 0 for none.
    int first() const { return m_first; }

  private:
    void wait() {
        m_signals.async_wait([this](const asio::error_code& ec, int signal) {
            if (ec) return;
            if (m_first == 0) {
                m_first = signal;
                m_stop.request();
            } else {
                m_stop.force();
            }
            wait();
        });
    }

    asio::signal_set m_signals;
    tolmir::StopSource& m_stop;
    int m_first = 0;
};

struct Outcome {
    Result<tolmir::RunSummary> run;
    int signal = 0;
};

// Everything after the command line: configuration, HTTP client, cache state and the run.
asio::awaitable<Result<tolmir::RunSummary>> seed(tolsow::Args args, tolmir::StopSource& stop) {
    auto loaded = tolmir::load_config(args.config);
    if (!loaded) co_return tl::unexpected(std::move(loaded.error()));
    auto config = std::make_shared<const tolmir::Config>(std::move(*loaded));

    auto executor = co_await asio::this_coro::executor;
    auto client = tolmir::make_http_client(executor);
    if (!client) co_return tl::unexpected(std::move(client.error()));

    auto state = tolmir::AppState::create(config, std::move(*client));
    if (!state) co_return tl::unexpected(std::move(state.error()));

    tolmir::SeedOptions options;
    options.zoom_max = args.zoom_max;
    options.dry_run = args.dry_run;
    tolmir::SeedContext ctx;
    ctx.stop = &stop;
    // Named before it is awaited: g++ 12 destroys a temporary inside a co_await expression
    // twice.
    auto run = tolmir::run_seed(std::move(*state), std::move(args.layer), std::move(options), ctx);
    co_return co_await std::move(run);
}

int report_error(const tolmir::Error& error) {
    tolmir::console::write(stderr, tolmir::format_error_report(error));
    return exit_error;
}

// The root task: logging first, then the command line, then the run. Returns the exit status;
// everything the user is to see has been written when it returns.
asio::awaitable<int> main_sequence(std::vector<std::string> argv) {
    tolmir::log::init(tolmir::log::settings_from_env());

    auto parsed = tolsow::parse_args(argv);
    if (auto* done = std::get_if<tolsow::CliExit>(&parsed)) {
        tolmir::console::write(stdout, done->out);
        tolmir::console::write(stderr, done->err);
        co_return done->status;
    }

    auto executor = co_await asio::this_coro::executor;
    tolmir::StopSource stop(executor);
    Interrupts interrupts(executor, stop);
    auto run = seed(std::move(std::get<tolsow::Args>(parsed)), stop);
    const auto outcome = co_await std::move(run);
    if (!outcome) co_return report_error(outcome.error());
    if (outcome->interrupted) {
        tolmir::console::write(stderr,
                               fmt::format("Interrupted: {} tiles of the plan were not queued\n",
                                           outcome->totals.not_queued()));
        co_return exit_signal_base + (interrupts.first() ? interrupts.first() : SIGINT);
    }
    if (outcome->stopped) co_return report_error(*outcome->stopped);
    co_return exit_success;
}

}  // namespace

int main(int argc, char** argv) {
    // Every line is written whole and flushed by the console; a full buffer makes each one a
    // single write.
    static char out_buffer[1 << 16];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);

    auto runtime = tolmir::Runtime::create();
    if (!runtime) {
        fmt::print(stderr, "Failed building the Runtime: {}\n", runtime.error().message);
        return exit_runtime;
    }

    std::vector<std::string> args(argv, argv + argc);
    try {
        return (*runtime)->block_on(main_sequence(std::move(args)));
    } catch (const std::exception& e) {
        // Nothing of ours throws; this is the last stop for a library that did.
        return report_error(tolmir::Error(e.what()));
    }
}
