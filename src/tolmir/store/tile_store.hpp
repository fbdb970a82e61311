#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tolmir/core/body_budget.hpp"
#include "tolmir/core/error.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/core/types.hpp"
#include "tolmir/store/checkpointer.hpp"
#include "tolmir/store/db.hpp"
#include "tolmir/store/layer.hpp"
#include "tolmir/store/tile_file.hpp"

namespace tolmir {

/// What the storage thread did with one tile handed to it by a run.
struct StoreReport {
    enum class Kind {
        /// A fetched body: its file, then its row.
        stored,
        /// The row alone of a tile whose file stays (a 304 answer), with the file's size.
        renewed,
        /// The row alone of a tile found on disk by the walk, with the file's size.
        recorded,
    };
    Kind kind = Kind::stored;
    std::uint8_t z = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    /// The body's size (`stored`), or the size the row was given.
    std::uint64_t bytes = 0;
    /// The first failing step's error; a full disk or quota shows in `sys_errno`.
    Result<void> result;
};

/// How much may wait for the storage thread before it has no room: bodies not yet written
/// (always `bodies`; up to `most_bodies` while they hold less than `bytes` in all), and jobs
/// whose row is not yet written. The slack absorbs the thread's pauses (a sync of the log)
/// without holding up the downloads, and memory stays within `bytes` plus `bodies` bodies.
struct StoreLimits {
    std::size_t bodies = 8;
    std::size_t most_bodies = 64;
    std::uint64_t bytes = 4 * 1024 * 1024;
    std::size_t rows = 16384;
};

/// Writes tiles on threads of its own, so that the reactor thread never waits for the disk or
/// the database: a file thread writes each body (complete before it appears at its path) as soon
/// as it arrives, and hands its row to a row thread, which writes the rows, one autocommit upsert
/// each, in order. A row that finds the database locked by another process waits up to the busy
/// timeout, and the files go on meanwhile, so a held lock delays rows and never the downloads, up
/// to the room limits. The row thread writes through a connection of its own per layer (same
/// settings), so that a lock also never holds up the walk's reads on the layer's connection. Both
/// take their work in batches and start with the first job.
class TileStore {
  public:
    /// Receives the reports of the jobs, in batches, on the executor.
    using Sink = std::function<void(std::vector<StoreReport>& reports)>;
    using Limits = StoreLimits;

    explicit TileStore(asio::any_io_executor executor,
                       std::chrono::milliseconds busy_timeout = default_busy_timeout,
                       Sink sink = {}, Limits limits = {});
    /// Writes what is queued, then stops the thread.
    ~TileStore();
    TileStore(const TileStore&) = delete;
    TileStore& operator=(const TileStore&) = delete;

    /// Queue one tile's file and row (`submit_tile`), the renewal of a tile's row alone
    /// (`submit_renewal`: fetched_at = last_accessed_at = now, the given size, for a tile whose
    /// file stays as it is) or the row alone of a tile found on disk (`submit_record`); each
    /// job's report goes to the sink. `validators`, when given, are kept in the layer's side
    /// table after the row. `submit_tile` may resume
    /// `file_written` (when given) as soon as the file is in place, with the file's result;
    /// `submit_record` writes the row with fetched_at = last_accessed_at = `now`. Call them on the
    /// executor's thread. `lease`, the body's share of the HTTP client's memory for bodies, is
    /// released when the body's memory goes.
    void submit_tile(const LayerState& layer, const TileId& tile, TileBody data,
                     std::optional<TileValidators> validators,
                     OneShot<Result<void>> file_written = {}, BodyLease lease = {});
    void submit_renewal(const LayerState& layer, const TileId& tile, std::uint64_t file_size);
    void submit_record(const LayerState& layer, const TileId& tile, std::uint64_t file_size,
                       std::int64_t now);

    /// False while the bodies or the rows waiting for the thread are at their limits.
    bool has_room() const;
    /// Asks for `wake` to be posted to the executor once there is room again; it is posted at
    /// most once per call, and not at all when there is room already (check `has_room` after).
    void want_room(std::function<void()> wake);

    /// Fails every job still queued (not the one being written) with `reason`. Call it on the
    /// executor's thread.
    void drop_queued(const std::string& reason);

