#include "tolmir/clean/clean.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <thread>
#include <tuple>

#include "tolmir/core/files.hpp"
#include "tolmir/store/row_batch.hpp"

// How a batch goes, and why it is safe beside another writer of the same tiles (a seed, or the
// tile server storing a tile again). A writer puts a complete new file at the tile's name (a
// new entry, renamed or linked over the old one) and records its row only after that. The
// danger is a file removed whose row is still to come: that row would be fresh without a file,
// and seeds would skip the tile until it is stale. So:
//   1. consider: the row is read, and a status call (following no link) looks at the file,
//      before anything is deleted;
//   2. flush: each row is deleted only while it holds the fetched_at and file_size read, so a
//      row that a writer renewed meanwhile stays, and so does its file;
//   3. unlink_file: the file is looked at again. It stays when it is not the entry of 1
//      (device, inode, size, modification time: a replaced file is a new entry), or when it
//      was written in a later second than the row's fetched_at, less than writer_grace ago: a
//      writer's file whose row is to come. Once a writer is about (another connection has
//      written to the database during the clean, or a file changed under it), a young file that
//      nothing tells from a writer's (one of the second its row was recorded in, or one without a
//      row) waits `settle`, and goes only if no row came for it meanwhile; and the files that go
//      are renamed to a hidden name first, and the entry renamed is checked once more: one that a
//      writer put in place after the last look is moved back, so no window is left between the
//      check and the removal. Without such a writer, the file is unlinked after the look at once;
//   4. the next batch reads the rows of the removed files' tiles again: a row there while the
//      file is absent was recorded after the removal, by a writer whose file 1-3 took for the
//      old one, and it is deleted as read.
// What is left: a writer whose row comes later than `settle` after its file, for a file that
// 1-3 cannot tell from the old one, and a writer not yet seen (nothing written to the database
// since the clean started, no file changed under it) that replaces a file in the microseconds
// between the look of 3 and the unlink; its row then goes in 4 if it comes within a batch.
// Deleting a row never leaves a row without its file, and rows always go before their files,
// so no crash of the clean does either; a crash between the rename and the unlink leaves a
// hidden temporary file, which --repair removes.

namespace tolmir {

namespace {

// A step looks at no more than this many tiles per row it deletes, so that a plan of tiles
// that are not cached still lets the caller in now and then.
constexpr std::size_t looked_per_batch_row = 16;

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return nanoseconds(t);
}

Cleaner::Look look_of(const struct stat& st) {
    Cleaner::Look look;
    look.err = 0;
    look.dev = st.st_dev;
    look.ino = st.st_ino;
    look.size = st.st_size;
    look.mtime_ns = nanoseconds(st.st_mtim);
    look.mode = st.st_mode;
    return look;
}

// The change time is left out: the rename of the removal changes it.
bool same_entry(const Cleaner::Look& a, const Cleaner::Look& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns &&
           a.mode == b.mode;
}

}  // namespace

Cleaner::Cleaner(const LayerState& layer, std::unique_ptr<RunCursor> runs, CleanOptions options)
    : m_layer(layer), m_plan(layer, std::move(runs)), m_options(options), m_pid(::getpid()) {
    m_options.batch = std::max<std::size_t>(m_options.batch, 1);
    m_pending.reserve(m_options.batch);
    auto version = m_layer.db->with([](Db& db) { return data_version(db); });
    if (version) m_data_version = *version;
}

// A file that changed under the clean: a writer is about, whose rows may be held up (the
// database's lock taken by others, or a row thread behind its file thread) while its files
// keep coming.
void Cleaner::writer_seen() {
    m_others_wrote = true;
    m_writers = true;
}

// Whether another connection committed to the database since the clean started (an error
// counts as yes).
bool Cleaner::others_wrote() {
    if (m_others_wrote) return true;
    auto version = m_layer.db->with([](Db& db) { return data_version(db); });
    m_others_wrote = !version || !m_data_version || *version != *m_data_version;
    return m_others_wrote;
}

