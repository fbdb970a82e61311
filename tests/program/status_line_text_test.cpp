// The status line's text at each terminal width.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tolmir/seed/status_line.hpp"

namespace tolmir {
namespace {

// The line at each width: MB/s go first, then the words but for one letter each, then the ETA;
// nothing is ever as wide as the terminal.
TEST(StatusLineText, ShortensToFitTheWidth) {
    RunTotals totals;
    totals.planned = 5000;
    totals.queued = 1210;
    totals.skipped_fresh = 30;
    totals.downloaded = 1200;
    totals.not_found = 6;
    totals.failed = 4;
    const auto line = [&](unsigned columns) {
        return StatusLine::text(totals, std::chrono::seconds(35), 35.2, 712e3, columns);
    };
    const std::string full =
        "1234/5000 (24.7%) | 1194 downloaded, 6 not found, 30 skipped, 4 failed | 35 tiles/s, "
        "0.7 MB/s | 00:35 elapsed, ETA 01:46";
    struct Case {
        unsigned columns;
        std::string shown;
    };
    const Case cases[] = {
        {0, full},
        {200, full},
        {static_cast<unsigned>(full.size()) + 1, full},
        {static_cast<unsigned>(full.size()),
         "1234/5000 (24.7%) | 1194 downloaded, 6 not found, 30 skipped, 4 failed | 35 tiles/s | "
         "00:35 elapsed, ETA 01:46"},
        {80, "1234/5000 (24.7%) | d:1194 n:6 s:30 f:4 | 35/s | 00:35 ETA 01:46"},
        {60, "1234/5000 (24.7%) | d:1194 n:6 s:30 f:4 | 35/s | 00:35"},
        {50, "1234/5000 (24.7%) | d:1194 n:6 s:30 f:4 | 35/s"},
        {40, "1234/5000 (24.7%) | 35/s"},
        {30, "1234/5000 (24.7%) | 35/s"},
        {20, "1234/5000 (24.7%)"},
        {10, "1234/5000"},
        {1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        EXPECT_EQ(line(c.columns), c.shown);
    }
    for (unsigned columns = 1; columns <= 300; ++columns) {
        EXPECT_LT(line(columns).size(), columns) << columns;
    }
}

}  // namespace
}  // namespace tolmir
