// Retry-After: the header's values as parse_retry_after reads them, and the waits, retries and
// warnings of fetch_upstream when a bound for the header is set.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_upstream.hpp"
#include "tolmir/core/log.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/http/http_client.hpp"
#include "tolmir/http/upstream.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::Step;
using Clock = std::chrono::system_clock;

constexpr const char* tile_path = "/1/2/3.png";
// How long one second of a Retry-After header and of the bound lasts in these tests, so that
// they run in milliseconds; the program's own second is RetryAfterOption's.
constexpr auto header_second = 20ms;

// `at` as an IMF-fixdate, the form servers send ("Mon, 01 Jan 2024 00:00:10 GMT").
std::string http_date(Clock::time_point at) {
    const std::time_t t = Clock::to_time_t(at);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

TEST(ParseRetryAfter, SecondsDatesAndMalformedValues) {
    // Monday, 1 January 2024, 00:00:00 UTC.
    const auto now = Clock::from_time_t(1704067200);
    constexpr auto huge = std::chrono::seconds(std::numeric_limits<std::int64_t>::max());
    struct Case {
        const char* value;
        std::optional<std::chrono::seconds> expected;
    };
    const Case cases[] = {
        {"0", 0s},
        {"120", 120s},
        {"  7 ", 7s},
        {"007", 7s},
        {"86400000", 86400000s},
        // Too large for 64 bits: the longest wait there is, which any bound then caps.
        {"99999999999999999999999", huge},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"soon", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"1.5", std::nullopt},
        {"5s", std::nullopt},
        {"5 5", std::nullopt},
        {"0x10", std::nullopt},
        // HTTP-dates: the preferred form and the two obsolete ones.
        {"Mon, 01 Jan 2024 00:00:10 GMT", 10s},
        {"Mon, 01 Jan 2024 01:00:00 GMT", 3600s},
        {"Monday, 01-Jan-24 00:01:00 GMT", 60s},
        {"Mon Jan  1 00:00:30 2024", 30s},
        {"Tue, 02 Jan 2024 00:00:00 GMT", 86400s},
        // The present and the past ask for no wait.
        {"Mon, 01 Jan 2024 00:00:00 GMT", 0s},
        {"Sun, 31 Dec 2023 23:59:59 GMT", 0s},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0s},
        // Not dates: another zone, a fraction, a day or month that does not exist, cut short.
        {"Mon, 01 Jan 2024 00:00:10 UTC", std::nullopt},
        {"Mon, 01 Jan 2024 00:00:10 +0000", std::nullopt},
        {"Mon, 01 Jan 2024 00:00:10.5 GMT", std::nullopt},
        {"Mon, 32 Jan 2024 00:00:10 GMT", std::nullopt},
        {"Mon, 01 Foo 2024 00:00:10 GMT", std::nullopt},
        {"Mon, 01 Jan 2024", std::nullopt},
        {"Mon, 01 Jan 2024 00:00:10 GMT trailing", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto got = parse_retry_after(c.value, now);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->count(), c.expected->count());
        }
    }

    // A date a fraction of a second away rounds up to a whole second, never to no wait.
    EXPECT_EQ(parse_retry_after("Mon, 01 Jan 2024 00:00:10 GMT", now + 9500ms), 1s);
}

class RetryAfter : public ::testing::Test {
  protected:
    RetryAfter() {
        init_logging(LogSettings{*LogFilter::parse("tolmir=info"), false},
                     std::make_shared<spdlog::sinks::ostream_sink_mt>(m_log));
    }
    ~RetryAfter() override { init_logging(log_settings_from_env()); }

