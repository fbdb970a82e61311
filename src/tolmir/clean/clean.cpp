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

// A step looks at no more than this many tiles per row it deletes, so that a plan of tiles
// that are not cached still lets the caller in now and then.
constexpr std::size_t looked_per_batch_row = 16;

}  // namespace

Cleaner::Cleaner(const LayerState& layer, std::unique_ptr<RunCursor> runs, CleanOptions options)
    : m_layer(layer), m_plan(layer, std::move(runs)), m_options(options) {
    m_options.batch = std::max<std::size_t>(m_options.batch, 1);
    m_pending.reserve(m_options.batch);
}

bool Cleaner::step() {
    if (m_done) return false;
    for (std::size_t looked = 0;
         m_pending.size() < m_options.batch && looked < m_options.batch * looked_per_batch_row;
         ++looked) {
        if (!m_plan.advance()) {
            flush();
            m_totals.absent += m_plan.off_grid();  // outside the grid: never cached
            m_done = true;
            return false;
        }
        consider(m_plan.tile());
    }
    flush();
    return true;
}

bool Cleaner::file_exists() {
    if (m_plan.column_missing()) return false;
    struct stat st {};
    return ::lstat(m_plan.file_path().c_str(), &st) == 0;
}

// Decides a tile: counted at once when there is nothing to remove, otherwise queued for the
// batch.
void Cleaner::consider(const TileId& tile) {
    const auto row = m_plan.row();
    const bool column_missing = m_plan.column_missing();
    if (m_options.fetched_before) {
        if (!row) {
            ++(file_exists() ? m_totals.kept : m_totals.absent);
            return;
        }
        if (row->fetched_at >= *m_options.fetched_before) {
            ++m_totals.kept;
            return;
        }
    }
    if (!row && column_missing) {
        ++m_totals.absent;
        return;
    }
    if (m_options.dry_run) {
        ++(row || file_exists() ? m_totals.removed : m_totals.absent);
        return;
    }
    m_pending.push_back({tile, row.has_value(), !column_missing});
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
