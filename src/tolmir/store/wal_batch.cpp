#include "tolmir/store/wal_batch.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

// How SQLite (3.40, wal.c) writes a commit in WAL mode, which the gathering below relies on:
//
//   sqlite3WalFrames: walRestartLog (shared-memory locks and barrier, before any frame); the
//     log's 32-byte header at offset 0 when the log starts afresh, then xSync of the log; then
//     per frame a 24-byte frame header and the page, at increasing offsets, each through
//     xWrite. A page that the same transaction already wrote is overwritten in place (below
//     the frames written so far), and walRewriteChecksums then reads (xRead) and rewrites
//     frame headers. Then, with synchronous=FULL only, an xSync of the log; walIndexAppend
//     writes the wal-index in shared memory (xShmMap when it needs a new page), and for a
//     commit walIndexWriteHdr copies the new header, calls xShmBarrier and copies it again:
//     that publishes the commit to every other connection and process.
//
// xShmBarrier is called on the database file, not on the log, and returns nothing, so a write
// failing there could not be reported. The pending run therefore goes to the file as soon as it
// holds the end of a commit's last frame (the one whose header carries the database size), by
// that very xWrite, whose error SQLite sees. Overwrites below the frames the transaction has
// written (pages rewritten in place, walRewriteChecksums's headers, the last of which is the
// commit's) pass straight through. Every other method of the log or of its database file
// writes what is pending first; at xShmBarrier that is a safety net, counted as a late flush.
//
// The state lives in the two file objects of one connection, which SQLite uses from one thread
// at a time, whichever thread that is; only the list of open database files is shared.

namespace tolmir {

namespace {

// The log's format: a 32-byte header whose bytes 8..11 hold the page size, then frames of a
// 24-byte header and a page. Bytes 4..7 of a frame header are the database size in pages
// after the commit for the last frame of a commit, and 0 for every other frame.
constexpr sqlite3_int64 wal_header_size = 32;
constexpr sqlite3_int64 frame_header_size = 24;
constexpr std::uint32_t wal_magic = 0x377f0682;  // | 1 for big-endian checksums

// The unix VFS masks a write's length to 17 bits before pwrite (seekAndWriteFd): stay below
// 128 KiB. A commit of the tile table is 3 or 4 frames of 4 KiB.
constexpr std::size_t buffer_cap = 64 * 1024;

std::atomic<std::uint64_t> count_writes{0};
std::atomic<std::uint64_t> count_flushes{0};
std::atomic<std::uint64_t> count_late{0};
std::atomic<std::uint64_t> count_syncs{0};
std::atomic<std::uint64_t> count_sync_ns{0};

void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

std::uint32_t big_endian_u32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// A page size as the log's header holds it; 0 for anything SQLite would not write.
int page_size_of(std::uint32_t value) {
    const bool power_of_two = value != 0 && (value & (value - 1)) == 0;
    return power_of_two && value >= 512 && value <= 65536 ? static_cast<int>(value) : 0;
}

enum class Kind { database, log };

// A file of ours, the main database file or its write-ahead log, with the unix VFS's own file
// object behind it in the same allocation. Every other file (journals, temporary files) is the
// unix VFS's object alone, which SQLite calls directly.
struct File {
    sqlite3_file base;  // our methods: all SQLite sees
    Kind kind;
    // The other file of the same connection: a database file's log, a log's database file.
    // Both belong to one pager, which one thread at a time uses, so no lock guards them.
    File* peer;
    // Database file: the name it was opened under, which identifies its pager.
    const char* name;

    // Log: the pending run of bytes, at [start, start + used) of the file.
    unsigned char* buffer;
    std::size_t used;
    sqlite3_int64 start;
    // End of the highest write since the write lock was taken or the log started afresh; a
    // write below it overwrites frames of the same transaction, which is never gathered.
    sqlite3_int64 frontier;
    int page_size;             // 0 not known yet, -1 unusable: writes pass straight through
    sqlite3_int64 commit_end;  // end of the last frame seen whose header marks a commit
    // A failed write that no error could be returned for, kept for the next call that can.
    int deferred_rc;
    int deferred_errno;
    int failed_errno;  // of the last write to the log, 0 when it went well

