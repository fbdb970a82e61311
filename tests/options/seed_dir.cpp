/*
 * Runs the program in a directory of its own against a fake upstream, and turns what it leaves
 * behind into values that tests can compare. A test changes `config` and then calls run or
 * run_with_stdin, which write config.toml anew before they start the program. command() only
 * builds the arguments, so a caller that starts them itself needs an earlier run to have written
 * the file. The free functions pick lines out of the printed text and gather tiles from requests
 * or lists, keeping repeats.
 */
#include "options/seed_dir.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <sstream>

namespace tolmir::testing {

std::multiset<Tile> requested_tiles(const FakeUpstream& upstream) {
    std::multiset<Tile> tiles;
    for (const auto& request : upstream.requests()) {
        unsigned z = 0;
        std::uint32_t x = 0;
        std::uint32_t y = 0;
        char rest[8] = {};
        // Text after ".png" fills `rest` and makes the result 4, so "/1/0/0.png?a" is left out.
        if (std::sscanf(request.target.c_str(), "/%u/%u/%u.png%7s", &z, &x, &y, rest) == 3) {
            tiles.emplace(z, x, y);
        }
    }
    return tiles;
}

std::multiset<Tile> listed_tiles(const std::string& text) {
    std::multiset<Tile> tiles;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // The last line may lack its newline.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        unsigned z = 0;
        std::uint32_t x = 0;
        std::uint32_t y = 0;
        char rest[2] = {};
        // %1s skips white space first, so trailing blanks are allowed, but any other character
        // after the tile drops the line.
        if (std::sscanf(line.c_str(), "%u/%u/%u%1s", &z, &x, &y, rest) == 3) tiles.emplace(z, x, y);
        start = end + 1;
    }
    return tiles;
}

std::string tile_lines(const std::multiset<Tile>& tiles) {
    std::string text;
    for (const auto& [z, x, y] : tiles) text += fmt::format("{}/{}/{}\n", z, x, y);
    return text;
}

std::string line_starting(const std::string& text, std::string_view prefix) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Gives the first match without its newline; a line shorter than the prefix compares
        // unequal.
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    return "";
}

std::string from_line(const std::string& text, std::string_view prefix) {
    for (std::size_t at = 0; at < text.size();) {
        // `at` is always the start of a line here, so a prefix in mid-line does not match.
        if (text.compare(at, prefix.size(), prefix) == 0) return text.substr(at);
        const auto end = text.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

std::vector<std::string> log_lines(const std::string& out, std::string_view marker) {
    std::vector<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (const auto at = line.find(marker); at != std::string::npos) {
            // Keeps only what follows the marker, so whatever precedes it on the line does not
            // affect comparisons.
            found.push_back(line.substr(at + marker.size()));
        }
    }
    return found;
}

// The name "osm" has to match the -l argument in command() and the cache path in tile_file.
SeedDir::SeedDir() { config.layers = {{"osm", upstream.url("/{z}/{x}/{y}.png")}}; }

std::vector<std::string> SeedDir::command(const std::vector<std::string>& options) {
    std::vector<std::string> args{TOLSOW_BIN, "-l", "osm"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

RunResult SeedDir::run(const std::vector<std::string>& options, std::chrono::milliseconds timeout) {
    write_config(dir / "config.toml", config);
    return run_program(command(options), {{"NO_COLOR", "1"}}, dir.path(), timeout);
}

RunResult SeedDir::run_with_stdin(const std::string& shell_stdin,
                                  const std::vector<std::string>& options) {
    write_config(dir / "config.toml", config);
    // sh -c 'SHELL_STDIN | exec "$@"' sh PROGRAM ARGS...
    std::vector<std::string> args{"/bin/sh", "-c", shell_stdin + " | exec \"$@\"", "sh"};
    // The arguments reach the shell as "$@" and so need no quoting. The pipeline's status is that
    // of its last command, the program.
    const auto program = command(options);
    args.insert(args.end(), program.begin(), program.end());
    return run_program(args, {{"NO_COLOR", "1"}}, dir.path());
}

std::filesystem::path SeedDir::tile_file(unsigned z, std::uint32_t x, std::uint32_t y) const {
    return dir / fmt::format("cache/osm/{}/{}/{}.png", z, x, y);
}

std::size_t SeedDir::tile_files() const {
    std::size_t count = 0;
    const auto root = dir / "cache/osm";
    // The directory iterator would throw on a missing directory, which here means that no tile is
    // stored yet.
    if (!std::filesystem::exists(root)) return 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().extension() == ".png") ++count;
    }
    return count;
}

}  // namespace tolmir::testing
