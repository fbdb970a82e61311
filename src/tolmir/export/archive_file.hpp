#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tolmir/core/error.hpp"
#include "tolmir/core/types.hpp"
#include "tolmir/core/unique_fd.hpp"

namespace tolmir {

/// The temporary of an archive, in the target's directory, renamed over the target by
/// `commit`, so the target's name holds its old content or the whole archive and never a part.
/// The temporary is unnamed (O_TMPFILE) where the file system allows, so a killed export leaves
/// nothing; else, and for a writer that opens it by its name, it has a hidden name of this
/// process, created anew (O_EXCL), and `create` removes those that exports no longer running
/// left for the same target. Dropped uncommitted (an error, an interrupt), the temporary is
/// removed.
class ArchiveFile {
  public:
    /// The temporary's kind: `unnamed` gives way to `named` where the file system refuses.
    enum class Method { unnamed, named };

    /// Creates the temporary, open for reading and writing. Errors name the target, or the
    /// directory when it does not exist or is none.
    [[nodiscard]] static Result<ArchiveFile> create(const std::filesystem::path& target,
                                                    Method first = Method::unnamed);
    ArchiveFile(ArchiveFile&& other) noexcept;
    ArchiveFile& operator=(ArchiveFile&&) = delete;
    ~ArchiveFile();

    int fd() const { return m_fd.get(); }
    /// Closes the descriptor, for a writer that opens the temporary by its name (SQLite): an
    /// unnamed temporary gives way to a new named one, so call it before anything is written.
    void close_fd();
    /// The temporary's path; empty while it has no name.
    const std::filesystem::path& temp_path() const { return m_temp_path; }
    const std::filesystem::path& target() const { return m_target; }

    /// Syncs the temporary and renames it over the target; returns the archive's size. A
    /// temporary whose name no longer holds the file created (a link put there) is refused.
    [[nodiscard]] Result<std::uint64_t> commit();

  private:
    ArchiveFile(std::filesystem::path target, UniqueFd dir_fd, UniqueFd fd, std::string temp);
    int reopen_named();
    int give_name();
    void set_temp(std::string temp);

    std::filesystem::path m_target;
    UniqueFd m_dir_fd;
    UniqueFd m_fd;
    std::string m_temp;  // the hidden name; empty while unnamed, and once committed or moved
    std::filesystem::path m_temp_path;
    dev_t m_dev = 0;  // the named temporary's file, to know it again by
    ino_t m_ino = 0;
    int m_error = 0;  // of `close_fd`, reported by `commit`
};

/// Writes all of `data` at `offset` of `fd`; errors name `path`, a full disk in `sys_errno`.
[[nodiscard]] Result<void> write_all_at(int fd, const void* data, std::size_t size,
                                        std::uint64_t offset, const std::filesystem::path& path);

/// A 64-bit hash of the bytes, multiplicative over 8-byte words: the first sieve of the
/// deduplication, which then compares the bytes themselves.
std::uint64_t content_hash(const std::uint8_t* data, std::size_t size);

}  // namespace tolmir
