#include "tolmir/seed/status_line.hpp"

#include <fmt/format.h>

#include <cmath>

#include "tolmir/core/console.hpp"

namespace tolmir {

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(100);
// The rate is taken over this window, so that it follows the run without jumping per tick.
constexpr auto rate_window = std::chrono::seconds(5);

std::string clock_text(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "--:--";
    const auto s = static_cast<std::uint64_t>(seconds);
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

}  // namespace

StatusLine::StatusLine(asio::any_io_executor executor, const RunTotals& totals)
    : m_totals(totals),
      m_columns(stderr_columns()),
      m_timer(std::make_shared<asio::steady_timer>(executor)),
      m_started(std::chrono::steady_clock::now()) {
    m_samples.push_back({m_started, 0, 0});
    tick();
}

StatusLine::~StatusLine() { stop(); }

void StatusLine::stop() {
    if (m_stopped) return;
    m_stopped = true;
    m_timer->cancel();
    clear_status();
}

std::string StatusLine::text(const RunTotals& totals, std::chrono::duration<double> elapsed,
                             double tiles_per_second, double bytes_per_second, unsigned columns) {
    const std::uint64_t done = totals.done();
    const double percent =
        totals.planned == 0 ? 100.0 : 100.0 * static_cast<double>(done) / totals.planned;
    const std::uint64_t left = totals.planned > done ? totals.planned - done : 0;
    const double eta = tiles_per_second > 0 ? static_cast<double>(left) / tiles_per_second
                                            : (left == 0 ? 0.0 : -1.0);
    const auto progress = fmt::format("{}/{} ({:.1f}%)", done, totals.planned, percent);
    const auto downloaded = totals.downloaded - totals.not_found;
    const auto skipped = totals.skipped();
    const auto elapsed_text = clock_text(elapsed.count());
    const auto eta_text = clock_text(eta);
    const auto counts =
        fmt::format("d:{} n:{} s:{} f:{}", downloaded, totals.not_found, skipped, totals.failed);

    // From the whole line to the shortest: the first that is narrower than the terminal is
    // drawn (a line as wide as the terminal would wrap, or leave the cursor in its last column,
    // and the next "\r" would redraw only the last row).
    const std::string forms[] = {
        fmt::format("{} | {} downloaded, {} not found, {} skipped, {} failed | {:.0f} tiles/s, "
                    "{:.1f} MB/s | {} elapsed, ETA {}",
                    progress, downloaded, totals.not_found, skipped, totals.failed,
                    tiles_per_second, bytes_per_second / 1e6, elapsed_text, eta_text),
        fmt::format("{} | {} downloaded, {} not found, {} skipped, {} failed | {:.0f} tiles/s | "
                    "{} elapsed, ETA {}",
                    progress, downloaded, totals.not_found, skipped, totals.failed,
                    tiles_per_second, elapsed_text, eta_text),
        // Narrower, each count keeps one letter of its word: bare numbers would say nothing.
        fmt::format("{} | {} | {:.0f}/s | {} ETA {}", progress, counts, tiles_per_second,
                    elapsed_text, eta_text),
        fmt::format("{} | {} | {:.0f}/s | {}", progress, counts, tiles_per_second, elapsed_text),
        fmt::format("{} | {} | {:.0f}/s", progress, counts, tiles_per_second),
        fmt::format("{} | {:.0f}/s", progress, tiles_per_second),
        progress,
    };
    if (columns == 0) return forms[0];
    for (const auto& form : forms) {
        if (form.size() < columns) return form;
    }
    // The line is ASCII: a byte is a column.
    return progress.substr(0, columns - 1);
}

void StatusLine::tick() {
    if (m_stopped) return;
    const auto now = std::chrono::steady_clock::now();
    m_samples.push_back({now, m_totals.done(), m_totals.bytes_written});
    while (m_samples.size() > 2 && now - m_samples.front().at > rate_window) m_samples.pop_front();
    const auto& first = m_samples.front();
    const double span = std::chrono::duration<double>(now - first.at).count();
    const double rate = span > 0 ? static_cast<double>(m_totals.done() - first.done) / span : 0;
    const double bytes =
        span > 0 ? static_cast<double>(m_totals.bytes_written - first.bytes) / span : 0;
    if (m_resize.resized()) {
        m_columns = stderr_columns();
        // Drawn again even when the text stays: the terminal may have moved the old one.
        m_last.clear();
    }
    auto line = text(m_totals, now - m_started, rate, bytes, m_columns);
    if (line != m_last) {
        draw_status(line);
        m_last = std::move(line);
    }
    m_timer->expires_after(redraw_interval);
    m_timer->async_wait([this, timer = m_timer](const asio::error_code& ec) {
        if (!ec) tick();
    });
}

}  // namespace tolmir
