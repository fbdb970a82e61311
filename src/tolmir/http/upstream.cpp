#include "tolmir/http/upstream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <ctime>
#include <limits>
#include <utility>

#include "tolmir/core/log.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/core/text.hpp"
#include "tolmir/http/http_client.hpp"

namespace tolmir {

namespace {

constexpr int max_attempts = 3;

// Reason phrases of the HTTP status-code registry in the wording of RFC 7231 and its
// companions, for the codes outside 2xx that have one.
constexpr std::pair<long, std::string_view> reason_phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// "503 Service Unavailable"; "<unknown status code>" for a number without a phrase.
std::string status_text(long status) {
    for (const auto& [code, phrase] : reason_phrases) {
        if (code == status) return fmt::format("{} {}", status, phrase);
    }
    return fmt::format("{} <unknown status code>", status);
}

// A wait as the warnings print it: whole seconds ("2"), or a decimal fraction for a base that
// is not whole seconds ("0.005").
std::string seconds_text(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0) return fmt::format("{}", wait.count() / 1000);
    return fmt::format("{}", static_cast<double>(wait.count()) / 1000.0);
}

// "64 MiB" for a whole number of mebibytes, otherwise the bytes.
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mib = 1024 * 1024;
    if (bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
    return fmt::format("{} bytes", bytes);
}

}  // namespace

RateLimiter::RateLimiter(double requests_per_second)
    : m_interval(std::chrono::nanoseconds(
          static_cast<std::int64_t>(std::min(1e18, 1e9 / requests_per_second)))) {}

// A token bucket of depth 1: each start is due one interval after the previous one, and time
// that passed unused is not saved up for a burst.
RateLimiter::Clock::duration RateLimiter::take(Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    if (m_next < now) m_next = now;
    const auto wait = m_next - now;
    m_next += m_interval;
    return wait;
}

asio::awaitable<bool> RateLimiter::acquire(StopSource* stop) {
    const auto wait = take(Clock::now());
    if (wait <= Clock::duration::zero()) co_return !(stop && stop->requested());
    auto sleep = sleep_unless_stopped(stop, wait);
    co_return co_await std::move(sleep);
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t seconds = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (ec == std::errc::result_out_of_range) {
            return std::chrono::seconds(std::numeric_limits<std::int64_t>::max());
        }
        if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
        return std::chrono::seconds(seconds);
    }
    // An HTTP-date: the preferred IMF-fixdate, and the two obsolete forms receivers accept.
    static constexpr const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT",
                                              "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
    const std::string text(value);
    for (const char* format : formats) {
        std::tm tm{};
        const char* end = ::strptime(text.c_str(), format, &tm);
        if (!end || *end != '\0') continue;
        const std::time_t at = ::timegm(&tm);
        if (at == static_cast<std::time_t>(-1)) return std::nullopt;
        const auto then = std::chrono::system_clock::from_time_t(at);
        if (then <= now) return std::chrono::seconds(0);
        return std::chrono::ceil<std::chrono::seconds>(then - now);
    }
    return std::nullopt;
}

namespace {

// What one attempt's answer means for the call: it ends with `result`, or, when that is
// empty, it waits `wait` and makes the next attempt.
struct Verdict {
    std::optional<Result<FetchedTile>> result;
    std::chrono::milliseconds wait{0};
};

Verdict end_with(Result<FetchedTile> result) { return Verdict{std::move(result), {}}; }

// What `classify` knows of the call besides the answer.
struct Attempt {
    const std::string& url;
    TileId tile;
    const FetchPolicy& policy;
    bool conditional;
    int index;
    std::chrono::milliseconds backoff;
    FetchFailure* failure;

    // Notes what the failure that ends the call tells of the upstream.
    void sign(FetchFailure::Sign sign, long status = 0,
              CertificateProblem certificate = CertificateProblem::none) const {
        if (failure) *failure = FetchFailure{sign, status, certificate};
    }