  private:
    struct Job {
        StoreReport::Kind kind = StoreReport::Kind::stored;
        const LayerState* layer = nullptr;
        TileId tile;
        TileBody body;
        BodyLease lease;
        /// The size the row gets: the body's, or the file's for a row alone.
        std::uint64_t row_size = 0;
        /// For `recorded`: the time the row gets; otherwise read when the row is written.
        std::int64_t at = 0;
        std::optional<TileValidators> validators;
        Result<void> result;
        /// Resumed when the file is in place (`stored` only); may be empty.
        OneShot<Result<void>> file_written;

        Job() = default;
        // Moved, never copied, also when a container of jobs grows.
        Job(Job&&) noexcept = default;
        Job& operator=(Job&&) noexcept = default;
    };

    // A row waiting for the row thread: what a job keeps once its body is written or when it
    // has none. Small, since a run bound by its rows keeps thousands of them waiting.
    struct RowJob {
        StoreReport::Kind kind = StoreReport::Kind::stored;
        const LayerState* layer = nullptr;
        TileId tile;
        std::uint64_t row_size = 0;
        std::int64_t at = 0;
        std::unique_ptr<TileValidators> validators;
    };

    static Job make_job(StoreReport::Kind kind, const LayerState& layer, const TileId& tile);
    static RowJob row_of(Job& job);
    void enqueue(Job job);
    template <class Queued>
    bool take(std::vector<Queued>& queue, std::condition_variable& wake, bool& sleeping,
              const bool& last, std::vector<StoreReport>& reports, std::vector<Queued>& taken,
              std::uint64_t* drops = nullptr);
    void start_threads();
    void run_files();
    void run_rows();
    // The file thread's steps.
    void write_files(std::vector<Job>& files, std::vector<RowJob>& rows);
    // The row thread's steps.
    Result<void> write_row(const RowJob& row);
    bool busy_wait(int attempt);
    bool wait_for_checkpoint(const LayerState& layer);
    Result<Db*> writer_for(const LayerState& layer);
    // Either thread's: a job's end, reported to its thread's batch.
    void finish(StoreReport::Kind kind, const TileId& tile, std::uint64_t row_size,
                Result<void> result, std::vector<StoreReport>& reports);
    void flush_reports(std::vector<StoreReport>& reports);
    void room_made();

    asio::any_io_executor m_executor;
    std::chrono::milliseconds m_busy_timeout;
    std::shared_ptr<const Sink> m_sink;
    Limits m_limits;

    std::mutex m_mutex;
    std::condition_variable m_files_wake;
    std::condition_variable m_rows_wake;
    std::vector<Job> m_files;           // guarded by m_mutex: bodies to write
    std::vector<RowJob> m_rows_in;      // guarded by m_mutex: rows to write, in order
    bool m_stopping = false;            // guarded by m_mutex: no more bodies will come
    bool m_files_done = false;          // guarded by m_mutex: no more rows will come
    bool m_files_sleeping = false;      // guarded by m_mutex
    bool m_rows_sleeping = false;       // guarded by m_mutex
    std::uint64_t m_drops = 0;          // guarded by m_mutex: drops asked for so far
    std::string m_drop_reason;          // guarded by m_mutex
    std::function<void()> m_room_wake;  // guarded by m_mutex
    std::thread m_file_thread;
    std::thread m_row_thread;

    // Counted by all threads: bodies not yet written, and jobs whose row is not yet written.
    std::atomic<std::size_t> m_bodies_waiting{0};
    std::atomic<std::uint64_t> m_bytes_waiting{0};
    std::atomic<std::size_t> m_rows_waiting{0};
    std::atomic<bool> m_room_wanted{false};

    // Only the file thread touches these.
    TileFileWriter m_file_writer;
    std::string m_dir_text;   // the directory of the tile being written
    std::string m_name_text;  // and its name there
    std::vector<StoreReport> m_file_reports;

    // Only the row thread touches these.
    // Before the writers, so each goes after its writer's last commit.
    std::map<const LayerState*, std::unique_ptr<WalCheckpointer>> m_checkpointers;
    std::map<const LayerState*, Db> m_writers;
    std::vector<StoreReport> m_row_reports;
    // The row being written: when it gives up waiting for a lock, and the drops it knows of.
    std::chrono::steady_clock::time_point m_row_give_up_at{};
    // The checkpointer of the row's layer, absent before its first row.
    const WalCheckpointer* m_row_checkpointer = nullptr;
    std::uint64_t m_row_drops = 0;
};

}  // namespace tolmir
