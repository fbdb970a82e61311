// Where --header takes its lines from besides the command line: a file, or the environment,
// so that a secret never stands in the process list.
#include "tolmir/http/header_sources.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tolmir {
namespace {

using testing::TempDir;

// The lookup owns the map, and the pointers it returns lead into that map, so they are valid only
// while the function object lives. An unset name gives null, as getenv does.
LookUpEnv env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> const char* {
        const auto found = vars.find(name);
        return found == vars.end() ? nullptr : found->second.c_str();
    };
}

TEST(HeaderLines, FromAFileOneALine) {
    TempDir dir;
    const auto path = (dir / "headers").string();
    // One file with the variations a reader must cope with: a CRLF ending, an empty line, a line
    // of blanks, no space after the colon and no line break at the end. Three headers come out,
    // each as "Name: value".
    testing::write_file(path, "Authorization: Bearer s3cr3t\r\n\n  \nX-Api-Key:k\nReferer: r");
    // Sets the mode explicitly, since the one a new file gets depends on the umask and could
    // already cause the warning.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const auto got = header_lines("@" + path, env_of({}));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->lines, (std::vector<std::string>{"Authorization: Bearer s3cr3t", "X-Api-Key: k",
                                                    "Referer: r"}));
    EXPECT_FALSE(got->warning);

    // Others may read it: it is still used, with a warning that says how to mend it.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const auto shared = header_lines("@" + path, env_of({}));
    ASSERT_TRUE(shared);
    ASSERT_TRUE(shared->warning);
    EXPECT_EQ(*shared->warning, "--header @" + path + ": other users can read " + path +
                                    " (mode 0644); `chmod 600 " + path +
                                    "` keeps its secrets yours");
}

TEST(HeaderLines, FromTheEnvironmentByName) {
    // The name is put in upper case, its hyphens become underscores and the prefix goes in front.
    EXPECT_EQ(header_env_name("X-Api-Key"), "TOLSOW_HEADER_X_API_KEY");
    // The blanks around the value are there to be trimmed; the expected line has a single space
    // after the colon.
    const auto env = env_of({{"TOLSOW_HEADER_X_API_KEY", " s3cr3t "}});
    const auto got = header_lines("X-Api-Key", env);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->lines, std::vector<std::string>{"X-Api-Key: s3cr3t"});
    // An argument with a colon already carries its value, so it needs no variable: `env` holds
    // none for Referer.
    const auto plain = header_lines("Referer: r", env);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->lines, std::vector<std::string>{"Referer: r"});
}

// Every error says what to do, and none shows a secret's value.
TEST(HeaderLines, ErrorsSayWhatToMend) {
    TempDir dir;
    const auto bad = (dir / "bad").string();
    // The fault is on the second line, so the message has to count lines and not just name the
    // file. A tab inside the value is enough for a refusal.
    testing::write_file(bad, "Referer: r\nX-Api-Key: s3cr3t\tx\n");
    const auto empty = (dir / "empty").string();
    testing::write_file(empty, "\n \r\n");
    // The variable is set, so User-Agent is refused for its name and not for want of a value.
    const auto env = env_of({{"TOLSOW_HEADER_USER_AGENT", "s3cr3t"}});
    struct Case {
        std::string argument;
        std::string message;
    };
    // An argument without a colon is looked up in the environment if it can be a header name.
    // "Bearer s3cr3t" contains a space and cannot be one, so it is reported as a header that lacks
    // its colon, without being quoted.
    const Case cases[] = {
        {"X-Api-Key",
         "X-Api-Key has no value: set the environment variable TOLSOW_HEADER_X_API_KEY, or give "
         "'X-Api-Key: value'"},
        {"User-Agent",
         "User-Agent is refused: user_agent in the configuration sets it, the same for the tile "
         "server"},
        {"@" + bad, bad + " line 2: 'X-Api-Key: ***' holds a control character, which HTTP "
                          "does not allow"},
        {"@" + empty, empty + " holds no header line"},
        {"@" + (dir / "absent").string(),
         (dir / "absent").string() + ": No such file or directory"},
        {"Bearer s3cr3t", "a header is 'Name: value', and this one has no colon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        const auto got = header_lines(c.argument, env);
        ASSERT_FALSE(got);
        // Compares the beginning only, so a message may go on after the part given in the case.
        EXPECT_EQ(got.error().message.substr(0, c.message.size()), c.message);
        // The secret sits in the file, in the environment and in one argument; whichever way it
        // came in, the message must not repeat it.
        EXPECT_EQ(got.error().message.find("s3cr3t"), std::string::npos);
    }
}

}  // namespace
}  // namespace tolmir
