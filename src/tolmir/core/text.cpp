#include "tolmir/core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tolmir {

namespace {

// A query parameter is a credential when its name contains one of these, in any case: API keys
// (`key`, `access_key`), OAuth tokens, client secrets, passwords, signed URLs
// (`X-Amz-Signature`, `sig`) and `auth`. Hiding a harmless `monkey` or `design` costs nothing;
// printing a key costs the key.
constexpr std::string_view secret_parts[] = {
    "key", "token", "secret", "password", "passwd", "signature", "sig", "auth",
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The server decodes the name before it looks at it, so `api%5Fkey` is `api_key` too.
bool is_secret_name(std::string_view name) {
    std::string plain;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 2 < name.size() && hex_digit(name[i + 1]) >= 0 &&
            hex_digit(name[i + 2]) >= 0) {
            plain += ascii_lower(
                static_cast<char>(hex_digit(name[i + 1]) * 16 + hex_digit(name[i + 2])));
            i += 2;
        } else {
            plain += ascii_lower(name[i]);
        }
    }
    return std::any_of(
        std::begin(secret_parts), std::end(secret_parts),
        [&](std::string_view part) { return plain.find(part) != std::string::npos; });
}

namespace {

// Appends parameters separated by `&` or `;` (the older form servers still accept) with the
// non-empty values of secret ones hidden.
void append_params(std::string& out, std::string_view params) {
    while (true) {
        const auto end = params.find_first_of("&;");
        const auto param = params.substr(0, end);
        const auto eq = param.find('=');
        if (eq != std::string_view::npos && eq + 1 < param.size() &&
            is_secret_name(param.substr(0, eq))) {
            out.append(param.substr(0, eq + 1));
            out += "***";
        } else {
            out.append(param);
        }
        if (end == std::string_view::npos) return;
        out += params[end];
        params.remove_prefix(end + 1);
    }
}

// Where the authority begins: after "scheme://", after a leading "//", or at the start, since
// libcurl guesses a scheme for "user:pass@host/path".
std::size_t authority_begin(std::string_view url) {
    if (url.substr(0, 2) == "//") return 2;
    std::size_t i = 0;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (i < url.size() && alpha(url[i])) {
        ++i;
        while (i < url.size() && (alpha(url[i]) || digit(url[i]) || url[i] == '+' ||
                                  url[i] == '-' || url[i] == '.')) {
            ++i;
        }
        if (url.substr(i, 3) == "://") return i + 3;
    }
    return 0;
}

}  // namespace

std::string display_url(std::string_view url) {
    std::string out;
    out.reserve(url.size());

    const auto begin = authority_begin(url);
    const auto end = std::min(url.find_first_of("/?#", begin), url.size());
    out.append(url.substr(0, begin));
    const auto authority = url.substr(begin, end - begin);
    // The last '@' ends the userinfo: a password with a raw '@' in it stays hidden whole.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const auto userinfo = authority.substr(0, at);
        const auto colon = userinfo.find(':');
        if (colon == std::string_view::npos) {
            out += userinfo.empty() ? "" : "***";
        } else {
            out.append(userinfo.substr(0, colon + 1));
            if (colon + 1 < userinfo.size()) out += "***";
        }
        out.append(authority.substr(at));
    } else {
        out.append(authority);
    }

    const auto rest = url.substr(end);
    const auto hash = rest.find('#');
    const auto before_hash = rest.substr(0, hash);
    const auto question = before_hash.find('?');
    out.append(before_hash.substr(0, question));
    if (question != std::string_view::npos) {
        out += '?';
        append_params(out, before_hash.substr(question + 1));
    }
    // A fragment is never sent, but tokens travel there too (OAuth's implicit flow).
    if (hash != std::string_view::npos) {
        out += '#';
        append_params(out, rest.substr(hash + 1));
    }
    return escape_control(out);
}

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F) {
            out += ch;
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\t') {
            out += "\\t";
        } else {
            out += fmt::format("\\x{:02X}", c);
        }
    }
    return out;
}

std::string one_decimal(double value) {
    // fmt's fixed precision rounds the exact binary value, ties to even, and does not depend
    // on the C locale. A NaN's sign bit means nothing, so it is not shown.
    if (std::isnan(value)) return "nan";
    return fmt::format("{:.1f}", value);
}

}  // namespace tolmir
