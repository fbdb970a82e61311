#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tolmir/seed/outcome.hpp"
#include "tolmir/seed/refusals.hpp"

namespace tolmir {

/// Watches the tiles' results in walk order for an upstream that has none of them: a wrong
/// path in the URL template answers 404 to every tile, and a run that stores nothing would
/// otherwise end as a success. When the first `k` results all are 404s, it says so once.
class NotFoundWatch {
  public:
    static constexpr std::uint64_t first_tiles = 50;

    NotFoundWatch(std::string url_template, std::uint64_t k = first_tiles)
        : m_url_template(std::move(url_template)), m_k(k) {}

    /// Takes the next result in walk order; the warning when the `k`th in a row from the
    /// first was a 404.
    std::optional<std::string> take(const Settled& settled);

    /// Whether every tile the run fetched answered 404, so that nothing was stored.
    static bool found_nothing(const RunTotals& totals);
    /// The warning at the end of a run that `found_nothing`, naming `tile`'s URL.
    static std::string nothing_found(const RunTotals& totals, const std::string& url_template,
                                     const TileId& tile);

    /// The first tile of the walk, when it answered 404.
    const std::optional<TileId>& first() const { return m_first; }

  private:
    std::string m_url_template;
    std::uint64_t m_k;
    std::uint64_t m_seen = 0;
    bool m_broken = false;
    std::optional<TileId> m_first;
};

}  // namespace tolmir
