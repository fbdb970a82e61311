#include <gtest/gtest.h>

#include "tolmir/core/error.hpp"

namespace tolmir {
namespace {

TEST(ErrorReport, Layouts) {
    struct Case {
        const char* name;
        Error error;
        const char* report;
    };
    const Case cases[] = {
        {"message only", Error("Unknown layer 'x'. Available: osm"),
         "Error: Unknown layer 'x'. Available: osm\n"},
        {"one cause", Error("outer", {"inner"}), "Error: outer\n\nCaused by:\n    inner\n"},
        {"one multi-line cause", Error("outer", {"line one\nline two"}),
         "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
        {"several causes", Error("outer", {"a", "b\nc"}),
         "Error: outer\n\nCaused by:\n    0: a\n    1: b\n       c\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_error_report(c.error), c.report);
    }
}

}  // namespace
}  // namespace tolmir
