#pragma once

#include <string>

namespace tolmir::testing {

/// `data` compressed by zlib's deflate at its best level: `window_bits` as deflateInit2 takes
/// them (15 for a zlib stream, 16 + 15 for gzip, -15 for raw deflate). A failure fails the test.
std::string deflated(const std::string& data, int window_bits);

/// `data` as one gzip member.
std::string gzip(const std::string& data);

}  // namespace tolmir::testing
