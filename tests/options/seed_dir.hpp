// A program test's world: a temporary directory with a configuration whose layer "osm" is
// served by a fake upstream, and the helpers that read what a run left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir::testing {

/// The tiles of requests for "/z/x/y.png", one entry per request (so a tile asked for twice
/// shows twice); other targets are left out.
std::multiset<Tile> requested_tiles(const FakeUpstream& upstream);

/// `tiles` as "z/x/y" lines.
std::string tile_lines(const std::multiset<Tile>& tiles);

/// The tiles of the "z/x/y" lines of `text`, whatever their order; other lines are left out.
std::multiset<Tile> listed_tiles(const std::string& text);

/// The line of `text` that starts with `prefix`, without its line break; "" when none does.
std::string line_starting(const std::string& text, std::string_view prefix);

/// The lines of `text` from the first that starts with `prefix` to the end.
std::string from_line(const std::string& text, std::string_view prefix);

/// The program's output lines that carry `marker` (such as " WARN tolmir::seeder: "), from
/// the marker on.
std::vector<std::string> log_lines(const std::string& out, std::string_view marker);

class SeedDir {
  public:
    SeedDir();

    /// Writes the configuration, then runs `tolsow -l osm` with `options` in the directory.
    RunResult run(const std::vector<std::string>& options,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
    /// The same command line, run by /bin/sh with `shell_stdin` (a shell command) piped into
    /// the program's standard input.
    RunResult run_with_stdin(const std::string& shell_stdin,
                             const std::vector<std::string>& options);
    /// The argument list of a run: the program, "-l", "osm", then `options`.
    std::vector<std::string> command(const std::vector<std::string>& options);

    std::filesystem::path path(const std::string& name) const { return dir / name; }
    std::filesystem::path db() const { return dir / "cache/osm/meta.db"; }
    std::filesystem::path tile_file(unsigned z, std::uint32_t x, std::uint32_t y) const;
    /// Tile files under cache/osm.
    std::size_t tile_files() const;

    TempDir dir;
    FakeUpstream upstream;
    ConfigFixture config;
};

}  // namespace tolmir::testing
