#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tolmir/seed/outcome.hpp"

namespace tolmir {

/// The run's progress as plain lines on standard error, for a log rather than a terminal: one
/// line every `interval` and one at the end, whatever standard error is. Each line has one
/// fixed layout, with the facts of the status line:
///
///     progress done=D total=T pct=P downloaded=N not_found=N skipped=N failed=N
///              tiles_per_s=R mb_per_s=M elapsed_s=E eta_s=S
///
/// (one line, single spaces). `pct` and `mb_per_s` have one decimal, every other value is a
/// whole number; the rates are those since the previous line; `eta_s` is `unknown` while no
/// tile has been done since it.
class ProgressLog {
  public:
    /// Starts the clock and the lines from `totals`, which must outlive the log.
    ProgressLog(asio::any_io_executor executor, const RunTotals& totals, std::FILE* stream,
                std::chrono::nanoseconds interval);
    ~ProgressLog();
    /// Writes the last line and stops; later calls do nothing.
    void finish();

    /// The line for `totals` after `elapsed`, at `tiles_per_second` and `bytes_per_second`,
    /// without its newline.
    static std::string text(const RunTotals& totals, std::chrono::duration<double> elapsed,
                            double tiles_per_second, double bytes_per_second);

  private:
    void arm();
    void write_line();

    const RunTotals& m_totals;
    std::FILE* m_stream;
    std::chrono::nanoseconds m_interval;
    std::shared_ptr<asio::steady_timer> m_timer;
    std::chrono::steady_clock::time_point m_started;
    std::chrono::steady_clock::time_point m_last_at;
    std::uint64_t m_last_done = 0;
    std::uint64_t m_last_bytes = 0;
    bool m_finished = false;
};

}  // namespace tolmir
