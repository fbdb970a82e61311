#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolsow::detail {

/// "" when `text` is a decimal integer from 0 to 255, otherwise why not.
std::string check_zoom(const std::string& text);

/// Checks a zoom as `check_zoom` does and writes a good one in plain decimal, which is how
/// CLI11 reads it into the number (it would read "010" as octal).
std::string check_and_normalise_zoom(std::string& text);

/// "" when `text` is a decimal integer from `min` to 2^63 - 1, otherwise why not.
std::string check_count(const std::string& text, std::uint64_t min);

/// The value of `text` when it is a plain decimal number (digits and a point), else NaN.
double plain_decimal(const std::string& text);

/// "" when `text` is a decimal number above 0 (and finite), otherwise why not.
std::string check_rate(const std::string& text);

/// "" when `text` is a decimal number of seconds from 0.001 to 10^6, otherwise why not.
std::string check_seconds(const std::string& text);

/// "" when `text` is "K/N" with whole numbers K < N, "auto" or "auto/N", otherwise why not.
std::string check_part(const std::string& text);

/// "" when `text` gives header lines to send (see `header_lines`), which it becomes, one a
/// line; otherwise why not, with a secret's value hidden. A warning goes to `warnings`.
std::string check_header(std::string& text, std::vector<std::string>& warnings);

/// The header lines as given, one an entry.
std::vector<std::string> split_header_lines(const std::vector<std::string>& given);

/// "" when `text` is "MIN-MAX" with MIN <= MAX <= 30, otherwise why not.
std::string check_zoom_range(const std::string& text);

/// "" when `text` is an age or a date for --older-than, otherwise why not.
std::string check_age(const std::string& text);

/// "" when the archive's name ends in .pmtiles or .mbtiles, otherwise why not.
std::string check_archive(const std::string& text);

}  // namespace tolsow::detail
