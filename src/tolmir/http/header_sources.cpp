/*
 * Turns one command-line header argument into checked header lines, choosing the source by its
 * form: a leading `@` reads a file, a bare token looks up an environment variable, and anything
 * else is taken as the line itself. All three paths go through parse_header, and the first line it
 * rejects fails the whole argument. Only the file path can give several lines or a warning.
 */
#include "tolmir/http/header_sources.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <utility>

#include "tolmir/core/files.hpp"
#include "tolmir/core/os_error.hpp"
#include "tolmir/core/text.hpp"
#include "tolmir/http/request_headers.hpp"

namespace tolmir {

namespace {

// More than any set of request headers a tile API asks for; a larger file is a mistake.
constexpr std::size_t max_header_file_bytes = 1 << 20;

// A colon or a space is not among the accepted characters, so `X-Api-Key` passes while `X-Api-Key:
// abc` does not. The cast matters: isalnum is undefined for a negative char.
bool is_header_name(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) != 0 ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

Result<HeaderLines> lines_of_file(const std::string& path) {
    const auto shown = escape_control(path);
    auto text = read_whole_file(path, ReadOptions{max_header_file_bytes, true});
    if (!text) {
        if (text.error().too_large) {
            return fail(
                fmt::format("{}: more than {} bytes of headers", shown, max_header_file_bytes));
        }
        return os_error(text.error().sys_errno, path);
    }
    HeaderLines out;
    std::size_t number = 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
        // Blank lines count too, so the number in an error matches what an editor shows.
        ++number;
        const auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        // Without the npos case, end + 1 would wrap to 0 and a last line with no newline would be
        // read for ever.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        auto parsed = parse_header(line);
        if (!parsed) {
            return fail(fmt::format("{} line {}: {}", shown, number, parsed.error().message));
        }
        out.lines.push_back(std::move(*parsed));
    }
    if (out.lines.empty()) return fail(fmt::format("{} holds no header line", shown));
    // Read rights for the group or the world let other users read the secrets it is for.
    struct stat st {};
    // Mode 0644 shares 0044 with the mask and warns; 0600 shares nothing. A pipe or a failed stat
    // gives no warning, and the lines are still returned.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        out.warning = fmt::format(
            "--header @{0}: other users can read {0} (mode {1:04o}); `chmod 600 {0}` keeps "
            "its secrets yours",
            shown, st.st_mode & 07777);
    }
    return out;
}

}  // namespace

std::string header_env_name(std::string_view name) {
    std::string out = "TOLSOW_HEADER_";
    for (const char c : name) {
        out += c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

Result<HeaderLines> header_lines(std::string_view argument, const LookUpEnv& env) {
    if (argument.starts_with('@')) return lines_of_file(std::string(argument.substr(1)));
    if (is_header_name(argument)) {
        const auto var = header_env_name(argument);
        const char* value = env(var.c_str());
        // A variable set to an empty string is not null and goes on to parse_header.
        if (value == nullptr) {
            return fail(fmt::format(
                "{0} has no value: set the environment variable {1}, or give '{0}: value'",
                argument, var));
        }
        auto line = parse_header(fmt::format("{}: {}", argument, value));
        if (!line) return tl::unexpected(std::move(line.error()));
        return HeaderLines{{std::move(*line)}, std::nullopt};
    }
    auto line = parse_header(argument);
    if (!line) return tl::unexpected(std::move(line.error()));
    return HeaderLines{{std::move(*line)}, std::nullopt};
}

}  // namespace tolmir
