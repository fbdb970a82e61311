// The tile file writer: whole files at tile paths by each of its methods, the errors of the
// path-based writer it replaces, a directory removed under it, a full disk, an unprivileged
// user, and a writer killed mid-run.
#include "tolmir/store/tile_file.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "tolmir/core/os_error.hpp"

namespace tolmir {
namespace {

using Method = TileFileWriter::Method;
using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TileBody bytes(const std::string& text) { return TileBody(text.begin(), text.end()); }

// A body that tells which tile it belongs to, `size` bytes long.
TileBody body_for(std::uint32_t x, std::uint32_t y, std::size_t size) {
    TileBody body(size, static_cast<std::uint8_t>(x * 7 + y));
    const auto tag = std::to_string(x) + "/" + std::to_string(y) + ";";
    std::copy(tag.begin(), tag.end(), body.begin());
    return body;
}

std::string text_of(const TileBody& body) { return std::string(body.begin(), body.end()); }

// Every name under `dir` that starts with a dot: temporary files.
std::vector<std::string> stray_files(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path().filename().string().front() == '.') found.push_back(entry.path());
    }
    return found;
}

struct MethodCase {
    Method method;
    const char* name;
};
const MethodCase methods[] = {
    {Method::link_empty_path, "linkat, empty path"},
    {Method::link_proc_fd, "linkat, /proc/self/fd"},
    {Method::rename, "temporary name, rename"},
};

TEST(TileFileWriter, NewAndReplacedTilesLandWholeByEveryMethod) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const auto& m : methods) {
        SCOPED_TRACE(m.name);
        TempDir dir;
        TileFileWriter writer(m.method);
        // Two columns written in turn, so the open directory changes, then one again.
        for (std::uint32_t y = 0; y < 6; ++y) {
            for (std::uint32_t x = 0; x < 2; ++x) {
                const auto path =
                    dir / ("osm/9/" + std::to_string(x) + "/" + std::to_string(y) + ".png");
                auto written = writer.write(path, body_for(x, y, 100 + y));
                ASSERT_TRUE(written) << written.error().message;
            }
        }
        ASSERT_TRUE(writer.write(dir / "osm/9/0/2.png", bytes("again, replaced")));
        ASSERT_TRUE(writer.write(dir / "osm/9/0/6.png", {}));  // a neighbour after a replace
        ASSERT_TRUE(writer.write(dir / "osm/9/0/2.png", bytes("twice")));

        for (std::uint32_t y = 0; y < 6; ++y) {
            for (std::uint32_t x = 0; x < 2; ++x) {
                if (x == 0 && y == 2) continue;
                const auto path =
                    dir / ("osm/9/" + std::to_string(x) + "/" + std::to_string(y) + ".png");
                EXPECT_EQ(testing::read_file(path), text_of(body_for(x, y, 100 + y))) << path;
            }
        }
        EXPECT_EQ(testing::read_file(dir / "osm/9/0/2.png"), "twice");
        EXPECT_TRUE(fs::is_regular_file(dir / "osm/9/0/6.png"));
        EXPECT_EQ(fs::file_size(dir / "osm/9/0/6.png"), 0u);
        // Unnamed files get the same permissions as created ones: 0666 less the umask.
        struct stat st {};
        ASSERT_EQ(::stat((dir / "osm/9/1/3.png").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
        EXPECT_EQ(stray_files(dir.path()), std::vector<std::string>{});
        // Root may link with an empty path, and every kernel through /proc.
        if (m.method != Method::link_empty_path || ::geteuid() == 0) {
            EXPECT_EQ(writer.method(), m.method);
        }
    }
}

// The errors of the writer: the OS error of the tile path, or of the directory that could not
// be created or is no directory; no tile file and no temporary file stay.
TEST(TileFileWriter, FailuresGiveThePathsErrorAndLeaveNothing) {
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& layer);
        const char* tile;
        const char* failing;  // the path the error names, in the layer ("": the layer)
        int err;              // 0: whatever creating the directory says
    };
    const Case cases[] = {
        {"plain file at the zoom directory",
         [](const fs::path& d) { testing::write_file(d / "1", "x"); }, "1/0/0.png", "1", ENOTDIR},
        {"plain file at the column directory",
         [](const fs::path& d) { testing::write_file(d / "2/0", "x"); }, "2/0/0.png", "2/0",
         ENOTDIR},
        {"plain file at the layer directory",
         [](const fs::path& d) {
             fs::remove_all(d);
             testing::write_file(d, "x");
         },
         "3/0/0.png", "", 0},
        {"directory at the tile's path",
         [](const fs::path& d) { fs::create_directories(d / "3/0/0.png/inside"); }, "3/0/0.png",
         "3/0/0.png", EISDIR},
    };
    for (const auto& m : methods) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(m.name) + ": " + c.name);
            TempDir dir;
            const auto layer = dir / "osm";
            fs::create_directories(layer);
            c.spoil(layer);
            TileFileWriter writer(m.method);
            ASSERT_TRUE(writer.write(dir / "other/5/0/0.png", bytes("elsewhere")));  // one open
            auto written = writer.write(layer / c.tile, bytes("tile"));
            ASSERT_FALSE(written);
            const auto failing = *c.failing ? layer / c.failing : layer;
            std::string want;
            if (c.err != 0) {
                want = os_error(c.err, failing).value().message;
            } else {
                std::error_code ec;
                fs::create_directories(failing, ec);
                ASSERT_TRUE(ec);
                want = os_error(ec, failing).value().message;
            }
            EXPECT_EQ(written.error().message, want);
            EXPECT_NE(written.error().sys_errno, 0);
            EXPECT_FALSE(fs::is_regular_file(layer / c.tile));
            EXPECT_EQ(stray_files(dir.path()), std::vector<std::string>{});
        }
    }
}