    // Fetches the tile with a back-off of `backoff` and Retry-After honoured up to `bound`; the
    // flag of the capped report is the fixture's, shared by every fetch of a test as by a run.
    // With `retry_5xx`, 500, 502, 503 and 504 are retried too. One second of the header and
    // of the bound lasts `header_second`.
    std::string fetch(std::chrono::milliseconds backoff, std::chrono::seconds bound,
                      bool retry_5xx = false) {
        FetchPolicy policy;
        policy.backoff_base = backoff;
        policy.retry_after_max = bound;
        policy.retry_5xx = retry_5xx;
        policy.retry_after_unit = header_second;
        policy.retry_after_capped_reported = &m_capped_reported;
        const auto result = m_runtime->block_on(fetch_upstream(
            *m_client, upstream.url("/{z}/{x}/{y}.png"), "tolsow-test", {1, 2, 3}, policy));
        if (!result) return "error: " + result.error().message;
        if (!result->body) return "absent";
        return "body: " + std::string(result->body->begin(), result->body->end());
    }

    // The messages of the WARN lines of tolmir::upstream logged since the last call.
    std::vector<std::string> new_warnings() {
        std::vector<std::string> found;
        std::istringstream lines(m_log.str());
        const std::string marker = " WARN tolmir::upstream: ";
        std::size_t index = 0;
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find(marker);
            if (at == std::string::npos) continue;
            if (index++ >= m_seen) found.push_back(line.substr(at + marker.size()));
        }
        m_seen = index;
        return found;
    }

    // The gaps between the recorded requests' arrivals.
    std::vector<std::chrono::milliseconds> gaps() const {
        const auto requests = upstream.requests();
        std::vector<std::chrono::milliseconds> out;
        for (std::size_t i = 1; i < requests.size(); ++i) {
            out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                requests[i].arrived - requests[i - 1].arrived));
        }
        return out;
    }

    FakeUpstream upstream;

  private:
    std::ostringstream m_log;
    std::size_t m_seen = 0;
    std::atomic<bool> m_capped_reported{false};
    std::unique_ptr<Runtime> m_runtime = std::move(*Runtime::create());
    std::shared_ptr<HttpClient> m_client = std::move(*make_http_client(m_runtime->executor()));
};

Step answer(int status, std::string retry_after = {}, std::string header = "Retry-After") {
    Step step;
    step.status = status;
    if (status == 200) step.body = "tile";
    if (!retry_after.empty()) step.headers.emplace_back(std::move(header), std::move(retry_after));
    return step;
}

constexpr auto base = 10ms;
const std::string rate_limited = "Rate limited (429) fetching tile z=1 x=2 y=3, backing off ";
const std::string unavailable = "Unavailable (503) fetching tile z=1 x=2 y=3, backing off ";

