/*
 * Maps libcurl with dlopen and fills a table of function pointers by symbol name, so a missing or
 * too old library comes back as an error value instead of stopping the program at start-up. The
 * search ends at the first name that cannot be found, and a table with a gap is never returned.
 * The process-wide accessor runs that load once and hands out a pointer to the one table it keeps.
 */
#include "tolmir/http/curl_api.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>
#include <type_traits>

namespace tolmir {

namespace {

// dlerror's text of the last failure, or `fallback` when it has none.
std::string last_dl_error(const char* fallback) {
    // dlerror clears its state when read, so the text is taken once and kept; a second call would
    // return null.
    const char* text = ::dlerror();
    return text ? std::string(text) : std::string(fallback);
}

}  // namespace

Result<CurlApi> load_curl_api(const char* library) {
    // Never closed: libcurl keeps global state (TLS, the resolver's threads) for the process.
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        return fail(fmt::format("Cannot load libcurl ({}): install the package libcurl4",
                                last_dl_error("not found")));
    }
    CurlApi api;
    std::string missing;
    // The slot's own type supplies the signature for the cast. After one failure the remaining
    // calls return at once, so `missing` keeps the first absent name: without curl_easy_init, the
    // error names that one whatever else is absent.
    const auto resolve = [&](auto& slot, const char* name) {
        if (!missing.empty()) return;
        ::dlerror();
        void* symbol = ::dlsym(handle, name);
        if (!symbol) {
            missing = name;
            return;
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
    resolve(api.global_init, "curl_global_init");
    resolve(api.easy_init, "curl_easy_init");
    resolve(api.easy_cleanup, "curl_easy_cleanup");
    resolve(api.easy_setopt, "curl_easy_setopt");
    resolve(api.easy_getinfo, "curl_easy_getinfo");
    resolve(api.easy_strerror, "curl_easy_strerror");
    resolve(api.easy_pause, "curl_easy_pause");
    resolve(api.multi_init, "curl_multi_init");
    resolve(api.multi_cleanup, "curl_multi_cleanup");
    resolve(api.multi_setopt, "curl_multi_setopt");
    resolve(api.multi_add_handle, "curl_multi_add_handle");
    resolve(api.multi_remove_handle, "curl_multi_remove_handle");
    resolve(api.multi_socket_action, "curl_multi_socket_action");
    resolve(api.multi_info_read, "curl_multi_info_read");
    resolve(api.multi_strerror, "curl_multi_strerror");
    resolve(api.share_init, "curl_share_init");
    resolve(api.share_setopt, "curl_share_setopt");
    resolve(api.share_strerror, "curl_share_strerror");
    resolve(api.slist_append, "curl_slist_append");
    resolve(api.slist_free_all, "curl_slist_free_all");
    resolve(api.url, "curl_url");
    resolve(api.url_cleanup, "curl_url_cleanup");
    resolve(api.url_set, "curl_url_set");
    resolve(api.url_get, "curl_url_get");
    resolve(api.url_strerror, "curl_url_strerror");
    resolve(api.free, "curl_free");
    resolve(api.version_info, "curl_version_info");
    if (!missing.empty()) {
        // CURLOPT_PROTOCOLS_STR, which every transfer sets, came with libcurl 7.85.
        return fail(fmt::format(
            "Cannot use libcurl: {} has no function {}: install the package libcurl4, version "
            "7.85 or later",
            library, missing));
    }
    return api;
}

Result<const CurlApi*> curl_api() {
    // A function-local static is initialised once even when threads race: the others wait for the
    // first, and the pointer returned below stays valid afterwards.
    static const Result<CurlApi> loaded = load_curl_api(curl_library);
    if (!loaded) return tl::unexpected(loaded.error());
    return &*loaded;
}

}  // namespace tolmir
