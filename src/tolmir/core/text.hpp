#pragma once

#include <string>
#include <string_view>

namespace tolmir {

/// A URL (or a URL template with {z}/{x}/{y}) fit for printing: a password in the userinfo
/// becomes `***` (`user:***@host`; a userinfo without a colon is a token: `***@host`), so do
/// the values of query and fragment parameters (separated by `&` or `;`) whose names contain,
/// in any case, `key`, `token`, `secret`, `password`, `passwd`, `signature`, `sig` or `auth`;
/// control characters are escaped as by `escape_control`. A URL with neither comes back
/// exactly as given.
std::string display_url(std::string_view url);

/// Whether a query parameter or header named `name` carries a credential: its name, with
/// %-escapes decoded, contains `key`, `token`, `secret`, `password`, `passwd`, `signature`,
/// `sig` or `auth`, in any case. `display_url` hides such parameters' values.
bool is_secret_name(std::string_view name);

/// `text` with its control characters (bytes below 0x20, and 0x7F) escaped as `\r`, `\n`,
/// `\t` or `\xNN` (upper-case hex), so configuration text echoed in a line cannot break it or
/// drive the terminal. Text without them comes back unchanged.
std::string escape_control(std::string_view text);

/// `value` in fixed point with one decimal, correctly rounded from its exact binary value
/// (ties to even). The sign follows the sign bit, so -0.04 gives "-0.0"; infinities give
/// "inf" and "-inf", NaN gives "nan".
std::string one_decimal(double value);

}  // namespace tolmir
