// nginx on 127.0.0.1 serving one tile for every path (or relaying an upstream) over HTTPS and
// plain HTTP, with a certificate for 127.0.0.1 from a CA made for the occasion (openssl command
// line).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/child.hpp"

namespace tolmir::testing {

class TlsNginx {
  public:
    struct Options {
        /// The HTTPS port offers HTTP/2 by ALPN (and HTTP/1.1).
        bool http2 = false;
        /// One line per request in `access_log()`: the connection's number, whether its TLS
        /// session was resumed ("r") or not ("."), the protocol and the status.
        bool access_log = false;
        /// nginx's limit_rate per answer ("32k": an answer longer than that takes a second
        /// more); "" for none.
        std::string limit_rate{};
        /// An upstream ("http://127.0.0.1:PORT") that every request is passed to, its answers
        /// relayed as they arrive (no buffering), in place of the tile; "" for the tile.
        std::string proxy_to{};
        /// The server's certificate, signed by the CA: for 127.0.0.1 and valid for a day
        /// (`valid`), the same expired a day ago (`expired`), or for the host tiles.example only
        /// (`other_host`).
        enum class Certificate { valid, expired, other_host };
        Certificate certificate = Certificate::valid;
    };

    /// Makes the CA and the server's certificate under `dir`, then starts nginx (one process,
    /// no master) and waits for its ports. Null, with `why_not` set, when openssl or nginx is
    /// missing or nginx does not come up.
    static std::unique_ptr<TlsNginx> start(const std::filesystem::path& dir,
                                           const std::string& tile, std::string& why_not,
                                           const Options& options);
    static std::unique_ptr<TlsNginx> start(const std::filesystem::path& dir,
                                           const std::string& tile, std::string& why_not) {
        return start(dir, tile, why_not, Options{});
    }
    /// Stops nginx (by its PID) and waits for it.
    ~TlsNginx();
    TlsNginx(const TlsNginx&) = delete;
    TlsNginx& operator=(const TlsNginx&) = delete;

    /// "https://127.0.0.1:PORT" and "http://127.0.0.1:PORT".
    std::string https_url() const;
    std::string http_url() const;
    /// The CA's certificate (PEM): the bundle that verifies the server.
    std::filesystem::path ca_file() const { return m_dir / "ca.pem"; }
    /// Connections accepted on both ports since `start` returned, less those that asked this
    /// (nginx's stub_status); -1 when it cannot be read.
    long connections() const;
    /// The requests' lines (with `Options::access_log`).
    std::filesystem::path access_log() const { return m_dir / "access.log"; }

  private:
    TlsNginx() = default;
    std::filesystem::path m_dir;
    std::unique_ptr<Child> m_child;
    int m_https_port = 0;
    int m_http_port = 0;
    long m_accepted_at_start = 0;
    mutable long m_asked = 0;
};

}  // namespace tolmir::testing
