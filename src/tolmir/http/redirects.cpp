// The client's redirects, where it follows them itself: a header line that holds a secret (an
// API key, a token) must not reach a host that a redirect names, and libcurl, following them,
// would send every line of CURLOPT_HTTPHEADER to it (it keeps back only Authorization and
// Cookie).
#include <fmt/format.h>

#include <string>
#include <utility>

#include "tolmir/http/http_client.hpp"
#include "tolmir/http/transfer.hpp"
#include "tolmir/http/url_check.hpp"

namespace tolmir {

// Not a coroutine itself: where libcurl follows, the request costs no frame of its own.
asio::awaitable<HttpResult> HttpClient::get(HttpRequest request) {
    if (m_follows_itself) return get_one(std::move(request), true);
    return follow_redirects(std::move(request));
}

asio::awaitable<HttpResult> HttpClient::follow_redirects(HttpRequest request) {
    const std::string first(request.url);
    std::string origin;  // the first URL's, worked out at the first redirect
    std::string url = first;
    for (long hops = 0;; ++hops) {
        HttpRequest hop = request;
        hop.url = url;
        hop.url_ends_in_nul = true;
        // The secrets go where the request went first, also when a later hop comes back there.
        const bool secrets = hops == 0 || (!origin.empty() && url_origin(url) == origin);
        auto one = get_one(std::move(hop), secrets);
        auto answer = co_await std::move(one);
        if (!answer || answer->location.empty()) co_return answer;
        if (hops == m_options.max_redirects) {
            co_return detail::transport_failure(
                fmt::format("Number of redirects hit maximum amount: Maximum ({}) redirects "
                            "followed",
                            m_options.max_redirects));
        }
        if (hops == 0) origin = url_origin(first);
        url = std::move(answer->location);
    }
}

}  // namespace tolmir
