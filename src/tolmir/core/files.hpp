#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "tolmir/core/error.hpp"
#include "tolmir/core/types.hpp"
#include "tolmir/core/unique_fd.hpp"

namespace tolmir {

/// How `read_whole_file` reads a file.
struct ReadOptions {
    /// The most bytes the file may hold. Devices and pipes have no size to check beforehand,
    /// so at most one byte more than this is read from any file.
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
    /// Opens a FIFO without waiting for its writer: one that has none reads as empty. Reads
    /// block as usual afterwards, so a slow writer is waited for.
    bool no_wait_for_writer = false;
};

/// Why a read failed: the operating system's error, a file past `max_bytes` (`too_large`, with
/// `sys_errno` 0), or, for `read_regular_at`, an entry that is no regular file (`not_regular`:
/// a FIFO, a device, a socket or a directory, with `sys_errno` 0).
struct ReadFailure {
    int sys_errno = 0;
    bool too_large = false;
    bool not_regular = false;
};

/// The whole content of the file at `path`.
[[nodiscard]] tl::expected<std::string, ReadFailure> read_whole_file(
    const std::filesystem::path& path, const ReadOptions& options = {});

/// Opens the directory `name` in `dir_fd` (AT_FDCWD: from the working directory) for reading
/// and listing, never through a symbolic link at `name` itself. The errno on failure: ELOOP
/// for a link, ENOTDIR for anything else that is not a directory, ENOENT when absent.
[[nodiscard]] tl::expected<UniqueFd, int> open_dir_at(int dir_fd, const char* name);

/// Opens the column directory {layer_dir}/{z}/{x} as `open_dir_at` does, following no link at
/// `z` or at `x` (the layer's directory itself may be a link). The errno on failure, as there.
[[nodiscard]] tl::expected<UniqueFd, int> open_column_dir(const std::filesystem::path& layer_dir,
                                                          std::uint8_t z, std::uint32_t x);

/// Reads the regular file `name` in the directory `dir_fd` whole into `body`, by the size
/// `fstat` gives, never through a symbolic link (ELOOP). A FIFO, a device, a socket or a
/// directory is not read (`not_regular`): the entry's type is looked at before it is opened, so
/// a device is never opened, and no open waits for a FIFO's writer. A file of
/// more than `max_bytes` fails `too_large` before it is read, and so does one that grows
/// past `max_bytes` while it is read. `body` is left empty on failure.
[[nodiscard]] tl::expected<void, ReadFailure> read_regular_at(int dir_fd, const char* name,
                                                              TileBody& body,
                                                              std::size_t max_bytes);

/// A file written once at the end of a run, reserved at its start. `create` makes the file's
/// temporary in the target's directory (unnamed, O_TMPFILE, where the file system has them;
/// else a hidden name), so a path that cannot be written fails before any work is done.
/// `commit` writes the text, syncs it, renames it over the path and syncs the directory, so the
/// path holds its previous content or all of the new one, also after a crash of the machine
/// once `commit` has returned. A process killed before that leaves nothing under
/// the path (with an unnamed temporary, nothing at all); dropping an uncommitted file removes
/// its temporary. A path that names a device or a pipe (`/dev/stdout`) is opened and written
/// in place instead, and a symbolic link has the file it names replaced. Errors are
/// "{path}: {os_error_text}", with `sys_errno` set.
class PendingFile {
  public:
    [[nodiscard]] static Result<PendingFile> create(std::filesystem::path path);
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&& other) noexcept;
    ~PendingFile();

    /// Writes `text` at the end of the temporary, for a file too large to be held whole; nothing
    /// reaches the path before `commit`. An error leaves the file uncommitted, to be dropped.
    [[nodiscard]] Result<void> append(std::string_view text);
    /// Writes `text` after what `append` wrote and puts the file in place; call it once.
    [[nodiscard]] Result<void> commit(std::string_view text);

    const std::filesystem::path& path() const { return m_path; }

  private:
    PendingFile(std::filesystem::path path, UniqueFd dir_fd, UniqueFd fd, std::string temp)
        : m_path(std::move(path)),
          m_dir_fd(std::move(dir_fd)),
          m_fd(std::move(fd)),
          m_temp(std::move(temp)) {}
    void discard() noexcept;
    int write_and_sync(std::string_view text) const;
    int link_unnamed();
    int copy_to_named();

    std::filesystem::path m_path;
    UniqueFd m_dir_fd;  // none for a file written in place
    UniqueFd m_fd;
    std::string m_temp;  // the hidden name in the directory; empty while the file has none
};

/// Writes `text` to `path` at once, as `PendingFile::create` and `commit` do.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view text);

}  // namespace tolmir
