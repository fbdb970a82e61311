#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolmir/core/body_budget.hpp"
#include "tolmir/core/error.hpp"
#include "tolmir/core/types.hpp"
#include "tolmir/http/certificate.hpp"
#include "tolmir/http/tile_url.hpp"

namespace tolmir {

class HttpClient;
class StopSource;

/// Paces request starts: at most `rate` per second over the whole run, burst 1. Tasks on every
/// thread of the run share it.
class RateLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RateLimiter(double requests_per_second);
    /// Waits until the next start is due and takes it; false when `stop` cut the wait short.
    asio::awaitable<bool> acquire(StopSource* stop);
    /// Takes the next start for a caller that asks at `now` and returns how long it must wait
    /// for it (0 when it may start at once). `acquire` is this on the steady clock.
    Clock::duration take(Clock::time_point now);

  private:
    std::chrono::nanoseconds m_interval;
    std::mutex m_mutex;
    Clock::time_point m_next{};  // guarded by m_mutex
};

/// How `fetch_upstream` retries and waits; one per run, shared by its tile tasks.
struct FetchPolicy {
    /// The first back-off after a transport failure or a 429; doubled after the second. A base
    /// that is not whole seconds prints as a decimal number of seconds.
    std::chrono::milliseconds backoff_base{std::chrono::seconds(2)};
    /// Longest wait a Retry-After header of a retried answer may ask for; 0 ignores the header.
    /// When set, a 503 that carries the header is retried like a 429. The wait is then
    /// max(back-off, min(Retry-After, bound)).
    std::chrono::seconds retry_after_max{0};
    /// Cuts back-off waits short and prevents further attempts; may be null.
    StopSource* stop = nullptr;
    /// Paces every attempt's start; may be null.
    RateLimiter* rate = nullptr;
    /// The caller took the first attempt's slot of `rate` before the call: only retries wait
    /// for theirs here.
    bool first_attempt_paced = false;
    /// Set once a Retry-After above `retry_after_max` has been reported.
    std::atomic<bool>* retry_after_capped_reported = nullptr;
    /// Retry 500, 502, 503 and 504 like a 429: the same attempts and back-off.
    bool retry_5xx = false;
    /// How long one second of a Retry-After header and of `retry_after_max` lasts; tests
    /// shorten it.
    std::chrono::milliseconds retry_after_unit{std::chrono::seconds(1)};
};

/// What the upstream gave for a tile.
struct FetchedTile {
    /// 2xx, 404, or 304 (only when validators were sent).
    long status = 0;
    /// The whole body of a 2xx answer; absent for 404 and 304.
    std::optional<TileBody> body;
    std::string content_type;
    std::string etag;
    std::string last_modified;
    /// The body's share of the client's memory for bodies: keep it with the body.
    BodyLease lease{};
};

/// What a failed fetch tells of the upstream as a whole: it refused the request (403, 418, or
/// 429 through every attempt, in `status`), it could not be reached at all (no answer on the
/// last attempt: a refused connection, a name that does not resolve, a URL that cannot be
/// sent), or TLS refused its certificate on the last attempt (the problem in `certificate`),
/// which no retry mends.
struct FetchFailure {
    enum class Sign { none, refused, unreachable, certificate };
    Sign sign = Sign::none;
    long status = 0;
    CertificateProblem certificate = CertificateProblem::none;
};

/// Fetches one tile: the body on 2xx, absent on 404, an error otherwise. At most three
/// attempts; transport failures (a refused certificate too) and 429 (and the statuses `policy`
/// retries) wait the back-off,
/// then twice that, between them, each after a WARN of `tolmir::upstream`. `conditional` header
/// lines (If-None-Match, If-Modified-Since) make a 304 a result instead of an error. Await it on
/// the client's executor; waits are timers and never block a thread. A failure's sign goes to
/// `failure` when it is not null.
asio::awaitable<Result<FetchedTile>> fetch_upstream(HttpClient& client,
                                                    std::string_view url_template,
                                                    std::string_view user_agent, TileId tile,
                                                    const FetchPolicy& policy = {},
                                                    std::vector<std::string> conditional = {},
                                                    FetchFailure* failure = nullptr);
/// The same from a template prepared once for the run; only the tile's URL is made per call.
asio::awaitable<Result<FetchedTile>> fetch_upstream(HttpClient& client,
                                                    const TileUrlTemplate& url_template,
                                                    std::string_view user_agent, TileId tile,
                                                    const FetchPolicy& policy = {},
                                                    std::vector<std::string> conditional = {},
                                                    FetchFailure* failure = nullptr);

/// Seconds to wait that a Retry-After value asks for, from `now`: a decimal number of
/// seconds or an HTTP-date (a date in the past asks for 0). Absent when malformed.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

}  // namespace tolmir
