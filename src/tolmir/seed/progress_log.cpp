/*
 * Writes a progress line at each timer expiry and a last one when the run finishes. The
 * constructor arms a one-shot timer whose handler writes a line and arms it again, until finish()
 * or the destructor cancels it. The counts are read through a reference to the run's own totals,
 * and each line stores them as the baseline for the next line's rates.
 */
#include "tolmir/seed/progress_log.hpp"

#include <fmt/format.h>

#include <cmath>

#include "tolmir/core/console.hpp"
#include "tolmir/core/runtime.hpp"

namespace tolmir {

ProgressLog::ProgressLog(asio::any_io_executor executor, const RunTotals& totals, std::FILE* stream,
                         std::chrono::nanoseconds interval)
    : m_totals(totals),
      m_stream(stream),
      m_interval(interval),
      m_timer(std::make_shared<asio::steady_timer>(executor)),
      m_started(std::chrono::steady_clock::now()),
      m_last_at(m_started) {
    arm();
}

ProgressLog::~ProgressLog() { m_timer->cancel(); }

void ProgressLog::finish() {
    if (m_finished) return;
    // Set before the last line: a wait that has already expired can no longer be cancelled, and
    // its handler then returns here instead of writing another line.
    m_finished = true;
    m_timer->cancel();
    write_line();
}

std::string ProgressLog::text(const RunTotals& totals, std::chrono::duration<double> elapsed,
                              double tiles_per_second, double bytes_per_second) {
    const std::uint64_t done = totals.done();
    const double percent =
        totals.planned == 0 ? 100.0 : 100.0 * static_cast<double>(done) / totals.planned;
    const std::uint64_t left = totals.planned > done ? totals.planned - done : 0;
    std::string eta = "unknown";
    if (left == 0) {
        eta = "0";
    } else if (tiles_per_second > 0) {
        // Rounded up: 10 tiles left at 3 per second give 4.
        eta = fmt::format("{:.0f}", std::ceil(static_cast<double>(left) / tiles_per_second));
    }
    return fmt::format(
        "progress done={} total={} pct={:.1f} downloaded={} not_found={} skipped={} failed={} "
        "tiles_per_s={:.0f} mb_per_s={:.1f} elapsed_s={:.0f} eta_s={}",
        done, totals.planned, percent, totals.downloaded - totals.not_found, totals.not_found,
        totals.skipped(), totals.failed, tiles_per_second, bytes_per_second / 1e6,
        std::floor(elapsed.count()), eta);
}

void ProgressLog::arm() {
    m_timer->expires_at(saturating_deadline(m_interval));
    m_timer->async_wait([this, timer = m_timer](const asio::error_code& ec) {
        // The error is tested first because a wait cancelled by the destructor completes once the
        // log is gone, when no member may be read.
        if (ec || m_finished) return;
        write_line();
        arm();
    });
}

void ProgressLog::write_line() {
    const auto now = std::chrono::steady_clock::now();
    const double span = std::chrono::duration<double>(now - m_last_at).count();
    const std::uint64_t done = m_totals.done();
    const double rate = span > 0 ? static_cast<double>(done - m_last_done) / span : 0;
    const double bytes =
        span > 0 ? static_cast<double>(m_totals.bytes_written - m_last_bytes) / span : 0;
    m_last_at = now;
    m_last_done = done;
    m_last_bytes = m_totals.bytes_written;
    write_console(m_stream, text(m_totals, now - m_started, rate, bytes) + "\n");
}

}  // namespace tolmir
