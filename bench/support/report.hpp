// The figures of a benchmark: medians and spreads of repeated runs, and the closing table of
// workloads measured against a ceiling or a target.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tolsow::bench {

/// The median of `v` (0 when it is empty).
double median(std::vector<double> v);

/// " [LO-HIunit]" with `digits` decimals, "" for fewer than two values.
std::string spread(const std::vector<double>& v, const char* unit, int digits);

struct Goal {
    enum Kind { none, at_most, at_least } kind = none;
    double value = 0;
};

/// A line of the closing table: measured against a ceiling or a target, as a fraction.
struct Row {
    std::string workload, measured, reference;
    double fraction = 0;
    Goal goal;
};

std::string goal_text(const Goal& g);
/// "yes", "no", or "-" without a goal.
std::string met_text(const Row& r);

/// The name of the file system that holds `p` ("ext4", "tmpfs", ...).
std::string filesystem_of(const std::filesystem::path& p);

/// Prints the closing table of `rows` to standard output.
void print_table(const std::vector<Row>& rows);

}  // namespace tolsow::bench
