#include "tolmir/http/ca_store.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tolmir {

namespace {

// OpenSSL's objects, opaque here: its headers are not needed for the few calls made.
using SslCtx = void;
using X509Store = void;
using X509Object = void;
using Stack = void;

// X509_LOOKUP_TYPE's kinds of objects in a store.
constexpr int certificate_object = 1;  // X509_LU_X509
constexpr int crl_object = 2;          // X509_LU_CRL

// The OpenSSL 3 functions the shared store needs, from the libraries libcurl maps.
struct OpenSsl {
    X509Store* (*store_new)() = nullptr;
    void (*store_free)(X509Store*) = nullptr;
    int (*store_load_file)(X509Store*, const char*) = nullptr;
    Stack* (*store_get0_objects)(const X509Store*) = nullptr;
    int (*store_add_cert)(X509Store*, void*) = nullptr;
    int (*store_add_crl)(X509Store*, void*) = nullptr;
    int (*object_get_type)(const X509Object*) = nullptr;
    void* (*object_get0_cert)(const X509Object*) = nullptr;
    void* (*object_get0_crl)(const X509Object*) = nullptr;
    int (*stack_num)(const Stack*) = nullptr;
    void* (*stack_value)(const Stack*, int) = nullptr;
    void (*clear_errors)() = nullptr;
    int (*check_purpose)(void*, int, int) = nullptr;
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
    resolve(crypto, api->store_get0_objects, "X509_STORE_get0_objects");
    resolve(crypto, api->store_add_cert, "X509_STORE_add_cert");
    resolve(crypto, api->store_add_crl, "X509_STORE_add_crl");
    resolve(crypto, api->object_get_type, "X509_OBJECT_get_type");
    resolve(crypto, api->object_get0_cert, "X509_OBJECT_get0_X509");
    resolve(crypto, api->object_get0_crl, "X509_OBJECT_get0_X509_CRL");
    resolve(crypto, api->stack_num, "OPENSSL_sk_num");
    resolve(crypto, api->stack_value, "OPENSSL_sk_value");
    resolve(crypto, api->clear_errors, "ERR_clear_error");
    resolve(crypto, api->check_purpose, "X509_check_purpose");
    resolve(ssl, api->ctx_set1_cert_store, "SSL_CTX_set1_cert_store");
    if (!complete) return nullptr;
    return api;
}

const OpenSsl* openssl(const CurlApi& curl) {
    static const std::unique_ptr<OpenSsl> loaded = load_openssl(curl);
    return loaded.get();
}

// Whether a proxy variable that libcurl (or the client, for HTTP_PROXY) reads names a proxy
// spoken to over TLS.
bool https_proxy_named() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (!value) continue;
        const std::string_view text(value);
        constexpr std::string_view https = "https://";
        const auto same = [](char a, char b) {
            return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        };
        if (text.size() >= https.size() &&
            std::equal(https.begin(), https.end(), text.begin(), same)) {
            return true;
        }
    }
    return false;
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
    // The parsed bundle, null until parsed and when that failed. Only read once made: it is
    // never given to libcurl, whose connections get the clients' stores.
    X509Store* store = nullptr;
};

namespace {

const std::string out_of_memory = "out of memory copying the CA bundle's certificates";

// OpenSSL works out a certificate's extensions (its key identifiers, its hash) on first use and
// keeps them in the certificate, under a lock that its later readers do not all take. The
// certificates are shared by every client's thread: they are worked out here, once, before
// any of them can see the certificates.
void settle_extensions(const OpenSsl& ssl, const X509Store* store) noexcept {
    const Stack* objects = ssl.store_get0_objects(store);
    const int count = objects ? ssl.stack_num(objects) : 0;
    for (int i = 0; i < count; ++i) {
        const X509Object* object = ssl.stack_value(objects, i);
        if (ssl.object_get_type(object) != certificate_object) continue;
        ssl.check_purpose(ssl.object_get0_cert(object), -1, 0);
    }
    ssl.clear_errors();
}

void parse(SharedCaStore& s) noexcept {
    loads.fetch_add(1, std::memory_order_relaxed);
    X509Store* store = s.ssl.store_new();
    if (store && s.ssl.store_load_file(store, s.file.c_str()) == 1) {
        settle_extensions(s.ssl, store);
        s.store = store;
        return;
    }
    if (store) s.ssl.store_free(store);
    // The reasons stay out of the thread's queue, where a later handshake's error is looked for.
    s.ssl.clear_errors();
}

// A new store holding the certificates and CRLs of `from` (their references, not copies).
X509Store* copy_of(const OpenSsl& ssl, const X509Store* from) noexcept {
    X509Store* store = ssl.store_new();
    const Stack* objects = ssl.store_get0_objects(from);
    const int count = store && objects ? ssl.stack_num(objects) : 0;
    bool added = store != nullptr;
    for (int i = 0; added && i < count; ++i) {
        const X509Object* object = ssl.stack_value(objects, i);
        const int type = ssl.object_get_type(object);
        if (type == certificate_object) {
            added = ssl.store_add_cert(store, ssl.object_get0_cert(object)) == 1;
        } else if (type == crl_object) {
            added = ssl.store_add_crl(store, ssl.object_get0_crl(object)) == 1;
        }
    }
    if (added) return store;
    if (store) ssl.store_free(store);
    ssl.clear_errors();
    return nullptr;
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
    if (file.empty() || https_proxy_named()) return nullptr;
    const OpenSsl* ssl = openssl(curl);
    if (!ssl) return nullptr;
    // Kept for the process, like libcurl's share: clients of any thread may use them.
    // Never destroyed, like the shares of TLS sessions: clients on other threads may still
    // use them while the process exits.
    static std::mutex& guard = *new std::mutex;
    static auto& stores = *new std::map<std::string, std::unique_ptr<SharedCaStore>>;
    const std::lock_guard lock(guard);
    auto& store = stores[file];
    if (!store) store = std::make_unique<SharedCaStore>(*ssl, file);
    return store.get();
}

ClientCaStore::~ClientCaStore() {
    // libcurl keeps references of its own (its connections' contexts, its multi handle's cache).
    if (m_store) m_shared.ssl.store_free(m_store);
}

const std::string* ClientCaStore::install(void* ssl_ctx) noexcept {
    SharedCaStore& s = m_shared;
    if (!m_store) {
        try {
            std::call_once(s.parsed, [&s] { parse(s); });
        } catch (...) {
            return &s.failure;  // the once flag could not be taken (std::system_error)
        }
        if (!s.store) return &s.failure;
        m_store = copy_of(s.ssl, s.store);
        if (!m_store) return &out_of_memory;
    }
    s.ssl.ctx_set1_cert_store(ssl_ctx, m_store);
    return nullptr;
}

std::size_t ca_store_loads() { return loads.load(std::memory_order_relaxed); }

}  // namespace tolmir
