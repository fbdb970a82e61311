#include "tolmir/export/archive_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tolmir/core/files.hpp"
#include "tolmir/core/os_error.hpp"

namespace tolmir {

namespace {

constexpr mode_t archive_mode = 0644;

// The process id in a name that exports gave their temporaries before they were named as the
// other atomic writers' are: ".{target}.tolsow-{pid}.tmp".
std::optional<pid_t> earlier_temp_pid(std::string_view entry, std::string_view target) {
    constexpr std::string_view marker = ".tolsow-";
    constexpr std::string_view suffix = ".tmp";
    if (entry.size() <= 1 + target.size() + marker.size() + suffix.size() || entry[0] != '.' ||
        entry.substr(1, target.size()) != target) {
        return std::nullopt;
    }
    const auto rest = entry.substr(1 + target.size());
    if (!rest.starts_with(marker) || !rest.ends_with(suffix)) return std::nullopt;
    const auto digits = rest.substr(marker.size(), rest.size() - marker.size() - suffix.size());
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits[0] < '1' ||
        digits[0] > '9') {
        return std::nullopt;
    }
    return pid;
}

// Removes the temporaries of `target` that killed exports left in `dir_fd`, named as this
// class names them or as earlier versions did.
void remove_stale_temporaries(int dir_fd, const std::string& target) {
    const auto cut = std::string_view(target).substr(0, 32);  // as temp_name_for cuts it
    remove_dead_temporaries(dir_fd, [&](std::string_view entry) -> std::optional<pid_t> {
        if (const auto parts = parse_temp_name(entry); parts && parts->name == cut) {
            return parts->pid;
        }
        return earlier_temp_pid(entry, target);
    });
}

// Copies the first `size` bytes of `from` to `to`; 0 or an errno.
int copy_bytes(int from, int to, std::uint64_t size) {
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t at = 0; at < size;) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
        const auto got = ::pread(from, buffer.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return EIO;  // the file is shorter than fstat said
        const auto wrote = write_all_at(to, buffer.data(), static_cast<std::size_t>(got), at, {});
        if (!wrote) return wrote.error().sys_errno;
        at += static_cast<std::uint64_t>(got);
    }
    return 0;
}

}  // namespace

Result<ArchiveFile> ArchiveFile::create(const std::filesystem::path& target, Method first) {
    auto dir = target.parent_path();
    if (dir.empty()) dir = ".";
    UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return os_error(errno, dir);
    const std::string name = target.filename().native();
    remove_stale_temporaries(dir_fd.get(), name);
    int fd = -1;
    std::string temp;
    if (first == Method::unnamed) {
        fd = open_unnamed(dir_fd.get(), O_RDWR, archive_mode);
        if (fd < 0 && !no_unnamed_files(errno)) return os_error(errno, target);
    }
    if (fd < 0) fd = open_hidden(dir_fd.get(), name, O_RDWR, archive_mode, temp);
    if (fd < 0) return os_error(errno, target);
    return ArchiveFile(target, std::move(dir_fd), UniqueFd(fd), std::move(temp));
}

ArchiveFile::ArchiveFile(std::filesystem::path target, UniqueFd dir_fd, UniqueFd fd,
                         std::string temp)
    : m_target(std::move(target)), m_dir_fd(std::move(dir_fd)), m_fd(std::move(fd)) {
    set_temp(std::move(temp));
}

ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : m_target(std::move(other.m_target)),
      m_dir_fd(std::move(other.m_dir_fd)),
      m_fd(std::move(other.m_fd)),
      m_temp(std::exchange(other.m_temp, {})),
      m_temp_path(std::exchange(other.m_temp_path, {})),
      m_dev(other.m_dev),
      m_ino(other.m_ino),
      m_error(other.m_error) {}

ArchiveFile::~ArchiveFile() {
    m_fd.reset();
    if (!m_temp.empty() && m_dir_fd) ::unlinkat(m_dir_fd.get(), m_temp.c_str(), 0);
}

// Takes the hidden name of the open temporary, and the file it is, to know it again.
void ArchiveFile::set_temp(std::string temp) {
    m_temp = std::move(temp);
    m_temp_path.clear();
    if (m_temp.empty()) return;
    m_temp_path = m_target.parent_path() / m_temp;
    struct stat st {};
    if (m_fd && ::fstat(m_fd.get(), &st) == 0) {
        m_dev = st.st_dev;
        m_ino = st.st_ino;
    }
}

void ArchiveFile::close_fd() {
    if (m_fd && m_temp.empty()) m_error = reopen_named();
    m_fd.reset();
}

// A named temporary in place of the unnamed one, which holds nothing yet; 0 or an errno.
int ArchiveFile::reopen_named() {
    std::string temp;
    UniqueFd fd(
        open_hidden(m_dir_fd.get(), m_target.filename().native(), O_RDWR, archive_mode, temp));
    if (!fd) return errno;
    m_fd = std::move(fd);
    set_temp(std::move(temp));
    return 0;
}

// Gives the complete unnamed temporary a hidden name, to be renamed over the target (linkat
// replaces no file). Where it can get none, its bytes go to a named file; 0 or an errno.
int ArchiveFile::give_name() {
    std::string temp;
    const int err = link_unnamed(m_fd.get(), m_dir_fd.get(), m_target.filename().native(), temp);
    if (err != link_refused) {
        if (err == 0) set_temp(std::move(temp));
        return err;
    }
    struct stat st {};
    if (::fstat(m_fd.get(), &st) != 0) return errno;
    UniqueFd copy(
        open_hidden(m_dir_fd.get(), m_target.filename().native(), O_RDWR, archive_mode, temp));
    if (!copy) return errno;
    UniqueFd unnamed = std::move(m_fd);
    m_fd = std::move(copy);
    set_temp(std::move(temp));  // removed with the object should the copy fail
    if (const int copied =
            copy_bytes(unnamed.get(), m_fd.get(), static_cast<std::uint64_t>(st.st_size));
        copied != 0) {
        return copied;
    }
    return ::fsync(m_fd.get()) == 0 ? 0 : errno;
}

Result<std::uint64_t> ArchiveFile::commit() {
    if (m_error != 0) return os_error(m_error, m_target);
    if (!m_fd && !m_temp.empty()) {
        // Opened again by its name, never through a link, and only as the file created.
        int fd;
        do {
            fd = ::openat(m_dir_fd.get(), m_temp.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != ELOOP) return os_error(errno, m_target);
        UniqueFd file(fd);
        struct stat st {};
        if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != m_dev ||
            st.st_ino != m_ino) {
            return fail(fmt::format("{}: its temporary file {} was replaced while it was written",
                                    m_target.string(), m_temp_path.string()));
        }
        m_fd = std::move(file);
    }
    if (!m_fd) return os_error(EBADF, m_target);
    struct stat st {};
    if (::fstat(m_fd.get(), &st) != 0 || ::fsync(m_fd.get()) != 0) {
        return os_error(errno, m_target);
    }
    if (m_temp.empty()) {
        if (const int err = give_name(); err != 0) return os_error(err, m_target);
        if (::fstat(m_fd.get(), &st) != 0) return os_error(errno, m_target);
    }
    m_fd.reset();
    if (::renameat(m_dir_fd.get(), m_temp.c_str(), m_dir_fd.get(), m_target.filename().c_str()) !=
        0) {
        return os_error(errno, m_target);
    }
    m_temp.clear();
    m_temp_path.clear();
    // The rename is made durable with the directory; a failure here loses nothing written.
    (void)sync_directory(m_dir_fd.get());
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
