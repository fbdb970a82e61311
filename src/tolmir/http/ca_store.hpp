#pragma once

// One parsed CA bundle for every TLS connection of the process. libcurl keeps the store it
// parses a bundle into per multi handle, so each HttpClient (one per reactor thread) would
// parse the bundle again: about 0.1 s of CPU and a megabyte for a system bundle. Here the
// bundle is parsed once per process into an OpenSSL X509_STORE, and libcurl's SSL context
// callback hands that store (reference counted, read-only once made) to every connection.
//
// Nothing links against OpenSSL: its functions are resolved from the libraries libcurl has
// already mapped, and only when libcurl's TLS is OpenSSL 3. Otherwise there is no shared
// store and libcurl loads the bundle itself, as it does without this.

#include <cstddef>
#include <string>

#include "tolmir/http/curl_api.hpp"

namespace tolmir {

/// A CA bundle's store, shared by all connections of the process; made on first use.
struct SharedCaStore;

/// The bundle libcurl verifies TLS peers against when none is given (CURLINFO_CAINFO); "" for
/// none.
[[nodiscard]] std::string default_ca_bundle(const CurlApi& curl);

/// The process's store for the bundle `file`, one per distinct name, not parsed yet. Null when
/// `file` is "" or libcurl's TLS is not OpenSSL 3 (or its functions cannot be found): libcurl
/// then loads the bundle itself.
[[nodiscard]] SharedCaStore* shared_ca_store(const CurlApi& curl, const std::string& file);

/// Gives `store` to `ssl_ctx` (an OpenSSL SSL_CTX that libcurl passes its SSL context
/// callback), parsing the bundle on the first call from any thread. Null when done; otherwise
/// why the bundle cannot be parsed, in libcurl's words, kept for the process and returned on
/// every call. A context that libcurl filled with certificates itself (an HTTPS proxy's, whose
/// CA options are left to libcurl) is left as it is.
[[nodiscard]] const std::string* install_ca_store(SharedCaStore& store, void* ssl_ctx) noexcept;

/// How many times a bundle has been parsed into a shared store in this process.
[[nodiscard]] std::size_t ca_store_loads();

}  // namespace tolmir
