/*
 * Turns repeated measurements into text and prints the closing table. `median` and `spread`
 * condense a series of runs, while `print_table` writes each `Row` in the order given and derives
 * its last two cells from the goal through `goal_text` and `met_text`.
 */
#include "bench/support/report.hpp"

#include <fmt/format.h>
#include <sys/vfs.h>

#include <algorithm>

namespace tolsow::bench {

namespace fs = std::filesystem;

// Sorts its own copy, so the caller's order of runs is kept. An even count averages the middle
// two: {4, 1, 3, 2} gives 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

std::string spread(const std::vector<double>& v, const char* unit, int digits) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    // An empty `v` makes both iterators end(), so the size is tested before they are dereferenced.
    return v.size() < 2 ? std::string()
                        : fmt::format(" [{:.{}f}-{:.{}f}{}]", *lo, digits, *hi, digits, unit);
}

std::string goal_text(const Goal& g) {
    if (g.kind == Goal::none) return "-";
    return fmt::format("{} {:.2f}", g.kind == Goal::at_most ? "<=" : ">=", g.value);
}

std::string met_text(const Row& r) {
    if (r.goal.kind == Goal::none) return "-";
    // The bounds are inclusive and the fraction unrounded: 0.9004 against at most 0.90 prints as
    // 0.900 but is "no".
    const bool met =
        r.goal.kind == Goal::at_most ? r.fraction <= r.goal.value : r.fraction >= r.goal.value;
    return met ? "yes" : "no";
}

std::string filesystem_of(const fs::path& p) {
    struct statfs s {};
    if (::statfs(p.c_str(), &s) != 0) return "unknown";
    switch (static_cast<unsigned long>(s.f_type)) {
        case 0xEF53:
            return "ext4";
        case 0x01021994:
            return "tmpfs";
        case 0x58465342:
            return "xfs";
        case 0x9123683E:
            return "btrfs";
        case 0x794C7630:
            return "overlayfs";
        default:
            return fmt::format("type {:#x}", static_cast<unsigned long>(s.f_type));
    }
}

void print_table(const std::vector<Row>& rows) {
    fmt::print("== summary: measured against a ceiling or a target of the same run ==\n");
    fmt::print("| {:<34} | {:>15} | {:>20} | {:>8} | {:>7} | {:<3} |\n", "workload", "measured",
               "ceiling or target", "fraction", "target", "met");
    // Each rule is two wider than its column, for the spaces beside the text; change both
    // together.
    fmt::print("|{:-<36}|{:->17}|{:->22}|{:->10}|{:->9}|{:-<5}|\n", "", "", "", "", "", "");
    for (const auto& r : rows) {
        fmt::print("| {:<34} | {:>15} | {:>20} | {:>8.3f} | {:>7} | {:<3} |\n", r.workload,
                   r.measured, r.reference, r.fraction, goal_text(r.goal), met_text(r));
    }
}

}  // namespace tolsow::bench
