#include "tolmir/store/checkpointer.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <system_error>
#include <utility>

namespace tolmir {

WalCheckpointer::WalCheckpointer(std::string path, int frames,
                                 std::chrono::milliseconds busy_timeout)
    : m_path(std::move(path)), m_frames(frames > 0 ? frames : 1), m_busy_timeout(busy_timeout) {}

WalCheckpointer::~WalCheckpointer() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

void WalCheckpointer::take_over(Db& writer) {
    // The hook replaces SQLite's automatic checkpoint, which is a hook of the same kind.
    sqlite3_wal_hook(writer.get(), &WalCheckpointer::on_commit, this);
}

// Called by SQLite on the writer's thread after each commit, with the log's size in frames.
int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* name, int frames) {
    auto* c = static_cast<WalCheckpointer*>(self);
    c->m_log_frames.store(frames);
    if (frames >= 4 * c->m_frames) {
        // The thread cannot keep up (or cannot run): the writer does what SQLite would.
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        std::lock_guard lock(c->m_mutex);
        ++c->m_writer_checkpoints;
        return SQLITE_OK;
    }
    if (frames < c->m_frames) return SQLITE_OK;
    bool wake = false;
    {
        std::lock_guard lock(c->m_mutex);
        if (!c->m_due && !c->m_stopping) {
            c->m_due = true;
            wake = true;
            if (!c->m_thread.joinable()) {
                try {
                    c->m_thread = std::thread([c] { c->run(); });
                    wake = false;  // it starts with the checkpoint due
                } catch (const std::system_error&) {
                    c->m_due = false;  // no thread: the writer checkpoints at four times
                    wake = false;
                }
            }
        }
    }
    if (wake) c->m_wake.notify_one();
    return SQLITE_OK;
}

namespace {

// The busy handler of the thread's connection. The writers of this process let go of the write
// lock within one commit (tens of microseconds) once they see the thread wants it, so it tries
// again in short steps, where SQLite's busy timeout would first sleep a millisecond and leave
// the writers idle meanwhile; then, for a lock held elsewhere, in steps of a millisecond, up to
// `budget` in all.
std::function<bool(int)> short_steps(std::chrono::milliseconds budget) {
    return [budget, since = std::chrono::steady_clock::time_point{}](int attempt) mutable {
        const auto now = std::chrono::steady_clock::now();
        if (attempt == 0) since = now;
        if (now - since >= budget) return false;
        if (attempt < 20) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
}

// Flushes what is written to the database file and to its log through the files of the
// connection's own pager (the syncs of SQLite's checkpoint then find little left to do); a file
// that is not open is left alone. Never through a descriptor of our own: closing any descriptor
// of a file drops every POSIX lock this process holds on it, and without its lock on the
// database another process that closes its last connection takes itself for the last one,
// checkpoints and deletes the log while this process still writes to it.
void sync_files(sqlite3* db) {
    for (const int op : {SQLITE_FCNTL_FILE_POINTER, SQLITE_FCNTL_JOURNAL_POINTER}) {
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(db, "main", op, &file) == SQLITE_OK && file != nullptr &&
            file->pMethods != nullptr) {
            file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
        }
    }
}

}  // namespace

// Opens its connection at the first checkpoint due, then runs one per request, in three steps.
// A passive checkpoint copies the log without the write lock, tens of milliseconds for a log
// this long, while the writers go on; then the thread syncs the database and the log, still
// without the lock. A restart checkpoint then takes the write lock, copies the frames committed
// meanwhile, syncs both files (which is quick now: most is on disk already), and waits for the
// readers of the log to move on, so that the next commit writes the log from its start again
// instead of making it longer. A writer of this process that kept taking the write lock would
// starve it, and the log would grow meanwhile: writers look at `writers_should_wait` and let it
// have the lock.
void WalCheckpointer::run() {
    ::pthread_setname_np(::pthread_self(), "tolsow-ckpt");
    std::optional<Db> db;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_due || m_stopping; });
            if (m_stopping) return;
        }
        if (!db) {
            auto opened = open_db(m_path, DbOptions{m_busy_timeout});
            if (opened) {
                db.emplace(std::move(*opened));
                set_busy_handler(*db, short_steps(m_busy_timeout));
            }
        }
        if (db) {
            m_phase.store(Phase::copying);
            sqlite3_wal_checkpoint_v2(db->get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
            m_phase.store(Phase::syncing);
            if (m_syncing) m_syncing();
            sync_files(db->get());
            m_phase.store(Phase::restarting);
            sqlite3_wal_checkpoint_v2(db->get(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr,
                                      nullptr);
            m_phase.store(Phase::idle);
            if (m_checkpointed) m_checkpointed();
        }
        std::lock_guard lock(m_mutex);
        m_due = false;
        if (db) ++m_checkpoints;
    }
}

std::uint64_t WalCheckpointer::checkpoints() const {
    std::lock_guard lock(m_mutex);
    return m_checkpoints;
}

std::uint64_t WalCheckpointer::writer_checkpoints() const {
    std::lock_guard lock(m_mutex);
    return m_writer_checkpoints;
}

}  // namespace tolmir