    sqlite3_int64 run_end() const { return start + static_cast<sqlite3_int64>(used); }
    sqlite3_file* below();
};
static_assert(std::is_standard_layout_v<File>, "SQLite's sqlite3_file* must convert to File*");
static_assert(std::is_trivially_destructible_v<File>);

// Where the unix VFS's object starts, aligned for anything it holds.
constexpr std::size_t below_offset = (sizeof(File) + alignof(std::max_align_t) - 1) /
                                     alignof(std::max_align_t) * alignof(std::max_align_t);

sqlite3_file* File::below() {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(this) + below_offset);
}

File& file_of(sqlite3_file* f) { return *reinterpret_cast<File*>(f); }
const sqlite3_io_methods& below_methods(File& f) { return *f.below()->pMethods; }

// The database files open through this VFS, for a log to find its own among them.
struct Registry {
    std::mutex mutex;
    std::vector<File*> databases;
};
Registry& registry() {
    static auto* instance = new Registry;  // never destroyed: a connection may close at exit
    return *instance;
}

// Our own file-control opcode on a database file: the errno of its log's last failed write.
// Far above SQLite's opcodes (SQLITE_FCNTL_*, below 100).
constexpr int fcntl_write_errno = 0x746f6c01;

// One write to the log, through the VFS below, with its errno kept.
int write_below(File& log, const void* data, int amount, sqlite3_int64 offset) {
    bump(count_flushes);
    const int rc = below_methods(log).xWrite(log.below(), data, amount, offset);
    log.failed_errno = rc == SQLITE_OK ? 0 : errno;
    return rc;
}

// Hands the pending run to the VFS below in one write. On failure the run is dropped: SQLite
// gets the error, the transaction rolls back, and frames past the log's last commit are never
// read.
int flush(File& log) {
    if (log.used == 0) return SQLITE_OK;
    const int size = static_cast<int>(log.used);
    log.used = 0;
    return write_below(log, log.buffer, size, log.start);
}

// Before any call on a log or its database file: writes the pending run, or returns the error
// kept from a flush that could not report it, with its errno (the unix VFS's xGetLastError,
// which sqlite3_system_errno reports, reads errno).
int settle(File* log) {
    if (log == nullptr) return SQLITE_OK;
    if (log->deferred_rc != SQLITE_OK) {
        const int rc = log->deferred_rc;
        log->deferred_rc = SQLITE_OK;
        errno = log->deferred_errno;
        return rc;
    }
    return flush(*log);
}

// The same before a call that cannot return an error: a failure waits for the next call.
void settle_late(File* log) {
    if (log == nullptr || log->used == 0) return;
    bump(count_late);
    const int rc = flush(*log);
    if (rc != SQLITE_OK) {
        log->deferred_rc = rc;
        log->deferred_errno = errno;
    }
}

// A call that gives something up (an unlock, an unmap, a close) is made even when the write
// before it failed, and returns that failure.
template <class Call>
int settle_then_release(File* log, Call&& call) {
    const int rc = settle(log);
    const int saved_errno = errno;
    const int released = call();
    if (rc != SQLITE_OK) {
        errno = saved_errno;
        return rc;
    }
    return released;
}

// The page size of the log, from the header SQLite wrote (or finds) at its start. A log
// SQLite writes frames to always has a valid header.
bool knows_page_size(File& log) {
    if (log.page_size == 0) {
        unsigned char header[wal_header_size];
        const int rc = below_methods(log).xRead(log.below(), header, sizeof(header), 0);
        const bool valid = rc == SQLITE_OK && (big_endian_u32(header) & ~1u) == wal_magic;
        const int size = valid ? page_size_of(big_endian_u32(header + 8)) : 0;
        log.page_size = size != 0 ? size : -1;
    }
    return log.page_size > 0;
}

// Records the frames whose commit mark the write [offset, offset + amount) holds.
void note_commit_marks(File& log, const unsigned char* bytes, int amount, sqlite3_int64 offset) {
    const sqlite3_int64 frame = log.page_size + frame_header_size;
    const sqlite3_int64 end = offset + amount;
    // The first frame whose mark (bytes 4..7 of its header) starts at or after `offset`.
    const sqlite3_int64 first_mark = wal_header_size + 4;
    const sqlite3_int64 k = offset <= first_mark ? 0 : (offset - first_mark + frame - 1) / frame;
    for (sqlite3_int64 mark = first_mark + k * frame; mark + 4 <= end; mark += frame) {
        if (big_endian_u32(bytes + (mark - offset)) != 0) log.commit_end = mark - 4 + frame;
    }
}

int log_write(File& log, const void* data, int amount, sqlite3_int64 offset) {
    bump(count_writes);
    if (log.deferred_rc != SQLITE_OK) return settle(&log);
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (offset == 0) {
        // The log's header: SQLite writes it when the log starts afresh, before any frame.
        log.frontier = 0;
        log.commit_end = -1;
        log.page_size = amount >= 12 ? page_size_of(big_endian_u32(bytes + 8)) : 0;
    }
    const sqlite3_int64 end = offset + amount;
    const bool overwrite = offset < log.frontier;
    const auto size = static_cast<std::size_t>(amount);
    if (log.used > 0 && (overwrite || offset != log.run_end() || log.used + size > buffer_cap)) {
        if (const int rc = flush(log); rc != SQLITE_OK) return rc;
    }
    log.frontier = std::max(log.frontier, end);
    if (log.buffer == nullptr && size <= buffer_cap) {
        log.buffer = new (std::nothrow) unsigned char[buffer_cap];
    }
    if (overwrite || size > buffer_cap || log.buffer == nullptr || !knows_page_size(log)) {
        return write_below(log, data, amount, offset);
    }
    if (log.used == 0) log.start = offset;
    std::memcpy(log.buffer + log.used, bytes, size);
    log.used += size;
    note_commit_marks(log, bytes, amount, offset);
    // The run now holds the end of a commit: what SQLite does next publishes it, so the frames
    // go to the file now and a failure is this write's.
    if (log.commit_end > log.start && log.commit_end <= log.run_end()) return flush(log);
    return SQLITE_OK;
}

// ---- SQLite calls every method below from its C frames, which no exception may cross: each
// is noexcept, and the one that allocates (v_open, for the registry) turns a failure into
// SQLITE_NOMEM.

// ---- The methods of both kinds of file. `log` is the log itself or the database file's.

File* log_of(File& f) { return f.kind == Kind::log ? &f : f.peer; }

int x_close(sqlite3_file* p) noexcept {
    File& f = file_of(p);
    const int rc = settle_then_release(log_of(f), [&] {
        if (f.kind == Kind::database) {
            auto& r = registry();
            std::lock_guard lock(r.mutex);
            std::erase(r.databases, &f);
        }
        if (f.peer != nullptr) f.peer->peer = nullptr;
        return below_methods(f).xClose(f.below());
    });
    delete[] f.buffer;
    f.base.pMethods = nullptr;
    return rc;
}

int x_read(sqlite3_file* p, void* out, int amount, sqlite3_int64 offset) noexcept {
    File& f = file_of(p);
    if (const int rc = settle(log_of(f)); rc != SQLITE_OK) return rc;
    return below_methods(f).xRead(f.below(), out, amount, offset);
}

int x_write(sqlite3_file* p, const void* data, int amount, sqlite3_int64 offset) noexcept {
    File& f = file_of(p);
    // A log whose database file was not found writes straight through.
    if (f.kind == Kind::log) {
        if (f.peer != nullptr) return log_write(f, data, amount, offset);
        return write_below(f, data, amount, offset);
    }
    if (const int rc = settle(f.peer); rc != SQLITE_OK) return rc;
    return below_methods(f).xWrite(f.below(), data, amount, offset);
}

int x_truncate(sqlite3_file* p, sqlite3_int64 size) noexcept {
    File& f = file_of(p);
    if (const int rc = settle(log_of(f)); rc != SQLITE_OK) return rc;
    if (f.kind == Kind::log) f.frontier = std::min(f.frontier, size);
    return below_methods(f).xTruncate(f.below(), size);
}

int x_sync(sqlite3_file* p, int flags) noexcept {
    File& f = file_of(p);
    if (const int rc = settle(log_of(f)); rc != SQLITE_OK) return rc;
    // Timed: the syncs of the checkpoints are most of a writer's time.
    const auto start = std::chrono::steady_clock::now();
    const int rc = below_methods(f).xSync(f.below(), flags);
    const auto spent = std::chrono::steady_clock::now() - start;
    bump(count_syncs);
    count_sync_ns.fetch_add(static_cast<std::uint64_t>(std::chrono::nanoseconds(spent).count()),
                            std::memory_order_relaxed);
    return rc;
}

int x_file_size(sqlite3_file* p, sqlite3_int64* size) noexcept {
    File& f = file_of(p);
    if (const int rc = settle(log_of(f)); rc != SQLITE_OK) return rc;
    return below_methods(f).xFileSize(f.below(), size);
}

int x_lock(sqlite3_file* p, int level) noexcept {
    File& f = file_of(p);
    if (const int rc = settle(log_of(f)); rc != SQLITE_OK) return rc;
    return below_methods(f).xLock(f.below(), level);
}

int x_unlock(sqlite3_file* p, int level) noexcept {
    File& f = file_of(p);
    return settle_then_release(log_of(f),
                               [&] { return below_methods(f).xUnlock(f.below(), level); });
}

int x_check_reserved_lock(sqlite3_file* p, int* out) noexcept {
    File& f = file_of(p);
    if (const int rc = settle(log_of(f)); rc != SQLITE_OK) return rc;
    return below_methods(f).xCheckReservedLock(f.below(), out);
}

int x_file_control(sqlite3_file* p, int op, void* arg) noexcept {
    File& f = file_of(p);
    if (op == fcntl_write_errno && f.kind == Kind::database) {
        *static_cast<int*>(arg) = f.peer != nullptr ? f.peer->failed_errno : 0;
        return SQLITE_OK;
    }
    if (const int rc = settle(log_of(f)); rc != SQLITE_OK) return rc;
    return below_methods(f).xFileControl(f.below(), op, arg);
}

int x_sector_size(sqlite3_file* p) noexcept {
    File& f = file_of(p);
    settle_late(log_of(f));
    return below_methods(f).xSectorSize(f.below());
}

int x_device_characteristics(sqlite3_file* p) noexcept {
    File& f = file_of(p);
    settle_late(log_of(f));
    return below_methods(f).xDeviceCharacteristics(f.below());
}

int x_shm_map(sqlite3_file* p, int page, int page_size, int extend, void volatile** out) noexcept {
    File& f = file_of(p);
    if (const int rc = settle(log_of(f)); rc != SQLITE_OK) return rc;
    return below_methods(f).xShmMap(f.below(), page, page_size, extend, out);
}

int x_shm_lock(sqlite3_file* p, int offset, int n, int flags) noexcept {
    File& f = file_of(p);
    File* log = log_of(f);
    if ((flags & SQLITE_SHM_UNLOCK) != 0) {
        return settle_then_release(
            log, [&] { return below_methods(f).xShmLock(f.below(), offset, n, flags); });
    }
    if (const int rc = settle(log); rc != SQLITE_OK) return rc;
    const int rc = below_methods(f).xShmLock(f.below(), offset, n, flags);
    // Lock 0 held exclusively is the write lock (WAL_WRITE_LOCK): this transaction appends
    // after the log's last commit, wherever other connections left it.
    if (rc == SQLITE_OK && log != nullptr && offset == 0 && (flags & SQLITE_SHM_EXCLUSIVE) != 0) {
        log->frontier = 0;
    }
    return rc;
}

void x_shm_barrier(sqlite3_file* p) noexcept {
    File& f = file_of(p);
    settle_late(log_of(f));
    below_methods(f).xShmBarrier(f.below());
}

int x_shm_unmap(sqlite3_file* p, int delete_flag) noexcept {
    File& f = file_of(p);
    return settle_then_release(log_of(f),
                               [&] { return below_methods(f).xShmUnmap(f.below(), delete_flag); });
}

int x_fetch(sqlite3_file* p, sqlite3_int64 offset, int amount, void** out) noexcept {
    File& f = file_of(p);
    if (const int rc = settle(log_of(f)); rc != SQLITE_OK) {
        *out = nullptr;
        return rc;
    }
    return below_methods(f).xFetch(f.below(), offset, amount, out);
}

int x_unfetch(sqlite3_file* p, sqlite3_int64 offset, void* mapped) noexcept {
    File& f = file_of(p);
    return settle_then_release(
        log_of(f), [&] { return below_methods(f).xUnfetch(f.below(), offset, mapped); });
}

const sqlite3_io_methods file_methods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

// ---- The VFS: our files for the database and its log, the rest passed through.

sqlite3_vfs* below_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int v_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* out, int flags,
           int* out_flags) noexcept {
    sqlite3_vfs* below = below_vfs(vfs);
    const bool database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const bool log = (flags & SQLITE_OPEN_WAL) != 0;
    if (name == nullptr || (!database && !log)) {
        return below->xOpen(below, name, out, flags, out_flags);
    }
    auto* f = new (out) File{};
    f->kind = database ? Kind::database : Kind::log;
    const int rc = below->xOpen(below, name, f->below(), flags, out_flags);
    if (rc != SQLITE_OK) {
        if (f->below()->pMethods != nullptr) below_methods(*f).xClose(f->below());
        out->pMethods = nullptr;
        return rc;
    }
    f->base.pMethods = &file_methods;

    // SQLite's pager opens its log under a name that lies in the same allocation as the name it
    // opened the database file under, and sqlite3_filename_database() finds that very pointer:
    // it tells a connection's database file apart from every other connection's to the same
    // file.
    Registry* r = nullptr;
    std::unique_lock<std::mutex> lock;
    try {
        r = &registry();
        lock = std::unique_lock(r->mutex);
        if (database) {
            f->name = name;
            r->databases.push_back(f);
        }
    } catch (...) {
        // No exception may pass SQLite's frames: a registry that cannot grow fails the open.
        below_methods(*f).xClose(f->below());
        out->pMethods = nullptr;
        return SQLITE_NOMEM;
    }
    if (!database) {
        const char* database_name = sqlite3_filename_database(name);
        for (File* candidate : r->databases) {
            if (candidate->name == database_name && candidate->peer == nullptr) {
                candidate->peer = f;
                f->peer = candidate;
                break;
            }
        }
    }
    return SQLITE_OK;
}

