#include "tolmir/http/url_check.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "tolmir/core/text.hpp"
#include "tolmir/http/curl_api.hpp"

namespace tolmir {

namespace {

// Far below libcurl's own limit of 8,000,000 bytes; longer URLs are left to libcurl.
constexpr std::size_t longest_plain_url = 65536;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_host_char(char c) { return is_alpha(c) || is_digit(c) || c == '.' || c == '-' || c == '_'; }

// RFC 3986's unreserved and sub-delims, and the other characters a path or query may hold as
// they are. libcurl refuses only control characters and spaces there, and none of these is one.
bool is_path_char(char c) {
    constexpr std::string_view unreserved_and_sub_delims = "-._~!$&'()*+,;=";
    constexpr std::string_view also_allowed = ":@/?";
    return is_alpha(c) || is_digit(c) ||
           unreserved_and_sub_delims.find(c) != std::string_view::npos ||
           also_allowed.find(c) != std::string_view::npos;
}

// Four decimal numbers up to 255 without leading zeros, as libcurl prints an IPv4 address.
bool is_dotted_quad(std::string_view host) {
    int parts = 0;
    std::size_t at = 0;
    while (parts < 4) {
        const std::size_t begin = at;
        unsigned value = 0;
        while (at < host.size() && is_digit(host[at]) && at - begin < 3) {
            value = value * 10 + static_cast<unsigned>(host[at] - '0');
            ++at;
        }
        const std::size_t digits = at - begin;
        if (digits == 0 || value > 255 || (digits > 1 && host[begin] == '0')) return false;
        ++parts;
        if (parts < 4) {
            if (at == host.size() || host[at] != '.') return false;
            ++at;
        }
    }
    return at == host.size();
}

// libcurl reads a host whose labels all begin with a digit as an IPv4 number (in decimal,
// octal or hex, and in one to four parts) and rewrites it as a dotted quad: "127.1" becomes
// host "127.0.0.1", "0x7f.0.0.1" too. Only a quad already in that form keeps its text. A host
// with a label that begins with anything else is a name, which libcurl takes as it is when it
// holds none of the characters it refuses (none of ours).
bool is_plain_host(std::string_view host) {
    if (host.empty()) return false;
    bool numeric = true;
    std::size_t label = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i < host.size() && host[i] != '.') continue;
        if (i == label) return false;  // an empty label: leading, trailing or doubled dot
        if (!is_digit(host[label])) numeric = false;
        label = i + 1;
    }
    return !numeric || is_dotted_quad(host);
}

struct UrlCleanup {
    const CurlApi* curl;
    void operator()(CURLU* url) const { curl->url_cleanup(url); }
};
struct CurlFree {
    const CurlApi* curl;
    void operator()(char* text) const { curl->free(text); }
};

// A URL as libcurl parsed it, and libcurl's verdict.
struct ParsedUrl {
    const CurlApi* curl;
    std::unique_ptr<CURLU, UrlCleanup> url;
    CURLUcode rc = CURLUE_OK;

    // A part of the URL; absent when it has none. `code` receives libcurl's code when not null.
    std::optional<std::string> part(CURLUPart which, CURLUcode* code = nullptr,
                                    unsigned flags = 0) const {
        char* raw = nullptr;
        const CURLUcode got = curl->url_get(url.get(), which, &raw, flags);
        if (code) *code = got;
        const std::unique_ptr<char, CurlFree> text(raw, CurlFree{curl});
        if (!text) return std::nullopt;
        return std::string(text.get());
    }
};

// libcurl's parse of `url` (which loads libcurl), accepting any scheme so that an error can
// name it.
tl::expected<ParsedUrl, std::string> parse_with_curl(std::string_view url) {
    auto api = curl_api();
    if (!api) return tl::unexpected(std::move(api.error().message));
    const CurlApi* curl = *api;
    ParsedUrl parsed{curl, std::unique_ptr<CURLU, UrlCleanup>(curl->url(), UrlCleanup{curl})};
    if (!parsed.url) return tl::unexpected(std::string("Out of memory parsing a URL"));
    const std::string text(url);
    parsed.rc =
        curl->url_set(parsed.url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    return parsed;
}

}  // namespace

