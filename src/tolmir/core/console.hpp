#pragma once

#include <signal.h>

#include <cstdio>
#include <string_view>

namespace tolmir {

/// Writes `text` (whole lines) to `stream` with one write, serialised with every other write of
/// this module and every log line; a status line shown on standard error is cleared first, so
/// it never mixes into other output.
void write_console(std::FILE* stream, std::string_view text);

/// Draws `text` as the status line on standard error, in place of the previous one.
void draw_status(std::string_view text);

/// Removes the status line from standard error, if one is shown.
void clear_status();

/// True when standard error is a terminal that can redraw a line (`isatty`, TERM not "dumb").
bool stderr_is_terminal();

/// The width of the terminal on standard error in columns (TIOCGWINSZ), 0 when unknown.
unsigned stderr_columns();

/// Notes each SIGWINCH (a terminal resized) while it lives, then puts back the previous
/// handler. The handler only sets a flag; interrupted calls restart. One at a time.
class ResizeWatch {
  public:
    ResizeWatch();
    ~ResizeWatch();
    ResizeWatch(const ResizeWatch&) = delete;
    ResizeWatch& operator=(const ResizeWatch&) = delete;

    /// True once after each SIGWINCH (or several) since the last call.
    bool resized();

  private:
    bool m_installed = false;
    struct sigaction m_previous {};
};

}  // namespace tolmir
