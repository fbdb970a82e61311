// Fetches tiles from a local fake upstream through fetch_upstream at several parallelism
// levels and prints the request rate and the TCP connections the server saw: with connection
// reuse the count follows the parallelism, not the number of requests.
//
// Usage: bench_http [tiles per level, default 20000] [seconds per level, default 10]

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "support/fake_upstream.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/http/http_client.hpp"
#include "tolmir/http/upstream.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One tally serves all lanes of a parallelism level by reference, and main makes a new one for
// each level. The fields are atomic, so lanes can update them without a lock, whichever thread
// resumes them.
struct Tally {
    std::atomic<std::uint32_t> next{0};
    std::atomic<std::size_t> fetched{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::int64_t> slowest_us{0};

    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends once
    // the stored value is at least `us`. With 900 stored and 1200 offered, a lane that stores 1500
    // first ends the loop with 1500 kept.
    void took(Clock::duration d) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
        auto seen = slowest_us.load();
        while (us > seen && !slowest_us.compare_exchange_weak(seen, us)) {
        }
    }
};

// One of the P lanes: fetches the next tile number until all are taken or time is up.
asio::awaitable<void> lane(std::shared_ptr<tolmir::HttpClient> client, std::string url_template,
                           std::uint32_t tiles, Clock::time_point deadline, Tally& tally) {
    for (;;) {
        // The increment hands each number to one lane only. Every lane takes one number it doesn't
        // fetch before it stops, so `next` can end above `tiles`.
        const std::uint32_t x = tally.next++;
        // The deadline is checked only between fetches: one already begun runs to its end, so a
        // level can last longer than its limit.
        if (x >= tiles || Clock::now() >= deadline) co_return;
        const auto begun = Clock::now();
        tolmir::FetchPolicy policy;
        policy.backoff_base = std::chrono::milliseconds(1);
        auto fetch =
            tolmir::fetch_upstream(*client, url_template, "tolsow-bench", {18, x, 0}, policy);
        auto result = co_await std::move(fetch);
        tally.took(Clock::now() - begun);
        // A result without a body counts as failed too, so `fetched` holds only tiles that arrived
        // with content.
        if (result && result->body) {
            ++tally.fetched;
        } else {
            ++tally.failed;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t tiles =
        argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20000;
    const auto limit = std::chrono::seconds(argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10);

    auto runtime = tolmir::Runtime::create();
    if (!runtime) {
        std::fprintf(stderr, "runtime: %s\n", runtime.error().message.c_str());
        return 1;
    }
    auto client = tolmir::make_http_client((*runtime)->executor());
    if (!client) {
        std::fprintf(stderr, "client: %s\n", client.error().message.c_str());
        return 1;
    }

    fmt::print("{} tiles per level, at most {} s per level, body of 4 bytes\n", tiles,
               limit.count());
    // A new server for each level makes its connection count and peak belong to that level alone.
    for (const int parallelism : {1, 8, 64}) {
        tolmir::testing::FakeUpstream server;
        Tally tally;
        const auto start = Clock::now();
        auto lanes = [&]() -> asio::awaitable<int> {
            // The completion handlers hold a reference to this local, so the coroutine must not
            // return before the last lane has ended.
            int left = parallelism;
            auto executor = co_await asio::this_coro::executor;
            for (int i = 0; i < parallelism; ++i) {
                asio::co_spawn(
                    executor,
                    lane(*client, server.url("/{z}/{x}/{y}.png"), tiles, start + limit, tally),
                    [&left](std::exception_ptr) { --left; });
            }
            asio::steady_timer tick(executor);
            while (left > 0) {
                // Awaiting the timer gives the executor back to the lanes. The count is looked at
                // every 5 ms, so the elapsed time can include about that much idle waiting.
                tick.expires_after(std::chrono::milliseconds(5));
                co_await tick.async_wait(asio::use_awaitable);
            }
            co_return 0;
        };
        (*runtime)->block_on(lanes());
        // Taken after block_on returns, when no lane is left to change the tally.
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        const auto fetched = tally.fetched.load();
        fmt::print(
            "parallelism {:>2}: {:>6} fetched, {} failed in {:.2f} s: {:>7.0f} requests/s, "
            "{} TCP connections, peak {} in flight, slowest {:.1f} ms\n",
            parallelism, fetched, tally.failed.load(), elapsed.count(),
            static_cast<double>(fetched) / elapsed.count(), server.connections(),
            server.peak_in_flight(), static_cast<double>(tally.slowest_us.load()) / 1000.0);
    }
    return 0;
}
