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

// The layer's directory, through a link there too: the configuration names it.
int open_layer_fd(const std::string& dir) {
    int fd;
    do {
        fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The directory `name` in `parent_fd`, never through a link at `name`: a descriptor, or -1
// with errno, ELOOP for a link and ENOTDIR for anything else that is not a directory. O_PATH,
// as the writer only creates, links and renames in it: search rights suffice.
int open_dir_nofollow(int parent_fd, const char* name) {
    int fd;
    do {
        fd = ::openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENOTDIR) {
        // O_DIRECTORY wins over O_NOFOLLOW: a link says ENOTDIR, and is told apart here.
        struct stat st {};
        const bool link =
            ::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        errno = link ? ELOOP : ENOTDIR;
    }
    return fd;
}

// The same, creating the directory when it is missing. mkdirat creates nothing where a link
// at the name points, dangling or not (EEXIST), and the open then refuses the link.
int open_or_make_dir(int parent_fd, const char* name) {
    const int fd = open_dir_nofollow(parent_fd, name);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Another writer may create it at the same moment.
    if (::mkdirat(parent_fd, name, 0777) != 0 && errno != EEXIST) return -1;
    return open_dir_nofollow(parent_fd, name);
}

// The error of the zoom's or the column's directory `path` that could not be opened.
tl::unexpected<Error> directory_error(int err, std::string_view path) {
    if (err != ELOOP) return os_error(err, std::filesystem::path(path));
    Error error(
        fmt::format("{}: a symbolic link where a directory belongs; tolsow does not "
                    "follow links inside the cache tree",
                    path));
    error.sys_errno = ELOOP;
    return tl::unexpected<Error>(std::move(error));
}

// The parts of a column's directory "{layer}/{z}/{x}", the zoom's and the column's names as
// views into it: a path of two names has its layer in the working directory, one of a single
// name has no zoom, and an empty one is the working directory itself.
struct ColumnParts {
    std::string_view layer = ".";
    std::string_view zoom;
    std::string_view column = ".";
};

ColumnParts split_column_dir(std::string_view dir) {
    ColumnParts parts;
    const auto column_slash = dir.rfind('/');
    if (column_slash == std::string_view::npos) {
        if (!dir.empty()) parts.column = dir;
        return parts;
    }
    parts.column = dir.substr(column_slash + 1);
    if (column_slash == 0) {
        parts.layer = "/";
        return parts;
    }
    const auto zoom_slash = dir.rfind('/', column_slash - 1);
    if (zoom_slash == std::string_view::npos) {
        parts.zoom = dir.substr(0, column_slash);
        return parts;
    }
    parts.zoom = dir.substr(zoom_slash + 1, column_slash - zoom_slash - 1);
    parts.layer = zoom_slash == 0 ? std::string_view("/") : dir.substr(0, zoom_slash);
    return parts;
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

void TileFileWriter::close_parents() {
    m_zoom_fd.reset();
    m_zoom.clear();
    m_layer_fd.reset();
    m_layer.clear();
}

// The directories are created only when opening says they are missing: most tiles land in a
// directory that exists, most of them in the one already open, and most new columns lie in
// the zoom already open.
Result<void> TileFileWriter::open_directory(const std::string& dir) {
    close_directory();
    const ColumnParts parts = split_column_dir(dir);
    const bool parents_kept = m_layer_fd && m_layer == parts.layer;
    auto opened = open_column(dir, parts.layer, parts.zoom, parts.column);
    // The layer's or the zoom's directory kept open may have been removed since (a cache
    // cleared by hand): nothing can be created in it, so the column is opened once more from
    // the layer's path.
    if (!opened && parents_kept && opened.error().sys_errno == ENOENT) {
        close_parents();
        opened = open_column(dir, parts.layer, parts.zoom, parts.column);
    }
    if (!opened) return opened;
    m_dir = dir;
    m_dir_has_tiles = false;
    m_dir_swept =
        !m_dir.empty() && std::find(m_swept.begin(), m_swept.end(), m_dir) != m_swept.end();
    return {};
}

// Opens the column's directory into m_dir_fd, and its layer's and zoom's where they are not
// the ones open, each below the layer's by its name alone.
Result<void> TileFileWriter::open_column(const std::string& dir, std::string_view layer_dir,
                                         std::string_view zoom, std::string_view column) {
    if (!m_layer_fd || m_layer != layer_dir) {
        close_parents();
        const std::string layer(layer_dir);
        int fd = open_layer_fd(layer);
        if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
            // Tolerates directories that exist or that another writer creates at the same
            // moment.
            std::error_code ec;
            std::filesystem::create_directories(layer, ec);
            if (ec) return os_error(ec, layer);
            fd = open_layer_fd(layer);
        }
        if (fd < 0) return os_error(errno, layer);
        m_layer_fd.reset(fd);
        m_layer = layer;
    }
    int parent = m_layer_fd.get();
    if (!zoom.empty()) {
        if (!m_zoom_fd || m_zoom != zoom) {
            m_zoom_fd.reset();
            m_zoom = zoom;
            const int fd = open_or_make_dir(m_layer_fd.get(), m_zoom.c_str());
            if (fd < 0) {
                const int err = errno;
                m_zoom.clear();
                // The zoom's path: the column's up to the zoom's name.
                const auto end = static_cast<std::size_t>(zoom.data() - dir.data()) + zoom.size();
                return directory_error(err, std::string_view(dir).substr(0, end));
            }
            m_zoom_fd.reset(fd);
        }
        parent = m_zoom_fd.get();
    }
    const std::string name(column);
    const int fd = open_or_make_dir(parent, name.c_str());
    if (fd < 0) return directory_error(errno, dir.empty() ? std::string_view(".") : dir);
    m_dir_fd.reset(fd);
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
        if (auto opened = open_directory(dir); !opened) return opened;
    }
    int err = store(name, data);
    if (err == directory_removed && was_open) {
        if (auto opened = open_directory(dir); !opened) return opened;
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
