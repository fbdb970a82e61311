#pragma once

#include <optional>
#include <string_view>

namespace tolmir {

/// The scheme and host of a URL, as views into it.
struct PlainUrl {
    /// "http" or "https".
    std::string_view scheme;
    /// As written, in any case.
    std::string_view host;
};

/// Recognises, without libcurl, the ordinary URLs that libcurl's parser certainly accepts, with
/// the scheme and host it would find in them: "http://" or "https://" in lower case; a host of
/// letters, digits, '.', '-' and '_' in non-empty labels (a host of labels that all begin with a
/// digit only as a dotted quad of decimal numbers up to 255 without leading zeros, which
/// libcurl leaves as it is); an optional ":port" of 1 to 5 digits up to 65535; then an optional
/// path and query of unreserved and sub-delimiter characters, ':', '@', '/', '?' and '%' with
/// two hex digits. Absent for every other URL, which may still be valid: only libcurl can tell.
std::optional<PlainUrl> plain_http_url(std::string_view url);

}  // namespace tolmir
