/*
 * Follows the tiles of a run as they settle and returns a message when the upstream seems to turn
 * the run away. Failures that carry a sign build up a row; a refused certificate is told at once,
 * the other signs when the row reaches its threshold, and each of the two messages is given a
 * single time. Stopping the run is left to the caller: the stop setting changes just the wording
 * here.
 */
#include "tolmir/seed/refusals.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolmir {

namespace {

std::string refusal_text(long status) {
    switch (status) {
        case 403:
            return "403 Forbidden";
        case 418:
            return "418 I'm a teapot";
        case 429:
            return "429 Too Many Requests through every attempt";
        default:
            return std::to_string(status);
    }
}

}  // namespace

std::optional<std::string> RefusalWatch::take(const Settled& settled) {
    // A tile the server does not have neither extends the row nor breaks it.
    if (settled.not_found) return std::nullopt;
    // A success, or a failure that says nothing about the upstream, starts the row over.
    if (!settled.failure || settled.upstream.sign == FetchFailure::Sign::none) {
        m_row = 0;
        return std::nullopt;
    }
    ++m_row;
    // A threshold of 0 turns both messages off.
    if (m_k == 0) return std::nullopt;
    if (settled.upstream.sign == FetchFailure::Sign::certificate) {
        if (m_told_certificate) return std::nullopt;
        m_told_certificate = true;
        return certificate_finding(m_stops, host_of(render_tile_url(m_url_template, settled.tile)),
                                   *settled.failure);
    }
    // With a threshold of 3, two refusals, a success and two more refusals leave the row at 2, so
    // nothing is told.
    if (m_told || m_row < m_k) return std::nullopt;
    m_told = true;
    const auto url = render_tile_url(m_url_template, settled.tile);
    const bool tell_outlook =
        !m_stops && outlook && settled.upstream.sign == FetchFailure::Sign::unreachable;
    return finding(m_k, m_stops, host_of(url), settled.upstream, *settled.failure,
                   tell_outlook ? outlook() : std::string());
}

std::string RefusalWatch::host_of(std::string_view url) {
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
    }
    // The path goes before the user part is looked for, so that an "@" in the path is not mistaken
    // for its end: "u@h:8080/a@b" becomes "u@h:8080", then "h:8080". The port stays.
    url = url.substr(0, url.find_first_of("/?#"));
    if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    return std::string(url);
}

std::string RefusalWatch::outlook_text(std::uint64_t left, std::uint64_t done, double seconds) {
    std::string text = fmt::format("{} tiles of the plan are left", left);
    if (done == 0 || !(seconds > 0)) return text;
    // Assumes the pace so far holds: 100 tiles left after 50 in 100 seconds give 200 seconds,
    // shown as "3 min".
    const double take = static_cast<double>(left) * seconds / static_cast<double>(done);
    if (take < 0.5) return text + ": at this rate they take under a second";
    std::string time;
    if (take < 60) {
        time = fmt::format("{:.0f} s", take);
    } else if (take < 3600) {
        time = fmt::format("{:.0f} min", take / 60);
    } else {
        // The cap keeps the value within the integer's range before the cast, and adding 0.5
        // rounds to the nearest minute: 5400 seconds become "1 h 30 min".
        const auto minutes = static_cast<std::uint64_t>(std::min(take, 1e15) / 60 + 0.5);
        time = fmt::format("{} h {:02} min", minutes / 60, minutes % 60);
    }
    return text + ": at this rate they take about " + time;
}

std::string RefusalWatch::certificate_finding(bool stops, const std::string& host,
                                              const std::string& error) {
    const std::string what = fmt::format("the certificate of {} was refused: {}", host, error);
    if (stops) return "stopped after " + what;
    return fmt::format(
        "{}. That does not heal: every tile from {} fails the same way, after three attempts "
        "each. The run goes on; --stop-on-refusal stops it in such a case",
        what, host);
}

std::string RefusalWatch::finding(std::uint64_t k, bool stops, const std::string& host,
                                  const FetchFailure& last, const std::string& error,
                                  const std::string& outlook) {
    std::string what;
    if (last.sign == FetchFailure::Sign::refused) {
        what = fmt::format(
            "{} tiles in a row were refused: {} answered {}. The provider has probably blocked "
            "this client, for its user agent (user_agent in the configuration) or its request "
            "rate (parallelism, delay_ms, --max-rate)",
            k, host, refusal_text(last.status));
    } else {
        what = fmt::format("{} tiles in a row failed: {} cannot be reached ({})", k, host, error);
    }
    // A run that stops has no use for the outlook or the hint about the option, so both are left
    // out.
    if (stops) return "stopped after " + what;
    if (!outlook.empty()) what += ". " + outlook;
    return what + ". The run goes on; --stop-on-refusal stops it in such a case";
}

}  // namespace tolmir