int v_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) noexcept {
    return below_vfs(vfs)->xDelete(below_vfs(vfs), name, sync_dir);
}
int v_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) noexcept {
    return below_vfs(vfs)->xAccess(below_vfs(vfs), name, flags, out);
}
int v_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) noexcept {
    return below_vfs(vfs)->xFullPathname(below_vfs(vfs), name, size, out);
}
void* v_dl_open(sqlite3_vfs* vfs, const char* name) {
    return below_vfs(vfs)->xDlOpen(below_vfs(vfs), name);
}
void v_dl_error(sqlite3_vfs* vfs, int size, char* out) noexcept {
    below_vfs(vfs)->xDlError(below_vfs(vfs), size, out);
}
void (*v_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    return below_vfs(vfs)->xDlSym(below_vfs(vfs), handle, symbol);
}
void v_dl_close(sqlite3_vfs* vfs, void* handle) noexcept {
    below_vfs(vfs)->xDlClose(below_vfs(vfs), handle);
}
int v_randomness(sqlite3_vfs* vfs, int size, char* out) noexcept {
    return below_vfs(vfs)->xRandomness(below_vfs(vfs), size, out);
}
int v_sleep(sqlite3_vfs* vfs, int microseconds) noexcept {
    return below_vfs(vfs)->xSleep(below_vfs(vfs), microseconds);
}
int v_current_time(sqlite3_vfs* vfs, double* out) noexcept {
    return below_vfs(vfs)->xCurrentTime(below_vfs(vfs), out);
}
int v_get_last_error(sqlite3_vfs* vfs, int size, char* out) noexcept {
    return below_vfs(vfs)->xGetLastError(below_vfs(vfs), size, out);
}
int v_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) noexcept {
    return below_vfs(vfs)->xCurrentTimeInt64(below_vfs(vfs), out);
}
int v_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) noexcept {
    return below_vfs(vfs)->xSetSystemCall(below_vfs(vfs), name, call);
}
sqlite3_syscall_ptr v_get_system_call(sqlite3_vfs* vfs, const char* name) {
    return below_vfs(vfs)->xGetSystemCall(below_vfs(vfs), name);
}
const char* v_next_system_call(sqlite3_vfs* vfs, const char* name) {
    return below_vfs(vfs)->xNextSystemCall(below_vfs(vfs), name);
}

