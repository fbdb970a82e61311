#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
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
    int copy_to_named();

    std::filesystem::path m_path;
    UniqueFd m_dir_fd;  // none for a file written in place
    UniqueFd m_fd;
    std::string m_temp;  // the hidden name in the directory; empty while the file has none
};

/// Writes `text` to `path` at once, as `PendingFile::create` and `commit` do.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view text);

// The steps the atomic writers share: PendingFile above, the export's archive and the tile
// files. A new file goes to its target's directory `dir_fd` (an O_PATH descriptor will do),
// unnamed where the file system allows, else under a hidden name; complete, it has a hidden name
// and is renamed over the target `name`. A step returns a descriptor or -1 with errno, or 0 or
// an errno.

/// The hidden name ".{name}.{pid}.{n}.tmp" of a temporary of the file `name` (its first 32
/// bytes, so that a long name stays within NAME_MAX), made by process `pid`.
std::string temp_name_for(std::string_view name, pid_t pid, std::uint64_t n);

/// What a name that `temp_name_for` made holds: the file's name, as cut there, and the
/// process's id (never 0). Refers into the name.
struct TempNameParts {
    std::string_view name;
    pid_t pid;
};
/// The parts of `entry` when it is exactly a name that `temp_name_for` makes (decimal numbers
/// as fmt prints them); none otherwise.
std::optional<TempNameParts> parse_temp_name(std::string_view entry);

/// A new unnamed file (O_TMPFILE) in `dir_fd`, opened with `access` (O_WRONLY or O_RDWR).
int open_unnamed(int dir_fd, int access, mode_t mode);
/// Whether `open_unnamed`'s errno says the file system (or the kernel) has no unnamed files.
bool no_unnamed_files(int err);
/// A new file of this process in `dir_fd` under a hidden name of `name` with a number drawn
/// at random, its name in `temp`; O_EXCL, so a link planted at a name is never followed.
int open_hidden(int dir_fd, std::string_view name, int access, mode_t mode, std::string& temp);

/// What `link_unnamed` returns when the file can get no name (no /proc, a file system without
/// links); the writer then writes a file that has a name from the start.
inline constexpr int link_refused = -1;
/// Links the unnamed file `fd` into `dir_fd` at a new hidden name of `name`, which goes to
/// `temp`; 0, an errno or `link_refused`.
int link_unnamed(int fd, int dir_fd, std::string_view name, std::string& temp);

/// Syncs the directory `dir_fd`, so that a rename in it lasts; 0 or an errno.
int sync_directory(int dir_fd);

/// Whether no process has the id `pid` (kill says ESRCH). A process of another user lives,
/// and ids are those of this process's PID namespace.
bool process_gone(pid_t pid);

/// Removes from the directory `dir_fd` each entry whose hidden name `pid_of` takes for a
/// temporary of the process it returns, when that process is gone and the entry is a regular
/// file of this effective user (looked at without following a link). Returns the count
/// removed; a directory that cannot be listed has none removed.
std::size_t remove_dead_temporaries(
    int dir_fd, const std::function<std::optional<pid_t>(std::string_view entry)>& pid_of);

}  // namespace tolmir
