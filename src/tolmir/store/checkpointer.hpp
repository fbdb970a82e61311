#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tolmir/store/db.hpp"

struct sqlite3;

namespace tolmir {

/// Checkpoints the write-ahead log of one database file on a thread of its own, through a
/// connection of its own, so that a writer's commits never wait for a checkpoint's syncs: by
/// default the commit that finds the log past 1000 frames checkpoints it itself, two syncs and
/// often more. Once the log holds `frames` frames, the thread copies it into the database and
/// syncs both files while the writers go on, then copies what they committed meanwhile and waits
/// (up to `busy_timeout`) for the writers and readers to let the next commit start the log
/// afresh; whatever it cannot do then is left to the next time. Should the thread fall behind
/// (or fail), a writer's commit checkpoints as SQLite would, at four times `frames`, so the log
/// stays bounded.
class WalCheckpointer {
  public:
    WalCheckpointer(std::string path, int frames = 4000,
                    std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(100));
    /// Finishes a checkpoint under way, then stops the thread.
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    /// Takes the automatic checkpoints of `writer` over. The checkpointer must outlive every
    /// commit of `writer`.
    void take_over(Db& writer);

    /// Has the thread call `wake` each time it ends a checkpoint, when `writers_should_wait`
    /// has turned false, so that a waiting writer goes on at once instead of at its next look.
    /// Set it before `take_over`; `wake` must stay callable as long as the checkpointer lives.
    void on_checkpointed(std::function<void()> wake) { m_checkpointed = std::move(wake); }
    /// Has the thread call `wake` each time its copy of the log turns to the sync of the copy,
    /// the other moment `writers_should_wait` may turn false (the limit goes from twice to
    /// three times `frames`). With both, a waiting writer needs no look of its own. Set it
    /// before `take_over`, as `on_checkpointed`.
    void on_syncing(std::function<void()> wake) { m_syncing = std::move(wake); }

    /// True while a writer of this process does best to wait instead of committing: the thread
    /// holds the write lock to finish a checkpoint, or it copies the log and the log has grown
    /// to twice `frames` meanwhile (three times while it syncs the copy, which is short). A
    /// writer competing for the lock would starve the thread, and the log would grow.
    bool writers_should_wait() const {
        const auto phase = m_phase.load();
        const auto frames = m_log_frames.load();
        return phase == Phase::restarting || (phase == Phase::copying && frames >= 2 * m_frames) ||
               (phase == Phase::syncing && frames >= 3 * m_frames);
    }

    /// Checkpoints the thread has run, and those a writer ran itself.
    std::uint64_t checkpoints() const;
    std::uint64_t writer_checkpoints() const;

  private:
    static int on_commit(void* self, sqlite3* db, const char* name, int frames);
    void run();

    std::string m_path;
    int m_frames;
    std::chrono::milliseconds m_busy_timeout;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_due = false;                      // guarded by m_mutex
    bool m_stopping = false;                 // guarded by m_mutex
    std::uint64_t m_checkpoints = 0;         // guarded by m_mutex
    std::uint64_t m_writer_checkpoints = 0;  // guarded by m_mutex
    enum class Phase { idle, copying, syncing, restarting };
    std::atomic<Phase> m_phase{Phase::idle};
    std::atomic<int> m_log_frames{0};  // the log's size at the last commit
    std::function<void()> m_checkpointed;
    std::function<void()> m_syncing;
    std::thread m_thread;
};

}  // namespace tolmir
