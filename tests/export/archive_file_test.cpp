// The archive's temporary file: a link planted where a temporary is named is never followed,
// and the temporaries that killed exports left beside an archive go at the next export of it,
// while those of a running process, of another archive or of another kind stay.
#include "tolmir/export/archive_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "export/export_fixture.hpp"
#include "support/child.hpp"

namespace tolmir {
namespace {

namespace fs = std::filesystem;
using testing::ExportDir;

// The id of a process that has ended and been reaped: no process has it, until the system
// gives it out again.
bool is_link(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }
// The status is that of the directory entry itself. Following links would make a link to a regular
// file pass as regular, and the checks below could not tell an archive from a link put in its
// place.
bool is_regular(const fs::path& path) { return fs::is_regular_file(fs::symlink_status(path)); }

// The link is in place before the archive is created, so a temporary opened through that name
// would overwrite `victim`. Both ways of making the temporary must give the same result.
TEST(ArchiveFile, LinkAtTheTemporaryNameIsNotFollowed) {
    for (const auto method : {ArchiveFile::Method::unnamed, ArchiveFile::Method::named}) {
        SCOPED_TRACE(method == ArchiveFile::Method::unnamed ? "unnamed" : "named");
        testing::TempDir dir;
        testing::write_file(dir / "victim", "precious");
        // The name that earlier versions gave the temporary of this process.
        const auto planted = dir / fmt::format(".out.pmtiles.tolsow-{}.tmp", ::getpid());
        fs::create_symlink(dir / "victim", planted);
        {
            // The inner scope destroys `file` before the checks, so they also cover what its
            // destructor does after a commit.
            auto file = ArchiveFile::create(dir / "out.pmtiles", method);
            ASSERT_TRUE(file) << file.error().message;
            // The 7 bytes of "archive" are written at offset 0, and the commit below returns that
            // same 7 as the size of the finished file.
            ASSERT_TRUE(write_all_at(file->fd(), "archive", 7, 0, file->target()));
            auto size = file->commit();
            ASSERT_TRUE(size) << size.error().message;
            EXPECT_EQ(*size, 7u);
        }
        EXPECT_EQ(testing::read_file(dir / "victim"), "precious");
        EXPECT_TRUE(is_regular(dir / "out.pmtiles"));
        EXPECT_EQ(testing::read_file(dir / "out.pmtiles"), "archive");
        // The link itself also stays: it is neither replaced by the temporary nor removed by the
        // commit.
        EXPECT_TRUE(is_link(planted));
    }
}

// The SQLite writer opens the temporary by its name: a name swapped for a link before the
// commit does not become the archive.
TEST(ArchiveFile, TemporarySwappedForALinkIsNotCommitted) {
    testing::TempDir dir;
    testing::write_file(dir / "victim", "precious");
    auto file = ArchiveFile::create(dir / "out.mbtiles");
    ASSERT_TRUE(file) << file.error().message;
    // From here on the temporary is reached by its path alone, as with a writer that opens the
    // file itself. The path must still be there after the descriptor is closed.
    file->close_fd();
    const auto temp = file->temp_path();
    ASSERT_FALSE(temp.empty());
    EXPECT_TRUE(is_regular(temp));
    // The name has to be freed first, since creating a link fails where an entry already exists.
    fs::remove(temp);
    fs::create_symlink(dir / "victim", temp);
    EXPECT_FALSE(file->commit());
    // Looking at the entry without following it also catches the link having been renamed to the
    // archive's name, even if its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out.mbtiles")));
    EXPECT_EQ(testing::read_file(dir / "victim"), "precious");
}

// The first archive is dropped with its descriptor open and data written, the second after its
// descriptor was closed, so the cleanup cannot depend on an open descriptor.
TEST(ArchiveFile, DroppedUncommittedLeavesNothing) {
    for (const auto method : {ArchiveFile::Method::unnamed, ArchiveFile::Method::named}) {
        testing::TempDir dir;
        {
            auto file = ArchiveFile::create(dir / "out.pmtiles", method);
            ASSERT_TRUE(file) << file.error().message;
            ASSERT_TRUE(write_all_at(file->fd(), "part", 4, 0, file->target()));
        }
        {
            auto file = ArchiveFile::create(dir / "out.mbtiles", method);
            ASSERT_TRUE(file) << file.error().message;
            file->close_fd();
        }
        // Hidden entries count as well, so a temporary whose name starts with a dot would fail
        // this.
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

// One entry planted beside the archive before an export, and whether that export must remove it.
// `what` only labels a failure.
struct Leftover {
    const char* what;
    std::string name;
    enum Kind { file, link, directory } kind;
    bool removed;
};

// An entry goes only if it is a regular file with a hidden name of the right shape, for this
// archive, carrying the id of a dead process. Each case that must stay breaks just one of these
// conditions, so a failure points to the check that is missing.
TEST(ExportLeftovers, DeadProcessesTemporariesOfTheArchiveGoAtTheNextExport) {
    const auto dead = testing::dead_pid();
    // This process runs for the whole test, so its id stands for an export still at work.
    const auto live = ::getpid();
    ExportDir dir(2);
    dir.put_tiles(testing::pyramid(2));
    testing::write_file(dir.path("victim"), "precious");
    for (const std::string archive : {"out.pmtiles", "out.mbtiles"}) {
        SCOPED_TRACE(archive);
        const auto other = archive == "out.pmtiles" ? "out.mbtiles" : "out.pmtiles";
        // With out.pmtiles and a dead process 4242, the second name is
        // `.out.pmtiles.4242.8817.tmp`: archive, process id, counter. Dropping the counter, the
        // leading dot or the final `.tmp` makes it a name that must be left alone.
        const Leftover cases[] = {
            {"earlier name, dead", fmt::format(".{}.tolsow-{}.tmp", archive, dead), Leftover::file,
             true},
            {"hidden name, dead", fmt::format(".{}.{}.8817.tmp", archive, dead), Leftover::file,
             true},
            {"earlier name, live", fmt::format(".{}.tolsow-{}.tmp", archive, live), Leftover::file,
             false},
            {"hidden name, live", fmt::format(".{}.{}.0.tmp", archive, live), Leftover::file,
             false},
            {"another archive's", fmt::format(".{}.{}.0.tmp", other, dead), Leftover::file, false},
            {"another suffix", fmt::format(".{}.{}.0.tmp.keep", archive, dead), Leftover::file,
             false},
            {"no counter", fmt::format(".{}.{}.tmp", archive, dead), Leftover::file, false},
            {"not hidden", fmt::format("{}.{}.0.tmp", archive, dead), Leftover::file, false},
            {"a link", fmt::format(".{}.{}.1.tmp", archive, dead), Leftover::link, false},
            {"a directory", fmt::format(".{}.{}.2.tmp", archive, dead), Leftover::directory, false},
        };
        for (const auto& c : cases) {
            const auto path = dir.path(c.name);
            if (c.kind == Leftover::file) testing::write_file(path, "half an archive");
            if (c.kind == Leftover::link) fs::create_symlink(dir.path("victim"), path);
            if (c.kind == Leftover::directory) fs::create_directory(path);
        }
        const auto run = dir.run({"--export", archive});
        ASSERT_EQ(run.status, 0) << run.err;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(fs::exists(fs::symlink_status(dir.path(c.name))), !c.removed);
            // The second pass needs a clean directory: the entry that belonged to another archive
            // in the first pass has the name of a removable leftover in the second. For the link,
            // this removes the link and not `victim`.
            fs::remove_all(dir.path(c.name));
        }
        EXPECT_TRUE(is_regular(dir.path(archive)));
        EXPECT_EQ(testing::read_file(dir.path("victim")), "precious");
    }
}

// The name has the removable form and a dead process id, and the entry is a regular file, so its
// owner is the only thing that can keep it.
TEST(ExportLeftovers, AnotherUsersTemporaryStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    ExportDir dir(2);
    dir.put_tiles(testing::pyramid(2));
    const auto name = fmt::format(".out.pmtiles.{}.0.tmp", testing::dead_pid());
    testing::write_file(dir.path(name), "theirs");
    ASSERT_EQ(::chown(dir.path(name).c_str(), testing::nobody, testing::nobody), 0);
    const auto run = dir.run({"--export", "out.pmtiles"});
    // The export must still succeed: a leftover it may not remove is no reason to fail.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(dir.path(name)));
}

}  // namespace
}  // namespace tolmir
