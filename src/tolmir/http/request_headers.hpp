#pragma once

#include <string>
#include <string_view>

#include "tolmir/core/error.hpp"

namespace tolmir {

/// The header line libcurl is to send for a command line's "Name: value": the name as given,
/// ": " and the value without the spaces around it ("Name;" for an empty value, which is how
/// libcurl sends one). Errors: no colon (the text is not shown); a control character anywhere
/// (TAB included); a name that is not an HTTP token; the names User-Agent (the configuration's
/// `user_agent` sets it) and Host (the URL sets it), in any case. An error shows the value only
/// when the name is a token and not a secret's (`is_secret_header`), else "Name: ***".
[[nodiscard]] Result<std::string> parse_header(std::string_view text);

/// Whether the value of header `name` is a secret: Cookie, or a name that `is_secret_name`
/// takes for a credential's (Authorization, X-Api-Key, Token, apikey), in any case.
bool is_secret_header(std::string_view name);
/// The same for a header line ("Name: value").
bool is_secret_line(std::string_view line);

/// A header line fit for printing: "Name: ***" when the name is a secret's, else as given;
/// control characters escaped as by `escape_control`.
std::string display_header(std::string_view line);

}  // namespace tolmir
