/*
 * Turns the text of an age or a date into a cutoff in Unix seconds. The duration form is tried
 * first, then the date form; no text fits both, since a duration ends in a unit letter and a date
 * in a digit or "Z". Both parsers must consume the whole text and set their result only on
 * success. The current time is passed in, so equal arguments give equal results.
 */
#include "tolmir/clean/age.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace tolmir {

namespace {

// Reads the digits of text[pos, pos + n) as a number; false when they are not all digits.
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& value) {
    if (pos + n > text.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years start in March here, which puts the leap day last: January and February count to the
    // year before.
    y -= m <= 2;
    // Rounds down for negative years too: January of year 0 becomes year -1, era -1, year 399 of
    // that era.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // For 1 May, (153 * 2 + 2) / 5 = 61, the days of March and April.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool valid_day(int y, int m, int d) {
    static constexpr int lengths[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1 || d > lengths[m - 1]) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return !(m == 2 && d == 29 && !leap);
}

// "YYYY-MM-DD", then optionally "THH:MM", ":SS" and "Z".
bool parse_date(std::string_view text, std::int64_t& epoch) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The length is checked before text[4] and text[7] are read, and valid_day runs last because
    // it needs both parsed numbers.
    if (!digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || text[7] != '-' ||
        !digits(text, 5, 2, mo) || !digits(text, 8, 2, d) || !valid_day(y, mo, d)) {
        return false;
    }
    std::size_t pos = 10;
    if (pos < text.size()) {
        if (text[pos] != 'T' || !digits(text, pos + 1, 2, h) || pos + 3 >= text.size() ||
            text[pos + 3] != ':' || !digits(text, pos + 4, 2, mi) || h > 23 || mi > 59) {
            return false;
        }
        pos += 6;
        if (pos < text.size() && text[pos] == ':') {
            if (!digits(text, pos + 1, 2, s) || s > 59) return false;
            pos += 3;
        }
        if (pos < text.size() && text[pos] == 'Z') ++pos;
        if (pos != text.size()) return false;
    }
    epoch = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
            h * 3600 + mi * 60 + s;
    return true;
}

// "30d", "12h", "90m", "3600s": the age in seconds.
bool parse_duration(std::string_view text, std::int64_t& seconds) {
    if (text.size() < 2) return false;
    std::int64_t unit = 0;
    switch (text.back()) {
        case 'd':
            unit = 86400;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'm':
            unit = 60;
            break;
        case 's':
            unit = 1;
            break;
        default:
            return false;
    }
    const auto number = text.substr(0, text.size() - 1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return false;
    // Dividing the limit keeps the check itself from overflowing; the product below then fits.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / unit)) {
        return false;
    }
    seconds = static_cast<std::int64_t>(value) * unit;
    return true;
}

}  // namespace

Result<std::int64_t> age_cutoff(std::string_view text, std::int64_t now) {
    std::int64_t value = 0;
    // An age reaching back before 1970 is clamped: with now = 1000, "10m" gives 400 and "1h" gives
    // 0.
    if (parse_duration(text, value)) return value > now ? std::int64_t{0} : now - value;
    if (parse_date(text, value)) return value;
    return tl::unexpected(Error(fmt::format(
        "\"{}\" is not an age like 30d, 12h, 90m or 3600s, nor a date like 2024-05-01", text)));
}

}  // namespace tolmir
