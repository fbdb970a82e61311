// The values of --older-than: an age before now, or a date in UTC.
#include "tolmir/clean/age.hpp"

#include <gtest/gtest.h>

namespace tolmir {
namespace {

TEST(OlderThan, AgesAndDates) {
    // A fixed now keeps the expected ages exact: 12h gives 1'700'000'000 - 43'200 = 1'699'956'800.
    constexpr std::int64_t now = 1'700'000'000;
    struct Case {
        const char* text;
        std::int64_t cutoff;
    };
    // Dates do not depend on now, and the 2024 ones lie after it, so a cutoff in the future is
    // accepted as it stands.
    const Case cases[] = {
        {"30d", now - 30 * 86400},
        {"12h", now - 12 * 3600},
        {"90m", now - 90 * 60},
        {"3600s", now - 3600},
        {"0s", now},
        {"99999999999d", 0},  // before the epoch: nothing is older
        {"1970-01-01", 0},
        {"2024-02-29", 1'709'164'800},
        {"2024-05-01T06:30", 1'714'545'000},
        {"2024-05-01T06:30:15Z", 1'714'545'015},
        {"2000-03-01", 951'868'800},
    };
    for (const auto& c : cases) {
        const auto cutoff = age_cutoff(c.text, now);
        // Ends the test here on an error, since the next line dereferences the result.
        ASSERT_TRUE(cutoff) << c.text << ": " << cutoff.error().message;
        EXPECT_EQ(*cutoff, c.cutoff) << c.text;
    }
    // The last value does not fit in 64 bits and is refused, unlike 99999999999d above, which fits
    // and becomes 0.
    for (const char* bad : {"", "d", "30", "30x", "-3d", "3.5h", "30 d", "2023-02-29", "2024-13-01",
                            "2024-05-01T25:00", "2024-05-01 06:30", "2024-05-01T06:30:15+02",
                            "2024-5-1", "99999999999999999999s"}) {
        const auto cutoff = age_cutoff(bad, now);
        EXPECT_FALSE(cutoff) << bad;
    }
}

}  // namespace
}  // namespace tolmir
