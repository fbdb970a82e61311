#pragma once

#include <curl/curl.h>

#include "tolmir/core/error.hpp"
#include "tolmir/http/curl_api.hpp"

namespace tolmir {

/// The process's libcurl share of TLS sessions: a connection to a host that another transfer
/// (of any multi handle, on any thread) has shaken hands with resumes that session instead of
/// verifying the peer's certificates again. Made on the first call and kept for the process;
/// its locks make it safe from every thread. A failure is kept and returned on every call.
[[nodiscard]] Result<CURLSH*> tls_session_share(const CurlApi& curl);

}  // namespace tolmir