// What `dir` holds, not followed through links: each entry's path with its kind, bytes (of a
// regular file, by size and hash) or target (of a link), and modification time.
std::map<std::string, std::string> entries_under(const fs::path& dir) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const auto status = entry.symlink_status();
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string what = std::to_string(static_cast<int>(status.type())) + " " +
                           std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec) + " ";
        if (fs::is_symlink(status)) {
            what += fs::read_symlink(entry.path()).string();
        } else if (fs::is_regular_file(status)) {
            const auto bytes = testing::read_file(entry.path());
            what +=
                fmt::format("{} bytes, hash {:x}", bytes.size(), std::hash<std::string>{}(bytes));
        }
        found[entry.path().string()] = what;
    }
    return found;
}

// A link at a zoom's or a column's name is never followed, nor is anything else there that is
// not a directory written into or replaced: the tiles below it fail with an error naming it,
// whether its parent was open already or not, and the writer goes on with other columns.
TEST(TileFileWriter, LinkOrOtherEntryAtAZoomOrColumnFailsItsTilesAndStays) {
    struct Case {
        const char* name;
        const char* entry;   // in the layer: the link or the other entry
        const char* target;  // in the directory outside: what the link names ("": no link)
        const char* first;   // a tile written before, in the layer
        int err;
    };
    const Case cases[] = {
        {"link at the zoom", "12", "zoom", "5/0/0.png", ELOOP},
        {"link at the column", "12/2143", "zoom/2143", "5/0/0.png", ELOOP},
        {"link at the column, opened zoom", "12/2143", "zoom/2143", "12/2144/0.png", ELOOP},
        {"dangling link at the column", "12/2143", "none", "12/2144/0.png", ELOOP},
        {"FIFO at the zoom", "12", "", "5/0/0.png", ENOTDIR},
        {"FIFO at the column", "12/2143", "", "12/2144/0.png", ENOTDIR},
    };
    for (const auto& m : methods) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(m.name) + ": " + c.name);
            TempDir dir;
            const auto layer = dir / "cache/osm";
            const auto outside = dir / "outside";
            testing::write_file(outside / "zoom/2143/1430.png", "planted tile");
            testing::write_file(outside / "zoom/2144/0.png", "planted neighbour");
            fs::create_directories(layer / "12");
            const auto entry = layer / c.entry;
            fs::remove(entry);
            if (*c.target) {
                fs::create_symlink(outside / c.target, entry);
            } else {
                ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0);
            }
            const auto before = entries_under(outside);

            TileFileWriter writer(m.method);
            ASSERT_TRUE(writer.write(layer / c.first, bytes("first")));
            for (const char* tile : {"12/2143/1430.png", "12/2143/1431.png"}) {
                SCOPED_TRACE(tile);
                auto written = writer.write(layer / tile, bytes("new tile"));
                ASSERT_FALSE(written);
                EXPECT_EQ(written.error().sys_errno, c.err);
                const std::string want =
                    c.err == ELOOP
                        ? entry.string() +
                              ": a symbolic link where a directory belongs; tolsow does not "
                              "follow links inside the cache tree"
                        : os_error(ENOTDIR, entry).value().message;
                EXPECT_EQ(written.error().message, want);
            }
            auto after = writer.write(layer / "12/2145/0.png", bytes("after"));
            EXPECT_EQ(after.has_value(), std::string(c.entry) != "12");
            EXPECT_EQ(entries_under(outside), before);
            EXPECT_EQ(fs::symlink_status(entry).type(),
                      *c.target ? fs::file_type::symlink : fs::file_type::fifo);
            EXPECT_EQ(stray_files(dir.path()), std::vector<std::string>{});
        }
    }
}

