#pragma once

#include <curl/curl.h>

#include <string>

#include "tolmir/core/error.hpp"
#include "tolmir/http/curl_api.hpp"

namespace tolmir {

/// The process's libcurl share of TLS sessions: a connection to a host that another transfer
/// (of any multi handle, on any thread) has shaken hands with resumes that session instead of
/// verifying the peer's certificates again. One share per `trust`, the CA bundle of a shared
/// store (see ca_store.hpp), "" where libcurl loads the bundle itself: libcurl tells sessions
/// apart by its own CA options, which a shared store leaves unset, and a session verified
/// against one bundle must not pass a peer for a client that trusts another. Made on the
/// first call for `trust` and kept for the process; its locks make it safe from every thread.
/// A failure is kept and returned on every call.
[[nodiscard]] Result<CURLSH*> tls_session_share(const CurlApi& curl, const std::string& trust);

}  // namespace tolmir
