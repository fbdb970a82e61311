/*
 * Reads a program's output and cache directory for tests, and writes the configuration such a run
 * starts from. The line readers share only_match, so a line that is missing or repeated gives no
 * value instead of a wrong one. The file finders share files_where, which walks the tree and lets
 * a predicate judge the bare file name.
 */
#include "support/seed_output.hpp"

#include <regex>

#include "support/config_fixture.hpp"

namespace tolmir::testing {

namespace {

// The only match of `pattern` in `text`, absent when there is none or more than one.
std::optional<std::smatch> only_match(const std::string& text, const std::regex& pattern) {
    // The match returned holds iterators into `text`, so the caller's string must outlive it.
    auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
    if (it == std::sregex_iterator()) return std::nullopt;
    // Copied before the iterator moves on, since the increment replaces the match it holds.
    std::smatch match = *it;
    if (++it != std::sregex_iterator()) return std::nullopt;
    return match;
}

// The patterns capture digits only, so stoull can fail only by throwing std::out_of_range for a
// value above 64 bits.
std::uint64_t number(const std::ssub_match& m) { return std::stoull(m.str()); }

}  // namespace

std::ostream& operator<<(std::ostream& os, const Totals& t) {
    return os << t.downloaded << " downloaded, " << t.skipped << " skipped, " << t.failed
              << " failed";
}

std::optional<Totals> totals_line(const std::string& out) {
    // The leading newline is part of the pattern: the line is not found at the very start of the
    // output.
    static const std::regex line(
        "\nSeed complete: (\\d+) downloaded, (\\d+) skipped, (\\d+) failed\n");
    auto m = only_match(out, line);
    if (!m) return std::nullopt;
    return Totals{number((*m)[1]), number((*m)[2]), number((*m)[3])};
}

std::optional<Queued> all_queued_line(const std::string& out) {
    static const std::regex line(
        "(^|\n)All (\\d+) tasks queued \\((\\d+) skipped\\), waiting for completion\\.\\.\\.\n");
    auto m = only_match(out, line);
    if (!m) return std::nullopt;
    // Group 1 is the start of the line, so the numbers are groups 2 and 3.
    return Queued{number((*m)[2]), number((*m)[3])};
}

std::string without_timestamps(const std::string& text) {
    static const std::regex stamp("(^|\n)\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?Z ");
    // $1 puts back the newline the match consumed, so lines stay separate:
    // "2024-05-01T10:00:00.25Z done" becomes "T done".
    return std::regex_replace(text, stamp, "$1T ");
}

namespace {

std::vector<std::filesystem::path> files_where(const std::filesystem::path& dir,
                                               bool (*keep)(const std::string&)) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    // A directory that was never created counts as one without files.
    if (!std::filesystem::exists(dir, ec)) return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (entry.is_regular_file() && keep(entry.path().filename().string())) {
            found.push_back(entry.path());
        }
    }
    return found;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    // The size is compared first because the subtraction would wrap around for a name shorter than
    // the suffix.
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::vector<std::filesystem::path> temp_files(const std::filesystem::path& dir) {
    return files_where(dir, [](const std::string& name) {
        return !name.empty() && name.front() == '.' && ends_with(name, ".tmp");
    });
}

std::vector<std::filesystem::path> tile_files(const std::filesystem::path& dir) {
    return files_where(dir, [](const std::string& name) { return ends_with(name, ".png"); });
}

void write_seed_config(const std::filesystem::path& dir, const std::string& upstream_url,
                       SeedConfig seed, std::uint32_t parallelism) {
    ConfigFixture fixture;
    fixture.layers = {{"osm", upstream_url}};
    // These two assignments override whatever the caller's `seed` holds.
    seed.parallelism = parallelism;
    seed.delay_ms = 0;
    fixture.seed = seed;
    write_config(dir / "config.toml", fixture);
}

}  // namespace tolmir::testing