// A write that fails halfway (the file size limit, which stops root too) leaves no new tile
// and keeps an old one whole.
TEST(TileFileWriter, WriteFailingMidwayLeavesTheOldFileOrNone) {
    for (const auto& m : methods) {
        SCOPED_TRACE(m.name);
        TempDir dir;
        TileFileWriter writer(m.method);
        ASSERT_TRUE(writer.write(dir / "5/0/0.png", bytes("previous tile")));

        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto replaced = writer.write(dir / "5/0/0.png", TileBody(64 * 1024, 0xab));
        auto created = writer.write(dir / "5/0/1.png", TileBody(64 * 1024, 0xcd));
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);

        for (const auto* result : {&replaced, &created}) {
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error().sys_errno, EFBIG);
        }
        EXPECT_EQ(created.error().message, os_error(EFBIG, dir / "5/0/1.png").value().message);
        EXPECT_EQ(testing::read_file(dir / "5/0/0.png"), "previous tile");
        EXPECT_FALSE(fs::exists(dir / "5/0/1.png"));
        EXPECT_EQ(stray_files(dir.path()), std::vector<std::string>{});
    }
}

// The open directory is removed (a cache cleared by hand, or emptied by the tile server):
// the next tile creates it again instead of landing in the removed one.
TEST(TileFileWriter, RemovedDirectoryIsCreatedAgain) {
    for (const auto& m : methods) {
        SCOPED_TRACE(m.name);
        TempDir dir;
        TileFileWriter writer(m.method);
        ASSERT_TRUE(writer.write(dir / "7/1/1.png", bytes("first")));
        fs::remove_all(dir / "7");
        auto written = writer.write(dir / "7/1/2.png", bytes("second"));
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(testing::read_file(dir / "7/1/2.png"), "second");
        // A removed directory is no refusal of the method.
        if (m.method != Method::link_empty_path || ::geteuid() == 0) {
            EXPECT_EQ(writer.method(), m.method);
        }
    }
}

