// The checks of option values that CLI11 runs as each option is read.
#include "bin/arg_checks.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "tolmir/clean/age.hpp"
#include "tolmir/http/header_sources.hpp"
#include "tolmir/tiles/expand_zooms.hpp"
#include "tolmir/tiles/part.hpp"

namespace tolsow::detail {

/// "" when `text` is a decimal integer from 0 to 255, otherwise why not.
std::string check_zoom(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    unsigned value = 0;
    bool valid = !digits.empty();
    for (char c : digits) {
        if (c < '0' || c > '9') {
            valid = false;
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) break;
    }
    if (!valid || value > 255) return "'" + text + "' is not a whole number from 0 to 255";
    return "";
}

/// Checks a zoom as `check_zoom` does and writes a good one in plain decimal, which is how
/// CLI11 reads it into the number (it would read "010" as octal).
std::string check_and_normalise_zoom(std::string& text) {
    auto problem = check_zoom(text);
    if (!problem.empty()) return problem;
    unsigned value = 0;
    for (char c : text) {
        if (c != '+') value = value * 10 + static_cast<unsigned>(c - '0');
    }
    text = std::to_string(value);
    return "";
}

/// "" when `text` is a decimal integer from `min` to 2^63 - 1, otherwise why not.
std::string check_count(const std::string& text, std::uint64_t min) {
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return "'" + text + "' is not a whole number";
    }
    const auto value = std::stoull(text);
    if (value < min || value > 9223372036854775807ull) {
        return "'" + text + "' is not a whole number from " + std::to_string(min) +
               " to 9223372036854775807";
    }
    return "";
}

/// The value of `text` when it is a plain decimal number (digits and a point), else NaN.
double plain_decimal(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return NAN;
    std::size_t used = 0;
    try {
        const double value = std::stod(text, &used);
        return used == text.size() ? value : NAN;
    } catch (const std::exception&) {
        return NAN;
    }
}

/// "" when `text` is a decimal number above 0 (and finite), otherwise why not.
std::string check_rate(const std::string& text) {
    const double value = plain_decimal(text);
    if (!(value > 0) || value > 1e9) {
        return "'" + text + "' is not a number of requests per second above 0";
    }
    return "";
}

/// "" when `text` is a decimal number of seconds from 0.001 to 10^6, otherwise why not.
std::string check_seconds(const std::string& text) {
    const double value = plain_decimal(text);
    if (!(value >= 0.001) || value > 1e6) {
        return "'" + text + "' is not a number of seconds from 0.001 to 1000000";
    }
    return "";
}

/// "" when `text` is "K/N" with whole numbers K < N, "auto" or "auto/N", otherwise why not.
std::string check_part(const std::string& text) {
    auto checked = tolmir::check_part_text(text);
    return checked ? std::string() : checked.error().message;
}

/// "" when `text` gives header lines to send (see `header_lines`), which it becomes, one a
/// line; otherwise why not, with a secret's value hidden. A warning goes to `warnings`.
std::string check_header(std::string& text, std::vector<std::string>& warnings) {
    auto lines = tolmir::header_lines(text, [](const char* name) { return std::getenv(name); });
    if (!lines) return lines.error().message;
    if (lines->warning) warnings.push_back(std::move(*lines->warning));
    // A checked line holds no control character: the newline parts them again after parsing.
    text.clear();
    for (const auto& line : lines->lines) text += (text.empty() ? "" : "\n") + line;
    return "";
}

/// The header lines as given, one an entry.
std::vector<std::string> split_header_lines(const std::vector<std::string>& given) {
    std::vector<std::string> lines;
    for (const auto& entry : given) {
        std::size_t start = 0;
        while (true) {
            const auto end = entry.find('\n', start);
            lines.push_back(entry.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return lines;
}

/// "" when `text` is "MIN-MAX" with MIN <= MAX <= 30, otherwise why not.
std::string check_zoom_range(const std::string& text) {
    auto range = tolmir::parse_zoom_range(text);
    return range ? std::string() : range.error().message;
}

/// "" when `text` is an age or a date for --older-than, otherwise why not.
std::string check_age(const std::string& text) {
    auto cutoff = tolmir::age_cutoff(text, 0);
    return cutoff ? std::string() : cutoff.error().message;
}

/// "" when the archive's name ends in .pmtiles or .mbtiles, otherwise why not.
std::string check_archive(const std::string& text) {
    const auto extension = std::filesystem::path(text).extension();
    if (extension == ".pmtiles" || extension == ".mbtiles") return "";
    return "'" + text + "' ends in neither .pmtiles nor .mbtiles";
}

}  // namespace tolsow::detail
