#include "tolmir/seed/reactors.hpp"

#include <pthread.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <system_error>
#include <thread>

#include "tolmir/core/os_error.hpp"

namespace tolmir {

struct TaskReactors::Reactor {
    asio::io_context context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
        context.get_executor()};
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<const TaskShared> shared;  // set by share(), before the first task
    HttpUse use;                               // the client's, once it has ended
    std::thread thread;
    std::mutex mutex;
    std::vector<Job> inbox;    // guarded by mutex
    bool take_posted = false;  // guarded by mutex
    std::shared_ptr<Outbox> outbox;
};

Result<std::unique_ptr<TaskReactors>> TaskReactors::start(std::size_t count,
                                                          HttpClientOptions options,
                                                          asio::any_io_executor home) {
    std::unique_ptr<TaskReactors> pool(new TaskReactors(std::move(home)));
    options.max_body_memory = std::max<std::uint64_t>(options.max_body_memory / count, 1);
    // A cap on connections per host holds for the run: the reactors split it.
    const auto host_cap = static_cast<std::size_t>(std::max(options.max_host_connections, 0L));
    for (std::size_t i = 0; i < count; ++i) {
        auto reactor = std::make_unique<Reactor>();
        if (host_cap > 0) {
            options.max_host_connections = static_cast<long>(
                std::max<std::size_t>(host_cap / count + (i < host_cap % count), 1));
        }
        auto client = make_http_client(reactor->context.get_executor(), options);
        if (!client) return tl::unexpected(std::move(client.error()));
        reactor->client = std::move(*client);
        reactor->outbox = pool->m_outbox;
        try {
            reactor->thread = std::thread([r = reactor.get()] {
                ::pthread_setname_np(::pthread_self(), "tolsow-net");
                r->context.run();
            });
        } catch (const std::system_error& e) {
            return fail("Failed to start a reactor thread: " + os_error_text(e.code().value()));
        }
        pool->m_reactors.push_back(std::move(reactor));
    }
    return pool;
}

TaskReactors::TaskReactors(asio::any_io_executor home) : m_outbox(std::make_shared<Outbox>()) {
    m_outbox->home = std::move(home);
}

TaskReactors::~TaskReactors() { stop(); }

void TaskReactors::share(const TaskShared& shared) {
    for (auto& reactor : m_reactors) {
        auto own = std::make_shared<TaskShared>(shared);
        own->client = reactor->client;
        reactor->shared = std::move(own);
    }
}

asio::awaitable<TaskReactors::Done> TaskReactors::run(std::size_t index, TileId tile,
                                                      std::optional<std::uint64_t> on_disk) {
    Reactor& reactor = *m_reactors[index % m_reactors.size()];
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Done)>(
        [&](auto handler) {
            hand_over(reactor, Job{tile, on_disk, OneShot<Done>(std::move(handler))});
        },
        asio::use_awaitable);
}

void TaskReactors::hand_over(Reactor& reactor, Job job) {
    bool post = false;
    {
        std::lock_guard lock(reactor.mutex);
        reactor.inbox.push_back(std::move(job));
        post = !std::exchange(reactor.take_posted, true);
    }
    if (post) asio::post(reactor.context, [&reactor] { take_jobs(reactor, reactor.outbox); });
}

// On the reactor's thread: starts the task of every tile handed over since the last turn.
void TaskReactors::take_jobs(Reactor& reactor, const std::shared_ptr<Outbox>& outbox) {
    std::vector<Job> jobs;
    {
        std::lock_guard lock(reactor.mutex);
        jobs.swap(reactor.inbox);
        reactor.take_posted = false;
    }
    for (auto& job : jobs) {
        auto done = std::make_shared<OneShot<Done>>(std::move(job.done));
        asio::co_spawn(reactor.context, tile_task(reactor.shared, job.tile, job.on_disk),
                       [outbox, done](std::exception_ptr e, std::optional<TileOutcome> outcome) {
                           outbox->hand_back(outbox, std::move(*done), Done{std::move(outcome), e});
                       });
    }
}

void TaskReactors::Outbox::hand_back(const std::shared_ptr<Outbox>& self, OneShot<Done> done,
                                     Done value) {
    bool post = false;
    {
        std::lock_guard lock(mutex);
        ended.emplace_back(std::move(done), std::move(value));
        post = !std::exchange(delivery_posted, true);
    }
    if (post) asio::post(home, [self] { self->deliver(); });
}

// On the home thread: resumes the run's workers whose tasks have ended.
void TaskReactors::Outbox::deliver() {
    std::vector<std::pair<OneShot<Done>, Done>> taken;
    {
        std::lock_guard lock(mutex);
        taken.swap(ended);
        delivery_posted = false;
    }
    for (auto& [done, value] : taken) done(std::move(value));
}

void TaskReactors::abandon_all(const std::string& reason) {
    for (auto& reactor : m_reactors) {
        asio::post(reactor->context, [client = reactor->client, reason] {
            if (client) client->abandon_all(reason);
        });
    }
}

HttpUse TaskReactors::stop() {
    if (m_stopped) return m_use;
    m_stopped = true;
    // The client's sockets and timers end with it, on its own thread; the reactor then runs
    // out of work and its thread returns.
    for (auto& reactor : m_reactors) {
        asio::post(reactor->context, [r = reactor.get()] {
            r->use = r->client->use();
            r->client.reset();
            r->shared.reset();
            r->guard.reset();
        });
    }
    for (auto& reactor : m_reactors) {
        if (reactor->thread.joinable()) reactor->thread.join();
        m_use.add(reactor->use);
    }
    return m_use;
}

std::size_t reactor_threads(std::optional<std::size_t> asked, std::string_view upstream_url,
                            std::size_t parallelism, std::size_t cores) {
    if (asked) return *asked;
    // Over plain HTTP the disk and the rows bound the run: a second thread measured no faster
    // and cost a quarter more CPU. Over TLS the thread that encrypts is the bound: at eight
    // downloads two threads measured a quarter faster than one, and beyond four threads runs
    // measured no faster and took more memory. Half the processors are left to the store's
    // threads and the run's own.
    constexpr std::size_t downloads_per_thread = 4;
    constexpr std::size_t most = 4;
    const bool tls =
        upstream_url.size() >= 8 &&
        std::equal(upstream_url.begin(), upstream_url.begin() + 8, "https://",
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    if (!tls) return 1;
    const std::size_t wanted = (parallelism + downloads_per_thread - 1) / downloads_per_thread;
    return std::clamp<std::size_t>(wanted, 1, std::max<std::size_t>(std::min(most, cores / 2), 1));
}

}  // namespace tolmir
