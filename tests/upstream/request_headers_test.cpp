// The headers of --header: what is sent for what is given, what is refused and why, and that
// no message shows a secret's value.
#include "tolmir/http/request_headers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolmir {
namespace {

TEST(ParseHeader, AcceptsNameAndValue) {
    struct Case {
        const char* given;
        const char* sent;
    };
    const Case cases[] = {
        {"Referer: https://example.org/", "Referer: https://example.org/"},
        {"X-Api-Key:abc", "X-Api-Key: abc"},
        {"  Accept :  image/png  ", "Accept: image/png"},
        {"Authorization: Bearer a:b", "Authorization: Bearer a:b"},
        {"X-Empty:", "X-Empty;"},
        {"X-Empty:   ", "X-Empty;"},
        {"X-Utf8: gr\xc3\xbc\xc3\x9f", "X-Utf8: gr\xc3\xbc\xc3\x9f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const auto line = parse_header(c.given);
        ASSERT_TRUE(line) << line.error().message;
        EXPECT_EQ(*line, c.sent);
    }
}

TEST(ParseHeader, RefusesWithAReasonAndNeverShowsASecret) {
    struct Case {
        std::string given;
        const char* message;
    };
    const Case cases[] = {
        {"Bearer s3cret", "a header is 'Name: value', and this one has no colon"},
        {"", "a header is 'Name: value', and this one has no colon"},
        {"X-Note: a\nb", "'X-Note: a\\nb' holds a control character, which HTTP does not allow"},
        {"X-Api-Key: s3\tcret",
         "'X-Api-Key: ***' holds a control character, which HTTP does not "
         "allow"},
        {std::string("Cookie: s3\0cret", 15),
         "'Cookie: ***' holds a control character, which "
         "HTTP does not allow"},
        {"X-Note: \x7f", "'X-Note: \\x7F' holds a control character, which HTTP does not allow"},
        {": s3cret", "': ***': '' is not a header name (letters, digits and !#$%&'*+-.^_`|~)"},
        {"Bad Name: s3cret",
         "'Bad Name: ***': 'Bad Name' is not a header name (letters, digits and !#$%&'*+-.^_`|~)"},
        {"User-Agent: me",
         "User-Agent is refused: user_agent in the configuration sets it, the "
         "same for the tile server"},
        {"user-AGENT: me",
         "User-Agent is refused: user_agent in the configuration sets it, the "
         "same for the tile server"},
        {"HOST: other.example",
         "Host is refused: the upstream URL sets it, and another would "
         "send the requests to another site than the URL names"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const auto line = parse_header(c.given);
        ASSERT_FALSE(line) << *line;
        EXPECT_EQ(line.error().message, c.message);
        EXPECT_EQ(line.error().message.find("s3"), std::string::npos);
    }
}

TEST(DisplayHeader, HidesTheValuesOfSecretNames) {
    struct Case {
        const char* line;
        const char* shown;
    };
    const Case cases[] = {
        {"Authorization: Bearer x", "Authorization: ***"},
        {"proxy-authorization: Basic x", "proxy-authorization: ***"},
        {"Cookie: a=b", "Cookie: ***"},
        {"X-Api-Key: x", "X-Api-Key: ***"},
        {"x-access-token: x", "x-access-token: ***"},
        {"X-Client-SECRET: x", "X-Client-SECRET: ***"},
        {"Token: x", "Token: ***"},
        {"apikey: x", "apikey: ***"},
        {"X-Amz-Signature: x", "X-Amz-Signature: ***"},
        {"X-Key-Id: x", "X-Key-Id: ***"},  // a name with "key" in it is taken for a secret
        {"Accept: image/png", "Accept: image/png"},
        {"Referer: https://example.org/", "Referer: https://example.org/"},
        {"X-Api-Key;", "X-Api-Key: ***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(display_header(c.line), c.shown);
    }
}

}  // namespace
}  // namespace tolmir