std::optional<PlainUrl> plain_http_url(std::string_view url) {
    if (url.size() > longest_plain_url) return std::nullopt;
    std::string_view scheme;
    if (url.substr(0, 7) == "http://") {
        scheme = url.substr(0, 4);
    } else if (url.substr(0, 8) == "https://") {
        scheme = url.substr(0, 5);
    } else {
        return std::nullopt;
    }
    std::size_t at = scheme.size() + 3;
    const std::size_t host_begin = at;
    while (at < url.size() && is_host_char(url[at])) ++at;
    const std::string_view host = url.substr(host_begin, at - host_begin);
    if (!is_plain_host(host)) return std::nullopt;
    if (at < url.size() && url[at] == ':') {
        const std::size_t digits = ++at;
        std::uint32_t port = 0;
        while (at < url.size() && is_digit(url[at]) && at - digits < 5) {
            port = port * 10 + static_cast<std::uint32_t>(url[at] - '0');
            ++at;
        }
        if (at == digits || port > 65535) return std::nullopt;
    }
    // The authority ends at the path or the query; anything else ('#', '@', '[', ...) is left
    // to libcurl.
    if (at < url.size() && url[at] != '/' && url[at] != '?') return std::nullopt;
    for (; at < url.size(); ++at) {
        if (url[at] == '%') {
            if (url.size() - at < 3 || !is_hex(url[at + 1]) || !is_hex(url[at + 2])) {
                return std::nullopt;
            }
            at += 2;
        } else if (!is_path_char(url[at])) {
            return std::nullopt;
        }
    }
    return PlainUrl{scheme, host};
}

tl::expected<std::string_view, std::string> checked_scheme(std::string_view url) {
    if (const auto plain = plain_http_url(url)) return plain->scheme;
    auto parsed = parse_with_curl(url);
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    if (parsed->rc != CURLUE_OK) {
        return tl::unexpected(fmt::format("Invalid URL \"{}\": {}", display_url(url),
                                          parsed->curl->url_strerror(parsed->rc)));
    }
    const auto scheme = parsed->part(CURLUPART_SCHEME);
    const std::string_view name = scheme ? std::string_view(*scheme) : std::string_view();
    if (name != "http" && name != "https") {
        return tl::unexpected(fmt::format("Invalid URL \"{}\": scheme \"{}\" is not http or https",
                                          display_url(url), escape_control(name)));
    }
    CURLUcode rc = CURLUE_OK;
    const auto host = parsed->part(CURLUPART_HOST, &rc);
    // libcurl skips an empty authority ("http:///1/x" names host "1"); it has no host.
    const auto slashes = url.find("://");
    const auto authority = slashes == std::string::npos ? std::string::npos : slashes + 3;
    const bool empty_authority =
        authority != std::string::npos &&
        (authority == url.size() || url.find_first_of("/?#", authority) == authority);
    if (rc != CURLUE_OK || !host || host->empty() || empty_authority) {
        return tl::unexpected(fmt::format("Invalid URL \"{}\": no host", display_url(url)));
    }
    return name == "http" ? std::string_view("http") : std::string_view("https");
}

std::optional<std::string> user_agent_problem(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return fmt::format(
                "Invalid user-agent header value: control character 0x{:02X} at offset {}", c, i);
        }
    }
    return std::nullopt;
}

std::optional<std::string> request_problem(std::string_view url, std::string_view user_agent) {
    if (auto scheme = checked_scheme(url); !scheme) return std::move(scheme.error());
    return user_agent_problem(user_agent);
}

std::string url_host(std::string_view url) {
    std::string lower;
    if (const auto plain = plain_http_url(url)) {
        lower.assign(plain->host);
    } else {
        const auto parsed = parse_with_curl(url);
        if (!parsed || parsed->rc != CURLUE_OK) return {};
        CURLUcode rc = CURLUE_OK;
        auto host = parsed->part(CURLUPART_HOST, &rc);
        if (rc != CURLUE_OK || !host) return {};
        lower = std::move(*host);
    }
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string url_origin(std::string_view url) {
    const auto parsed = parse_with_curl(url);
    if (!parsed || parsed->rc != CURLUE_OK) return {};
    auto scheme = parsed->part(CURLUPART_SCHEME);
    auto host = parsed->part(CURLUPART_HOST);
    auto port = parsed->part(CURLUPART_PORT, nullptr, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return {};
    std::string origin = *scheme + "://" + *host + ":" + *port;
    for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return origin;
}

}  // namespace tolmir
