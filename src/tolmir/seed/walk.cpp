#include "tolmir/seed/walk.hpp"

#include <fcntl.h>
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

// The buffer of rowless files read is kept for the next one up to this size.
constexpr std::size_t kept_body_bytes = std::size_t{1} << 20;

}  // namespace

// A fresh row skips the tile; a regular file at its path skips it too, and its row is to be
// created or renewed with the file's size (in `on_disk`); otherwise it is fetched. A refresh
// fetches every tile that is not fresh; a forced one every tile. The status calls never follow
// a link: a link, a FIFO, a device or a directory at the path is fetched over. They are made
// in the column's directory that the plan opened, so a link at the zoom or the column (which
// counts as a missing column) is never followed either. A file with a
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

    const int column = m_plan.column_fd();
    const char* name = m_plan.file_name();
    struct stat st {};
    if (::fstatat(column, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return {Decision::fetch, std::nullopt};
    }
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
    if (::fstatat(column, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        size = static_cast<std::uint64_t>(st.st_size);
    }
    return {Decision::on_disk, size};
}

// Read through the column's directory that the plan opened without following a link at its
// zoom or column, and by name without following one there either: what is read is what the
// walk saw.
std::optional<std::uint64_t> Walk::whole_file_size() {
    const int column = m_plan.column_fd();
    if (column < 0) return std::nullopt;
    const auto max_bytes = static_cast<std::size_t>(
        std::min<std::uint64_t>(m_rules.max_file_bytes, std::numeric_limits<std::size_t>::max()));
    const bool read = read_regular_at(column, m_plan.file_name(), m_body, max_bytes).has_value();
    std::optional<std::uint64_t> size;
    if (read && tile_body_is_whole(m_body)) size = m_body.size();
    // A large body is not kept for the next rowless file, which is seldom near.
    if (m_body.capacity() > kept_body_bytes) m_body = TileBody();
    return size;
}

}  // namespace tolmir
