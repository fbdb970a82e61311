#include "tolmir/seed/not_found_watch.hpp"

#include <fmt/format.h>

#include "tolmir/core/text.hpp"
#include "tolmir/http/tile_url.hpp"

namespace tolmir {

std::optional<std::string> NotFoundWatch::take(const Settled& settled) {
    if (m_broken) return std::nullopt;
    if (!settled.not_found) {
        m_broken = true;
        return std::nullopt;
    }
    if (!m_first) m_first = settled.tile;
    if (++m_seen < m_k) return std::nullopt;
    m_broken = true;  // told once
    return fmt::format(
        "the first {} tiles all answered 404 Not Found (such as {}): is upstream_url {} right? "
        "The run goes on",
        m_k, display_url(render_tile_url(m_url_template, *m_first)), display_url(m_url_template));
}

bool NotFoundWatch::found_nothing(const RunTotals& totals) {
    return totals.not_found > 0 && totals.not_found == totals.queued;
}

std::string NotFoundWatch::nothing_found(const RunTotals& totals, const std::string& url_template,
                                         const TileId& tile) {
    return fmt::format(
        "every tile fetched, {} of them, answered 404 Not Found (such as {}), so nothing was "
        "stored: check upstream_url {}",
        totals.not_found, display_url(render_tile_url(url_template, tile)),
        display_url(url_template));
}

}  // namespace tolmir
