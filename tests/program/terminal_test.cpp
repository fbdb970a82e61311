// The live status line: drawn on standard error only when it is a terminal, redrawn in place
// at most ten times a second, cleared before any other line and at the end, so that what the
// run prints on standard output stays what it prints without a terminal.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "program/child.hpp"
#include "program/seed_output.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::FakeUpstream;
using testing::Step;
using testing::TempDir;
using testing::Terminal;

// A piece of what reached the terminal: a redraw of the status line ("\r" TEXT "\033[K"), its
// removal ("\r\033[K"), or anything else.
struct Piece {
    enum Kind { draw, clear, text } kind;
    std::string body;
};

std::vector<Piece> pieces(const std::string& s) {
    constexpr std::string_view erase = "\033[K";
    std::vector<Piece> out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '\r') {
            if (s.compare(i + 1, erase.size(), erase) == 0) {
                out.push_back({Piece::clear, {}});
                i += 1 + erase.size();
                continue;
            }
            const auto end = s.find(erase, i + 1);
            if (end != std::string::npos) {
                auto body = s.substr(i + 1, end - i - 1);
                if (body.find_first_of("\r\n") == std::string::npos) {
                    out.push_back({Piece::draw, std::move(body)});
                    i = end + erase.size();
                    continue;
                }
            }
        }
        const auto next = s.find('\r', i + 1);
        const auto stop = next == std::string::npos ? s.size() : next;
        if (out.empty() || out.back().kind != Piece::text) out.push_back({Piece::text, {}});
        out.back().body += s.substr(i, stop - i);
        i = stop;
    }
    return out;
}

std::string text_of(const std::vector<Piece>& all) {
    std::string text;
    for (const auto& p : all) {
        if (p.kind == Piece::text) text += p.body;
    }
    return text;
}

// A status line as drawn: the counts and the figures it shows.
struct Shown {
    std::uint64_t done, planned, downloaded, not_found, skipped, failed;
};

std::optional<Shown> parse_status(const std::string& line) {
    static const std::regex format(
        R"(^(\d+)/(\d+) \(\d+\.\d%\) \| (\d+) downloaded, (\d+) not found, (\d+) skipped, )"
        R"((\d+) failed \| \d+ tiles/s, \d+\.\d MB/s \| (\d+:)?\d\d:\d\d elapsed, )"
        R"(ETA ((\d+:)?\d\d:\d\d|--:--)$)");
    std::smatch m;
    if (!std::regex_match(line, m, format)) return std::nullopt;
    auto n = [&](int i) { return std::stoull(m[i].str()); };
    return Shown{n(1), n(2), n(3), n(4), n(5), n(6)};
}

// Checks the terminal's stream: every redraw is followed by another redraw or by a removal
// (so no other text lands after a status line, nor does one stay at the end), each redraw shows
// the format and counts that only grow, and there are at most ten a second (and a start).
void check_status_lines(const std::vector<Piece>& all, std::uint64_t planned,
                        std::chrono::duration<double> elapsed) {
    std::size_t draws = 0;
    std::uint64_t last_done = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].kind != Piece::draw) continue;
        ++draws;
        SCOPED_TRACE(all[i].body);
        ASSERT_LT(i + 1, all.size()) << "the status line stays at the end";
        EXPECT_NE(all[i + 1].kind, Piece::text) << "text after a status line: " << all[i + 1].body;
        const auto shown = parse_status(all[i].body);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->planned, planned);
        EXPECT_EQ(shown->done,
                  shown->downloaded + shown->not_found + shown->skipped + shown->failed);
        EXPECT_GE(shown->done, last_done);
        last_done = shown->done;
    }
    EXPECT_GE(draws, 3u) << "a run of " << elapsed.count() << " s shows its status line";
    EXPECT_LE(static_cast<double>(draws), 10 * elapsed.count() + 2);
}

