#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tolmir/config/config.hpp"
#include "tolmir/seed/outcome.hpp"

namespace tolmir {

/// The run's fixed lines on standard output, each written by one function, as one write,
/// through the same serialised path as the log's lines.
class Report {
  public:
    explicit Report(std::FILE* out) : m_out(out) {}

    /// The plan lines from "Layer   : " to the size estimate. `region_line` replaces the box's
    /// region line when not empty; `part_line` ("Part    : K/N") follows the zoom line when
    /// not empty.
    void plan(const std::string& layer, const std::string& upstream, const SeedConfig& seed,
              std::uint64_t tile_count, const std::string& region_line = {},
              const std::string& part_line = {}) const;
    void dry_run() const;
    /// The workers and delay lines (and the rate and connection lines when `max_rate` and
    /// `max_connections` > 0), then an empty line.
    void pacing(const SeedConfig& seed, double max_rate = 0,
                std::uint64_t max_connections = 0) const;
    /// "Queued {}/{} ({} skipped)...".
    void queued(const RunTotals& totals) const;
    /// "All {} tasks queued ({} skipped), waiting for completion...".
    void all_queued(const RunTotals& totals) const;
    /// An empty line, then "Seed complete: {} downloaded, {} skipped, {} failed".
    void complete(const RunTotals& totals) const;

  private:
    std::FILE* m_out;
};

}  // namespace tolmir
