// The live status line: drawn on standard error only when it is a terminal, redrawn in place
// at most ten times a second, narrower than the terminal, cleared before any other line and at
// the end, so that what the run prints on standard output stays what it prints without a
// terminal, and the screen holds nothing else.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/fake_upstream.hpp"
#include "support/seed_output.hpp"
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

// What a terminal `columns` wide shows after `bytes`, as its logical lines: the rows, with a row
// that the terminal continued by wrapping joined to the one before. Printable text goes at the
// cursor; writing the last column leaves the cursor there until the next character wraps (as
// xterm does); "\r" goes to column 0, "\n" to column 0 of the next row (the program's bytes
// reach the raw pty untranslated, where a terminal would get "\r\n"), and "\033[K" erases
// to the end of the row. Other escape sequences are skipped; a UTF-8 character takes a column.
std::vector<std::string> screen_lines(const std::string& bytes, std::size_t columns) {
    struct Row {
        std::vector<std::string> cells;
        bool wrapped = false;
    };
    std::vector<Row> rows(1);
    std::size_t col = 0;
    bool pending_wrap = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        auto& row = rows.back();
        if (c == '\r') {
            col = 0;
            pending_wrap = false;
        } else if (c == '\n') {
            rows.push_back({});
            col = 0;
            pending_wrap = false;
        } else if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7e)) ++end;
            if (end < bytes.size() && bytes[end] == 'K' && end == i + 2) {
                if (row.cells.size() > col) row.cells.resize(col);
                pending_wrap = false;
            }
            i = end;
        } else if (c >= 0x20 && c != 0x7f) {
            std::string cell(1, static_cast<char>(c));
            while (i + 1 < bytes.size() &&
                   (static_cast<unsigned char>(bytes[i + 1]) & 0xC0) == 0x80) {
                cell += bytes[++i];
            }
            if (pending_wrap) {
                rows.push_back({{}, true});
                col = 0;
                pending_wrap = false;
            }
            auto& target = rows.back();
            if (target.cells.size() <= col) target.cells.resize(col + 1, " ");
            target.cells[col] = cell;
            if (col + 1 == columns) {
                pending_wrap = true;
            } else {
                ++col;
            }
        }
    }
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::string text;
        for (const auto& cell : row.cells) text += cell;
        if (row.wrapped && !lines.empty()) {
            lines.back() += text;
        } else {
            lines.push_back(text);
        }
    }
    for (auto& line : lines) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
    }
    return lines;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (text.empty() || text.back() == '\n') lines.emplace_back();
    return lines;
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
            std::vector<std::pair<std::string, std::string>> env = {},
            unsigned short columns = 200) {
        std::filesystem::remove_all(dir / "cache");
        std::vector<std::string> args{TOLSOW_BIN, "-l", "osm"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto start = std::chrono::steady_clock::now();
        Child child(ChildOptions{args, dir.path(), std::move(env), terminal, columns});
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

// At each width the status lines stay narrower than the terminal, so the redraws never wrap:
// after the run the screen shows exactly what the run prints without a terminal.
TEST_F(StatusLine, FitsTheTerminalAndLeavesNoStaleLine) {
    const auto plain = run(Terminal::none);
    ASSERT_TRUE(plain.ended.exited && plain.ended.status == 0) << plain.err;
    for (const unsigned short columns : {40, 80, 200}) {
        SCOPED_TRACE(fmt::format("{} columns", columns));
        const auto r = run(Terminal::both, {}, {}, columns);
        ASSERT_TRUE(r.ended.exited && r.ended.status == 0) << r.out;
        std::size_t draws = 0;
        for (const auto& p : pieces(r.out)) {
            if (p.kind != Piece::draw) continue;
            ++draws;
            EXPECT_LT(p.body.size(), columns) << p.body;
        }
        EXPECT_GE(draws, 3u);
        const auto shown = screen_lines(r.out, columns);
        std::vector<std::string> without_stamps;
        for (const auto& line : shown) without_stamps.push_back(testing::without_timestamps(line));
        EXPECT_EQ(without_stamps, lines_of(testing::without_timestamps(plain.out))) << r.out;
    }
}

// A terminal made narrower during the run: after the SIGWINCH the lines fit the new width.
TEST_F(StatusLine, FollowsTheWidthAfterSigwinch) {
    std::filesystem::remove_all(dir / "cache");
    Child child(ChildOptions{{TOLSOW_BIN, "-l", "osm"}, dir.path(), {}, Terminal::both, 200});
    ASSERT_TRUE(child.started());
    const auto draws = [&] { return std::count(child.out().begin(), child.out().end(), '\r'); };
    ASSERT_TRUE(child.read_until([&] { return draws() >= 2; }, 10s)) << child.out();
    const auto before = child.out().size();
    ASSERT_TRUE(child.resize(40));
    ASSERT_TRUE(child.signal(SIGWINCH));
    const auto ended = child.wait(30s);
    ASSERT_TRUE(ended.exited && ended.status == 0) << child.out();

    std::size_t narrow = 0;
    for (const auto& p : pieces(child.out().substr(before))) {
        if (p.kind != Piece::draw) continue;
        // A draw already on its way when the signal came may still be wide; none after a
        // narrow one.
        if (p.body.size() < 40) {
            ++narrow;
        } else {
            EXPECT_EQ(narrow, 0u) << p.body;
        }
    }
    EXPECT_GE(narrow, 2u) << child.out().substr(before);
}

}  // namespace
}  // namespace tolmir