bool Cleaner::step() {
    if (m_done) return false;
    for (std::size_t looked = 0;
         m_pending.size() < m_options.batch && looked < m_options.batch * looked_per_batch_row;
         ++looked) {
        if (!m_plan.advance()) {
            flush();
            if (!m_waiting.empty() && !m_totals.out_of_space) {
                // A writer's row has the settling time to come; without another writer, none
                // is to come.
                if (others_wrote()) {
                    const auto due = m_waiting.back().since_ns +
                                     std::chrono::nanoseconds(m_options.settle).count();
                    std::this_thread::sleep_for(std::chrono::nanoseconds(due - now_ns()));
                }
                unlink_waiting(true);
                flush();  // rows recorded after those files went
            }
            m_totals.absent += m_plan.off_grid();  // outside the grid: never cached
            m_done = true;
            return false;
        }
        consider(m_plan.tile());
    }
    flush();
    if (m_totals.out_of_space) m_done = true;
    return !m_done;
}

// The status of a tile's name in its column's directory, opened without following a link at
// the zoom's or the column's name (ELOOP when there is one). A link at the tile's name is an
// entry like any other: unlinkat removes the link, never what it names.
Cleaner::Look Cleaner::look_at(Column& column, const TileId& tile) {
    if (column.err == EBADF || column.z != tile.z || column.x != tile.x) {
        auto opened = open_column_dir(m_layer.cache_dir, tile.z, tile.x);
        column.z = tile.z;
        column.x = tile.x;
        column.err = opened ? 0 : opened.error();
        column.fd = opened ? std::move(*opened) : UniqueFd();
    }
    Look look;
    if (column.err != 0) {
        look.err = column.err == ENOTDIR ? ENOENT : column.err;  // a file at z or x: no tile
        return look;
    }
    m_name.clear();
    LayerState::append_tile_name(m_name, tile.y);
    struct stat st {};
    if (::fstatat(column.fd.get(), m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        look.err = errno == ENOTDIR ? ENOENT : errno;
        return look;
    }
    return look_of(st);
}

// Decides a tile: counted at once when there is nothing to remove (or its column is behind a
// link), otherwise queued for the batch with its row as read and its file as seen.
void Cleaner::consider(const TileId& tile) {
    const auto row = m_plan.row();
    if (m_options.fetched_before && row && row->fetched_at >= *m_options.fetched_before) {
        ++m_totals.kept;
        return;
    }
    const bool may_have_file = !m_plan.column_missing();
    Look look = may_have_file ? look_at(m_column, tile) : Look{};
    if (m_plan.column_behind_link()) look.err = ELOOP;
    if (m_options.fetched_before && !row) {
        ++(look.err == ENOENT ? m_totals.absent : m_totals.kept);
        return;
    }
    if (look.err != 0 && look.err != ENOENT) {
        // The row stays too: a tile server that follows the link still finds its file.
        fail(1,
             look.err == ELOOP
                 ? fmt::format("{}/{}/{}: a symbolic link at the zoom or the column, not followed",
                               m_layer.cache_dir.string(), tile.z, tile.x)
                 : fmt::format("{}/{}/{}/{}.png: {}", m_layer.cache_dir.string(), tile.z, tile.x,
                               tile.y, std::strerror(look.err)));
        return;
    }
    if (!row && !look.present()) {
        ++m_totals.absent;
        return;
    }
    if (m_options.dry_run) {
        ++m_totals.removed;
        return;
    }
    m_pending.push_back({tile, row, look.present(), look});
}

void Cleaner::fail(std::uint64_t tiles, const std::string& error) {
    m_totals.failed += tiles;
    if (m_totals.first_error.empty()) m_totals.first_error = error;
}

// Rows first, in one transaction (with the rows found again for the last batch's files), then
// the files of the rows that went and of the tiles that had none.
void Cleaner::flush() {
    m_now_ns = now_ns();
    m_writers = others_wrote();
    m_rows.clear();
    for (const auto& pending : m_pending) {
        if (pending.row) m_rows.push_back(*pending.row);
    }
    const std::size_t batch_rows = m_rows.size();
    recheck_removed();
    std::vector<bool> gone;
    if (!m_rows.empty()) {
        const auto deleted =
            m_layer.db->with([&](Db& db) { return delete_rows_as_read(db, m_rows, gone); });
        if (!deleted) {
            fail(batch_rows, deleted.error().message);
            std::erase_if(m_pending,
                          [](const Pending& pending) { return pending.row.has_value(); });
            gone.assign(m_rows.size(), false);
            if (deleted.error().sys_errno == ENOSPC || deleted.error().sys_errno == EDQUOT) {
                m_totals.out_of_space = true;
                m_totals.first_error = deleted.error().message;
            }
        }
    }
    m_totals.late_rows += std::count(gone.begin() + batch_rows, gone.end(), true);
    unlink_files(gone);
    m_pending.clear();
    unlink_waiting(false);
    remove_empty_directories();
    m_column = Column();  // a directory may have gone: open it afresh
}

// The rows of the tiles whose files the last batch removed, read again: one that is there
// while its file is absent was recorded after the unlink, and is queued for deletion.
void Cleaner::recheck_removed() {
    // Files unlinked after waiting join the batch's: in walk order again, a column's together.
    std::sort(m_removed.begin(), m_removed.end(), [](const TileId& a, const TileId& b) {
        return std::tie(a.z, a.x, a.y) < std::tie(b.z, b.x, b.y);
    });
    Column column;
    for (std::size_t i = 0; i < m_removed.size();) {
        const TileId first = m_removed[i];
        std::size_t end = i;
        while (end < m_removed.size() && m_removed[end].z == first.z &&
               m_removed[end].x == first.x) {
            ++end;
        }
        m_range.clear();
        const auto read = m_layer.db->with([&](Db& db) {
            return get_tile_rows(db, first.z, first.x, first.y, m_removed[end - 1].y, m_range);
        });
        if (read) {
            auto tile = m_removed.begin() + static_cast<std::ptrdiff_t>(i);
            for (const auto& row : m_range) {
                while (tile->y < row.y && tile + 1 != m_removed.begin() + end) ++tile;
                if (tile->y != row.y) continue;
                if (look_at(column, *tile).err == ENOENT) m_rows.push_back(row);
            }
        }
        i = end;
    }
    m_removed.clear();
}

void Cleaner::unlink_files(const std::vector<bool>& gone) {
    std::size_t row = 0;
    for (const auto& pending : m_pending) {
        if (pending.row && !gone[row++]) {
            ++m_totals.rewritten;  // renewed since it was read: the row and its file stay
        } else if (!pending.may_have_file) {
            ++m_totals.removed;
        } else {
            unlink_file(pending);
        }
    }
}

void Cleaner::unlink_file(const Pending& pending) {
    const auto& tile = pending.tile;
    const Look now = look_at(m_column, tile);
    if (now.err == ENOENT) {
        ++(pending.row ? m_totals.removed : m_totals.absent);
        return;
    }
    if (now.err != 0 || !same_entry(now, pending.look)) {
        ++m_totals.rewritten;  // replaced since the look: the writer's row is to come
        writer_seen();
        return;
    }
    const auto second = now.mtime_ns / 1'000'000'000;
    // Only a regular file can be a writer's tile: anything else goes (or fails) now.
    const bool young =
        S_ISREG(now.mode) &&
        m_now_ns - now.mtime_ns < std::chrono::nanoseconds(m_options.writer_grace).count();
    // The file's times come from a coarse clock, up to a few milliseconds behind the one the
    // row's second was read from: a file of the second before may have been written after it.
    if (young && pending.row && second > pending.row->fetched_at) {
        ++m_totals.rewritten;  // newer than its row: the writer's row is to come
        writer_seen();
    } else if (m_writers && young && (!pending.row || second + 1 >= pending.row->fetched_at)) {
        m_waiting.push_back({tile, pending.row.has_value(), now, m_now_ns});
    } else {
        unlink_now(tile, now, pending.row.has_value());
    }
}

// Removes the file at the tile's name that `look_at` looked at last, if it is still the entry
// `expected`: it is renamed to a hidden name first, and that entry is told by a status call, so
// a file that a writer put in place after the look is never the one that goes. Such a file is
// linked back at the tile's name (unless a newer one is there by then).
void Cleaner::unlink_now(const TileId& tile, const Look& expected, bool had_row) {
    const int dir = m_column.fd.get();
    if (S_ISDIR(expected.mode)) {
        fail(1, fmt::format("{}/{}/{}/{}: {}", m_layer.cache_dir.string(), tile.z, tile.x, m_name,
                            std::strerror(EISDIR)));
        return;
    }
    if (!m_writers) {
        // No other writer: nothing can come between the look and the unlink.
        if (::unlinkat(dir, m_name.c_str(), 0) == 0) {
            removed(tile);
        } else if (errno == ENOENT) {
            ++(had_row ? m_totals.removed : m_totals.absent);
        } else {
            fail(1, fmt::format("{}/{}/{}/{}: {}", m_layer.cache_dir.string(), tile.z, tile.x,
                                m_name, std::strerror(errno)));
        }
        return;
    }
    m_aside.clear();
    fmt::format_to(std::back_inserter(m_aside), ".{}.{}.clean.tmp", m_name, m_pid);
    if (::renameat(dir, m_name.c_str(), dir, m_aside.c_str()) != 0) {
        if (errno == ENOENT) {
            ++(had_row ? m_totals.removed : m_totals.absent);
        } else {
            fail(1, fmt::format("{}/{}/{}/{}: {}", m_layer.cache_dir.string(), tile.z, tile.x,
                                m_name, std::strerror(errno)));
        }
        return;
    }
    struct stat st {};
    const bool same = ::fstatat(dir, m_aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      same_entry(look_of(st), expected);
    if (!same) {
        put_back(dir);
        ++m_totals.rewritten;
        return;
    }
    if (::unlinkat(dir, m_aside.c_str(), 0) != 0) {
        fail(1, fmt::format("{}/{}/{}/{}: {}", m_layer.cache_dir.string(), tile.z, tile.x, m_name,
                            std::strerror(errno)));
        put_back(dir);
        return;
    }
    removed(tile);
}

void Cleaner::removed(const TileId& tile) {
    ++m_totals.removed;
    m_removed.push_back(tile);
    if (m_emptied.empty() || m_emptied.back() != std::pair(tile.z, tile.x)) {
        m_emptied.emplace_back(tile.z, tile.x);
    }
}

// Moves the entry at the hidden name back to the tile's name, unless a newer one is there by
// then (which stays, and the hidden one goes).
void Cleaner::put_back(int dir) {
    if (::renameat2(dir, m_aside.c_str(), dir, m_name.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) {
        ::unlinkat(dir, m_aside.c_str(), 0);
    } else if (errno == EINVAL) {  // a file system without the flag
        ::renameat(dir, m_aside.c_str(), dir, m_name.c_str());
    }
}

// The files that waited for a writer's row: the ones that waited `settle` (or every one), and
// the oldest beyond `max_waiting` once it has. A row there now is the writer's, for the file.
void Cleaner::unlink_waiting(bool all) {
    const auto settle_ns = std::chrono::nanoseconds(m_options.settle).count();
    while (!m_waiting.empty()) {
        const Waiting waiting = m_waiting.front();
        const auto wait_ns = waiting.since_ns + settle_ns - now_ns();
        if (!all && wait_ns > 0) {
            if (m_waiting.size() <= m_options.max_waiting) break;
            // Without another writer there is no row to wait for.
            if (others_wrote()) std::this_thread::sleep_for(std::chrono::nanoseconds(wait_ns));
        }
        m_waiting.pop_front();
        const auto row = m_layer.db->with([&](Db& db) { return get_tile_meta(db, waiting.tile); });
        if (!row || *row) {
            ++m_totals.rewritten;
            continue;
        }
        const Look now = look_at(m_column, waiting.tile);
        if (now.err == ENOENT) {
            ++(waiting.had_row ? m_totals.removed : m_totals.absent);
        } else if (now.err != 0 || !same_entry(now, waiting.look)) {
            ++m_totals.rewritten;
        } else {
            unlink_now(waiting.tile, now, waiting.had_row);
        }
    }
}

// A directory that is not empty stays: removing it fails, and that is the whole test. Both
// are removed relative to their parent, so a link at a zoom's name is never followed (and is
// no directory to remove).
void Cleaner::remove_empty_directories() {
    if (m_emptied.empty()) return;
    auto layer = open_dir_at(AT_FDCWD, m_layer.cache_dir.c_str());
    if (!layer && layer.error() == ELOOP) {
        layer = UniqueFd(::open(m_layer.cache_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (layer && *layer) {
        char name[16];
        for (const auto& [z, x] : m_emptied) {
            *fmt::format_to_n(name, sizeof name - 1, "{}", z).out = '\0';
            auto zoom = open_dir_at(layer->get(), name);
            if (!zoom) continue;
            char column[16];
            *fmt::format_to_n(column, sizeof column - 1, "{}", x).out = '\0';
            if (::unlinkat(zoom->get(), column, AT_REMOVEDIR) != 0) continue;
            ::unlinkat(layer->get(), name, AT_REMOVEDIR);
        }
    }
    m_emptied.clear();
}

}  // namespace tolmir
