#include "tolmir/http/request_headers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "tolmir/core/text.hpp"

namespace tolmir {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// RFC 9110's token: the characters a field name is made of.
bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

}  // namespace

// A header is a credential by the same rule as a query parameter (Authorization, X-Api-Key,
// Token, apikey, X-Amz-Signature), or when it is a cookie.
bool is_secret_header(std::string_view name) {
    name = trim_spaces(name);
    return is_secret_name(name) || iequals(name, "Cookie");
}

bool is_secret_line(std::string_view line) {
    return is_secret_header(line.substr(0, std::min(line.find(':'), line.find(';'))));
}

std::string display_header(std::string_view line) {
    const auto colon = line.find_first_of(":;");
    if (colon == std::string_view::npos) return escape_control(line);
    const auto name = line.substr(0, colon);
    if (!is_secret_header(name)) return escape_control(line);
    return escape_control(name) + ": ***";
}

Result<std::string> parse_header(std::string_view text) {
    // A header that does not parse may hold a secret anywhere: its value is shown only when
    // its name is a plain one that is not a secret's, and text without a colon not at all.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return fail("a header is 'Name: value', and this one has no colon");
    }
    const auto name = trim_spaces(text.substr(0, colon));
    const bool plain_name = !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
    const std::string shown = plain_name && !is_secret_header(name)
                                  ? escape_control(text)
                                  : escape_control(name) + ": ***";
    if (std::any_of(text.begin(), text.end(), is_control)) {
        return fail(
            fmt::format("'{}' holds a control character, which HTTP does not allow", shown));
    }
    if (!plain_name) {
        return fail(
            fmt::format("'{}': '{}' is not a header name (letters, digits and !#$%&'*+-.^_`|~)",
                        shown, escape_control(name)));
    }
    if (iequals(name, "User-Agent")) {
        return fail(
            "User-Agent is refused: user_agent in the configuration sets it, the same for the "
            "tile server");
    }
    if (iequals(name, "Host")) {
        return fail(
            "Host is refused: the upstream URL sets it, and another would send the requests to "
            "another site than the URL names");
    }
    const auto value = trim_spaces(text.substr(colon + 1));
    if (value.empty()) return std::string(name) + ";";
    return fmt::format("{}: {}", name, value);
}

}  // namespace tolmir