    bool last() const { return index == max_attempts - 1; }
};

bool transient_server_error(long status) {
    return status == 500 || status == 502 || status == 503 || status == 504;
}

// The warning's words for a status that `classify` retries (429, 500, 502, 503, 504), as in
// "Rate limited (429)".
std::string_view retry_label(long status) {
    switch (status) {
        case 429:
            return "Rate limited";
        case 500:
            return "Server error";
        case 502:
            return "Bad gateway";
        case 503:
            return "Unavailable";
        default:
            return "Gateway timeout";
    }
}

// The wait before the next attempt after a retried status: max(back-off, min(Retry-After,
// bound)) when the header is honoured and reads as a wait, the back-off otherwise. The first
// header above the bound in a run is reported.
std::chrono::milliseconds retry_wait(const HttpResponse& answer, const Attempt& at) {
    const FetchPolicy& policy = at.policy;
    if (policy.retry_after_max.count() <= 0 || answer.retry_after.empty()) return at.backoff;
    const auto asked = parse_retry_after(answer.retry_after, std::chrono::system_clock::now());
    if (!asked) return at.backoff;
    const auto bounded = std::min(*asked, policy.retry_after_max);
    // Saturated: a header of many years must not wrap around to a short wait.
    const auto unit = std::max<std::int64_t>(policy.retry_after_unit.count(), 1);
    const auto most = std::chrono::milliseconds::max().count() / unit;
    const auto asked_ms = bounded.count() >= most
                              ? std::chrono::milliseconds::max()
                              : std::chrono::milliseconds(bounded.count() * unit);
    const auto wait = std::max(at.backoff, asked_ms);
    if (*asked > policy.retry_after_max && policy.retry_after_capped_reported &&
        !policy.retry_after_capped_reported->exchange(true)) {
        upstream_log().warn("Retry-After of {}s for {} exceeds the bound of {}s; waiting {}s",
                            asked->count(), display_url(at.url), policy.retry_after_max.count(),
                            seconds_text(wait));
    }
    return wait;
}

// Sorts one attempt's answer. 2xx, 404 and an expected 304 are the tile; a transport failure
// and a 429 are retried, and so are 500, 502, 503 and 504 with `retry_5xx`, and a 503 that
// carries a Retry-After when the header is honoured. Every retry before the last attempt logs
// its warning here; every other answer, and any on the last attempt, ends the call.
Verdict classify(HttpResult answer, const Attempt& at, const HttpClient& client) {
    if (!answer) {
        const auto stage = answer.error().stage;
        if (stage == HttpFailure::Stage::too_large) {
            return end_with(fail(fmt::format("Upstream body for {} exceeds {}", display_url(at.url),
                                             size_text(client.options().max_body_bytes))));
        }
        if (stage == HttpFailure::Stage::body || at.last()) {
            auto& failure = answer.error();
            if (failure.certificate != CertificateProblem::none) {
                // Tried three times like any transport failure, though it never heals: the
                // error says what to do about it.
                at.sign(FetchFailure::Sign::certificate, 0, failure.certificate);
                failure.error.message += "; ";
                failure.error.message += certificate_advice(failure.certificate);
            } else if (stage == HttpFailure::Stage::transport) {
                at.sign(FetchFailure::Sign::unreachable);
            }
            return end_with(tl::unexpected(std::move(failure.error)));
        }
        upstream_log().warn("Request error (attempt {}): {}", at.index + 1,
                            answer.error().error.message);
        return Verdict{std::nullopt, at.backoff};
    }

    const long status = answer->status;
    if (status >= 200 && status <= 299) {
        FetchedTile fetched{status, std::move(answer->body), std::move(answer->content_type),
                            std::move(answer->etag), std::move(answer->last_modified)};
        fetched.lease = std::move(answer->lease);  // the body's memory goes with it
        return end_with(std::move(fetched));
    }
    if (status == 404) return end_with(FetchedTile{404, std::nullopt, {}, {}, {}});
    if (status == 304 && at.conditional) {
        return end_with(FetchedTile{304, std::nullopt, std::move(answer->content_type),
                                    std::move(answer->etag), std::move(answer->last_modified)});
    }
    const bool says_when = at.policy.retry_after_max.count() > 0 && !answer->retry_after.empty();
    const bool retried = status == 429 || (at.policy.retry_5xx && transient_server_error(status)) ||
                         (status == 503 && says_when);
    if (!retried) {
        if (status == 403 || status == 418) at.sign(FetchFailure::Sign::refused, status);
        return end_with(
            fail(fmt::format("Upstream {} for {}", status_text(status), display_url(at.url))));
    }
    if (at.last()) {
        if (status == 429) {
            at.sign(FetchFailure::Sign::refused, status);
            return end_with(
                fail(fmt::format("Rate limited after 3 attempts: {}", display_url(at.url))));
        }
        return end_with(
            fail(fmt::format("Upstream {} for {}", status_text(status), display_url(at.url))));
    }
    const auto wait = retry_wait(*answer, at);
    upstream_log().warn("{} ({}) fetching tile z={} x={} y={}, backing off {}s",
                        retry_label(status), status, static_cast<unsigned>(at.tile.z), at.tile.x,
                        at.tile.y, seconds_text(wait));
    return Verdict{std::nullopt, wait};
}

// Attempts 0, 1 and 2 share one back-off: each is paced, sent and classified; a retry waits
// what `classify` says and doubles the back-off. A stop ends the call before any attempt.
asio::awaitable<Result<FetchedTile>> fetch_url(HttpClient& client, std::string url,
                                               std::string_view user_agent, TileId tile,
                                               const FetchPolicy& policy,
                                               std::vector<std::string> conditional,
                                               FetchFailure* failure) {
    // Before the first start is paced, not inside it.
    client.warm_up();
    const auto interrupted = [&](int attempt) {
        return fail(
            fmt::format("Interrupted before attempt {}: {}", attempt + 1, display_url(url)));
    };
    auto backoff = policy.backoff_base;
    for (int attempt = 0;; ++attempt) {
        if (policy.stop && policy.stop->requested()) co_return interrupted(attempt);
        if (policy.rate && (attempt > 0 || !policy.first_attempt_paced)) {
            auto slot = policy.rate->acquire(policy.stop);
            if (!co_await std::move(slot)) co_return interrupted(attempt);
        }
        // Awaitables are named before they are awaited: g++ 12 destroys a temporary inside a
        // co_await expression twice.
        auto get = client.get(HttpRequest{url, user_agent, conditional, true});
        auto answer = co_await std::move(get);
        auto verdict = classify(
            std::move(answer),
            Attempt{url, tile, policy, !conditional.empty(), attempt, backoff, failure}, client);
        if (verdict.result) co_return std::move(*verdict.result);
        auto pause = sleep_unless_stopped(policy.stop, verdict.wait);
        if (!co_await std::move(pause)) co_return interrupted(attempt + 1);
        backoff *= 2;
    }
}

}  // namespace

asio::awaitable<Result<FetchedTile>> fetch_upstream(
    HttpClient& client, std::string_view url_template, std::string_view user_agent, TileId tile,
    const FetchPolicy& policy, std::vector<std::string> conditional, FetchFailure* failure) {
    return fetch_url(client, render_tile_url(url_template, tile), user_agent, tile, policy,
                     std::move(conditional), failure);
}

asio::awaitable<Result<FetchedTile>> fetch_upstream(HttpClient& client,
                                                    const TileUrlTemplate& url_template,
                                                    std::string_view user_agent, TileId tile,
                                                    const FetchPolicy& policy,
                                                    std::vector<std::string> conditional,
                                                    FetchFailure* failure) {
    return fetch_url(client, url_template.render(tile), user_agent, tile, policy,
                     std::move(conditional), failure);
}

}  // namespace tolmir
