// The URL check that spares libcurl: every URL it accepts, libcurl's parser accepts too, with
// the same scheme and host.
#include "tolmir/http/url_check.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "tolmir/http/curl_api.hpp"
#include "tolmir/http/http_client.hpp"

namespace tolmir {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Scheme and host as libcurl's parser reads them, with the flags the client parses with;
// absent when it refuses the URL or finds no host.
std::optional<std::pair<std::string, std::string>> parsed_by_curl(const CurlApi& curl,
                                                                  const std::string& url) {
    struct Cleanup {
        const CurlApi* curl;
        void operator()(CURLU* u) const { curl->url_cleanup(u); }
    };
    const std::unique_ptr<CURLU, Cleanup> handle(curl.url(), Cleanup{&curl});
    if (curl.url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    const auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* raw = nullptr;
        if (curl.url_get(handle.get(), which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
        std::string text(raw);
        curl.free(raw);
        return text;
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    if (!scheme || !host) return std::nullopt;
    return std::pair{std::move(*scheme), std::move(*host)};
}

// The check's verdict on `url` agrees with libcurl: accepted means accepted by libcurl with the
// same scheme and host (libcurl keeps the host's case; the callers compare it in lower case).
void expect_conservative(const CurlApi& curl, const std::string& url) {
    const auto plain = plain_http_url(url);
    if (!plain) return;
    const auto by_curl = parsed_by_curl(curl, url);
    ASSERT_TRUE(by_curl) << "libcurl refuses " << url;
    EXPECT_EQ(plain->scheme, by_curl->first) << url;
    EXPECT_EQ(lower(plain->host), lower(by_curl->second)) << url;
}

TEST(PlainHttpUrl, AcceptsOnlyWhatLibcurlAcceptsTheSameWay) {
    const auto api = curl_api();
    ASSERT_TRUE(api) << api.error().message;
    struct Case {
        std::string url;
        bool plain;
    };
    const Case cases[] = {
        // Ordinary tile URLs.
        {"http://127.0.0.1:8089/10/512/340.png", true},
        {"https://a.tile.example.org/1/2/3.png", true},
        {"https://tiles.example:8443/1/2/3.png?v=2&key=abc", true},
        {"http://Tiles.EXAMPLE/x", true},
        {"http://my_host-1.example/", true},
        {"http://1example.com/", true},
        {"http://h", true},
        {"http://h/", true},
        {"http://h?x=1", true},
        {"http://h/a/../b/./c", true},
        {"http://h/!$&'()*+,;=:@/?~-._", true},
        {"http://h/a%20b/%7e%7E", true},
        {"http://0.0.0.0/", true},
        {"http://255.255.255.255/", true},
        {"http://h:0/", true},
        {"http://h:65535/", true},
        {"http://h:00080/", true},
        // Schemes and authorities left to libcurl.
        {"HTTP://h/", false},
        {"Https://h/", false},
        {"ftp://h/", false},
        {"httpss://h/", false},
        {"http:/h/x", false},
        {"http:h/x", false},
        {"http:///1/x", false},
        {"http:////h/x", false},
        {"http://", false},
        {"https://", false},
        {"http://user@h/", false},
        {"http://u:p@h/", false},
        {"http://[::1]/", false},
        {"http://[::1/", false},
        {"http://h#f", false},
        {"http://h/x#f", false},
        {"http://h%41/", false},
        {"http://h\\x/", false},
        {"http://hé/", false},
        {"http://h./", false},
        {"http://.h/", false},
        {"http://a..b/", false},
        // Hosts libcurl reads as IPv4 numbers and rewrites.
        {"http://127.1/", false},
        {"http://2130706433/", false},
        {"http://1.2.3/", false},
        {"http://0x7f.0.0.1/", false},
        {"http://010.0.0.1/", false},
        {"http://1.2.3.256/", false},
        {"http://1.2.3.4.5/", false},
        {"http://1a.2b/", false},
        // Ports.
        {"http://h:/", false},
        {"http://h:65536/", false},
        {"http://h:123456/", false},
        {"http://h:8a/", false},
        {"http://h:-1/", false},
        {"http://h:80:80/", false},
        // Paths and queries.
        {"http://h/a b", false},
        {"http://h/a\tb", false},
        {"http://h/\x01", false},
        {"http://h/\x7f", false},
        {"http://h\n/", false},
        {std::string("http://h/\0x", 11), false},
        {"http://h/{z}/{x}/{y}.png", false},
        {"http://h/é", false},
        {"http://h/%", false},
        {"http://h/%2", false},
        {"http://h/%zz", false},
        {"http://h/x\"y", false},
        {"http://h/<x>", false},
        {"http://h/^|`", false},
        {"http://h/[x]", false},
        {"http://h?a=b#c", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(plain_http_url(c.url).has_value(), c.plain);
        expect_conservative(**api, c.url);
    }
}

// URLs made of the pieces the check decides on, near misses included, at random.
TEST(PlainHttpUrl, RandomUrlsAcceptedAreAcceptedByLibcurl) {
    const auto api = curl_api();
    ASSERT_TRUE(api) << api.error().message;
    std::mt19937 random(20240611);
    const auto count = [&](int most) {
        return std::uniform_int_distribution<int>(0, most)(random);
    };
    // Mostly a character the check allows there, now and then one it does not.
    const auto pick = [&](std::string_view good, std::string_view bad) {
        const std::string_view from = count(9) == 0 ? bad : good;
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    const std::string_view schemes[] = {"http://", "https://", "http://", "https://",
                                        "HTTP://", "http:/",   "http:///"};
    std::size_t plain = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string url(schemes[count(6)]);
        for (int n = count(12); n > 0; --n) url += pick("abcxX0123456789.._-", "%@:[]!{ ");
        if (count(3) == 0) {
            url += ':';
            for (int n = count(6); n > 0; --n) url += pick("0123456789", "-+ax");
        }
        if (count(4) > 0) url += pick("/?", "#@:");
        for (int n = count(10); n > 0; --n) {
            url += pick("az09AF/?%.-_~!$&'()*+,;=:@", "#{} \t\"<>\\^`|[]\x7f\xc3");
        }
        SCOPED_TRACE(url);
        if (plain_http_url(url)) ++plain;
        expect_conservative(**api, url);
        if (::testing::Test::HasFailure()) break;
    }
    // The pieces must also make enough URLs the check accepts for the test to mean something.
    EXPECT_GT(plain, 500u);
}

// The client's own checks agree with libcurl's parse on ordinary URLs, and still word libcurl's
// errors for the others.
TEST(PlainHttpUrl, ClientChecksKeepTheirResults) {
    EXPECT_EQ(url_host("https://A.Tile.Example:8443/1/2/3.png"), "a.tile.example");
    EXPECT_EQ(url_host("http://127.1/x"), "127.0.0.1");
    EXPECT_EQ(url_host("http://user:pw@Tiles.Example/x"), "tiles.example");
    EXPECT_EQ(url_host("tiles.example/x"), "");
    EXPECT_EQ(request_problem("http://tiles.example/1/2/3.png", "ua"), std::nullopt);
    EXPECT_EQ(request_problem("http://h:65536/", "ua"),
              "Invalid URL \"http://h:65536/\": Port number was not a decimal number between 0 "
              "and 65535");
    EXPECT_EQ(request_problem("http:///1/x", "ua"), "Invalid URL \"http:///1/x\": no host");
}

}  // namespace
}  // namespace tolmir
