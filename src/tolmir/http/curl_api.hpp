#pragma once

// <curl/curl.h> gives the types, constants and prototypes; the functions themselves come from
// the table below, so nothing here links against libcurl.
#include <curl/curl.h>

#include "tolmir/core/error.hpp"

namespace tolmir {

/// The libcurl functions the HTTP client calls, resolved from the shared library at run time:
/// libcurl and the thirty libraries it brings (TLS, Kerberos, LDAP, SSH, ...) are mapped only
/// when a request is made, not at every start of the program.
struct CurlApi {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_easy_pause) easy_pause = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_setopt) multi_setopt = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_strerror) multi_strerror = nullptr;
    decltype(&::curl_share_init) share_init = nullptr;
    decltype(&::curl_share_setopt) share_setopt = nullptr;
    decltype(&::curl_share_strerror) share_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_strerror) url_strerror = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_version_info) version_info = nullptr;
};

/// The soname the program loads libcurl from (Debian's package libcurl4).
inline constexpr const char* curl_library = "libcurl.so.4";

/// Loads the shared library `library` and resolves every function of `CurlApi` from it. The
/// library stays loaded for the rest of the process. The error names the library or the
/// function that is missing and the package to install.
[[nodiscard]] Result<CurlApi> load_curl_api(const char* library);

/// The process's table, loaded from `curl_library` on the first call (from any thread) and kept;
/// a failure is kept too, and returned again on every call.
[[nodiscard]] Result<const CurlApi*> curl_api();

}  // namespace tolmir
