#include "tolmir/core/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace tolmir {

namespace {

struct State {
    std::mutex mutex;
    bool status_shown = false;
};

State& state() {
    static State s;
    return s;
}

// "\r" and "erase to the end of the line": the status line is gone, the cursor at column 0.
constexpr std::string_view erase_line = "\r\033[K";

void clear_locked(State& s) {
    if (!s.status_shown) return;
    std::fwrite(erase_line.data(), 1, erase_line.size(), stderr);
    std::fflush(stderr);
    s.status_shown = false;
}

// Set by the SIGWINCH handler, taken by `ResizeWatch::resized`. A lock-free atomic is safe to
// touch in a signal handler.
std::atomic<bool> winch_seen{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void note_winch(int) { winch_seen.store(true, std::memory_order_relaxed); }

}  // namespace

void write_console(std::FILE* stream, std::string_view text) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    clear_locked(s);
    // The stream is flushed after each text, so a text shorter than its buffer reaches the
    // file or pipe as one write.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void draw_status(std::string_view text) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::string line;
    line.reserve(text.size() + 8);
    line += '\r';
    line += text;
    line += "\033[K";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    s.status_shown = true;
}

void clear_status() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    clear_locked(s);
}

ResizeWatch::ResizeWatch() {
    // Not asio::signal_set, as for SIGINT and SIGTERM: Asio 1.22 installs its handler without
    // SA_RESTART, and a resize is no reason to fail a write or an fsync of another thread
    // with EINTR. The status line looks at the flag at each of its ticks.
    struct sigaction action {};
    action.sa_handler = note_winch;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    winch_seen.store(false, std::memory_order_relaxed);
    m_installed = ::sigaction(SIGWINCH, &action, &m_previous) == 0;
}

ResizeWatch::~ResizeWatch() {
    if (m_installed) ::sigaction(SIGWINCH, &m_previous, nullptr);
}

bool ResizeWatch::resized() { return winch_seen.exchange(false, std::memory_order_relaxed); }

unsigned stderr_columns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

bool stderr_is_terminal() {
    if (::isatty(STDERR_FILENO) != 1) return false;
    const char* term = std::getenv("TERM");
    return !(term && std::strcmp(term, "dumb") == 0);
}

}  // namespace tolmir
