// The program's --version: its line on standard output and status 0, before anything is read.
#include "bin/version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace tolmir {
namespace {

using testing::env_unset;
using testing::TempDir;
using testing::write_file;

TEST(Version, PrintsTheLineAndExitsZeroWithOrWithoutOtherOptions) {
    TempDir dir;
    // A broken config.toml: reading it would end with status 1.
    write_file(dir / "config.toml", "bind_addr = \n");
    std::string line = std::string("tolsow ") + tolsow::project_version;
    if (*tolsow::git_description != '\0') line += std::string(" (") + tolsow::git_description + ")";
    line += "\n";
    const std::vector<std::vector<std::string>> lines = {
        {"--version"},
        {"-l", "osm", "--dry-run", "--version"},
        {"--version", "--zoom-max", "300"},
    };
    for (auto args : lines) {
        SCOPED_TRACE(::testing::PrintToString(args));
        args.insert(args.begin(), TOLSOW_BIN);
        const auto result = testing::run_program(args, {{"TOLSOW_LOG", env_unset}}, dir.path());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, line);
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
}  // namespace tolmir
