#include "tolmir/store/tile_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

#include "tolmir/core/files.hpp"
#include "tolmir/core/os_error.hpp"

namespace tolmir {

namespace {

// Besides errno values, the steps below return these.
constexpr int use_rename = -1;         // the file system refused a step: take the rename way
constexpr int directory_removed = -2;  // the open directory was removed: open it again

// Distinguishes the temporary names of writers within the process; the process id in the
// name does so between processes sharing the cache.
std::atomic<std::uint64_t> temp_counter{0};

int open_directory_fd(const std::string& dir) {
    int fd;
    do {
        fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether `name` is one that LayerState::append_tile_name gives a tile: "{y}.png".
bool is_tile_name(std::string_view name) {
    constexpr std::string_view suffix = ".png";
    if (!name.ends_with(suffix)) return false;
    const auto digits = name.substr(0, name.size() - suffix.size());
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) {
        return false;
    }
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process id of the temporary name of a tile that `temp_name` makes.
std::optional<pid_t> tile_temp_pid(std::string_view entry) {
    const auto parts = parse_temp_name(entry);
    if (!parts || !is_tile_name(parts->name)) return std::nullopt;
    return parts->pid;
}

// Writes every byte; 0, or the errno of the failing write.
int write_all(int fd, const TileBody& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Closes a file whose bytes are written; 0, or the errno of a close that reports a failed
// write (EINTR says nothing about the data).
int close_written(UniqueFd& fd) {
    const int err = fd.close();
    return err == EINTR ? 0 : err;
}

}  // namespace

TileFileWriter::TileFileWriter(Method first) : m_method(first), m_pid(::getpid()) {}

TileFileWriter::~TileFileWriter() { close_directory(); }

void TileFileWriter::close_directory() {
    m_dir_fd.reset();
    m_dir.clear();
}

// The directories are created only when opening says they are missing: most tiles land in a
// directory that exists, most of them in the one already open.
Result<void> TileFileWriter::open_directory(const std::filesystem::path& dir,
                                            const std::filesystem::path& tile_path) {
    close_directory();
    const std::string name = dir.empty() ? std::string(".") : dir.string();
    int fd = open_directory_fd(name);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        // Tolerates directories that exist or that another writer creates at the same moment.
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return os_error(ec, dir);
        fd = open_directory_fd(name);
    }
    if (fd < 0) return os_error(errno, tile_path);
    m_dir_fd.reset(fd);
    m_dir = dir.native();
    m_dir_has_tiles = false;
    m_dir_swept =
        !m_dir.empty() && std::find(m_swept.begin(), m_swept.end(), m_dir) != m_swept.end();
    return {};
}

// Creating anything in a removed directory fails (ENOENT, or EPERM for O_TMPFILE); its link
// count then is 0.
bool TileFileWriter::directory_gone() const {
    struct stat st {};
    return ::fstat(m_dir_fd.get(), &st) == 0 && st.st_nlink == 0;
}

Result<void> TileFileWriter::write(const std::filesystem::path& tile_path, const TileBody& data) {
    return write(tile_path.parent_path().native(), tile_path.filename().c_str(), data);
}

Result<void> TileFileWriter::write(const std::string& dir, const char* name, const TileBody& data) {
    // The tile's path, for errors only: made from the two parts as `parent / name` would.
    const auto tile_path = [&] { return std::filesystem::path(dir) / name; };
    const bool was_open = m_dir_fd && dir == m_dir;
    if (!was_open) {
        if (auto opened = open_directory(dir, tile_path()); !opened) return opened;
    }
    int err = store(name, data);
    if (err == directory_removed && was_open) {
        if (auto opened = open_directory(dir, tile_path()); !opened) return opened;
        err = store(name, data);
    }
    if (err == directory_removed) err = ENOENT;
    if (err != 0) return os_error(err, tile_path());
    return {};
}

int TileFileWriter::store(const char* name, const TileBody& data) {
    if (m_method != Method::rename && !m_dir_has_tiles) {
        const int err = store_linked(name, data);
        if (err != use_rename) return err;
    }
    return store_renamed(name, data);
}

// The bytes go to an unnamed file in the directory, which is linked at the tile's name once it
// is complete: the name never shows a partial file, and a process killed before the link
// leaves nothing. A failure before the link drops the file with its descriptor.
int TileFileWriter::store_linked(const char* name, const TileBody& data) {
    UniqueFd fd(::openat(m_dir_fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!fd) {
        const int err = errno;
        if ((err == ENOENT || err == EPERM) && directory_gone()) return directory_removed;
        // The file system has no unnamed files (EISDIR from kernels without O_TMPFILE).
        if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
            m_method = Method::rename;
            return use_rename;
        }
        return err;
    }
    int err = write_all(fd.get(), data);
    if (err == 0) err = link_file(fd.get(), name);
    if (err == EEXIST) {
        // A tile fetched again (or anything else at its name): linkat replaces nothing.
        m_dir_has_tiles = true;
        remove_dead_temporaries_once();
        return replace_with(std::move(fd), name);
    }
    if (err != 0) return err;
    err = close_written(fd);
    // Only a file system that reports write errors at close gets here, and those have no
    // O_TMPFILE: the new name goes again rather than show a file that may be partial.
    if (err != 0) ::unlinkat(m_dir_fd.get(), name, 0);
    return err;
}

// Links the unnamed file `fd` at `name` in the open directory; 0, an errno (EEXIST when the
// name is taken), or use_rename when the file system refuses the link.
int TileFileWriter::link_file(int fd, const char* name) {
    if (m_method == Method::link_empty_path) {
        if (::linkat(fd, "", m_dir_fd.get(), name, AT_EMPTY_PATH) == 0) return 0;
        const int err = errno;
        if (err == ENOENT && directory_gone()) return directory_removed;
        // Before Linux 6.10 an empty path needs CAP_DAC_READ_SEARCH (ENOENT without it); the
        // descriptor's /proc link needs none.
        if (err != ENOENT && err != EPERM && err != EINVAL) return err;
        m_method = Method::link_proc_fd;
    }
    char proc_path[32];
    std::snprintf(proc_path, sizeof(proc_path), "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc_path, m_dir_fd.get(), name, AT_SYMLINK_FOLLOW) == 0) return 0;
    const int err = errno;
    if (err == ENOENT && directory_gone()) return directory_removed;
    // No /proc, or a file system without hard links.
    if (err == ENOENT || err == EPERM || err == EOPNOTSUPP || err == EXDEV || err == EINVAL) {
        m_method = Method::rename;
        return use_rename;
    }
    return err;
}

// Replaces the tile at `name` with the complete unnamed file `fd`: linked at a temporary name,
// closed, then renamed over the tile. Takes `fd`.
int TileFileWriter::replace_with(UniqueFd fd, const char* name) {
    std::string temp = temp_name(name);
    int err = link_file(fd.get(), temp.c_str());
    // A leftover of a killed process that had the same id: take the next name.
    for (int retry = 0; err == EEXIST && retry < 8; ++retry) {
        temp = temp_name(name);
        err = link_file(fd.get(), temp.c_str());
    }
    if (err != 0) return err;  // use_rename writes the bytes again the rename way
    err = close_written(fd);
    if (err == 0 && ::renameat(m_dir_fd.get(), temp.c_str(), m_dir_fd.get(), name) != 0) {
        err = errno;
    }
    if (err != 0) ::unlinkat(m_dir_fd.get(), temp.c_str(), 0);
    if (err == ENOENT && directory_gone()) return directory_removed;
    return err;
}

// The way of file systems without unnamed files: the bytes go to a hidden temporary file,
// which is renamed over the tile's path, so the path holds the previous or the new complete
// file. A failure removes the temporary file.
int TileFileWriter::store_renamed(const char* name, const TileBody& data) {
    remove_dead_temporaries_once();
    const auto open_temp = [&](const std::string& temp) {
        int fd;
        do {
            fd = ::openat(m_dir_fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          0666);
        } while (fd < 0 && errno == EINTR);
        return fd;
    };
    std::string temp = temp_name(name);
    UniqueFd fd(open_temp(temp));
    for (int retry = 0; !fd && errno == EEXIST && retry < 8; ++retry) {
        temp = temp_name(name);
        fd.reset(open_temp(temp));
    }
    if (!fd) {
        const int err = errno;
        return err == ENOENT && directory_gone() ? directory_removed : err;
    }
    int err = write_all(fd.get(), data);
    const int closed = close_written(fd);
    if (err == 0) err = closed;
    if (err == 0 && ::renameat(m_dir_fd.get(), temp.c_str(), m_dir_fd.get(), name) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlinkat(m_dir_fd.get(), temp.c_str(), 0);
        if (err == ENOENT && directory_gone()) return directory_removed;
    }
    return err;
}

// A name in the tile's directory that is never taken for a tile: hidden, and not ending in
// ".png".
std::string TileFileWriter::temp_name(const char* name) const {
    return temp_name_for(name, m_pid, temp_counter.fetch_add(1, std::memory_order_relaxed));
}

// A kill leaves a temporary only where tiles are replaced (or all go the rename way), so the
// directory is listed there alone, once: a cold seed with unnamed files never lists one.
void TileFileWriter::remove_dead_temporaries_once() {
    if (m_dir_swept) return;
    m_dir_swept = true;
    m_swept[m_swept_next] = m_dir;
    m_swept_next = (m_swept_next + 1) % m_swept.size();
    remove_dead_temporaries(m_dir_fd.get(), tile_temp_pid);
}

}  // namespace tolmir
