#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tolmir/core/types.hpp"
#include "tolmir/http/upstream.hpp"

namespace tolmir {

/// A tile's result as the run's rows of results in walk order see it.
struct Settled {
    TileId tile;
    /// The error of a failed or abnormal task; nothing for any other result.
    std::optional<std::string> failure;
    bool not_found = false;
    /// What the failed fetch told of the upstream.
    FetchFailure upstream{};
};

/// Watches the tiles' results, in walk order, for a row of `k` whose upstream refused them
/// (403, 418, 429 through every attempt), could not be reached, or whose certificate TLS
/// refused. A 404 neither counts nor breaks the row; any other result breaks it. The first time
/// the row reaches `k` it tells what it found, once per run: as a warning that names
/// --stop-on-refusal, or with `stops` as the error of a run that stops. A refused certificate
/// never heals: the first one is told at once, also once per run, and a row that ends in one
/// is not told again. `k` of 0 tells nothing.
class RefusalWatch {
  public:
    RefusalWatch(std::uint64_t k, bool stops, std::string url_template)
        : m_k(k), m_stops(stops), m_url_template(std::move(url_template)) {}

    /// Takes the next result in walk order; the text to report when the row has just reached
    /// `k` for the first time in the run.
    std::optional<std::string> take(const Settled& settled);
    /// Refused or unreachable tiles in the current row.
    std::uint64_t row() const { return m_row; }
    std::uint64_t k() const { return m_k; }

    /// The host (and port) of `url`, without any user name or password.
    static std::string host_of(std::string_view url);
    /// The text for a row of `k` ending in `last` at `host`; `error` is the last tile's error.
    /// `outlook` (a sentence without its full stop, or empty) follows the finding of a warning
    /// about an unreachable host.
    static std::string finding(std::uint64_t k, bool stops, const std::string& host,
                               const FetchFailure& last, const std::string& error,
                               const std::string& outlook = {});

    /// The text for the first tile whose certificate at `host` was refused; `error` is the
    /// tile's error (libcurl's words and what to do).
    static std::string certificate_finding(bool stops, const std::string& host,
                                           const std::string& error);

    /// Says what is left of the run when a warning tells of an unreachable host: the caller's
    /// count of tiles left and the time they take at the run's rate.
    std::function<std::string()> outlook;

    /// "N tiles of the plan are left: at this rate they take about T", from the tiles left, the
    /// tiles done and the seconds the run has taken; T is "N s", "N min" or "H h MM min" ("they
    /// take under a second" below half of one), and the time is left out when nothing was done
    /// yet.
    static std::string outlook_text(std::uint64_t left, std::uint64_t done, double seconds);

  private:
    std::uint64_t m_k;
    bool m_stops;
    std::string m_url_template;
    std::uint64_t m_row = 0;
    bool m_told = false;
    bool m_told_certificate = false;
};

}  // namespace tolmir
