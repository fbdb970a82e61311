#pragma once

// One parsed CA bundle for every TLS connection of the process. libcurl keeps the store it
// parses a bundle into per multi handle, so each HttpClient (one per reactor thread) would
// parse the bundle again: about 0.1 s of CPU and a megabyte for a system bundle. Here the
// bundle is parsed once per process into an OpenSSL X509_STORE that nothing else touches;
// each client puts those certificates (reference counted, not parsed again) into a store of
// its own, which libcurl's SSL context callback gives every connection of the client. The
// store is the client's because libcurl 7.88 still works on the store it finds in the
// context after the callback (it sets its verification flags there, the same flags on every
// connection), and a client's connections are all made on its one thread.
//
// Nothing links against OpenSSL: its functions are resolved from the libraries libcurl has
// already mapped, and only when libcurl's TLS is OpenSSL 3. Otherwise there is no shared
// store and libcurl loads the bundle itself, as it does without this.

#include <cstddef>
#include <string>

#include "tolmir/http/curl_api.hpp"

namespace tolmir {

/// A CA bundle parsed for the whole process; made on first use, kept for the process.
struct SharedCaStore;

/// The bundle libcurl verifies TLS peers against when none is given (CURLINFO_CAINFO); "" for
/// none.
[[nodiscard]] std::string default_ca_bundle(const CurlApi& curl);

/// The process's store for the bundle `file`, one per distinct name, not parsed yet. Null when
/// `file` is "", when libcurl's TLS is not OpenSSL 3 (or its functions cannot be found), and
/// when a proxy variable of the environment names an HTTPS proxy (libcurl calls the same SSL
/// context callback for the proxy's TLS, whose CA options are libcurl's): libcurl then loads
/// the bundle itself.
[[nodiscard]] SharedCaStore* shared_ca_store(const CurlApi& curl, const std::string& file);

/// One client's store of a shared bundle's certificates. Used from the client's thread only.
class ClientCaStore {
  public:
    explicit ClientCaStore(SharedCaStore& shared) : m_shared(shared) {}
    ~ClientCaStore();
    ClientCaStore(const ClientCaStore&) = delete;
    ClientCaStore& operator=(const ClientCaStore&) = delete;

    /// Gives the store to `ssl_ctx` (the OpenSSL SSL_CTX that libcurl passes its SSL context
    /// callback), parsing the bundle on the first call of the process (from any thread) and
    /// making the client's store on the client's first call. Null when done; otherwise why it
    /// cannot be done, in libcurl's words for a bundle it cannot load, kept for the process.
    [[nodiscard]] const std::string* install(void* ssl_ctx) noexcept;

  private:
    SharedCaStore& m_shared;
    void* m_store = nullptr;  // the client's X509_STORE, made on the first call
};

/// How many times a bundle has been parsed into a shared store in this process.
[[nodiscard]] std::size_t ca_store_loads();

}  // namespace tolmir
