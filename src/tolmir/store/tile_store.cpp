#include "tolmir/store/tile_store.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <asio/post.hpp>
#include <atomic>
#include <exception>
#include <system_error>
#include <utility>

#include "tolmir/core/os_error.hpp"

namespace tolmir {

TileStore::TileStore(asio::any_io_executor executor, std::chrono::milliseconds busy_timeout,
                     Sink sink, Limits limits)
    : m_executor(std::move(executor)),
      m_busy_timeout(busy_timeout),
      m_sink(sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr),
      m_limits(limits) {}

// The file thread first: it writes what is queued and hands the last rows over; then the row
// thread, once it has written them.
TileStore::~TileStore() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_files_wake.notify_one();
    if (m_file_thread.joinable()) m_file_thread.join();
    {
        std::lock_guard lock(m_mutex);
        m_files_done = true;
    }
    m_rows_wake.notify_one();
    if (m_row_thread.joinable()) m_row_thread.join();
}

Result<Db*> TileStore::writer_for(const LayerState& layer) {
    if (auto it = m_writers.find(&layer); it != m_writers.end()) return &it->second;
    // Each commit's log frames in one write.
    const auto path = (layer.cache_dir / "meta.db").string();
    auto opened = open_db(path, DbOptions{m_busy_timeout, /*batch_wal_writes=*/true});
    if (!opened) return tl::unexpected(std::move(opened.error()));
    Db& db = m_writers.emplace(&layer, std::move(*opened)).first->second;
    // Waits for a locked database are ours: see busy_wait.
    set_busy_handler(db, [this](int attempt) { return busy_wait(attempt); });
    // And the checkpoints are another thread's, so a row never waits for their syncs.
    auto& checkpointer = m_checkpointers[&layer];
    checkpointer = std::make_unique<WalCheckpointer>(path);
    // A row waiting for the checkpoint goes on as soon as it may (see wait_for_checkpoint).
    const auto wake_rows = [this] {
        { std::lock_guard lock(m_mutex); }
        m_rows_wake.notify_all();
    };
    checkpointer->on_checkpointed(wake_rows);
    checkpointer->on_syncing(wake_rows);
    checkpointer->take_over(db);
    return &db;
}

TileStore::Job TileStore::make_job(StoreReport::Kind kind, const LayerState& layer,
                                   const TileId& tile) {
    Job job;
    job.kind = kind;
    job.layer = &layer;
    job.tile = tile;
    return job;
}

TileStore::RowJob TileStore::row_of(Job& job) {
    RowJob row{job.kind, job.layer, job.tile, job.row_size, job.at, nullptr};
    if (job.validators)
        row.validators = std::make_unique<TileValidators>(std::move(*job.validators));
    return row;
}

void TileStore::submit_tile(const LayerState& layer, const TileId& tile, TileBody data,
                            std::optional<TileValidators> validators,
                            OneShot<Result<void>> file_written, BodyLease lease) {
    Job job = make_job(StoreReport::Kind::stored, layer, tile);
    job.body = std::move(data);
    job.lease = std::move(lease);
    job.validators = std::move(validators);
    job.file_written = std::move(file_written);
    enqueue(std::move(job));
}

void TileStore::submit_renewal(const LayerState& layer, const TileId& tile,
                               std::uint64_t file_size) {
    Job job = make_job(StoreReport::Kind::renewed, layer, tile);
    job.row_size = file_size;
    enqueue(std::move(job));
}

void TileStore::submit_record(const LayerState& layer, const TileId& tile, std::uint64_t file_size,
                              std::int64_t now) {
    Job job = make_job(StoreReport::Kind::recorded, layer, tile);
    job.row_size = file_size;
    job.at = now;
    enqueue(std::move(job));
}

bool TileStore::has_room() const {
    const auto bodies = m_bodies_waiting.load();
    const bool bodies_room = bodies < m_limits.bodies || (bodies < m_limits.most_bodies &&
                                                          m_bytes_waiting.load() < m_limits.bytes);
    return bodies_room && m_rows_waiting.load() < m_limits.rows;
}

