// How many reactor threads a run takes when --threads does not say.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

#include "tolmir/seed/reactors.hpp"

namespace tolmir {
namespace {

TEST(ReactorThreads, FollowTheSchemeTheParallelismAndTheCores) {
    struct Case {
        std::optional<std::size_t> asked;
        std::string url;
        std::size_t parallelism, cores, expected;
    };
    const Case cases[] = {
        {std::nullopt, "http://tiles.example/{z}/{x}/{y}.png", 64, 8, 1},
        {std::nullopt, "https://tiles.example/{z}/{x}/{y}.png", 4, 8, 1},
        {std::nullopt, "https://tiles.example/{z}/{x}/{y}.png", 8, 8, 2},
        {std::nullopt, "HTTPS://tiles.example/{z}/{x}/{y}.png", 8, 8, 2},
        {std::nullopt, "https://tiles.example/{z}/{x}/{y}.png", 64, 8, 4},
        {std::nullopt, "https://tiles.example/{z}/{x}/{y}.png", 64, 4, 2},
        {std::nullopt, "https://tiles.example/{z}/{x}/{y}.png", 64, 1, 1},
        {3, "http://tiles.example/{z}/{x}/{y}.png", 8, 8, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " p" + std::to_string(c.parallelism) + " cores " +
                     std::to_string(c.cores));
        EXPECT_EQ(reactor_threads(c.asked, c.url, c.parallelism, c.cores), c.expected);
    }
}

}  // namespace
}  // namespace tolmir
