/*
 * Builds an error report as one string, handing each cause to a helper that splits it at its
 * newlines.
 */
#include "tolmir/core/error.hpp"

#include <fmt/format.h>

namespace tolmir {

namespace {

// Appends one cause; continuation lines line up with the text after the prefix.
void append_cause(std::string& out, const std::string& prefix, const std::string& cause) {
    const std::string pad(prefix.size(), ' ');
    out += prefix;
    std::size_t start = 0;
    while (true) {
        const auto nl = cause.find('\n', start);
        out.append(cause, start, nl == std::string::npos ? std::string::npos : nl - start);
        out += '\n';
        // Tested only after the append, so an empty cause still gets its prefixed line, and "a\n"
        // ends in a line of padding alone.
        if (nl == std::string::npos) break;
        start = nl + 1;
        out += pad;
    }
}

}  // namespace

std::string format_error_report(const Error& error) {
    std::string out = fmt::format("Error: {}\n", error.message);
    if (error.causes.empty()) return out;
    out += "\nCaused by:\n";
    if (error.causes.size() == 1) {
        append_cause(out, "    ", error.causes.front());
        return out;
    }
    for (std::size_t i = 0; i < error.causes.size(); ++i) {
        // Numbers start at 0 and are right-aligned to five columns: "    0: " makes continuation
        // lines start with seven spaces.
        append_cause(out, fmt::format("{:>5}: ", i), error.causes[i]);
    }
    return out;
}

}  // namespace tolmir
