#include "tolmir/store/plan_rows.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "tolmir/core/files.hpp"

namespace tolmir {

namespace {

constexpr std::uint32_t rows_per_chunk = 256;

// Whether the directory `fd` was removed: nothing can be created or found in it any more.
bool removed(const UniqueFd& fd) {
    struct stat st {};
    return ::fstat(fd.get(), &st) == 0 && st.st_nlink == 0;
}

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

// Reads the rows of the chunk starting at `y0`; the column's directory is opened again when it
// is asked for.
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
    m_column_opened = false;
    m_column_fd.reset();
}

// With no directory for the column, no tile of it can be on disk: no status call per tile. A
// directory that cannot be opened otherwise leaves every tile to be fetched.
bool PlanRows::column_missing() {
    if (!m_column_opened) {
        m_column_opened = true;
        const int err = open_column();
        m_column_missing = err == ENOENT || err == ENOTDIR || err == ELOOP;
        m_column_linked = err == ELOOP;
    }
    return m_column_missing;
}

int PlanRows::column_fd() {
    column_missing();
    return m_column_fd.get();
}

// Opens the current column's directory into m_column_fd, by its name in the zoom's, and that
// by its name in the layer's (which may be a link, as the configuration names it): 0 or the
// errno, ELOOP for a link at the zoom or the column. The zoom's directory stays open for the
// columns after; one kept open that was removed since (the cache cleared by hand) is opened
// again.
int PlanRows::open_column() {
    m_column_fd.reset();
    char name[16];
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!m_layer_fd) {
            int fd;
            do {
                fd = ::open(m_layer.cache_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0) return errno;
            m_layer_fd.reset(fd);
        }
        if (!m_zoom_fd || m_zoom != m_run.z) {
            m_zoom_fd.reset();
            *fmt::format_to_n(name, sizeof name - 1, "{}", unsigned{m_run.z}).out = '\0';
            auto zoom = open_dir_at(m_layer_fd.get(), name);
            if (!zoom) {
                if (zoom.error() != ENOENT || attempt > 0 || !removed(m_layer_fd)) {
                    return zoom.error();
                }
                m_layer_fd.reset();
                continue;
            }
            m_zoom_fd = std::move(*zoom);
            m_zoom = m_run.z;
        }
        *fmt::format_to_n(name, sizeof name - 1, "{}", m_run.x).out = '\0';
        auto column = open_dir_at(m_zoom_fd.get(), name);
        if (column) {
            m_column_fd = std::move(*column);
            return 0;
        }
        if (column.error() != ENOENT || attempt > 0 || !removed(m_zoom_fd)) return column.error();
        m_zoom_fd.reset();
        if (removed(m_layer_fd)) m_layer_fd.reset();
    }
    return ENOENT;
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

const char* PlanRows::file_name() { return file_path().c_str() + m_column_size; }

}  // namespace tolmir
