#include "tolmir/clean/clean.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tolmir/store/row_batch.hpp"

namespace tolmir {

namespace {

// The rows of a column are read with one range query per chunk, as the seed's walk does.
constexpr std::uint32_t rows_per_chunk = 256;
// A step looks at no more than this many tiles per row it deletes, so that a plan of tiles
// that are not cached still lets the caller in now and then.
constexpr std::size_t looked_per_batch_row = 16;

}  // namespace

Cleaner::Cleaner(const LayerState& layer, std::unique_ptr<RunCursor> runs, CleanOptions options)
    : m_layer(layer), m_cursor(std::move(runs)), m_options(options) {
    m_options.batch = std::max<std::size_t>(m_options.batch, 1);
    m_pending.reserve(m_options.batch);
}

bool Cleaner::step() {
    if (m_done) return false;
    TileId tile;
    for (std::size_t looked = 0;
         m_pending.size() < m_options.batch && looked < m_options.batch * looked_per_batch_row;
         ++looked) {
        if (!next_tile(tile)) {
            flush();
            m_totals.absent += m_cursor.passed_over();  // outside the grid: never cached
            m_done = true;
            return false;
        }
        consider(tile);
    }
    flush();
    return true;
}

bool Cleaner::next_tile(TileId& tile) {
    if (m_in_run && m_y < m_run.y_hi) {
        ++m_y;
    } else if (m_cursor.next(m_run)) {
        m_in_run = true;
        m_y = m_run.y_lo;
        open_column(m_run);
    } else {
        m_in_run = false;
        return false;
    }
    if (!m_rows_loaded || m_y > m_rows_hi) load_rows(static_cast<std::uint32_t>(m_y));
    tile = TileId{m_run.z, m_run.x, static_cast<std::uint32_t>(m_y)};
    return true;
}

void Cleaner::open_column(const ColumnRun& run) {
    m_column.clear();
    m_layer.append_column_dir(m_column, run.z, run.x);
    m_column += '/';
    struct stat st {};
    m_column_missing = ::stat(m_column.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    m_rows_loaded = false;
}

// A failed range read is taken as no rows: those tiles' files are then removed without them,
// which a later seed mends, and their rows stay.
void Cleaner::load_rows(std::uint32_t y) {
    const auto last = std::min<std::uint64_t>(m_run.y_hi, std::uint64_t{y} + rows_per_chunk - 1);
    m_rows.clear();
    m_next_row = 0;
    m_rows_hi = last;
    m_rows_loaded = true;
    const auto read = m_layer.db->with([&](Db& db) {
        return get_tile_rows(db, m_run.z, m_run.x, y, static_cast<std::uint32_t>(last), m_rows);
    });
    if (!read) m_rows.clear();
}

std::optional<TileMeta> Cleaner::row_of(std::uint32_t y) {
    while (m_next_row < m_rows.size() && m_rows[m_next_row].y < y) ++m_next_row;
    if (m_next_row < m_rows.size() && m_rows[m_next_row].y == y) return m_rows[m_next_row];
    return std::nullopt;
}

bool Cleaner::file_exists(const TileId& tile) {
    if (m_column_missing) return false;
    m_path = m_column;
    LayerState::append_tile_name(m_path, tile.y);
    struct stat st {};
    return ::lstat(m_path.c_str(), &st) == 0;
}

// Decides a tile: counted at once when there is nothing to remove, otherwise queued for the
// batch.
void Cleaner::consider(const TileId& tile) {
    const auto row = row_of(tile.y);
    if (m_options.fetched_before) {
        if (!row) {
            ++(file_exists(tile) ? m_totals.kept : m_totals.absent);
            return;
        }
        if (row->fetched_at >= *m_options.fetched_before) {
            ++m_totals.kept;
            return;
        }
    }
    if (!row && m_column_missing) {
        ++m_totals.absent;
        return;
    }
    if (m_options.dry_run) {
        ++(row || file_exists(tile) ? m_totals.removed : m_totals.absent);
        return;
    }
    m_pending.push_back({tile, row.has_value(), !m_column_missing});
}

void Cleaner::fail(std::uint64_t tiles, const std::string& error) {
    m_totals.failed += tiles;
    if (m_totals.first_error.empty()) m_totals.first_error = error;
}

// Rows first, in one transaction, then the files of the rows that are gone (and of the tiles
// that had none).
void Cleaner::flush() {
    if (m_pending.empty()) return;
    m_row_tiles.clear();
    for (const auto& pending : m_pending) {
        if (pending.has_row) m_row_tiles.push_back(pending.tile);
    }
    const auto deleted =
        m_layer.db->with([&](Db& db) { return delete_tile_rows(db, m_row_tiles); });
    if (!deleted) {
        fail(m_row_tiles.size(), deleted.error().message);
        std::erase_if(m_pending, [](const Pending& pending) { return pending.has_row; });
    }
    unlink_files();
    m_pending.clear();
    remove_empty_directories();
}

void Cleaner::unlink_files() {
    for (const auto& pending : m_pending) {
        const auto& tile = pending.tile;
        if (!pending.may_have_file) {
            ++m_totals.removed;
            continue;
        }
        m_path.clear();
        m_layer.append_column_dir(m_path, tile.z, tile.x);
        m_path += '/';
        LayerState::append_tile_name(m_path, tile.y);
        if (::unlink(m_path.c_str()) == 0) {
            ++m_totals.removed;
            if (m_emptied.empty() || m_emptied.back() != std::pair(tile.z, tile.x)) {
                m_emptied.emplace_back(tile.z, tile.x);
            }
        } else if (errno == ENOENT || errno == ENOTDIR) {
            ++(pending.has_row ? m_totals.removed : m_totals.absent);
        } else {
            fail(1, fmt::format("{}: {}", m_path, std::strerror(errno)));
        }
    }
}

// A directory that is not empty stays: rmdir refuses it, and that is the whole test.
void Cleaner::remove_empty_directories() {
    for (const auto& [z, x] : m_emptied) {
        m_path.clear();
        m_layer.append_column_dir(m_path, z, x);
        if (::rmdir(m_path.c_str()) != 0) continue;
        m_path.resize(m_path.rfind('/'));  // the zoom's directory
        ::rmdir(m_path.c_str());
    }
    m_emptied.clear();
}

}  // namespace tolmir
