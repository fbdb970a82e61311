// The HTTP client's side of the memory for bodies: room for a body's next bytes, and the
// transfers that wait for it.

#include <fmt/format.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "tolmir/http/http_client.hpp"
#include "tolmir/http/transfer.hpp"

namespace tolmir {

namespace {

// "256 MiB" for a whole number of mebibytes, otherwise the bytes.
std::string bytes_text(std::uint64_t bytes) {
    constexpr std::uint64_t mib = 1024 * 1024;
    if (bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
    return fmt::format("{} bytes", bytes);
}

// The first room a body gets, when no length is announced: a tile in one step.
constexpr std::uint64_t first_body_room = 64 * 1024;

}  // namespace

void HttpClient::add_to_lease(BodyLease& lease, std::uint64_t bytes) {
    if (!lease.m_budget) lease.m_budget = m_budget;
    lease.m_bytes += bytes;
}

// Makes room in the body for `more` bytes, its capacity within the budget: doubled when the
// budget has that, otherwise what the budget has left when that is enough. False when the
// transfer must wait (it is paused) or fail (`budget_failure` says why).
bool HttpClient::room_for(Transfer* t, std::size_t more) {
    auto& body = t->answer.body;
    const std::uint64_t capacity = body.capacity();
    const std::uint64_t need = body.size() + more;
    if (need <= capacity) return true;
    if (need > m_budget->limit() || (t->content_length && *t->content_length > m_budget->limit())) {
        t->budget_failure = fmt::format(
            "Upstream body exceeds by itself the memory for bodies, {} (--max-body-memory)",
            bytes_text(m_budget->limit()));
        return false;
    }
    if (t->content_length && *t->content_length >= need) {
        // An announced length is taken whole or not at all, so that bodies of known length
        // never hold part of the budget while they wait: those that hold bytes can finish.
        const std::uint64_t whole = *t->content_length;
        if (!m_budget->try_take(whole - capacity)) {
            t->wanted = whole - capacity;
            pause(t);
            return false;
        }
        try {
            body.reserve(static_cast<std::size_t>(whole));
        } catch (const std::exception&) {
            m_budget->give_back(whole - capacity);
            t->budget_failure = fmt::format("Out of memory for a body of {} bytes", whole);
            return false;
        }
        add_to_lease(t->lease, whole - capacity);
        return true;
    }
    std::uint64_t target =
        std::max(need, std::min(std::max(capacity * 2, first_body_room), t->max_body));
    if (!m_budget->try_take(target - capacity)) {
        const std::uint64_t left = m_budget->free();
        if (capacity + left < need || !m_budget->try_take(left)) {
            t->wanted = need - capacity;
            pause(t);
            return false;
        }
        target = capacity + left;
    }
    try {
        body.reserve(static_cast<std::size_t>(target));
    } catch (const std::exception&) {
        m_budget->give_back(target - capacity);
        t->budget_failure = fmt::format("Out of memory for a body of {} bytes", target);
        return false;
    }
    add_to_lease(t->lease, target - capacity);
    return true;
}

void HttpClient::pause(Transfer* t) {
    t->paused = true;
    long version = 0;
    t->paused_stream =
        m_curl->easy_getinfo(t->easy.get(), CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
        version >= CURL_HTTP_VERSION_2_0;
    m_paused.push_back(t);
    m_budget->set_waiting(true);
    want_budget_check();
}

void HttpClient::want_budget_check() {
    if (m_budget_check_posted) return;
    m_budget_check_posted = true;
    asio::post(m_executor, [weak = weak_from_this()] {
        if (auto c = weak.lock()) {
            c->m_budget_check_posted = false;
            c->check_budget();
        }
    });
}

// Resumes the paused transfers whose next bytes fit, oldest first. When none does and nothing
// could give bytes back (every transfer holding some is paused, and no delivered body holds
// any), the paused transfer that holds the most fails, and the others are looked at again.
void HttpClient::check_budget() {
    bool resumed = false;
    for (std::size_t i = 0; i < m_paused.size();) {
        Transfer* t = m_paused[i];
        if (m_budget->free() < t->wanted) {
            ++i;
            continue;
        }
        m_paused.erase(m_paused.begin() + static_cast<std::ptrdiff_t>(i));
        t->paused = false;
        end_stream_hold(t);
        resumed = true;
        // libcurl hands the held bytes over from inside the call; the transfer may pause again
        // (at the end of the list) or fail.
        if (const CURLcode rc = m_curl->easy_pause(t->easy.get(), CURLPAUSE_CONT);
            rc != CURLE_OK && t->in_multi) {
            finish(t, rc);
        }
        report_callback_error();  // empties the list when it fails the transfers
    }
    m_budget->set_waiting(!m_paused.empty());
    if (m_paused.empty() || resumed) return;
    std::uint64_t held = 0;
    for (const auto& t : m_transfers) {
        if (!t->in_multi) continue;
        if (!t->paused && t->lease.bytes() > 0) return;  // it gives bytes back, or pauses too
        held += t->lease.bytes();
    }
    if (m_budget->used() > held) return;  // a delivered body gives its bytes back
    Transfer* largest = *std::max_element(
        m_paused.begin(), m_paused.end(),
        [](const Transfer* a, const Transfer* b) { return a->lease.bytes() < b->lease.bytes(); });
    complete(largest,
             tl::unexpected(HttpFailure{
                 HttpFailure::Stage::body,
                 Error(fmt::format(
                     "Upstream bodies in transfer reached the memory for bodies, {} "
                     "(--max-body-memory), with every transfer waiting for more; gave up this "
                     "one, the largest, after {} bytes",
                     bytes_text(m_budget->limit()), largest->answer.body.size()))}));
    want_budget_check();
}

// A paused HTTP/1.1 transfer reads nothing more from its socket, and TCP holds the server back:
// libcurl holds only the read its body refused. A paused HTTP/2 stream shares its connection
// with streams that are still read. libcurl 7.88 announces a window of 32 MiB a stream and
// closes it at the pause, but what the server was already let send still comes, and libcurl
// reads it on into the stream's pause buffer: up to 32 MiB a paused stream (measured: a stream
// paused early received 33,554,432 bytes). No option shrinks that window (CURLOPT_BUFFERSIZE
// sizes the reads, not the window), so the only way to stop a stream is to end it.
//
// libcurl calls the progress callback after each round of reading a transfer, a paused stream's
// too: what it received and was not handed over is what libcurl holds for it. While what it
// holds for the paused streams and the bodies' bytes pass the budget by more than a 32nd of
// it, the paused stream that received fails (false), which bounds the bytes held to that, and
// one round of reading (up to a hundred reads of CURLOPT_BUFFERSIZE) more. A 32nd (8 MiB of the
// default 256) keeps the run within the budget and 64 MB over HTTP/2 at parallelism 64, where a
// 16th did not (bench_upstream_memory, endless group).
bool HttpClient::keep_stream_held(Transfer* t, curl_off_t received) {
    const auto taken = static_cast<curl_off_t>(t->answer.body.size());
    const std::uint64_t held =
        received > taken ? static_cast<std::uint64_t>(received - taken) : std::uint64_t{0};
    m_held_by_streams = m_held_by_streams - t->held + held;
    t->held = held;
    const std::uint64_t limit = m_budget->limit();
    if (m_budget->used() + m_held_by_streams <= limit + limit / 32) return true;
    t->budget_failure = fmt::format(
        "Upstream kept sending on this HTTP/2 stream while it waited for the memory for bodies, "
        "{} (--max-body-memory); gave up after {} bytes",
        bytes_text(limit), static_cast<std::uint64_t>(received));
    return false;
}

// libcurl 7.88 frees the bytes it holds for a paused transfer, when the transfer ends, only if
// its connection carries no other transfer; on an HTTP/2 connection still in use they stay with
// the handle, even through curl_easy_cleanup, up to a stream's window each. Resumed, it hands
// them over, to be dropped, and frees them. It cannot resume a transfer it has ended itself (a
// time-out): those bytes stay.
void HttpClient::drop_held(Transfer* t) {
    t->dropping = true;
    (void)m_curl->easy_pause(t->easy.get(), CURLPAUSE_CONT);
}

void HttpClient::end_stream_hold(Transfer* t) {
    m_held_by_streams -= t->held;
    t->held = 0;
    t->paused_stream = false;
}

}  // namespace tolmir