Result<const char*> register_vfs() {
    sqlite3_vfs* below = sqlite3_vfs_find(nullptr);
    // The file methods above assume the unix VFS's: version 3, with shared memory.
    if (below == nullptr || std::string_view(below->zName).substr(0, 4) != "unix" ||
        below->iVersion < 3) {
        return fail(fmt::format("SQLite's default VFS is {}, not the unix VFS",
                                below != nullptr ? below->zName : "missing"));
    }
    static sqlite3_vfs vfs = {};
    vfs.iVersion = 3;
    vfs.szOsFile = static_cast<int>(below_offset) + below->szOsFile;
    vfs.mxPathname = below->mxPathname;
    vfs.zName = "tolmir-batch-wal";
    vfs.pAppData = below;
    vfs.xOpen = v_open;
    vfs.xDelete = v_delete;
    vfs.xAccess = v_access;
    vfs.xFullPathname = v_full_pathname;
    vfs.xDlOpen = v_dl_open;
    vfs.xDlError = v_dl_error;
    vfs.xDlSym = v_dl_sym;
    vfs.xDlClose = v_dl_close;
    vfs.xRandomness = v_randomness;
    vfs.xSleep = v_sleep;
    vfs.xCurrentTime = v_current_time;
    vfs.xGetLastError = v_get_last_error;
    vfs.xCurrentTimeInt64 = v_current_time_int64;
    vfs.xSetSystemCall = v_set_system_call;
    vfs.xGetSystemCall = v_get_system_call;
    vfs.xNextSystemCall = v_next_system_call;
    if (const int rc = sqlite3_vfs_register(&vfs, 0); rc != SQLITE_OK) {
        return fail(fmt::format("cannot register the SQLite VFS {}: {} (sqlite error {})",
                                vfs.zName, sqlite3_errstr(rc), rc));
    }
    return vfs.zName;
}

}  // namespace

Result<const char*> batch_wal_vfs() {
    static const Result<const char*> registered = register_vfs();
    return registered;
}

int batch_wal_write_errno(sqlite3* db) {
    int value = 0;
    return sqlite3_file_control(db, "main", fcntl_write_errno, &value) == SQLITE_OK ? value : 0;
}

WalBatchCounts wal_batch_counts() {
    return WalBatchCounts{
        count_writes.load(std::memory_order_relaxed), count_flushes.load(std::memory_order_relaxed),
        count_late.load(std::memory_order_relaxed), count_syncs.load(std::memory_order_relaxed),
        count_sync_ns.load(std::memory_order_relaxed)};
}

}  // namespace tolmir
