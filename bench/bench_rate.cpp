// Measures --max-rate on the wall clock: eight lanes fetch tiles from a local fake upstream
// through fetch_upstream with one RateLimiter, as the tile tasks of a run do, and the rate of
// request arrivals the server saw is printed against the rate asked for, with the most
// arrivals seen in any window of ten intervals (burst 1 allows 10, or 11 with one at the
// window's edge). A loaded machine shows here as late or bunched arrivals; the limiter's
// arithmetic itself is tested against a clock of the test's own.
//
// Usage: bench_rate [seconds per rate, default 3]

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "support/fake_upstream.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/http/http_client.hpp"
#include "tolmir/http/upstream.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int lanes = 8;

// One lane: fetches tile numbers from `next` until `tiles` are taken.
asio::awaitable<void> lane(std::shared_ptr<tolmir::HttpClient> client, std::string url_template,
                           tolmir::RateLimiter& rate, std::uint32_t& next, std::uint32_t tiles) {
    tolmir::FetchPolicy policy;
    policy.rate = &rate;
    while (next < tiles) {
        const std::uint32_t x = next++;
        auto fetch =
            tolmir::fetch_upstream(*client, url_template, "tolsow-bench", {18, x, 0}, policy);
        co_await std::move(fetch);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 3.0;
    auto runtime = tolmir::Runtime::create();
    if (!runtime) {
        std::fprintf(stderr, "runtime: %s\n", runtime.error().message.c_str());
        return 1;
    }

    fmt::print("{} lanes, {} s per rate\n", lanes, seconds);
    std::fflush(stdout);
    for (const double asked : {5.0, 50.0, 200.0, 1000.0}) {
        tolmir::testing::FakeUpstream server;
        // Made after the server and so closed before it: the server then need not wait for
        // idle connections to time out.
        auto client = tolmir::make_http_client((*runtime)->executor());
        if (!client) {
            std::fprintf(stderr, "client: %s\n", client.error().message.c_str());
            return 1;
        }
        tolmir::RateLimiter rate(asked);
        const auto tiles = static_cast<std::uint32_t>(std::max(2.0, asked * seconds));
        std::uint32_t next = 0;
        auto all = [&]() -> asio::awaitable<int> {
            int left = lanes;
            auto executor = co_await asio::this_coro::executor;
            for (int i = 0; i < lanes; ++i) {
                asio::co_spawn(executor,
                               lane(*client, server.url("/{z}/{x}/{y}.png"), rate, next, tiles),
                               [&left](std::exception_ptr) { --left; });
            }
            asio::steady_timer tick(executor);
            while (left > 0) {
                tick.expires_after(std::chrono::milliseconds(5));
                co_await tick.async_wait(asio::use_awaitable);
            }
            co_return 0;
        };
        (*runtime)->block_on(all());

        std::vector<Clock::time_point> arrivals;
        for (const auto& request : server.requests()) arrivals.push_back(request.arrived);
        std::sort(arrivals.begin(), arrivals.end());
        if (arrivals.size() < 3) {
            fmt::print("asked {:>6.0f}/s: {} requests arrived\n", asked, arrivals.size());
            continue;
        }
        // From the second arrival on: the first one also waited for its connection, which
        // makes the span look shorter than the intervals it holds.
        const std::chrono::duration<double> span = arrivals.back() - arrivals[1];
        const double measured = static_cast<double>(arrivals.size() - 2) / span.count();
        const auto window = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(10.0 / asked));
        std::size_t most = 0;
        for (std::size_t i = 0, j = 0; i < arrivals.size(); ++i) {
            while (arrivals[i] - arrivals[j] >= window) ++j;
            most = std::max(most, i - j + 1);
        }
        fmt::print(
            "asked {:>6.0f}/s: {:>5} requests, the last {:6.3f} s after the second, measured "
            "{:>9.3f}/s ({:+.3f}%), most in {:.0f} ms: {}\n",
            asked, arrivals.size(), span.count(), measured, (measured / asked - 1.0) * 100.0,
            std::chrono::duration<double, std::milli>(window).count(), most);
        std::fflush(stdout);
    }
    return 0;
}