void TileStore::want_room(std::function<void()> wake) {
    {
        std::lock_guard lock(m_mutex);
        m_room_wake = std::move(wake);
    }
    // Set before the caller looks at has_room again; a thread clears it when it makes room and
    // posts the wake (both sides are sequentially consistent, so one of them sees the other).
    m_room_wanted.store(true);
}

void TileStore::room_made() {
    if (!m_room_wanted.load() || !m_room_wanted.exchange(false)) return;
    std::function<void()> wake;
    {
        std::lock_guard lock(m_mutex);
        wake = m_room_wake;
    }
    if (wake) asio::post(m_executor, std::move(wake));
}

// Under m_mutex.
void TileStore::start_threads() {
    m_file_thread = std::thread([this] { run_files(); });
    try {
        m_row_thread = std::thread([this] { run_rows(); });
    } catch (...) {
        m_stopping = true;  // the file thread ends at once: nothing is queued yet
        m_files_wake.notify_one();
        m_mutex.unlock();
        m_file_thread.join();
        m_mutex.lock();
        m_stopping = false;
        throw;
    }
}

void TileStore::enqueue(Job job) {
    bool wake_files = false;
    bool wake_rows = false;
    bool queued = false;
    {
        std::unique_lock lock(m_mutex);
        if (!m_file_thread.joinable() && !m_stopping) {
            try {
                start_threads();
            } catch (const std::system_error& e) {
                job.result = fail(fmt::format("Failed to start the storage thread: {}",
                                              os_error_text(e.code().value())));
            }
        }
        if (m_file_thread.joinable() && !m_stopping) {
            m_rows_waiting.fetch_add(1);
            if (job.kind == StoreReport::Kind::stored) {
                m_bodies_waiting.fetch_add(1);
                m_bytes_waiting.fetch_add(job.body.size());
                m_files.push_back(std::move(job));
                wake_files = m_files_sleeping;
            } else {
                m_rows_in.push_back(row_of(job));
                wake_rows = m_rows_sleeping;
            }
            queued = true;
        } else if (job.result) {
            job.result = fail("the tile store is shut down");
        }
    }
    if (wake_files) m_files_wake.notify_one();
    if (wake_rows) m_rows_wake.notify_one();
    if (queued) return;
    // Not queued: the job ends here, with the error.
    if (job.file_written) {
        tolmir::post(m_executor, std::move(job.file_written), job.result);
    }
    if (m_sink) {
        std::vector<StoreReport> one;
        one.push_back(
            StoreReport{job.kind, job.tile.z, job.tile.x, job.tile.y, job.row_size, job.result});
        asio::post(m_executor,
                   [sink = m_sink, batch = std::move(one)]() mutable { (*sink)(batch); });
    }
}

void TileStore::drop_queued(const std::string& reason) {
    std::vector<Job> files;
    std::vector<RowJob> rows;
    {
        std::lock_guard lock(m_mutex);
        files.swap(m_files);
        rows.swap(m_rows_in);
        // A row being written, or waiting for a lock, fails too: the row thread sees the drop.
        m_drop_reason = reason;
        ++m_drops;
    }
    m_rows_wake.notify_one();
    std::vector<StoreReport> reports;
    for (auto& job : files) {
        // Their bodies were not written.
        m_bodies_waiting.fetch_sub(1);
        m_bytes_waiting.fetch_sub(job.body.size());
        m_rows_waiting.fetch_sub(1);
        job.result = fail(reason);
        if (job.file_written) tolmir::post(m_executor, std::move(job.file_written), job.result);
        reports.push_back(StoreReport{job.kind, job.tile.z, job.tile.x, job.tile.y, job.row_size,
                                      std::move(job.result)});
    }
    for (const auto& row : rows) {
        m_rows_waiting.fetch_sub(1);
        reports.push_back(
            StoreReport{row.kind, row.tile.z, row.tile.x, row.tile.y, row.row_size, fail(reason)});
    }
    if (!reports.empty() && m_sink) (*m_sink)(reports);
}

