#include "tolmir/http/ca_store.hpp"

#include <dlfcn.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>

namespace tolmir {

namespace {

// OpenSSL's objects, opaque here: its headers are not needed for the few calls made.
using SslCtx = void;
using X509Store = void;
using VerifyParam = void;
using Stack = void;

// The OpenSSL 3 functions the shared store needs, from the libraries libcurl maps.
struct OpenSsl {
    X509Store* (*store_new)() = nullptr;
    void (*store_free)(X509Store*) = nullptr;
    int (*store_load_file)(X509Store*, const char*) = nullptr;
    int (*store_set_flags)(X509Store*, unsigned long) = nullptr;
    VerifyParam* (*store_get0_param)(const X509Store*) = nullptr;
    Stack* (*store_get0_objects)(const X509Store*) = nullptr;
    unsigned long (*param_get_flags)(const VerifyParam*) = nullptr;
    int (*stack_num)(const Stack*) = nullptr;
    void (*clear_errors)() = nullptr;
    X509Store* (*ctx_get_cert_store)(const SslCtx*) = nullptr;
    void (*ctx_set1_cert_store)(SslCtx*, X509Store*) = nullptr;
};

// The table, when libcurl's TLS is OpenSSL 3 and both of its libraries are mapped already
// (RTLD_NOLOAD: a libcurl on another TLS library does not bring them in through here).
std::unique_ptr<OpenSsl> load_openssl(const CurlApi& curl) {
    const curl_version_info_data* info = curl.version_info(CURLVERSION_NOW);
    if (!info || !info->ssl_version || std::string_view(info->ssl_version).rfind("OpenSSL/3.", 0)) {
        return nullptr;
    }
    void* ssl = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD);
    void* crypto = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    if (!ssl || !crypto) return nullptr;  // never closed: libcurl keeps them anyway
    auto api = std::make_unique<OpenSsl>();
    bool complete = true;
    const auto resolve = [&](void* library, auto& slot, const char* name) {
        void* symbol = ::dlsym(library, name);
        if (!symbol) complete = false;
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
    resolve(crypto, api->store_new, "X509_STORE_new");
    resolve(crypto, api->store_free, "X509_STORE_free");
    resolve(crypto, api->store_load_file, "X509_STORE_load_file");
    resolve(crypto, api->store_set_flags, "X509_STORE_set_flags");
    resolve(crypto, api->store_get0_param, "X509_STORE_get0_param");
    resolve(crypto, api->store_get0_objects, "X509_STORE_get0_objects");
    resolve(crypto, api->param_get_flags, "X509_VERIFY_PARAM_get_flags");
    resolve(crypto, api->stack_num, "OPENSSL_sk_num");
    resolve(crypto, api->clear_errors, "ERR_clear_error");
    resolve(ssl, api->ctx_get_cert_store, "SSL_CTX_get_cert_store");
    resolve(ssl, api->ctx_set1_cert_store, "SSL_CTX_set1_cert_store");
    if (!complete) return nullptr;
    return api;
}

const OpenSsl* openssl(const CurlApi& curl) {
    static const std::unique_ptr<OpenSsl> loaded = load_openssl(curl);
    return loaded.get();
}

std::atomic<std::size_t> loads{0};

}  // namespace

struct SharedCaStore {
    SharedCaStore(const OpenSsl& api, std::string name)
        : ssl(api),
          file(std::move(name)),
          // libcurl's words for a bundle it cannot load.
          failure("error setting certificate file: " + file) {}

    const OpenSsl& ssl;
    const std::string file;
    const std::string failure;
    std::once_flag parsed;
    X509Store* store = nullptr;  // null until parsed, and when that failed
};

namespace {

// Parses the bundle. The store gets the verification flags libcurl set on the context's own
// store (trusted first, partial chains), so that verification is what libcurl's store gives.
void parse(SharedCaStore& s, unsigned long flags) noexcept {
    loads.fetch_add(1, std::memory_order_relaxed);
    X509Store* store = s.ssl.store_new();
    if (store && s.ssl.store_load_file(store, s.file.c_str()) == 1) {
        s.ssl.store_set_flags(store, flags);
        s.store = store;
        return;
    }
    if (store) s.ssl.store_free(store);
    // The reasons stay out of the thread's queue, where a later handshake's error is looked for.
    s.ssl.clear_errors();
}

}  // namespace

std::string default_ca_bundle(const CurlApi& curl) {
    CURL* easy = curl.easy_init();
    if (!easy) return {};
    char* file = nullptr;
    std::string bundle;
    if (curl.easy_getinfo(easy, CURLINFO_CAINFO, &file) == CURLE_OK && file) bundle = file;
    curl.easy_cleanup(easy);
    return bundle;
}

SharedCaStore* shared_ca_store(const CurlApi& curl, const std::string& file) {
    if (file.empty()) return nullptr;
    const OpenSsl* ssl = openssl(curl);
    if (!ssl) return nullptr;
    // Kept for the process, like libcurl's share: connections of any client may use them.
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<SharedCaStore>> stores;
    const std::lock_guard lock(guard);
    auto& store = stores[file];
    if (!store) store = std::make_unique<SharedCaStore>(*ssl, file);
    return store.get();
}

const std::string* install_ca_store(SharedCaStore& s, void* ssl_ctx) noexcept {
    X509Store* own = s.ssl.ctx_get_cert_store(ssl_ctx);
    if (own && s.ssl.stack_num(s.ssl.store_get0_objects(own)) > 0) return nullptr;
    const unsigned long flags = own ? s.ssl.param_get_flags(s.ssl.store_get0_param(own)) : 0;
    try {
        std::call_once(s.parsed, [&] { parse(s, flags); });
    } catch (...) {
        return &s.failure;  // the once flag could not be taken (std::system_error)
    }
    if (!s.store) return &s.failure;
    s.ssl.ctx_set1_cert_store(ssl_ctx, s.store);
    return nullptr;
}

std::size_t ca_store_loads() { return loads.load(std::memory_order_relaxed); }

}  // namespace tolmir
