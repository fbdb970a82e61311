#include "tolmir/seed/walk.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>

#include "tolmir/core/files.hpp"
#include "tolmir/core/tile_body.hpp"

namespace tolmir {

namespace {

constexpr std::uint32_t rows_per_chunk = 256;
// The buffer of rowless files read is kept for the next one up to this size.
constexpr std::size_t kept_body_bytes = std::size_t{1} << 20;

}  // namespace

PlanRows::PlanRows(const LayerState& layer, std::unique_ptr<RunCursor> plan)
    : m_layer(layer), m_cursor(std::move(plan)) {}

bool PlanRows::advance() {
    if (m_in_run && m_y < m_run.y_hi) {
        ++m_y;
        if (m_y > m_chunk_hi) load_chunk(m_y);
        return true;
    }
    if (!m_cursor.next(m_run)) {
        m_in_run = false;
        return false;
    }
    m_in_run = true;
    set_column(m_run.z, m_run.x);
    m_y = m_run.y_lo;
    load_chunk(m_y);
    return true;
}

void PlanRows::set_column(std::uint8_t z, std::uint32_t x) {
    m_column.clear();
    m_layer.append_column_dir(m_column, z, x);
    m_column += '/';
    m_column.reserve(m_column.size() + 16);
    m_column_size = m_column.size();
}

// Reads the rows of the chunk starting at `y0` and whether the column's directory exists.
void PlanRows::load_chunk(std::uint64_t y0) {
    const auto y1 = std::min<std::uint64_t>(m_run.y_hi, y0 + rows_per_chunk - 1);
    m_chunk_hi = y1;
    m_rows.clear();
    m_next_row = 0;
    m_ranged = m_layer.db
                   ->with([&](Db& db) {
                       return get_tile_rows(db, m_run.z, m_run.x, static_cast<std::uint32_t>(y0),
                                            static_cast<std::uint32_t>(y1), m_rows);
                   })
                   .has_value();
    if (!m_ranged) m_rows.clear();
    // With no directory for the column, no tile of it can be on disk: no status call per
    // tile. Anything else than "missing" falls back to the status call of each tile.
    struct stat st {};
    m_column.resize(m_column_size);
    m_column_missing = ::stat(m_column.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::optional<TileMeta> PlanRows::row() {
    const TileId tile = this->tile();
    if (!m_ranged) {
        auto meta = m_layer.db->with([&](Db& db) { return get_tile_meta(db, tile); });
        return meta ? *meta : std::nullopt;  // an error counts as no row
    }
    while (m_next_row < m_rows.size() && m_rows[m_next_row].y < tile.y) ++m_next_row;
    if (m_next_row < m_rows.size() && m_rows[m_next_row].y == tile.y) return m_rows[m_next_row];
    return std::nullopt;
}

const std::string& PlanRows::file_path() {
    m_column.resize(m_column_size);
    LayerState::append_tile_name(m_column, static_cast<std::uint32_t>(m_y));
    return m_column;
}

// A fresh row skips the tile; a regular file at its path skips it too, and its row is to be
// created or renewed with the file's size (in `on_disk`); otherwise it is fetched. A refresh
// fetches every tile that is not fresh; a forced one every tile. The status calls never follow
// a link: a link, a FIFO, a device or a directory at the path is fetched over. A file with a
// row is taken by its status alone, a file without one only when it is whole, as a file cut
// short has lost its row; with revalidation, only such files are offered for a conditional
// request, so that a 304 never renews the row of a damaged one.
Walk::Decided Walk::decide() {
    const auto meta = m_plan.row();
    if (!m_rules.force && meta && m_layer.is_fresh(*meta, m_rules.ttl_secs)) {
        return {Decision::fresh, std::nullopt};
    }
    if (m_plan.column_missing()) return {Decision::fetch, std::nullopt};
    const bool refresh = m_rules.refresh || m_rules.force;
    if (refresh && !m_rules.revalidate) return {Decision::fetch, std::nullopt};

    const char* path = m_plan.file_path().c_str();
    struct stat st {};
    if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return {Decision::fetch, std::nullopt};
    if (refresh) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (meta) {
            return {Decision::fetch, meta->file_size == size ? std::optional(size) : std::nullopt};
        }
        return {Decision::fetch, whole_file_size()};
    }
    if (!meta) {
        const auto whole = whole_file_size();
        return {whole ? Decision::on_disk : Decision::fetch, whole};
    }
    // The second status call of the rule: its size, or 0 when it cannot be read.
    std::uint64_t size = 0;
    if (::lstat(path, &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    return {Decision::on_disk, size};
}

// Read through the column's directory, opened without following a link at its zoom or column,
// and by name without following one there either: what is read is what the walk saw.
std::optional<std::uint64_t> Walk::whole_file_size() {
    const TileId tile = m_plan.tile();
    if (!m_column || m_column->first != tile.z || m_column->second != tile.x) {
        m_column.emplace(tile.z, tile.x);
        auto opened = open_column_dir(m_layer.cache_dir, tile.z, tile.x);
        m_column_fd = opened ? std::move(*opened) : UniqueFd();
    }
    if (!m_column_fd) return std::nullopt;
    m_name.clear();
    LayerState::append_tile_name(m_name, tile.y);
    const auto max_bytes = static_cast<std::size_t>(
        std::min<std::uint64_t>(m_rules.max_file_bytes, std::numeric_limits<std::size_t>::max()));
    const bool read =
        read_regular_at(m_column_fd.get(), m_name.c_str(), m_body, max_bytes).has_value();
    std::optional<std::uint64_t> size;
    if (read && tile_body_is_whole(m_body)) size = m_body.size();
    // A large body is not kept for the next rowless file, which is seldom near.
    if (m_body.capacity() > kept_body_bytes) m_body = TileBody();
    return size;
}

}  // namespace tolmir
