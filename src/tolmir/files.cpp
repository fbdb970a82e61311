/*
 * Replaces a file's content in one step; the first error met decides whether the new content is
 * renamed into place or discarded.
 */
#include "tolmir/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "tolmir/os_error.hpp"

namespace tolmir {

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text) {
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // A rename cannot cross file systems, hence the sibling: "a/b.json" in process 42 goes through
    // "a/.b.json.42.tmp".
    const auto temp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), ::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Errors name the file asked for; the temporary name is this function's business.
    if (fd < 0) return os_error(errno, path);
    int err = 0;
    std::size_t done = 0;
    // One write may take fewer bytes than asked, so each round resumes at `done`.
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Closing can report a delayed write error, which must stop the rename; an earlier error takes
    // precedence.
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return os_error(err, path);
    }
    return {};
}

}  // namespace tolmir