// A thread's wait for work: takes everything in `queue` into `taken`, or, when it is empty,
// sends the thread's reports and sleeps until work comes; false (and nothing taken) once the
// queue is empty and `last` says no more will come. `drops`, when given, gets the count of
// drops at the moment of taking.
template <class Queued>
bool TileStore::take(std::vector<Queued>& queue, std::condition_variable& wake, bool& sleeping,
                     const bool& last, std::vector<StoreReport>& reports,
                     std::vector<Queued>& taken, std::uint64_t* drops) {
    std::unique_lock lock(m_mutex);
    if (queue.empty()) {
        lock.unlock();
        flush_reports(reports);
        lock.lock();
        sleeping = true;
        wake.wait(lock, [&] { return !queue.empty() || last; });
        sleeping = false;
        if (queue.empty()) return false;
    }
    taken.swap(queue);
    // The drops asked for so far did not reach what is taken now: a later one does.
    if (drops) *drops = m_drops;
    return true;
}

// The file thread: sleeps until bodies are queued, takes all of them, writes their files and
// hands their rows to the row thread in one go. Reports of failed files go back when the thread
// runs out of work, and every few dozen tiles.
void TileStore::run_files() {
    ::pthread_setname_np(::pthread_self(), "tolsow-files");
    std::vector<Job> files;
    std::vector<RowJob> rows;
    while (take(m_files, m_files_wake, m_files_sleeping, m_stopping, m_file_reports, files)) {
        write_files(files, rows);
        bool wake = false;
        {
            std::lock_guard lock(m_mutex);
            for (auto& job : rows) m_rows_in.push_back(std::move(job));
            wake = m_rows_sleeping && !rows.empty();
        }
        rows.clear();
        if (wake) m_rows_wake.notify_one();
    }
}

void TileStore::write_files(std::vector<Job>& files, std::vector<RowJob>& rows) {
    for (auto& job : files) {
        job.row_size = job.body.size();
        const auto bytes = job.body.size();
        m_dir_text.clear();
        job.layer->append_column_dir(m_dir_text, job.tile.z, job.tile.x);
        m_name_text.clear();
        LayerState::append_tile_name(m_name_text, job.tile.y);
        job.result = m_file_writer.write(m_dir_text, m_name_text.c_str(), job.body);
        TileBody().swap(job.body);  // the memory goes now
        job.lease.release();
        if (job.file_written) {
            tolmir::post(m_executor, std::move(job.file_written), job.result);
        }
        m_bytes_waiting.fetch_sub(bytes);
        m_bodies_waiting.fetch_sub(1);
        room_made();
        if (job.result) {
            rows.push_back(row_of(job));
        } else {
            finish(job.kind, job.tile, job.row_size, std::move(job.result), m_file_reports);
        }
    }
    files.clear();
}

// The row thread: sleeps until rows are queued, takes all of them and writes them in order.
// A drop fails the rows it holds. Reports go back when the thread runs out of work, before a
// row waits for a lock, and every few dozen tiles, so the run's counts keep up without a post
// per tile.
void TileStore::run_rows() {
    ::pthread_setname_np(::pthread_self(), "tolsow-rows");
    std::vector<RowJob> rows;
    std::string dropped;
    while (take(m_rows_in, m_rows_wake, m_rows_sleeping, m_files_done, m_row_reports, rows,
                &m_row_drops)) {
        for (const auto& row : rows) {
            const auto dropped_now = [&] {
                std::lock_guard lock(m_mutex);
                if (m_drops != m_row_drops) dropped = m_drop_reason;
                return !dropped.empty();
            };
            Result<void> result;
            if (dropped_now()) {
                result = fail(dropped);
            } else {
                result = write_row(row);
                // A row that was waiting for a lock when the drop came fails with its reason.
                if (!result && dropped_now()) result = fail(dropped);
            }
            finish(row.kind, row.tile, row.row_size, std::move(result), m_row_reports);
        }
        rows.clear();
        dropped.clear();
    }
}

