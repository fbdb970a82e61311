#include "tolmir/export/archive_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tolmir/core/os_error.hpp"

namespace tolmir {

Result<ArchiveFile> ArchiveFile::create(const std::filesystem::path& target) {
    auto dir = target.parent_path();
    if (dir.empty()) dir = ".";
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return os_error(errno, dir);
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR, dir);
    auto temp = dir / fmt::format(".{}.tolsow-{}.tmp", target.filename().string(), ::getpid());
    UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return os_error(errno, target);
    return ArchiveFile(target, std::move(temp), std::move(fd));
}

ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : m_target(std::move(other.m_target)),
      m_temp(std::exchange(other.m_temp, {})),
      m_fd(std::move(other.m_fd)) {}

ArchiveFile::~ArchiveFile() {
    m_fd.reset();
    if (!m_temp.empty()) ::unlink(m_temp.c_str());
}

Result<std::uint64_t> ArchiveFile::commit() {
    if (!m_fd) m_fd = UniqueFd(::open(m_temp.c_str(), O_RDONLY | O_CLOEXEC));
    if (!m_fd) return os_error(errno, m_target);
    struct stat st {};
    if (::fstat(m_fd.get(), &st) != 0 || ::fsync(m_fd.get()) != 0) {
        return os_error(errno, m_target);
    }
    m_fd.reset();
    if (::rename(m_temp.c_str(), m_target.c_str()) != 0) return os_error(errno, m_target);
    m_temp.clear();
    auto dir = m_target.parent_path();
    if (dir.empty()) dir = ".";
    // The rename is made durable with the directory; a failure here loses nothing written.
    if (UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd) {
        ::fsync(dir_fd.get());
    }
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void> write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset,
                          const std::filesystem::path& path) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const auto wrote = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return os_error(errno, path);
        }
        if (wrote == 0) return os_error(ENOSPC, path);
        bytes += wrote;
        size -= static_cast<std::size_t>(wrote);
        offset += static_cast<std::uint64_t>(wrote);
    }
    return {};
}

std::uint64_t content_hash(const std::uint8_t* data, std::size_t size) {
    // Eight bytes at a time, each mixed in by a multiplication; the size goes in last.
    constexpr std::uint64_t k = 0x9e3779b97f4a7c15ull;
    std::uint64_t hash = 0xcbf29ce484222325ull;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + i, 8);
        hash = (hash ^ word) * k;
        hash ^= hash >> 29;
    }
    std::uint64_t tail = 0;
    if (size > i) std::memcpy(&tail, data + i, size - i);
    hash = (hash ^ tail ^ (std::uint64_t{size} << 56)) * k;
    return hash ^ (hash >> 32);
}

}  // namespace tolmir