TEST(TileFileWriter, FullDiskFailsWithNoSpaceAndLeavesNoPartialFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    for (const auto& m : methods) {
        SCOPED_TRACE(m.name);
        TempDir dir;
        const auto mount_point = dir / "small";
        fs::create_directories(mount_point);
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=512k") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        }
        TileFileWriter writer(m.method);
        Result<void> written;
        std::uint32_t y = 0;
        for (; y < 1000 && written; ++y) {
            written = writer.write(mount_point / "3/0" / (std::to_string(y) + ".png"),
                                   body_for(0, y, 20 * 1024));
        }
        ASSERT_FALSE(written) << "no error after " << y << " tiles";
        const auto failed = mount_point / "3/0" / (std::to_string(y - 1) + ".png");
        EXPECT_EQ(written.error().sys_errno, ENOSPC);
        EXPECT_EQ(written.error().message, os_error(ENOSPC, failed).value().message);
        EXPECT_FALSE(fs::exists(failed));
        for (std::uint32_t done = 0; done + 1 < y; ++done) {
            const auto path = mount_point / "3/0" / (std::to_string(done) + ".png");
            ASSERT_EQ(testing::read_file(path), text_of(body_for(0, done, 20 * 1024))) << path;
        }
        EXPECT_EQ(stray_files(mount_point), std::vector<std::string>{});
        ::umount2(mount_point.c_str(), MNT_DETACH);
    }
}

// What a user without privileges sees, run in this process when it is one, else in a child
// that becomes nobody: tiles land in a directory the user owns, and one the user may not write
// gives EACCES and leaves nothing. Returns what went wrong, empty when nothing did.
std::string write_as_user(const fs::path& writable, const fs::path& read_only) {
    for (const auto& m : methods) {
        TileFileWriter writer(m.method);
        const auto column = writable / std::to_string(static_cast<int>(m.method));
        for (std::uint32_t y = 0; y < 4; ++y) {
            const auto path = column / (std::to_string(y) + ".png");
            if (auto written = writer.write(path, body_for(1, y, 5000)); !written) {
                return std::string(m.name) + ": " + written.error().message;
            }
            if (testing::read_file(path) != text_of(body_for(1, y, 5000))) {
                return std::string(m.name) + ": wrong bytes in " + path.string();
            }
        }
        auto refused = writer.write(read_only / "0.png", bytes("tile"));
        if (refused || refused.error().sys_errno != EACCES) {
            return std::string(m.name) +
                   ": writing to a read-only directory did not fail with "
                   "EACCES";
        }
        if (fs::exists(read_only / "0.png") || !stray_files(read_only).empty()) {
            return std::string(m.name) + ": files left in the read-only directory";
        }
    }
    return "";
}

TEST(TileFileWriter, UnprivilegedUserWritesTilesAndIsRefusedWhereItMayNot) {
    TempDir dir;
    const auto writable = dir / "mine";
    const auto read_only = dir / "not-mine";
    fs::create_directories(writable);
    fs::create_directories(read_only);
    if (::geteuid() != 0) {
        fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(write_as_user(writable, read_only), "");
        return;
    }
    using testing::nobody;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(writable.c_str(), nobody, nobody), 0);
    testing::ChildOptions options;
    options.body = [&] {
        const auto problem = testing::become_nobody()
                                 ? write_as_user(writable, read_only)
                                 : std::string("cannot become nobody: ") + std::strerror(errno);
        const auto n = ::write(STDOUT_FILENO, problem.data(), problem.size());
        return n == static_cast<ssize_t>(problem.size()) ? 0 : 1;
    };
    testing::Child child(std::move(options));
    ASSERT_TRUE(child.started());
    const auto ended = child.wait(60s);
    const std::string problem = child.out();
    EXPECT_TRUE(ended.exited && ended.status == 0);
    EXPECT_EQ(problem, "");
}

