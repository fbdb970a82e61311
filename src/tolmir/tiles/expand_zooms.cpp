#include "tolmir/tiles/expand_zooms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <vector>

namespace tolmir {

namespace {

constexpr std::uint64_t key_of(std::uint32_t x, std::uint32_t y) {
    return std::uint64_t{x} << 32 | y;
}
constexpr std::uint32_t x_of(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }
constexpr std::uint32_t y_of(std::uint64_t key) { return static_cast<std::uint32_t>(key); }
/// The key of the ancestor `d` levels up (up to 32, from zoom 32 to zoom 0: the shift is made
/// in 64 bits, where one of 32 is defined).
constexpr std::uint64_t ancestor_key(std::uint64_t key, unsigned d) {
    return key_of(static_cast<std::uint32_t>(std::uint64_t{x_of(key)} >> d),
                  static_cast<std::uint32_t>(std::uint64_t{y_of(key)} >> d));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

/// The listed tiles that no other listed tile covers, per zoom, keys ascending. A listed tile
/// that a shallower listed tile covers adds nothing at any zoom: below the shallower one's zoom
/// both have the same ancestor, above it the shallower one's descendants hold its own.
struct Roots {
    std::array<std::vector<std::uint64_t>, TileList::max_zoom + 1> keys;
    ZoomRange zooms;
};

bool has_listed_ancestor(const TileList& list, std::uint8_t z, std::uint64_t key) {
    for (std::uint8_t level = 0; level < z; ++level) {
        const auto above = list.keys_at(level);
        if (above.empty()) continue;
        const unsigned d = z - level;
        if (std::binary_search(above.begin(), above.end(), ancestor_key(key, d))) {
            return true;
        }
    }
    return false;
}

Roots roots_of(const TileList& list, ZoomRange zooms) {
    Roots roots;
    roots.zooms = zooms;
    for (std::uint8_t z = 0; z <= TileList::max_zoom; ++z) {
        for (const auto key : list.keys_at(z)) {
            if (!has_listed_ancestor(list, z, key)) roots.keys[z].push_back(key);
        }
        roots.keys[z].shrink_to_fit();
    }
    return roots;
}

/// A square of tiles at the zoom being walked: columns x_lo..x_hi, rows y_lo..y_hi.
struct Square {
    std::uint32_t x_lo, x_hi, y_lo, y_hi;
};

/// The distinct ancestors at zoom z of the roots deeper than z, keys ascending.
std::vector<std::uint64_t> ancestors_at(const Roots& roots, std::uint8_t z) {
    std::vector<std::uint64_t> keys;
    for (unsigned level = z + 1u; level <= TileList::max_zoom; ++level) {
        const unsigned d = level - z;
        for (const auto key : roots.keys[level]) keys.push_back(ancestor_key(key, d));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

/// The squares of zoom z, disjoint (the roots cover none of each other), ordered by first
/// column, then first row.
std::vector<Square> squares_at(const Roots& roots, std::uint8_t z) {
    std::vector<Square> squares;
    for (unsigned level = 0; level <= z; ++level) {
        const unsigned d = z - level;
        for (const auto key : roots.keys[level]) {
            const std::uint32_t x = x_of(key) << d, y = y_of(key) << d, side = 1u << d;
            squares.push_back({x, x + (side - 1), y, y + (side - 1)});
        }
    }
    for (const auto key : ancestors_at(roots, z)) {
        squares.push_back({x_of(key), x_of(key), y_of(key), y_of(key)});
    }
    std::sort(squares.begin(), squares.end(), [](const Square& a, const Square& b) {
        return a.x_lo != b.x_lo ? a.x_lo < b.x_lo : a.y_lo < b.y_lo;
    });
    return squares;
}

std::uint64_t count_of(const Roots& roots, std::uint8_t z) {
    std::uint64_t count = ancestors_at(roots, z).size();
    for (unsigned level = 0; level <= z; ++level) {
        const std::uint64_t per_root = std::uint64_t{1} << (2 * (z - level));
        for (std::size_t i = 0; i < roots.keys[level].size(); ++i) {
            count = saturating_add(count, per_root);
        }
    }
    return count;
}

/// Sweeps the columns of each zoom: the squares that hold the column are kept by first row, and
/// the column's runs are their rows, touching ones joined.
class ExpandedCursor final : public RunCursor {
  public:
    explicit ExpandedCursor(std::shared_ptr<const Roots> roots)
        : m_roots(std::move(roots)), m_z(m_roots->zooms.min) {
        m_squares = squares_at(*m_roots, m_z);
    }

    bool next(ColumnRun& run) override {
        while (m_next_out == m_out.size()) {
            if (!fill_column()) return false;
        }
        run = m_out[m_next_out++];
        return true;
    }

  private:
    bool next_zoom() {
        if (m_z >= m_roots->zooms.max) return false;
        ++m_z;
        m_squares = squares_at(*m_roots, m_z);
        m_next_square = 0;
        return true;
    }

    // The runs of the next column that has any; false at the end of the plan.
    bool fill_column() {
        m_out.clear();
        m_next_out = 0;
        while (m_active.empty() && m_next_square == m_squares.size()) {
            if (!next_zoom()) return false;
        }
        if (m_active.empty()) m_column = m_squares[m_next_square].x_lo;
        const auto first = m_next_square;
        while (m_next_square < m_squares.size() && m_squares[m_next_square].x_lo == m_column) {
            ++m_next_square;
        }
        if (first != m_next_square) {
            m_merged.clear();
            std::merge(m_active.begin(), m_active.end(), m_squares.begin() + first,
                       m_squares.begin() + m_next_square, std::back_inserter(m_merged),
                       [](const Square& a, const Square& b) { return a.y_lo < b.y_lo; });
            m_active.swap(m_merged);
        }
        std::size_t kept = 0;
        for (const auto& square : m_active) {
            if (!m_out.empty() && m_out.back().y_hi + 1 == square.y_lo) {
                m_out.back().y_hi = square.y_hi;
            } else {
                m_out.push_back({m_z, m_column, square.y_lo, square.y_hi});
            }
            if (square.x_hi > m_column) m_active[kept++] = square;
        }
        m_active.resize(kept);
        ++m_column;
        return true;
    }

    std::shared_ptr<const Roots> m_roots;
    std::uint8_t m_z;
    std::vector<Square> m_squares;  // of zoom m_z, by first column
    std::size_t m_next_square = 0;
    std::vector<Square> m_active;  // those holding m_column, by first row
    std::vector<Square> m_merged;
    std::uint32_t m_column = 0;
    std::vector<ColumnRun> m_out;  // the runs of the last column
    std::size_t m_next_out = 0;
};

class ExpandedTiles final : public TileSet {
  public:
    explicit ExpandedTiles(std::shared_ptr<const Roots> roots) : m_roots(std::move(roots)) {
        for (auto z = m_roots->zooms.min; z <= m_roots->zooms.max; ++z) {
            m_counts[z] = count_of(*m_roots, z);
            m_total = saturating_add(m_total, m_counts[z]);
        }
    }

    std::uint64_t count() const override { return m_total; }
    std::uint64_t count_at(std::uint8_t z) const override {
        return z < m_counts.size() ? m_counts[z] : 0;
    }
    std::unique_ptr<RunCursor> runs() const override {
        return std::make_unique<ExpandedCursor>(m_roots);
    }
    // Every listed tile is in the grid, and so are its ancestors and descendants.
    OffGrid off_grid_at(std::uint8_t, std::uint64_t) const override { return {}; }

  private:
    std::shared_ptr<const Roots> m_roots;
    std::array<std::uint64_t, max_expand_zoom + 1> m_counts{};
    std::uint64_t m_total = 0;
};

Result<std::uint8_t> parse_zoom(std::string_view text, std::string_view whole) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        value > max_expand_zoom) {
        return tl::unexpected(Error(fmt::format("\"{}\": \"{}\" is not a zoom from 0 to {}", whole,
                                                text, max_expand_zoom)));
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

Result<ZoomRange> parse_zoom_range(std::string_view text) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) {
        return tl::unexpected(Error(fmt::format("\"{}\": expected MIN-MAX, like 10-18", text)));
    }
    auto min = parse_zoom(text.substr(0, dash), text);
    if (!min) return tl::unexpected(std::move(min.error()));
    auto max = parse_zoom(text.substr(dash + 1), text);
    if (!max) return tl::unexpected(std::move(max.error()));
    if (*min > *max) {
        return tl::unexpected(Error(fmt::format("\"{}\": MIN must not be above MAX", text)));
    }
    return ZoomRange{*min, *max};
}

std::unique_ptr<TileSet> expanded_tiles(const TileList& list, ZoomRange zooms) {
    zooms.max = std::min(zooms.max, max_expand_zoom);
    zooms.min = std::min(zooms.min, zooms.max);
    return std::make_unique<ExpandedTiles>(std::make_shared<const Roots>(roots_of(list, zooms)));
}

}  // namespace tolmir