class StatusLine : public ::testing::Test {
  protected:
    void SetUp() override {
        // 60 tiles at 30 ms each on two tasks: about a second. Two are missing upstream, one
        // fails.
        upstream.set_default(Step{200, "tile", 30ms, {}, false});
        upstream.script("/12/2141/1430.png", {Step{404, "", 30ms, {}, false}});
        upstream.script("/12/2142/1431.png", {Step{404, "", 30ms, {}, false}});
        upstream.script("/12/2143/1432.png", {Step{500, "", 30ms, {}, false}});
        testing::write_seed_config(dir.path(), upstream.url("/{z}/{x}/{y}.png"),
                                   testing::tile_box(12, 2140, 1430, 10, 6), 2);
    }

    struct Run {
        std::string out, err;
        testing::Ended ended;
        std::chrono::duration<double> elapsed;
    };

    Run run(Terminal terminal, std::vector<std::string> extra = {},
            std::vector<std::pair<std::string, std::string>> env = {}) {
        std::filesystem::remove_all(dir / "cache");
        std::vector<std::string> args{TOLSOW_BIN, "-l", "osm"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto start = std::chrono::steady_clock::now();
        Child child(ChildOptions{args, dir.path(), std::move(env), terminal});
        EXPECT_TRUE(child.started());
        auto ended = child.wait(30s);
        return {child.out(), child.err(), ended, std::chrono::steady_clock::now() - start};
    }

    TempDir dir;
    FakeUpstream upstream;
};

TEST_F(StatusLine, DrawnOnTheTerminalAndNeverInsideStandardOutput) {
    const auto plain = run(Terminal::none);
    ASSERT_TRUE(plain.ended.exited && plain.ended.status == 0) << plain.err;
    ASSERT_EQ(testing::totals_line(plain.out), (testing::Totals{59, 0, 1})) << plain.out;
    EXPECT_EQ(plain.err, "");
    const auto expected = testing::without_timestamps(plain.out);

    {
        SCOPED_TRACE("standard error on a terminal, standard output a pipe");
        const auto r = run(Terminal::stderr_only);
        ASSERT_TRUE(r.ended.exited && r.ended.status == 0) << r.out << r.err;
        EXPECT_EQ(testing::without_timestamps(r.out), expected);
        const auto all = pieces(r.err);
        EXPECT_EQ(text_of(all), "") << "standard error holds nothing but the status line";
        check_status_lines(all, 60, r.elapsed);
    }
    {
        SCOPED_TRACE("both outputs on one terminal");
        const auto r = run(Terminal::both);
        ASSERT_TRUE(r.ended.exited && r.ended.status == 0) << r.out;
        const auto all = pieces(r.out);
        EXPECT_EQ(testing::without_timestamps(text_of(all)), expected);
        check_status_lines(all, 60, r.elapsed);
        // The last status line drawn counts the tiles that ended before it; the missing and the
        // failed tiles are shown apart from the downloaded ones.
        std::optional<Shown> last;
        for (const auto& p : all) {
            if (p.kind == Piece::draw) last = parse_status(p.body);
        }
        ASSERT_TRUE(last);
        EXPECT_LE(last->not_found, 2u);
        EXPECT_LE(last->failed, 1u);
        EXPECT_GT(last->done, 0u);
    }
}

TEST_F(StatusLine, AbsentWithoutATerminalOrWhenTurnedOff) {
    struct Case {
        const char* name;
        Terminal terminal;
        std::vector<std::string> extra;
        std::vector<std::pair<std::string, std::string>> env;
    };
    const Case cases[] = {
        {"pipes", Terminal::none, {}, {}},
        {"--no-progress", Terminal::both, {"--no-progress"}, {}},
        {"TERM=dumb", Terminal::both, {}, {{"TERM", "dumb"}}},
        {"standard output alone on a terminal", Terminal::stdout_only, {}, {}},
        {"--dry-run", Terminal::both, {"--dry-run"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run(c.terminal, c.extra, c.env);
        ASSERT_TRUE(r.ended.exited && r.ended.status == 0) << r.out << r.err;
        for (const auto* s : {&r.out, &r.err}) {
            EXPECT_EQ(s->find('\r'), std::string::npos) << *s;
            EXPECT_EQ(s->find("\033[K"), std::string::npos) << *s;
        }
        if (c.extra.empty() || c.extra[0] != "--dry-run") {
            EXPECT_EQ(testing::totals_line(r.out), (testing::Totals{59, 0, 1})) << r.out;
        }
    }
}

}  // namespace
}  // namespace tolmir
