#include "tolmir/tiles/tile_set.hpp"

#include <algorithm>
#include <limits>

namespace tolmir {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return b > u64_max - a ? u64_max : a + b;
}

// Columns and rows of zoom z are numbered below this; from zoom 32 on every 32-bit number is.
std::uint64_t grid_size(std::uint8_t z) {
    return z < 32 ? std::uint64_t{1} << z : std::uint64_t{1} << 32;
}

// How many of lo..hi (both included) lie below `n`.
std::uint64_t below(std::uint32_t lo, std::uint32_t hi, std::uint64_t n) {
    return lo >= n ? 0 : std::min<std::uint64_t>(hi, n - 1) - lo + 1;
}

// One run per column of each zoom's rectangle, zoom by zoom, column by column.
class BoxCursor final : public RunCursor {
  public:
    explicit BoxCursor(const SeedConfig& seed) : m_seed(seed), m_z(seed.min_zoom) {
        m_done = seed.min_zoom > seed.max_zoom;
        if (!m_done) enter_zoom();
    }

    bool next(ColumnRun& run) override {
        if (m_done) return false;
        run = ColumnRun{m_rect.z, static_cast<std::uint32_t>(m_x), m_rect.y_lo, m_rect.y_hi};
        if (m_x < m_rect.x_hi) {
            ++m_x;
        } else if (m_z < m_seed.max_zoom) {
            ++m_z;
            enter_zoom();
        } else {
            m_done = true;
        }
        return true;
    }

    // Every column of the rectangle has the same rows: once a column or the rows lie past
    // the grid's edge, so does the rest of the zoom.
    std::uint64_t skip_off_grid() override {
        if (m_done) return 0;
        const std::uint64_t n = grid_size(m_rect.z);
        if (m_x < n && m_rect.y_lo < n) return 0;
        const std::uint64_t columns = std::uint64_t{m_rect.x_hi} - m_x + 1;
        const std::uint64_t tiles =
            m_rect.rows() > u64_max / columns ? u64_max : columns * m_rect.rows();
        if (m_z < m_seed.max_zoom) {
            ++m_z;
            enter_zoom();
        } else {
            m_done = true;
        }
        return tiles;
    }

  private:
    void enter_zoom() {
        m_rect = TileRect::at(m_seed, static_cast<std::uint8_t>(m_z));
        m_x = m_rect.x_lo;
    }

    SeedConfig m_seed;
    // An int, so that a max_zoom of 255 ends the walk instead of wrapping.
    int m_z;
    TileRect m_rect;
    std::uint64_t m_x = 0;
    bool m_done = false;
};

class BoxTiles final : public TileSet {
  public:
    explicit BoxTiles(const SeedConfig& seed) : m_seed(seed) {}

    std::uint64_t count() const override { return count_tiles(m_seed); }

    std::uint64_t count_at(std::uint8_t z) const override {
        if (z < m_seed.min_zoom || z > m_seed.max_zoom) return 0;
        const TileRect rect = TileRect::at(m_seed, z);
        if (rect.rows() > std::numeric_limits<std::uint64_t>::max() / rect.columns()) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        return rect.columns() * rect.rows();
    }

    std::unique_ptr<RunCursor> runs() const override { return std::make_unique<BoxCursor>(m_seed); }

    // The walk takes the rectangle column by column; in each column the rows in the grid come
    // first, and the columns in the grid come before the others.
    OffGrid off_grid_at(std::uint8_t z, std::uint64_t first) const override {
        if (z < m_seed.min_zoom || z > m_seed.max_zoom) return {};
        const TileRect rect = TileRect::at(m_seed, z);
        const std::uint64_t n = grid_size(z);
        const std::uint64_t rows = rect.rows();
        const std::uint64_t columns_in = below(rect.x_lo, rect.x_hi, n);
        const std::uint64_t rows_in = below(rect.y_lo, rect.y_hi, n);
        const std::uint64_t whole = first / rows;  // whole columns among the first tiles
        const std::uint64_t in_columns = std::min(whole, columns_in);
        const std::uint64_t in_grid =
            in_columns * rows_in + (whole < columns_in ? std::min(first % rows, rows_in) : 0);
        const std::uint64_t east = first > columns_in * rows ? first - columns_in * rows : 0;
        return OffGrid{east, first - in_grid - east};
    }

  private:
    SeedConfig m_seed;
};

}  // namespace

std::uint64_t OffGrid::total() const { return add_saturating(east, south); }

bool GridCursor::next(ColumnRun& run) {
    for (;;) {
        m_passed_over = add_saturating(m_passed_over, m_plan->skip_off_grid());
        if (!m_plan->next(run)) return false;
        const std::uint64_t n = grid_size(run.z);
        if (run.x >= n || run.y_lo >= n) {
            m_passed_over = add_saturating(m_passed_over, run.size());
            continue;
        }
        if (run.y_hi >= n) {
            m_passed_over = add_saturating(m_passed_over, run.y_hi - (n - 1));
            run.y_hi = static_cast<std::uint32_t>(n - 1);
        }
        return true;
    }
}

OffGrid off_grid(const TileSet& set) {
    OffGrid all;
    for (int z = 0; z <= 255; ++z) {
        const auto zoom = static_cast<std::uint8_t>(z);
        const OffGrid here = set.off_grid_at(zoom, set.count_at(zoom));
        all.east = add_saturating(all.east, here.east);
        all.south = add_saturating(all.south, here.south);
    }
    return all;
}

std::unique_ptr<TileSet> box_tiles(const SeedConfig& seed) {
    return std::make_unique<BoxTiles>(seed);
}

}  // namespace tolmir
