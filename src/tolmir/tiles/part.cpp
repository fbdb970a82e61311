#include "tolmir/tiles/part.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace tolmir {

namespace {

// k * T / n needs up to 128 bits before the division.
__extension__ using u128 = unsigned __int128;

std::uint64_t share_start(std::uint64_t k, std::uint64_t total, std::uint64_t n) {
    return static_cast<std::uint64_t>(u128{k} * total / n);
}

// Yields the runs of the plan's walk that fall between two positions, cutting the runs at
// the ends.
class PartCursor final : public RunCursor {
  public:
    PartCursor(std::unique_ptr<RunCursor> plan, std::uint64_t begin, std::uint64_t end)
        : m_plan(std::move(plan)), m_begin(begin), m_end(end) {}

    bool next(ColumnRun& run) override {
        while (m_at < m_begin) {
            if (!m_plan->next(run)) return false;
            if (run.size() <= m_begin - m_at) {
                m_at += run.size();
                continue;
            }
            run.y_lo += static_cast<std::uint32_t>(m_begin - m_at);
            m_at = m_begin;
            return take(run);
        }
        if (m_at >= m_end || !m_plan->next(run)) return false;
        return take(run);
    }

    // The plan's cursor passes over what it can, and the part takes its share of that: none
    // before its start, and nothing past its end, where it ends anyway.
    std::uint64_t skip_off_grid() override {
        if (m_at >= m_end) return 0;
        const std::uint64_t skipped = m_plan->skip_off_grid();
        if (skipped == 0) return 0;
        const std::uint64_t from = std::max(m_at, m_begin);
        m_at = skipped >= m_end - m_at ? m_end : m_at + skipped;
        return m_at > from ? m_at - from : 0;
    }

  private:
    bool take(ColumnRun& run) {
        if (m_at >= m_end) return false;
        if (run.size() > m_end - m_at) {
            run.y_hi = static_cast<std::uint32_t>(run.y_lo + (m_end - m_at) - 1);
        }
        m_at += run.size();
        return true;
    }

    std::unique_ptr<RunCursor> m_plan;
    std::uint64_t m_begin;
    std::uint64_t m_end;
    std::uint64_t m_at = 0;  // position in the plan's walk of the next tile
};

class PartTiles final : public TileSet {
  public:
    PartTiles(std::shared_ptr<const TileSet> plan, std::uint64_t k, std::uint64_t n)
        : m_plan(std::move(plan)) {
        const std::uint64_t total = m_plan->count();
        m_begin = share_start(k, total, n);
        m_end = share_start(k + 1, total, n);
        // Where each zoom's tiles start in the walk (a count that saturates makes later
        // zooms start at the end).
        std::uint64_t at = 0;
        for (int z = 0; z <= 255; ++z) {
            const std::uint64_t tiles = m_plan->count_at(static_cast<std::uint8_t>(z));
            const std::uint64_t zoom_end = tiles > total - at ? total : at + tiles;
            m_starts[static_cast<std::size_t>(z)] = at;
            m_counts[static_cast<std::size_t>(z)] =
                std::min(zoom_end, m_end) > std::max(at, m_begin)
                    ? std::min(zoom_end, m_end) - std::max(at, m_begin)
                    : 0;
            at = zoom_end;
        }
    }

    std::uint64_t count() const override { return m_end - m_begin; }
    std::uint64_t count_at(std::uint8_t z) const override { return m_counts[z]; }
    std::unique_ptr<RunCursor> runs() const override {
        return std::make_unique<PartCursor>(m_plan->runs(), m_begin, m_end);
    }
    // The part's tiles of zoom z are those of the plan's zoom from an offset on.
    OffGrid off_grid_at(std::uint8_t z, std::uint64_t first) const override {
        if (m_counts[z] == 0) return {};
        const std::uint64_t offset = std::max(m_starts[z], m_begin) - m_starts[z];
        const OffGrid before = m_plan->off_grid_at(z, offset);
        const OffGrid through = m_plan->off_grid_at(z, offset + std::min(first, m_counts[z]));
        return OffGrid{through.east - before.east, through.south - before.south};
    }

  private:
    std::shared_ptr<const TileSet> m_plan;
    std::uint64_t m_begin = 0;
    std::uint64_t m_end = 0;
    std::uint64_t m_counts[256] = {};
    std::uint64_t m_starts[256] = {};  // where each zoom's tiles start in the plan's walk
};

std::optional<std::uint64_t> whole_number(std::string_view s, bool& too_large) {
    if (s.empty() ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc::result_out_of_range) too_large = true;
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

Result<Part> parse_part(std::string_view text) {
    const std::size_t slash = text.find('/');
    bool too_large = false;
    std::optional<std::uint64_t> k;
    std::optional<std::uint64_t> n;
    if (slash != std::string_view::npos) {
        k = whole_number(text.substr(0, slash), too_large);
        n = whole_number(text.substr(slash + 1), too_large);
    }
    if (too_large) return fail(fmt::format("{:?}: a number is too large", text));
    if (!k || !n) {
        return fail(fmt::format("{:?} is not K/N, two whole numbers such as 0/4", text));
    }
    if (*n == 0) return fail(fmt::format("{:?}: N must be at least 1", text));
    if (*k >= *n) return fail(fmt::format("{:?}: K must be below N (parts count from 0)", text));
    return Part{*k, *n};
}

std::unique_ptr<TileSet> part_of(std::shared_ptr<const TileSet> plan, std::uint64_t k,
                                 std::uint64_t n) {
    return std::make_unique<PartTiles>(std::move(plan), k, n);
}

}  // namespace tolmir
