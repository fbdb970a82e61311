#pragma once

#include <cstdint>

#include "tolmir/core/error.hpp"

struct sqlite3;

namespace tolmir {

/// The name of a SQLite VFS of ours that passes every call through to the default (unix) VFS,
/// except that a connection's writes to its write-ahead log are gathered: the frames of a
/// commit, each a 24-byte header and a page, reach the file as one write. Registered on the
/// first call, never as the default; an error when SQLite refuses it.
[[nodiscard]] Result<const char*> batch_wal_vfs();

/// The errno of the write to the log of `db`'s main database that failed last, 0 when the
/// connection does not use that VFS or its last write went well. SQLite itself keeps no errno
/// for a write that fails at a commit: sqlite3_system_errno() stays as it was.
int batch_wal_write_errno(sqlite3* db);

/// What that VFS has done in this process, for tests and benchmarks.
struct WalBatchCounts {
    std::uint64_t writes = 0;            ///< writes SQLite asked for on write-ahead logs
    std::uint64_t flushes = 0;           ///< writes handed on to the VFS below, one call each
    std::uint64_t late_flushes = 0;      ///< of those, found pending where no error can be returned
    std::uint64_t syncs = 0;             ///< xSync calls on databases and logs (fdatasync each)
    std::uint64_t sync_nanoseconds = 0;  ///< the time they took
};
WalBatchCounts wal_batch_counts();

}  // namespace tolmir
