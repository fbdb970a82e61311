#include "tolmir/core/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace
}  // namespace tolmir
