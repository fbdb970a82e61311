/*
 * Compresses a string with a single deflate call into a buffer sized beforehand, the window bits
 * choosing the framing.
 */
#include "support/deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace tolmir::testing {

std::string deflated(const std::string& data, int window_bits) {
    z_stream stream{};
    EXPECT_EQ(::deflateInit2(&stream, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Z_FINISH ends in one call only when all output fits, so the buffer starts at zlib's upper
    // bound and is cut to total_out afterwards.
    std::string out(::deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(::deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    ::deflateEnd(&stream);
    return out;
}

std::string gzip(const std::string& data) { return deflated(data, 16 + MAX_WBITS); }

}  // namespace tolmir::testing
