// Small helpers for the readers of input files (regions, tile lists).
#include "tolmir/tiles/text_input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tolmir/core/os_error.hpp"
#include "tolmir/core/unique_fd.hpp"

namespace tolmir::detail {

tl::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The reason is taken from errno at once, before another call can change it.
    if (!fd) return tl::unexpected(os_error_text(errno));
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        // A read may bring fewer bytes than asked for; they are appended and the loop goes on, and
        // only a result of 0 ends it.
        if (got < 0) {
            // An interrupted read delivered nothing, so asking again loses no bytes.
            if (errno == EINTR) continue;
            return tl::unexpected(os_error_text(errno));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace tolmir::detail
