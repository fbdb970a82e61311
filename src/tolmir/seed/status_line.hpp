#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "tolmir/core/console.hpp"
#include "tolmir/seed/outcome.hpp"

namespace tolmir {

/// The live status line of a run on standard error: tiles done of the plan, the counts, the
/// recent rate, elapsed time and the time left. Redrawn at most ten times a second, only when
/// what it shows changed, through the console (which clears it before any other line). It is
/// kept narrower than the terminal, whose width is read again after each SIGWINCH.
class StatusLine {
  public:
    /// Starts drawing from `totals`, which must outlive the line.
    StatusLine(asio::any_io_executor executor, const RunTotals& totals);
    /// Stops drawing and clears the line.
    ~StatusLine();
    void stop();

    /// The line for `totals` after `elapsed`, at `tiles_per_second` and `bytes_per_second`,
    /// shorter than `columns` (0: no limit). Where the whole line does not fit, the MB/s go
    /// first, then the words of the counts, the rate and the elapsed time (the counts stay in
    /// their order), then the ETA, the elapsed time, the counts and the rate; what is still
    /// too long is cut.
    static std::string text(const RunTotals& totals, std::chrono::duration<double> elapsed,
                            double tiles_per_second, double bytes_per_second, unsigned columns = 0);

  private:
    struct Sample {
        std::chrono::steady_clock::time_point at;
        std::uint64_t done;
        std::uint64_t bytes;
    };
    void tick();

    const RunTotals& m_totals;
    ResizeWatch m_resize;
    unsigned m_columns;
    std::shared_ptr<asio::steady_timer> m_timer;
    std::chrono::steady_clock::time_point m_started;
    std::deque<Sample> m_samples;
    std::string m_last;
    bool m_stopped = false;
};

}  // namespace tolmir
