#include "tolmir/seed/report.hpp"

#include <fmt/format.h>

#include "tolmir/core/console.hpp"
#include "tolmir/seed/plan.hpp"

namespace tolmir {

void Report::plan(const std::string& layer, const std::string& upstream, const SeedConfig& seed,
                  std::uint64_t tile_count, const std::string& region_line,
                  const std::string& part_line) const {
    write_console(m_out, plan_text(layer, upstream, seed, tile_count, region_line, part_line));
}

void Report::dry_run() const { write_console(m_out, dry_run_text()); }

void Report::pacing(const SeedConfig& seed, double max_rate, std::uint64_t max_connections) const {
    write_console(m_out, pacing_text(seed, max_rate, max_connections));
}

void Report::queued(const RunTotals& totals) const {
    write_console(m_out, fmt::format("Queued {}/{} ({} skipped)...\n", totals.queued,
                                     totals.planned, totals.skipped()));
}

void Report::all_queued(const RunTotals& totals) const {
    write_console(m_out,
                  fmt::format("All {} tasks queued ({} skipped), waiting for completion...\n",
                              totals.queued, totals.skipped()));
}

void Report::complete(const RunTotals& totals) const {
    write_console(m_out, fmt::format("\nSeed complete: {} downloaded, {} skipped, {} failed\n",
                                     totals.downloaded, totals.skipped(), totals.failed));
}

}  // namespace tolmir
