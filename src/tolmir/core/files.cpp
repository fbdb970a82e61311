#include "tolmir/core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <utility>

#include "tolmir/core/os_error.hpp"

namespace tolmir {

namespace {

// Each temporary name's number: a random start (so that another user cannot plant links at
// the names to come), then one more for each name.
std::uint64_t next_temp_number() {
    static const std::uint64_t start = [] {
        std::random_device device;
        return (std::uint64_t{device()} << 16) ^ device();
    }();
    static std::atomic<std::uint64_t> count{0};
    return (start + count.fetch_add(1, std::memory_order_relaxed)) & 0xffffffffffffull;
}

// The number that `digits` spells in the way fmt prints one: decimal, no sign, no leading zero,
// at most `max`.
std::optional<std::uint64_t> plain_number(std::string_view digits, std::uint64_t max) {
    if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits.front() == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

}  // namespace

std::string temp_name_for(std::string_view name, pid_t pid, std::uint64_t n) {
    return fmt::format(".{}.{}.{}.tmp", name.substr(0, 32), pid, n);
}

std::optional<TempNameParts> parse_temp_name(std::string_view entry) {
    constexpr std::string_view suffix = ".tmp";
    if (entry.size() < 1 + suffix.size() || entry.front() != '.' || !entry.ends_with(suffix)) {
        return std::nullopt;
    }
    // From the end: the number, then the process id, then the file's name.
    auto rest = entry.substr(1, entry.size() - 1 - suffix.size());
    const auto last_dot = rest.rfind('.');
    if (last_dot == std::string_view::npos) return std::nullopt;
    if (!plain_number(rest.substr(last_dot + 1), std::numeric_limits<std::uint64_t>::max() / 10)) {
        return std::nullopt;
    }
    rest = rest.substr(0, last_dot);
    const auto pid_dot = rest.rfind('.');
    if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
    const auto pid = plain_number(rest.substr(pid_dot + 1), std::numeric_limits<pid_t>::max());
    if (!pid || *pid == 0) return std::nullopt;
    return TempNameParts{rest.substr(0, pid_dot), static_cast<pid_t>(*pid)};
}

int open_unnamed(int dir_fd, int access, mode_t mode) {
    int fd;
    do {
        fd = ::openat(dir_fd, ".", O_TMPFILE | access | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// EISDIR comes from kernels without O_TMPFILE, which take it for O_DIRECTORY.
bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

int open_hidden(int dir_fd, std::string_view name, int access, mode_t mode, std::string& temp) {
    const pid_t pid = ::getpid();
    for (int attempt = 0;; ++attempt) {
        temp = temp_name_for(name, pid, next_temp_number());
        // O_EXCL creates the file or fails, also where a link stands at the name.
        const int fd = ::openat(dir_fd, temp.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno == EINTR || (errno == EEXIST && attempt < 8)) continue;
        temp.clear();
        return -1;
    }
}

// An empty path needs CAP_DAC_READ_SEARCH before Linux 6.10; the descriptor's /proc link needs
// none.
int link_unnamed(int fd, int dir_fd, std::string_view name, std::string& temp) {
    const pid_t pid = ::getpid();
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto candidate = temp_name_for(name, pid, next_temp_number());
        if (::linkat(fd, "", dir_fd, candidate.c_str(), AT_EMPTY_PATH) == 0) {
            temp = std::move(candidate);
            return 0;
        }
        if (errno == EEXIST) continue;
        char proc_path[32];
        std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
        if (::linkat(AT_FDCWD, proc_path, dir_fd, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp = std::move(candidate);
            return 0;
        }
        const int err = errno;
        if (err == EEXIST) continue;
        if (err == ENOENT || err == EPERM || err == EOPNOTSUPP || err == EXDEV || err == EINVAL) {
            return link_refused;
        }
        return err;
    }
    return EEXIST;
}

// A directory that cannot be opened for reading (write and search rights alone), or a file
// system that does not sync directories, is left as it is.
int sync_directory(int dir_fd) {
    int fd;
    do {
        fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return 0;
    const UniqueFd dir(fd);
    if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) return errno;
    return 0;
}

bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

std::size_t remove_dead_temporaries(
    int dir_fd, const std::function<std::optional<pid_t>(std::string_view entry)>& pid_of) {
    int fd;
    do {
        fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return 0;
    // The stream owns the descriptor from here on.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
    if (!dir) {
        ::close(fd);
        return 0;
    }
    const uid_t uid = ::geteuid();
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        // Most entries are tiles or archives: the name is looked at before anything is asked
        // of the system.
        if (entry->d_name[0] != '.') continue;
        const auto pid = pid_of(entry->d_name);
        if (!pid || !process_gone(*pid)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != uid) {
            continue;
        }
        if (::unlinkat(::dirfd(dir.get()), entry->d_name, 0) == 0) ++removed;
    }
    return removed;
}

Result<PendingFile> PendingFile::create(std::filesystem::path path) {
    // The rename at the end would fail on a directory: say so now.
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (path.filename().empty() || (exists && S_ISDIR(st.st_mode))) {
        return os_error(EISDIR, path);
    }
    // A terminal, a pipe or /dev/stdout is written as it is: a rename would put a plain file
    // in the device's place (in /dev itself, for root).
    if (exists && !S_ISREG(st.st_mode)) {
        int fd;
        do {
            fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return os_error(errno, path);
        return PendingFile(std::move(path), UniqueFd(), UniqueFd(fd), {});
    }
    // A link to a file: the file it names is replaced, and the link stays.
    std::error_code ec;
    if (exists && std::filesystem::is_symlink(path, ec)) {
        auto target = std::filesystem::canonical(path, ec);
        if (!ec) path = std::move(target);
    }
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Errors name the file asked for; the directory and the temporary are this class's
    // business.
    if (!dir_fd) return os_error(errno, path);
    // Readable too, for `copy_to_named`.
    int fd = open_unnamed(dir_fd.get(), O_RDWR, 0666);
    std::string temp;
    if (fd < 0 && no_unnamed_files(errno)) {
        fd = open_hidden(dir_fd.get(), path.filename().native(), O_WRONLY, 0666, temp);
    }
    if (fd < 0) return os_error(errno, path);
    return PendingFile(std::move(path), std::move(dir_fd), UniqueFd(fd), std::move(temp));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : m_path(std::move(other.m_path)),
      m_dir_fd(std::move(other.m_dir_fd)),
      m_fd(std::move(other.m_fd)),
      m_temp(std::move(other.m_temp)) {
    other.m_temp.clear();
}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        discard();
        m_path = std::move(other.m_path);
        m_dir_fd = std::move(other.m_dir_fd);
        m_fd = std::move(other.m_fd);
        m_temp = std::move(other.m_temp);
        other.m_temp.clear();
    }
    return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() noexcept {
    m_fd.reset();
    if (!m_temp.empty() && m_dir_fd) ::unlinkat(m_dir_fd.get(), m_temp.c_str(), 0);
    m_temp.clear();
    m_dir_fd.reset();
}

int PendingFile::write_and_sync(std::string_view text) const {
    while (!text.empty()) {
        const auto n = ::write(m_fd.get(), text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // Synced before the rename: after a crash the name holds the old file or the new one,
    // never an empty one.
    return ::fsync(m_fd.get()) == 0 ? 0 : errno;
}

// The unnamed file's bytes, appended ones included, copied into a file that has a name from
// the start, which takes its place.
int PendingFile::copy_to_named() {
    const UniqueFd unnamed = std::move(m_fd);
    m_fd.reset(open_hidden(m_dir_fd.get(), m_path.filename().native(), O_WRONLY, 0666, m_temp));
    if (!m_fd) return errno;
    char buffer[1 << 16];
    for (off_t at = 0;;) {
        const auto n = ::pread(unnamed.get(), buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        at += n;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const auto w = ::write(m_fd.get(), chunk.data(), chunk.size());
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return errno;
            chunk.remove_prefix(static_cast<std::size_t>(w));
        }
    }
    return ::fsync(m_fd.get()) == 0 ? 0 : errno;
}

Result<void> PendingFile::append(std::string_view text) {
    while (!text.empty()) {
        const auto n = ::write(m_fd.get(), text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error(errno, m_path);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> PendingFile::commit(std::string_view text) {
    if (!m_dir_fd) {
        // Written in place: a device or a pipe has nothing to sync or rename.
        int err = write_and_sync(text);
        if (err == EINVAL || err == EROFS) err = 0;
        discard();
        if (err != 0) return os_error(err, m_path);
        return {};
    }
    int err = write_and_sync(text);
    if (err == 0 && m_temp.empty()) {
        // A complete unnamed file gets a hidden name, to be renamed over the target (linkat
        // does not replace a file).
        err = link_unnamed(m_fd.get(), m_dir_fd.get(), m_path.filename().native(), m_temp);
        // The bytes, appended ones included, into a file that has a name from the start.
        if (err == link_refused) err = copy_to_named();
    }
    if (err == 0) {
        err = m_fd.close();
        if (err == EINTR) err = 0;
    }
    if (err == 0 && ::renameat(m_dir_fd.get(), m_temp.c_str(), m_dir_fd.get(),
                               m_path.filename().c_str()) != 0) {
        err = errno;
    }
    if (err == 0) {
        m_temp.clear();  // the name is the target's now
        err = sync_directory(m_dir_fd.get());
    }
    if (err != 0) {
        discard();
        return os_error(err, m_path);
    }
    m_temp.clear();
    discard();
    return {};
}

namespace {

// Appends what is left of `fd` to `text`, up to one byte past `max_bytes`; the OS's error or 0.
int read_rest(int fd, std::size_t max_bytes, std::string& text) {
    char buffer[65536];
    const std::size_t limit =
        max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
    while (text.size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - text.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return 0;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

tl::expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path,
                                                       const ReadOptions& options) {
    const auto failed = [](int err) { return tl::unexpected(ReadFailure{err, false}); };
    const auto too_large = [] { return tl::unexpected(ReadFailure{0, true}); };
    const int nonblock = options.no_wait_for_writer ? O_NONBLOCK : 0;
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | nonblock));
    if (!file) return failed(errno);
    const int fd = file.get();
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(errno);
    if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > options.max_bytes) {
        return too_large();
    }
    if (nonblock != 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failed(errno);
    }
    if (S_ISREG(st.st_mode)) {
        text.reserve(std::min(static_cast<std::size_t>(st.st_size), options.max_bytes));
    }
    if (const int err = read_rest(fd, options.max_bytes, text); err != 0) return failed(err);
    if (text.size() > options.max_bytes) return too_large();
    return text;
}

tl::expected<UniqueFd, int> open_dir_at(int dir_fd, const char* name) {
    int fd;
    do {
        fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return UniqueFd(fd);
    const int err = errno;
    // O_DIRECTORY wins over O_NOFOLLOW: a link says ENOTDIR, and is told apart here.
    struct stat st {};
    if (err == ENOTDIR && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
        return tl::unexpected(ELOOP);
    }
    return tl::unexpected(err);
}

tl::expected<UniqueFd, int> open_column_dir(const std::filesystem::path& layer_dir, std::uint8_t z,
                                            std::uint32_t x) {
    auto layer = open_dir_at(AT_FDCWD, layer_dir.c_str());
    // The layer's directory is the configuration's to name, and may be a link: only the
    // components below it, which any copy of the tree brings along, are never followed.
    if (!layer && layer.error() == ELOOP) {
        int fd;
        do {
            fd = ::open(layer_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return tl::unexpected(errno);
        layer = UniqueFd(fd);
    }
    if (!layer) return layer;
    char name[16];
    *fmt::format_to_n(name, sizeof name - 1, "{}", z).out = '\0';
    auto zoom = open_dir_at(layer->get(), name);
    if (!zoom) return zoom;
    *fmt::format_to_n(name, sizeof name - 1, "{}", x).out = '\0';
    return open_dir_at(zoom->get(), name);
}

tl::expected<void, ReadFailure> read_regular_at(int dir_fd, const char* name, TileBody& body,
                                                std::size_t max_bytes) {
    body.clear();
    const auto failed = [&body](ReadFailure why) {
        body.clear();
        return tl::unexpected(why);
    };
    // A device is never opened (opening some does something), nor a socket (which cannot be):
    // the entry's own type is looked at first, and the descriptor's again below, for an entry
    // replaced in between.
    struct stat entry {};
    if (::fstatat(dir_fd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        return failed({errno, false, false});
    }
    if (S_ISLNK(entry.st_mode)) return failed({ELOOP, false, false});
    if (!S_ISREG(entry.st_mode)) return failed({0, false, true});
    int fd;
    // O_NONBLOCK: a FIFO planted under the name since opens at once, and is refused below.
    do {
        fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failed({errno, false, false});
    const UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed({errno, false, false});
    if (!S_ISREG(st.st_mode)) return failed({0, false, true});
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (size > max_bytes) return failed({0, true, false});
    // One byte more than the file holds: a read that does not fill the buffer has met its
    // end, and one that does shows a file that grew while it was read, read on up to one byte
    // past `max_bytes`.
    const std::size_t cap =
        max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
    body.resize(static_cast<std::size_t>(size) + 1);
    std::size_t done = 0;
    while (true) {
        if (done == body.size()) {
            if (done >= cap) break;
            body.resize(done > cap / 2 ? cap : std::max<std::size_t>(done * 2, 4096));
        }
        const ssize_t n = ::read(fd, body.data() + done, body.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return failed({errno, false, false});
        }
    }
    if (done > max_bytes) return failed({0, true, false});
    body.resize(done);
    return {};
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text) {
    auto file = PendingFile::create(path);
    if (!file) return tl::unexpected(std::move(file.error()));
    return file->commit(text);
}

}  // namespace tolmir
