#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tolmir/core/error.hpp"
#include "tolmir/core/types.hpp"
#include "tolmir/core/unique_fd.hpp"

namespace tolmir {

/// Writes tile files so that a tile's path only ever holds a complete file, for one thread at a
/// time. A tile's directory is a column's, {layer}/{z}/{x}: the layer's directory may be a
/// symbolic link (the configuration names it), but the zoom's and the column's are opened (and
/// created) one by one below it, never through a link, so a link or anything else that is not a
/// directory at either name fails the tile, and nothing is written where it points. Keeps the
/// last tile directory open (tiles come column by column), and the layer's and the zoom's
/// directories it lies in, so that a new column costs one open. Writes a new tile as
/// an unnamed file in it (O_TMPFILE) and links that into place, so a killed process leaves
/// nothing behind; a tile that exists already is replaced through a hidden temporary name
/// renamed over it. No fsync. The first replacement in a directory (and, the rename way, the
/// first tile there) also removes the temporary tile files that killed writers left in it:
/// those of processes that are gone, never those of another running seed.
class TileFileWriter {
  public:
    /// How a new tile reaches its path: linkat with AT_EMPTY_PATH, linkat through
    /// /proc/self/fd (where the empty path needs a capability), or a temporary name and a
    /// rename (where the file system refuses either).
    enum class Method { link_empty_path, link_proc_fd, rename };

    /// `first` is the method tried first; a refused one gives way to the next for the writer's
    /// life.
    explicit TileFileWriter(Method first = Method::link_empty_path);
    ~TileFileWriter();
    TileFileWriter(const TileFileWriter&) = delete;
    TileFileWriter& operator=(const TileFileWriter&) = delete;

    /// Writes `data` to `tile_path`, {layer}/{z}/{x}/{y}.png, creating missing directories.
    /// Errors are the OS's, of the tile path or of the directory that could not be created or
    /// opened; a link at the zoom's or the column's name fails with ELOOP and a text that says
    /// links are not followed, anything else there that is no directory with ENOTDIR. A failure
    /// leaves the previous file (or none) at the path and no temporary file.
    [[nodiscard]] Result<void> write(const std::filesystem::path& tile_path, const TileBody& data);
    /// The same for the file `name` in the column's directory `dir`, {layer}/{z}/{x}, given
    /// apart, as a caller that makes many paths builds them cheaply.
    [[nodiscard]] Result<void> write(const std::string& dir, const char* name,
                                     const TileBody& data);

    /// The method new tiles take now.
    Method method() const { return m_method; }

  private:
    Result<void> open_directory(const std::string& dir);
    Result<void> open_column(const std::string& dir, std::string_view layer, std::string_view zoom,
                             std::string_view column);
    void close_directory();
    void close_parents();
    bool directory_gone() const;
    int store(const char* name, const TileBody& data);
    int store_linked(const char* name, const TileBody& data);
    int store_renamed(const char* name, const TileBody& data);
    int link_file(int fd, const char* name);
    int replace_with(UniqueFd fd, const char* name);
    std::string temp_name(const char* name) const;
    void remove_dead_temporaries_once();

    Method m_method;
    int m_pid;
    // The layer's directory of the open column, and its zoom's, as the tile paths give them.
    UniqueFd m_layer_fd;
    std::string m_layer;
    UniqueFd m_zoom_fd;
    std::string m_zoom;  // the zoom's name in the layer
    UniqueFd m_dir_fd;
    std::string m_dir;  // the directory m_dir_fd is, as the tile paths give it
    // A tile of the open directory existed already: its neighbours are likely to as well (a
    // column fetched again), so they go the rename way at once.
    bool m_dir_has_tiles = false;
    // The directories whose dead temporaries were looked for, the last few: tiles of columns
    // written side by side open them in turn.
    std::array<std::string, 4> m_swept;
    std::size_t m_swept_next = 0;
    bool m_dir_swept = false;  // the open directory is one of them
};

}  // namespace tolmir
