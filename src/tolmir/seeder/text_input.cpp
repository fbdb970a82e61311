// Small helpers for the readers of input files (regions, tile lists).
#include "tolmir/seeder/text_input.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "tolmir/os_error.hpp"

namespace tolmir::tiles::detail {

namespace {

// Length of the UTF-8 sequence at the start of `s`, or 0 when it is not valid UTF-8.
std::size_t utf8_length(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Reads the first byte unchecked, so the view must not be empty; the loop condition in quoted
    // sees to that.
    const unsigned lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t size = 0;
    unsigned cp = 0;
    unsigned min = 0;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they get 0, as stray continuation
    // bytes do.
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2, cp = lead & 0x1Fu, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3, cp = lead & 0x0Fu, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4, cp = lead & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < size) return 0;
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (byte(i) & 0x3Fu);
    }
    // Rejects overlong forms, surrogates and values past the end of Unicode: E0 80 AF decodes to
    // 0x2F, below the 0x800 that three bytes need.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return size;
}

}  // namespace

std::string quoted(std::string_view s) {
    std::string out = "\"";
    while (!s.empty()) {
        const std::size_t n = utf8_length(s);
        const auto c = static_cast<unsigned char>(s.front());
        if (n == 0) {
            out += fmt::format("\\x{:02X}", c);
            // Only one byte is dropped, so decoding can resume at the next one: E2 82 41 comes out
            // as \xE2\x82A.
            s.remove_prefix(1);
            continue;
        }
        if (n == 1 && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (n == 1 && c == '\n') {
            out += "\\n";
        } else if (n == 1 && c == '\t') {
            out += "\\t";
        } else if (n == 1 && (c < 0x20 || c == 0x7F)) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out.append(s.substr(0, n));
        }
        s.remove_prefix(n);
    }
    return out + "\"";
}

// Reads to the end of the file in chunks of up to 64 KiB; an empty file gives an empty string, and
// a failed read discards what was gathered and returns the error's text.
tl::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(os_error_text(errno));
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int code = errno;
            ::close(fd);
            return tl::unexpected(os_error_text(code));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

}  // namespace tolmir::tiles::detail