Result<void> TileStore::write_row(const RowJob& row) {
    Result<Db*> writer = writer_for(*row.layer);
    if (!writer) return tl::unexpected(writer.error());
    if (!wait_for_checkpoint(*row.layer)) {
        return fail("the row was dropped");  // replaced by the drop's reason
    }
    m_row_give_up_at = std::chrono::steady_clock::now() + m_busy_timeout;
    const auto now = row.kind == StoreReport::Kind::recorded ? row.at : now_epoch();
    auto result =
        upsert_tile(**writer, TileMeta{row.tile.z, row.tile.x, row.tile.y, now, now, row.row_size});
    if (result && row.validators) result = put_validators(**writer, row.tile, *row.validators);
    return result;
}

// While the checkpointer finishes a checkpoint of the layer's log under the write lock (or copies
// a log that has grown long), a row that competed for the lock would starve it and let the log
// grow: the row waits for it. False when a drop came meanwhile.
bool TileStore::wait_for_checkpoint(const LayerState& layer) {
    const auto it = m_checkpointers.find(&layer);
    m_row_checkpointer = it == m_checkpointers.end() ? nullptr : it->second.get();
    if (!m_row_checkpointer || !m_row_checkpointer->writers_should_wait()) return true;
    // writers_should_wait turns false only when the checkpointer's copy turns to its sync or its
    // checkpoint ends (the log does not grow meanwhile: this row is the process's one writer),
    // and the checkpointer wakes the rows at both (on_syncing, on_checkpointed), after the
    // change and through m_mutex, so a wake-up cannot fall between the look and the wait.
    std::unique_lock lock(m_mutex);
    m_rows_wake.wait(
        lock, [&] { return m_drops != m_row_drops || !m_row_checkpointer->writers_should_wait(); });
    return m_drops == m_row_drops;
}

// The busy handler of the row thread's connections: waits for the lock in growing steps, as
// SQLite's own busy timeout does, until the row's time is up or a drop comes.
bool TileStore::busy_wait(int attempt) {
    static constexpr int steps_ms[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    if (attempt == 0) flush_reports(m_row_reports);  // what is done need not wait for the lock
    std::unique_lock lock(m_mutex);
    if (m_drops != m_row_drops) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= m_row_give_up_at) return false;
    const auto step = std::chrono::milliseconds(steps_ms[std::min<std::size_t>(
        static_cast<std::size_t>(attempt), std::size(steps_ms) - 1)]);
    // The lock is our checkpointer's: it says when it is done with it.
    const auto ours = [&] {
        return m_row_checkpointer && m_row_checkpointer->writers_should_wait();
    };
    const bool checkpoint = ours();
    m_rows_wake.wait_for(
        lock, std::min<std::chrono::steady_clock::duration>(step, m_row_give_up_at - now),
        [&] { return m_drops != m_row_drops || (checkpoint && !ours()); });
    return true;
}

void TileStore::finish(StoreReport::Kind kind, const TileId& tile, std::uint64_t row_size,
                       Result<void> result, std::vector<StoreReport>& reports) {
    m_rows_waiting.fetch_sub(1);
    room_made();
    reports.push_back(StoreReport{kind, tile.z, tile.x, tile.y, row_size, std::move(result)});
    if (reports.size() >= 32) flush_reports(reports);
}

void TileStore::flush_reports(std::vector<StoreReport>& reports) {
    if (reports.empty() || !m_sink) {
        reports.clear();
        return;
    }
    asio::post(m_executor,
               [sink = m_sink, batch = std::move(reports)]() mutable { (*sink)(batch); });
    reports = {};
}

}  // namespace tolmir
