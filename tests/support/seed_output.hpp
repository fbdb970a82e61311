// What the program tests read back from a run: its fixed lines on standard output and the files
// it left in the cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tolmir/config/config.hpp"

namespace tolmir::testing {

/// The numbers of the "Seed complete: D downloaded, S skipped, F failed" line.
struct Totals {
    std::uint64_t downloaded = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
    bool operator==(const Totals&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Totals& t);

/// The totals of `out`'s "\nSeed complete: ..." line, absent without exactly one such line.
std::optional<Totals> totals_line(const std::string& out);

/// The numbers of "All Q tasks queued (S skipped), waiting for completion...", absent without
/// exactly one such line.
struct Queued {
    std::uint64_t queued = 0;
    std::uint64_t skipped = 0;
};
std::optional<Queued> all_queued_line(const std::string& out);

/// `text` with the timestamp at the start of each log line replaced by "T".
std::string without_timestamps(const std::string& text);

/// The files under `dir` (recursively) whose name starts with "." and ends with ".tmp".
std::vector<std::filesystem::path> temp_files(const std::filesystem::path& dir);

/// The "*.png" files under `dir`, recursively.
std::vector<std::filesystem::path> tile_files(const std::filesystem::path& dir);

/// Writes `dir`/config.toml: one layer "osm" from `upstream_url` with cache "cache", seeding
/// `seed` with `parallelism` tasks.
void write_seed_config(const std::filesystem::path& dir, const std::string& upstream_url,
                       SeedConfig seed, std::uint32_t parallelism);

}  // namespace tolmir::testing
