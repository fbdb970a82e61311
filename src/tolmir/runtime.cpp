#include "tolmir/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace tolmir {

Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t workers, std::size_t blocking) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    if (workers == 0) workers = cores;
    // File jobs are short system calls that may still block on a slow disk; a few more
    // threads than cores keeps the disk queue busy without oversubscribing the CPU.
    if (blocking == 0) blocking = std::max<std::size_t>(4, 2 * cores);
    try {
        std::unique_ptr<Runtime> rt(new Runtime());
        rt->m_workers = std::make_unique<asio::thread_pool>(workers);
        rt->m_blocking = std::make_unique<asio::thread_pool>(blocking);
        return rt;
    } catch (const std::system_error& e) {
        return fail(fmt::format("{} (os error {})", e.code().message(), e.code().value()));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

void Runtime::join() {
    if (m_workers) m_workers->join();
    if (m_blocking) m_blocking->join();
}

Runtime::~Runtime() { join(); }

}  // namespace tolmir