// Each case: one 429 or 503 with its Retry-After, then a 200. The wait is
// max(back-off, min(Retry-After, bound)); the warning states it and the next request comes
// after it. A header second lasts 20 ms and the back-off is 10 ms.
TEST_F(RetryAfter, WaitIsTheLargerOfBackOffAndTheBoundedHeader) {
    struct Case {
        const char* name;
        Step first;
        std::chrono::seconds bound;
        std::string warning;
        std::chrono::milliseconds wait;
        // A wrong wait is a header second off, or the header taken unscaled (a second or more).
        std::chrono::milliseconds slack = 700ms;
        // When set, the header is an HTTP-date this far ahead, made as the case starts.
        std::chrono::seconds date_ahead{0};
    };
    const Case cases[] = {
        {"seconds within the bound", answer(429, "2"), 3s, rate_limited + "0.04s", 40ms},
        {"zero asks for less than the back-off", answer(429, "0"), 3s, rate_limited + "0.01s",
         base},
        {"garbage falls back to the back-off", answer(429, "later, please"), 3s,
         rate_limited + "0.01s", base},
        {"a fraction is malformed", answer(429, "0.5"), 3s, rate_limited + "0.01s", base},
        {"a date in the past", answer(429, http_date(Clock::now() - 3600s)), 3s,
         rate_limited + "0.01s", base},
        // Two seconds ahead, less the part of a second the date cannot show: 1 or 2 header
        // seconds.
        {"a date in the future", answer(429), 3s, rate_limited + "*", 20ms, 720ms, 2s},
        {"a header name in lower case", answer(429, "2", "retry-after"), 3s, rate_limited + "0.04s",
         40ms},
        {"a 503 that says when is retried", answer(503, "2"), 3s, unavailable + "0.04s", 40ms},
        {"a 503 with garbage is retried on the back-off", answer(503, "x"), 3s,
         unavailable + "0.01s", base},
        {"without a bound the header is ignored", answer(429, "1"), 0s, rate_limited + "0.01s",
         base},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upstream.clear_records();
        const Step first = c.date_ahead.count() > 0
                               ? answer(429, http_date(Clock::now() + c.date_ahead))
                               : c.first;
        upstream.script(tile_path, {first, answer(200)});
        EXPECT_EQ(fetch(base, c.bound), "body: tile");
        const auto warnings = new_warnings();
        ASSERT_EQ(warnings.size(), 1u);
        const auto& pattern = c.warning;
        if (pattern.back() == '*') {
            EXPECT_EQ(warnings[0].compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1), 0)
                << warnings[0];
        } else {
            EXPECT_EQ(warnings[0], pattern);
        }
        const auto waited = gaps();
        ASSERT_EQ(waited.size(), 1u);
        EXPECT_GE(waited[0], c.wait);
        EXPECT_LT(waited[0], c.wait + c.slack);
    }
}

