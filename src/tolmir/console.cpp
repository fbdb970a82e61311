#include "tolmir/console.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace tolmir::console {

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

}  // namespace

void write(std::FILE* stream, std::string_view text) {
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

bool stderr_is_terminal() {
    if (::isatty(STDERR_FILENO) != 1) return false;
    const char* term = std::getenv("TERM");
    return !(term && std::strcmp(term, "dumb") == 0);
}

}  // namespace tolmir::console
