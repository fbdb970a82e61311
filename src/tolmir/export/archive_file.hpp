#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tolmir/core/error.hpp"
#include "tolmir/core/types.hpp"
#include "tolmir/core/unique_fd.hpp"

namespace tolmir {

/// The temporary of an archive: a hidden file in the target's directory, renamed over the
/// target by `commit`, so the target's name holds its old content or the whole archive and
/// never a part. Dropped uncommitted (an error, an interrupt), the temporary is removed.
class ArchiveFile {
  public:
    /// Creates the temporary, open for reading and writing. Errors name the target: a
    /// directory that does not exist, one that cannot be written.
    [[nodiscard]] static Result<ArchiveFile> create(const std::filesystem::path& target);
    ArchiveFile(ArchiveFile&& other) noexcept;
    ArchiveFile& operator=(ArchiveFile&&) = delete;
    ~ArchiveFile();

    int fd() const { return m_fd.get(); }
    /// Closes the descriptor, for a writer that opens the temporary by its name (SQLite).
    void close_fd() { m_fd.reset(); }
    const std::filesystem::path& temp_path() const { return m_temp; }
    const std::filesystem::path& target() const { return m_target; }

    /// Syncs the temporary and renames it over the target; returns the archive's size.
    [[nodiscard]] Result<std::uint64_t> commit();

  private:
    ArchiveFile(std::filesystem::path target, std::filesystem::path temp, UniqueFd fd)
        : m_target(std::move(target)), m_temp(std::move(temp)), m_fd(std::move(fd)) {}

    std::filesystem::path m_target;
    std::filesystem::path m_temp;  // empty once committed or moved from
    UniqueFd m_fd;
};

/// Writes all of `data` at `offset` of `fd`; errors name `path`, a full disk in `sys_errno`.
[[nodiscard]] Result<void> write_all_at(int fd, const void* data, std::size_t size,
                                        std::uint64_t offset, const std::filesystem::path& path);

/// A 64-bit hash of the bytes, multiplicative over 8-byte words: the first sieve of the
/// deduplication, which then compares the bytes themselves.
std::uint64_t content_hash(const std::uint8_t* data, std::size_t size);

}  // namespace tolmir
