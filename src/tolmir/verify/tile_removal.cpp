#include "tolmir/verify/tile_removal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tolmir/core/files.hpp"

namespace tolmir {

int TileRemoval::remove(const TileId& tile) {
    if (!m_column || m_column->first != tile.z || m_column->second != tile.x) {
        m_column.emplace(tile.z, tile.x);
        auto opened = open_column_dir(m_layer.cache_dir, tile.z, tile.x);
        m_column_fd = opened ? std::move(*opened) : UniqueFd();
        m_column_error = opened ? 0 : opened.error();
    }
    // No column directory, or a file in its place: no entry of it is left.
    if (!m_column_fd)
        return m_column_error == ENOENT || m_column_error == ENOTDIR ? 0 : m_column_error;
    m_name.clear();
    LayerState::append_tile_name(m_name, tile.y);
    if (::unlinkat(m_column_fd.get(), m_name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    return errno;
}

}  // namespace tolmir