// A child writes new tiles as fast as it can and is killed: every tile path holds its whole
// body, and no temporary file is left (the unnamed files die with the process).
// The id of a process that has ended and been reaped.
// A replacement in a column removes what writers killed there left: their temporary tile
// files, and nothing of a running process or of another shape.
TEST(TileFileWriter, ReplacingATileRemovesDeadWritersTemporariesOfItsColumn) {
    testing::Child live(testing::sleeping_child());
    ASSERT_TRUE(live.started());
    const auto dead = testing::dead_pid();
    struct Leftover {
        std::string name;
        bool removed;
    };
    const Leftover cases[] = {
        {".5.png." + std::to_string(dead) + ".0.tmp", true},
        {".77.png." + std::to_string(dead) + ".12.tmp", true},
        {".5.png." + std::to_string(live.pid()) + ".0.tmp", false},
        {".5.png." + std::to_string(::getpid()) + ".9.tmp", false},
        {".notes." + std::to_string(dead) + ".0.tmp", false},
        {".5.png." + std::to_string(dead) + ".0.tmp.keep", false},
        {".5.png." + std::to_string(dead) + ".tmp", false},
        {".5.png.0" + std::to_string(dead) + ".0.tmp", false},
        {"5.png." + std::to_string(dead) + ".0.tmp", false},
    };
    const auto link_name = ".6.png." + std::to_string(dead) + ".0.tmp";
    const auto dir_name = ".7.png." + std::to_string(dead) + ".0.tmp";
    for (const auto& m : methods) {
        SCOPED_TRACE(m.name);
        TempDir dir;
        const auto column = dir / "9/3";
        testing::write_file(column / "5.png", "old tile");
        testing::write_file(dir / "victim", "precious");
        for (const auto& c : cases) testing::write_file(column / c.name, "half a tile");
        fs::create_symlink(dir / "victim", column / link_name);
        fs::create_directory(column / dir_name);
        // Another column's are not looked at.
        testing::write_file(dir / "9/4" / cases[0].name, "half a tile");

        TileFileWriter writer(m.method);
        ASSERT_TRUE(writer.write(dir / "9/4/1.png", bytes("new tile")));
        if (m.method != Method::rename) {
            // New tiles alone: nothing there is listed.
            EXPECT_TRUE(fs::exists(dir / "9/4" / cases[0].name));
        }
        ASSERT_TRUE(writer.write(column / "5.png", bytes("new tile")));
        EXPECT_EQ(testing::read_file(column / "5.png"), "new tile");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(fs::exists(column / c.name), !c.removed);
        }
        EXPECT_TRUE(fs::is_symlink(column / link_name));
        EXPECT_TRUE(fs::is_directory(column / dir_name));
        EXPECT_EQ(testing::read_file(dir / "victim"), "precious");
    }
}

TEST(TileFileWriter, KilledWriterLeavesWholeTilesAndNoTemporaryFile) {
    for (const auto method : {Method::link_empty_path, Method::link_proc_fd}) {
        SCOPED_TRACE(static_cast<int>(method));
        TempDir dir;
        testing::ChildOptions options;
        options.body = [&] {
            TileFileWriter writer(method);
            for (std::uint32_t i = 0; i < 100'000; ++i) {
                const auto x = i / 100, y = i % 100;
                const auto path =
                    dir / ("4/" + std::to_string(x) + "/" + std::to_string(y) + ".png");
                if (!writer.write(path, body_for(x, y, 20 * 1024))) return 2;
            }
            return 0;
        };
        testing::Child child(std::move(options));
        ASSERT_TRUE(child.started());
        std::this_thread::sleep_for(300ms);
        child.signal(SIGKILL);
        const auto ended = child.wait(60s);
        ASSERT_TRUE(!ended.timed_out && !ended.exited) << "the child ended before it was killed";

        std::size_t tiles = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (!entry.is_regular_file()) continue;
            const auto x = std::stoul(entry.path().parent_path().filename().string());
            const auto y = std::stoul(entry.path().stem().string());
            ASSERT_EQ(testing::read_file(entry.path()),
                      text_of(body_for(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                       20 * 1024)))
                << entry.path();
            ++tiles;
        }
        EXPECT_GT(tiles, 10u);
        EXPECT_EQ(stray_files(dir.path()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace tolmir