// The same rule for every status that is retried: with retry_5xx, a 500, 502, 503 or 504 that
// says Retry-After waits max(back-off, min(Retry-After, bound)) as a 429 does. One second of
// the header lasts 20 ms; the back-off is 10 ms unless a case says otherwise.
TEST_F(RetryAfter, Retry5xxHonoursTheHeaderOfEveryRetriedStatus) {
    const std::string tile = " fetching tile z=1 x=2 y=3, backing off ";
    struct Case {
        const char* name;
        bool retry_5xx;
        Step first;
        std::chrono::seconds bound;
        std::vector<std::string> warnings;  // "{url}" stands for the tile URL
        std::chrono::milliseconds wait;
        std::chrono::milliseconds backoff = base;
    };
    const Case cases[] = {
        {"500 waits what it asks",
         true,
         answer(500, "3"),
         5s,
         {"Server error (500)" + tile + "0.06s"},
         60ms},
        {"502 within the bound",
         true,
         answer(502, "1"),
         5s,
         {"Bad gateway (502)" + tile + "0.02s"},
         20ms},
        {"a longer back-off wins: Retry-After 1 waits the back-off of 2",
         true,
         answer(504, "1"),
         5s,
         {"Gateway timeout (504)" + tile + "0.04s"},
         40ms,
         40ms},
        {"above the bound: the bound, reported",
         true,
         answer(504, "9"),
         2s,
         {"Retry-After of 9s for {url} exceeds the bound of 2s; waiting 0.04s",
          "Gateway timeout (504)" + tile + "0.04s"},
         40ms},
        {"garbage: the back-off",
         true,
         answer(500, "soon"),
         5s,
         {"Server error (500)" + tile + "0.01s"},
         base},
        {"without a bound the header is ignored",
         true,
         answer(503, "3"),
         0s,
         {"Unavailable (503)" + tile + "0.01s"},
         base},
        {"a 503 that says when, without retry_5xx",
         false,
         answer(503, "2"),
         5s,
         {"Unavailable (503)" + tile + "0.04s"},
         40ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upstream.clear_records();
        upstream.script(tile_path, {c.first, answer(200)});
        EXPECT_EQ(fetch(c.backoff, c.bound, c.retry_5xx), "body: tile");
        std::vector<std::string> expected;
        for (const auto& w : c.warnings) {
            const auto at = w.find("{url}");
            expected.push_back(at == std::string::npos
                                   ? w
                                   : w.substr(0, at) + upstream.url(tile_path) + w.substr(at + 5));
        }
        EXPECT_EQ(new_warnings(), expected);
        const auto waited = gaps();
        ASSERT_EQ(waited.size(), 1u);
        EXPECT_GE(waited[0], c.wait);
    }

    // Without retry_5xx a 500 is an error at once, whatever it says.
    upstream.clear_records();
    upstream.script(tile_path, {answer(500, "1"), answer(200)});
    EXPECT_EQ(fetch(base, 5s, false),
              "error: Upstream 500 Internal Server Error for " + upstream.url(tile_path));
    EXPECT_EQ(upstream.request_count(), 1u);
    EXPECT_EQ(new_warnings(), std::vector<std::string>{});
}

TEST_F(RetryAfter, LongerBackOffWinsOverTheHeader) {
    // Back-off 30 ms, then 60 ms; the header asks for two header seconds (40 ms) each time.
    upstream.script(tile_path, {answer(429, "2"), answer(429, "2"), answer(200)});
    EXPECT_EQ(fetch(30ms, 5s), "body: tile");
    EXPECT_EQ(new_warnings(),
              (std::vector<std::string>{rate_limited + "0.04s", rate_limited + "0.06s"}));
    const auto waited = gaps();
    ASSERT_EQ(waited.size(), 2u);
    EXPECT_GE(waited[0], 40ms);
    EXPECT_LT(waited[0], 740ms);
    EXPECT_GE(waited[1], 60ms);
    EXPECT_LT(waited[1], 760ms);
}

TEST_F(RetryAfter, HeaderAboveTheBoundIsCappedAndReportedOncePerRun) {
    upstream.script(tile_path,
                    {answer(429, "3600"), answer(503, "99999999999999999999"), answer(200)});
    EXPECT_EQ(fetch(base, 1s), "body: tile");
    const auto warnings = new_warnings();
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "Retry-After of 3600s for " + upstream.url(tile_path) +
                               " exceeds the bound of 1s; waiting 0.02s");
    EXPECT_EQ(warnings[1], rate_limited + "0.02s");
    EXPECT_EQ(warnings[2], unavailable + "0.02s");
    for (const auto gap : gaps()) {
        EXPECT_GE(gap, header_second);
        EXPECT_LT(gap, header_second + 700ms);
    }

    // The same run, another tile: capped again, but not reported again.
    upstream.clear_records();
    upstream.script(tile_path, {answer(429, "60"), answer(200)});
    EXPECT_EQ(fetch(base, 1s), "body: tile");
    EXPECT_EQ(new_warnings(), std::vector<std::string>{rate_limited + "0.02s"});
}

TEST_F(RetryAfter, UnavailableIsAnErrorAtOnceUnlessItSaysWhen) {
    const std::string error = "error: Upstream 503 Service Unavailable for ";
    struct Case {
        const char* name;
        Step answer;
        std::chrono::seconds bound;
        std::size_t requests;
    };
    const Case cases[] = {
        {"no header, with a bound", answer(503), 5s, 1},
        {"a header, without a bound", answer(503, "1"), 0s, 1},
        {"a header each time: three attempts", answer(503, "0"), 5s, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upstream.clear_records();
        upstream.script(tile_path, {c.answer});
        EXPECT_EQ(fetch(base, c.bound), error + upstream.url(tile_path));
        EXPECT_EQ(upstream.request_count(), c.requests);
        EXPECT_EQ(new_warnings().size(), c.requests - 1);
    }
    // A 429 that keeps asking still ends after three attempts.
    upstream.clear_records();
    upstream.script(tile_path, {answer(429, "0")});
    EXPECT_EQ(fetch(base, 5s), "error: Rate limited after 3 attempts: " + upstream.url(tile_path));
    EXPECT_EQ(upstream.request_count(), 3u);
}

}  // namespace
}  // namespace tolmir
