// The token bucket of --max-rate against a clock of the test's own: which start each caller
// gets, whatever the machine is doing. The rate measured on the wall clock is bench_rate's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include "tolmir/http/upstream.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

// A clock that only moves when the test says so, from an arbitrary point.
struct TestClock {
    Clock::time_point now = Clock::time_point(1000h);

    // Takes a start at the present and returns when it is due.
    Clock::time_point take(RateLimiter& limiter) const { return now + limiter.take(now); }
};

TEST(RateLimiter, CallersAtOneInstantGetStartsOneIntervalApart) {
    struct Case {
        double rate;
        Clock::duration interval;
    };
    const Case cases[] = {
        {50, 20ms}, {1, 1s},    {3, 333333333ns},  // whole nanoseconds, rounded down
        {0.5, 2s},  {1e9, 1ns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        RateLimiter limiter(c.rate);
        const TestClock clock;
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(clock.take(limiter), clock.now + i * c.interval) << "start " << i;
        }
    }
}

TEST(RateLimiter, IdleTimeIsNotSavedUpForABurst) {
    RateLimiter limiter(10);  // one start per 100 ms
    TestClock clock;
    EXPECT_EQ(clock.take(limiter), clock.now);
    // A caller after a long quiet spell starts at once, and only one does.
    clock.now += 10s;
    EXPECT_EQ(clock.take(limiter), clock.now);
    EXPECT_EQ(clock.take(limiter), clock.now + 100ms);
    EXPECT_EQ(clock.take(limiter), clock.now + 200ms);
    // One that comes between two due starts waits for the next one.
    clock.now += 150ms;
    EXPECT_EQ(clock.take(limiter), clock.now + 150ms);
    // One that comes after every due start has passed starts at once.
    clock.now += 1s;
    EXPECT_EQ(clock.take(limiter), clock.now);
}

// Eight workers that each take a start, wait for it, work for a time of their own and come
// back, as the tile tasks of a run do: in no window of one second are there more than `rate`
// starts (plus the one at its edge), and over the run the rate is the one asked for.
TEST(RateLimiter, ManyWorkersNeverExceedTheRate) {
    const std::chrono::milliseconds work_times[] = {0ms, 3ms, 7ms, 20ms, 45ms, 90ms, 130ms, 5ms};
    RateLimiter limiter(50);
    TestClock clock;
    // When each worker next asks for a start.
    std::vector<Clock::time_point> asks(std::size(work_times), clock.now);
    std::vector<Clock::time_point> starts;
    for (int round = 0; round < 500; ++round) {
        const auto next = std::min_element(asks.begin(), asks.end());
        clock.now = *next;
        const auto start = clock.take(limiter);
        ASSERT_GE(start, clock.now);
        starts.push_back(start);
        *next = start + work_times[static_cast<std::size_t>(next - asks.begin())];
    }
    std::sort(starts.begin(), starts.end());
    for (std::size_t i = 1; i < starts.size(); ++i) {
        ASSERT_GE(starts[i] - starts[i - 1], 20ms) << "start " << i;
    }
    for (std::size_t i = 0, j = 0; i < starts.size(); ++i) {
        while (starts[i] - starts[j] >= 1s) ++j;
        ASSERT_LE(i - j + 1, 50u) << "window ending at start " << i;
    }
    // Workers kept asking, so no start was lost: 499 intervals of 20 ms exactly.
    EXPECT_EQ(starts.back() - starts.front(), 499 * 20ms);
}

}  // namespace
}  // namespace tolmir
