#include "tolmir/core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolmir {
namespace {

// URLs without a secret or a control character print byte for byte as configured.
TEST(DisplayUrl, LeavesUrlsWithoutSecretsAlone) {
    const std::string urls[] = {
        "https://tile.example/{z}/{x}/{y}.png",
        "http://127.0.0.1:8080/{z}/{x}/{y}.png",
        "http://[::1]:8080/tiles/{z}/{x}/{y}.png",
        "http://[2001:db8::7]/{z}/{x}/{y}.png?style=dark&lang=de",
        "https://tile.example/{z}/{x}/{y}.png#frag",
        "https://tile.example/users/@me/{z}/{x}/{y}.png",
        "https://tile.example/{z}/{x}/{y}.png?owner=a@b.example",
        "https://tile.example/%7Bz%7D/a%20b/{y}.png?q=%41%3D",
        "https://tile.example/{z}/{x}/{y}.png?key=&token",
        "https://tile.example/{z}/{x}/{y}.png?style=dark;lang=de&scale=2",
        "https://tile.example/{z}/{x}/{y}.png?ke=1&tok=2&pass=3&si=4&au=th",
        "https://user:@tile.example/{z}/{x}/{y}.png",
        "https://@tile.example/{z}/{x}/{y}.png",
        "tile.example:8080/{z}/{x}/{y}.png",
        "/relative/{z}/{x}/{y}.png?a=b",
        "",
        "caf\xC3\xA9://\xC3\xBC\xFF/{z}",
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        EXPECT_EQ(display_url(url), url);
    }
}

TEST(DisplayUrl, HidesCredentials) {
    struct Case {
        std::string url;
        std::string shown;
    };
    const Case cases[] = {
        {"https://user:pass@tile.example/{z}/{x}/{y}.png",
         "https://user:***@tile.example/{z}/{x}/{y}.png"},
        {"https://tok3n@tile.example/{z}/{x}/{y}.png", "https://***@tile.example/{z}/{x}/{y}.png"},
        {"http://user:p@ss:w@rd@[::1]:81/t", "http://user:***@[::1]:81/t"},
        {"https://u:p@tile.example", "https://u:***@tile.example"},
        {"https://u:p@tile.example?x=1", "https://u:***@tile.example?x=1"},
        {"//u:p@tile.example/{z}", "//u:***@tile.example/{z}"},
        // libcurl guesses a scheme for these, so they reach the upstream as credentials too.
        {"u:p@tile.example/{z}", "u:***@tile.example/{z}"},
        {"https://t.example/{z}/{x}/{y}.png?key=s3cr3t",
         "https://t.example/{z}/{x}/{y}.png?key=***"},
        {"https://t.example/a?style=x&API_KEY=1&apikey=2&Access_Token=3&token=4&secret=5"
         "&signature=6&sig=7&Key=8&x=9",
         "https://t.example/a?style=x&API_KEY=***&apikey=***&Access_Token=***&token=***"
         "&secret=***&signature=***&sig=***&Key=***&x=9"},
        {"https://t.example/a?api%5Fkey=1&%6Bey=2", "https://t.example/a?api%5Fkey=***&%6Bey=***"},
        {"https://t.example/a?key=a=b&x", "https://t.example/a?key=***&x"},
        // Any name that contains a secret's word, in any case.
        {"https://t.example/a?access_key=1&client_secret=2&password=3&X-Amz-Signature=4"
         "&auth=5&passwd=6&X-Amz-Security-Token=7&Authorization=8&x=9",
         "https://t.example/a?access_key=***&client_secret=***&password=***"
         "&X-Amz-Signature=***&auth=***&passwd=***&X-Amz-Security-Token=***"
         "&Authorization=***&x=9"},
        {"https://t.example/a?monkey=1&keys=2&tokens=3&x_sig=4&SECRETS=5&myAuthCode=6",
         "https://t.example/a?monkey=***&keys=***&tokens=***&x_sig=***&SECRETS=***"
         "&myAuthCode=***"},
        {"https://t.example/a?client%5Fsecret=1&pass%77ord=2",
         "https://t.example/a?client%5Fsecret=***&pass%77ord=***"},
        // Pairs separated by ';', alone or mixed with '&'.
        {"https://t.example/a?style=x;access_key=1;lang=de",
         "https://t.example/a?style=x;access_key=***;lang=de"},
        {"https://t.example/a?token=1;x=2&sig=3;password=4",
         "https://t.example/a?token=***;x=2&sig=***;password=***"},
        {"https://t.example/a?x=1#y=2;auth=3", "https://t.example/a?x=1#y=2;auth=***"},
        {"https://t.example/a?x=1#access_token=abc&y=2",
         "https://t.example/a?x=1#access_token=***&y=2"},
        {"https://u:p@t.example/@/a?sig=z#token=q",
         "https://u:***@t.example/@/a?sig=***#token=***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(display_url(c.url), c.shown);
    }
}

TEST(DisplayUrl, EscapesControlCharacters) {
    EXPECT_EQ(display_url("http://t.example/{z}\r\n2024-01-01 INFO forged"),
              "http://t.example/{z}\\r\\n2024-01-01 INFO forged");
    const char raw[] = "http://t.example/\x1b[31m\t\x7f\0x";
    EXPECT_EQ(display_url(std::string(raw, sizeof raw - 1)),
              "http://t.example/\\x1B[31m\\t\\x7F\\x00x");
    // Both at once: the secret is found before the escaping.
    EXPECT_EQ(display_url("http://u:p\n@t.example/?token=a\nb"),
              "http://u:***@t.example/?token=***");
}

TEST(EscapeControl, EscapesOnlyControlCharacters) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"osm", "osm"},
        {"", ""},
        {"a b/c\\d\"e'", "a b/c\\d\"e'"},
        {"caf\xC3\xA9 \xE2\x80\x94 \xFF", "caf\xC3\xA9 \xE2\x80\x94 \xFF"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("ca\0che", 6), "ca\\x00che"},
        {"\x01\x1f\x7f\x20", "\\x01\\x1F\\x7F "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(escape_control(c.text), c.shown);
    }
}

}  // namespace
}  // namespace tolmir
