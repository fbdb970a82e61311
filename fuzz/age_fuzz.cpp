// Fuzzes the age parser of --older-than with arbitrary text, at moments from the clock's
// extremes. Beyond the
// sanitizers' checks, it holds the parser to its promises: an age gives a moment between 0
// and now, a date one within years 0000 to 9999, and an error is the command line's message.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "tolmir/clean/age.hpp"

namespace {

void check(bool holds) {
    if (!holds) __builtin_trap();
}

bool is_age(std::string_view text) {
    if (text.size() < 2) return false;
    const char unit = text.back();
    if (unit != 'd' && unit != 'h' && unit != 'm' && unit != 's') return false;
    for (const char c : text.substr(0, text.size() - 1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The clock's extremes and a moment of today.
    constexpr std::int64_t nows[] = {std::numeric_limits<std::int64_t>::min(), -1, 0, 1'700'000'000,
                                     std::numeric_limits<std::int64_t>::max()};
    for (const std::int64_t now : nows) {
        const auto cutoff = tolmir::age_cutoff(text, now);
        if (!cutoff) {
            check(cutoff.error().message.find(
                      " is not an age like 30d, 12h, 90m or 3600s, nor a date like 2024-05-01") !=
                  std::string::npos);
            continue;
        }
        if (is_age(text)) {
            check(*cutoff >= 0 && (now < 0 || *cutoff <= now));
        } else {
            constexpr std::int64_t year_0 = -62'167'219'200;      // 0000-01-01T00:00:00Z
            constexpr std::int64_t year_10000 = 253'402'300'800;  // 10000-01-01T00:00:00Z
            check(*cutoff >= year_0 && *cutoff < year_10000);
        }
    }
    return 0;
}
