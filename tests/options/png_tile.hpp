// Real PNG bodies for the tests that check whether a tile file is whole.
#pragma once

#include <cstdint>
#include <string>

namespace tolmir::testing {

/// A whole PNG of `side` x `side` RGB pixels of noise drawn from `seed`: a different body for
/// each seed, and one that deflate cannot shrink much (a 16-pixel one is about 800 bytes).
std::string png_tile(std::uint32_t seed, std::uint32_t side = 16);

}  // namespace tolmir::testing
