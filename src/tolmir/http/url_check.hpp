#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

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

/// The scheme ("http" or "https") of an absolute URL with a host, or why it is not one. An
/// ordinary URL is recognised without libcurl; libcurl (loaded for it) parses the others, and
/// words their errors.
tl::expected<std::string_view, std::string> checked_scheme(std::string_view url);

/// Why `value` cannot be sent as the user-agent header: a control character other than TAB.
std::optional<std::string> user_agent_problem(std::string_view value);

/// Why a GET of `url` with `user_agent` would fail before anything is sent (the checks of
/// `HttpClient::get`), absent when it would be sent.
std::optional<std::string> request_problem(std::string_view url, std::string_view user_agent);

/// The host of an absolute URL, in lower case; empty when there is none.
std::string url_host(std::string_view url);

/// "scheme://host:port" of an absolute URL, in lower case, with the scheme's port when none is
/// written; empty when libcurl cannot parse it (or cannot be loaded).
std::string url_origin(std::string_view url);

}  // namespace tolmir
