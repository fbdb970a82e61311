#include "tolmir/http/curl_share.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <map>
#include <mutex>

namespace tolmir {

namespace {

// One lock per kind of data libcurl shares (it also locks the share itself while it changes).
std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

std::mutex* lock_of(curl_lock_data data) {
    const auto index = static_cast<std::size_t>(data);
    return index < share_locks.size() ? &share_locks[index] : nullptr;
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void*) {
    if (std::mutex* m = lock_of(data)) m->lock();
}

void unlock_share(CURL*, curl_lock_data data, void*) {
    if (std::mutex* m = lock_of(data)) m->unlock();
}

Result<CURLSH*> make_share(const CurlApi& curl) {
    CURLSH* share = curl.share_init();
    if (!share) return fail("Failed to share TLS sessions: curl_share_init failed");
    CURLSHcode rc = curl.share_setopt(share, CURLSHOPT_LOCKFUNC, &lock_share);
    if (rc == CURLSHE_OK) rc = curl.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock_share);
    if (rc == CURLSHE_OK) {
        rc = curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    if (rc != CURLSHE_OK) {
        // Never cleaned up: a share half set up is not used, and it is made once.
        return fail(fmt::format("Failed to share TLS sessions: {}", curl.share_strerror(rc)));
    }
    return share;
}

}  // namespace

Result<CURLSH*> tls_session_share(const CurlApi& curl, const std::string& trust) {
    // Kept for the process, like libcurl's global state: easy handles of clients that outlive
    // one another may still point at them.
    // Never destroyed: a client's handles may still be closing at exit, and the shares stay
    // reachable for the leak checker.
    static std::mutex& guard = *new std::mutex;
    static auto& shares = *new std::map<std::string, Result<CURLSH*>>;
    const std::lock_guard lock(guard);
    auto found = shares.find(trust);
    if (found == shares.end()) found = shares.emplace(trust, make_share(curl)).first;
    return found->second;
}

}  // namespace tolmir
