#include "tolmir/core/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "support/temp_dir.hpp"

namespace tolmir {
namespace {

using testing::TempDir;

std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Until its commit a pending file is invisible: the name keeps its old content (or stays
// absent), and a file dropped uncommitted leaves nothing. The commit puts the whole text in
// place; of two for one name, the later commit wins.
TEST(PendingFile, InvisibleUntilCommittedThenInPlace) {
    TempDir dir;
    testing::write_file(dir / "kept.txt", "old");
    {
        auto kept = PendingFile::create(dir / "kept.txt");
        auto fresh = PendingFile::create(dir / "fresh.txt");
        ASSERT_TRUE(kept && fresh);
        auto moved = std::move(*fresh);
        EXPECT_EQ(testing::read_file(dir / "kept.txt"), "old");
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"kept.txt"});
    }
    EXPECT_EQ(testing::read_file(dir / "kept.txt"), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"kept.txt"});

    auto first = PendingFile::create(dir / "kept.txt");
    auto second = PendingFile::create(dir / "kept.txt");
    ASSERT_TRUE(first && second);
    const std::string big(1 << 20, 'x');
    ASSERT_TRUE(first->commit(big));
    EXPECT_EQ(testing::read_file(dir / "kept.txt"), big);
    ASSERT_TRUE(second->commit("new\n"));
    EXPECT_EQ(testing::read_file(dir / "kept.txt"), "new\n");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"kept.txt"});

    // A name in the working directory, given without one.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_TRUE(write_file_atomically("here.txt", "here"));
    std::filesystem::current_path(cwd);
    EXPECT_EQ(testing::read_file(dir / "here.txt"), "here");
}

TEST(PendingFile, ErrorsNameThePathAndKeepTheErrno) {
    TempDir dir;
    testing::write_file(dir / "plain", "x");
    struct Case {
        std::filesystem::path path;
        int err;
    };
    const Case cases[] = {
        {dir / "missing" / "f.txt", ENOENT},
        {dir / "plain" / "f.txt", ENOTDIR},
        {dir.path(), EISDIR},
        {dir / "sub/", EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto file = PendingFile::create(c.path);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().sys_errno, c.err);
        EXPECT_EQ(file.error().message.rfind(c.path.string() + ": ", 0), 0u)
            << file.error().message;
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"plain"});
}

// A pipe (as /dev/stdout may be) is written in place and stays a pipe; a symbolic link keeps
// pointing at its file, which gets the new text.
TEST(PendingFile, WritesDevicesInPlaceAndFollowsLinks) {
    TempDir dir;
    const auto fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading first (without waiting for a writer), so the pipe holds what is
    // written until it is read.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    {
        auto file = PendingFile::create(fifo);
        ASSERT_TRUE(file) << file.error().message;
        EXPECT_TRUE(file->commit("through the pipe\n"));
    }
    char buffer[64] = {};
    const auto n = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    const std::string received(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(received, "through the pipe\n");
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));

    testing::write_file(dir / "target.json", "old");
    std::filesystem::create_symlink("target.json", dir / "link.json");
    ASSERT_TRUE(write_file_atomically(dir / "link.json", "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
    EXPECT_EQ(testing::read_file(dir / "target.json"), "new");
}

// What a copied tree may hold under a tile's name: only a regular file is read, within its
// bound; links, FIFOs and devices are refused without being followed, opened for a writer or
// read, and so is a link at a column's zoom or column component.
TEST(ReadRegularAt, ReadsOnlyRegularFilesWithinTheirBound) {
    TempDir dir;
    testing::write_file(dir / "outside.txt", "secret");
    testing::write_file(dir / "layer/12/7/1.png", "tile");
    const auto column = dir / "layer/12/7";
    std::filesystem::create_symlink(dir / "outside.txt", column / "2.png");
    std::filesystem::create_symlink("/dev/zero", column / "3.png");
    ASSERT_EQ(::mkfifo((column / "4.png").c_str(), 0600), 0);
    std::filesystem::create_directory(column / "5.png");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto socket_path = (column / "7.png").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::filesystem::create_symlink(column, dir / "layer/12/8");
    std::filesystem::create_symlink(dir / "layer/12", dir / "layer/13");

    auto fd = open_column_dir(dir / "layer", 12, 7);
    ASSERT_TRUE(fd) << std::strerror(fd.error());
    struct Case {
        const char* name;
        std::size_t max_bytes;
        ReadFailure failure;  // all zero: read
    };
    const Case cases[] = {
        {"1.png", 4, {}},
        {"1.png", 3, {0, true, false}},
        {"2.png", 100, {ELOOP, false, false}},
        {"3.png", 100, {ELOOP, false, false}},
        {"4.png", 100, {0, false, true}},
        {"5.png", 100, {0, false, true}},
        {"6.png", 100, {ENOENT, false, false}},
        {"7.png", 100, {0, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TileBody body{1, 2, 3};
        const auto read = read_regular_at(fd->get(), c.name, body, c.max_bytes);
        const ReadFailure got = read ? ReadFailure{} : read.error();
        EXPECT_EQ(got.sys_errno, c.failure.sys_errno);
        EXPECT_EQ(got.too_large, c.failure.too_large);
        EXPECT_EQ(got.not_regular, c.failure.not_regular);
        EXPECT_EQ(std::string(body.begin(), body.end()), read ? "tile" : "");
    }
    ::close(sock);
    EXPECT_EQ(open_column_dir(dir / "layer", 12, 8).error(), ELOOP);
    EXPECT_EQ(open_column_dir(dir / "layer", 13, 7).error(), ELOOP);
    EXPECT_EQ(open_column_dir(dir / "layer", 12, 9).error(), ENOENT);
    // The layer's directory itself is the configuration's to name, and may be a link.
    std::filesystem::create_symlink(dir / "layer", dir / "linked");
    EXPECT_TRUE(open_column_dir(dir / "linked", 12, 7));
}

}  // namespace
}  // namespace tolmir
