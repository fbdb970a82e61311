/*
 * Walks the tiles of a configured box and counts them without listing them. The set keeps a copy
 * of the config, and each call to runs() makes an independent cursor with its own copy, so a
 * cursor may outlive its set. The cursor and count_at both take their rectangles from
 * TileRect::at.
 */
#include "tolmir/seeder/tile_set.hpp"

#include <limits>

namespace tolmir::tiles {

namespace {

// One run per column of each zoom's rectangle, zoom by zoom, column by column.
class BoxCursor final : public RunCursor {
  public:
    explicit BoxCursor(const SeedConfig& seed) : m_seed(seed), m_z(seed.min_zoom) {
        // An inverted zoom range is an empty plan: no rectangle is computed and the first next()
        // returns false.
        m_done = seed.min_zoom > seed.max_zoom;
        if (!m_done) enter_zoom();
    }

    bool next(ColumnRun& run) override {
        if (m_done) return false;
        run = ColumnRun{m_rect.z, static_cast<std::uint32_t>(m_x), m_rect.y_lo, m_rect.y_hi};
        // The position moves on only after the run is filled in, and x_hi is included: columns 3
        // to 5 give three runs before the next zoom.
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
        // Dividing first detects a product over 64 bits without computing it; columns() must not
        // be zero here.
        if (rect.rows() > std::numeric_limits<std::uint64_t>::max() / rect.columns()) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        return rect.columns() * rect.rows();
    }

    std::unique_ptr<RunCursor> runs() const override { return std::make_unique<BoxCursor>(m_seed); }

  private:
    SeedConfig m_seed;
};

}  // namespace

std::unique_ptr<TileSet> box_tiles(const SeedConfig& seed) {
    return std::make_unique<BoxTiles>(seed);
}

}  // namespace tolmir::tiles
