#pragma once

#include <cstddef>
#include <string_view>

namespace tolmir {

/// Length of the UTF-8 sequence at the start of `s`, or 0 when it is not a valid one (overlong
/// forms, surrogates and code points above U+10FFFF are invalid).
std::size_t utf8_sequence(std::string_view s);

/// True when all of `s` is valid UTF-8.
bool is_utf8(std::string_view s);

}  // namespace tolmir
