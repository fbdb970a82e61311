#pragma once

#include <curl/curl.h>

#include <string_view>

namespace tolmir {

/// Why TLS refused an upstream's certificate (or could not check it): failures that do not
/// heal by trying again, unlike a time-out or a refused connection.
enum class CertificateProblem {
    none,
    /// The chain does not lead to a CA of the bundle: a private CA, a self-signed certificate,
    /// a server that leaves out its intermediate certificate.
    untrusted,
    /// The chain is trusted but names other hosts than the URL's.
    wrong_name,
    /// Expired, or not valid yet.
    out_of_date,
    /// Refused for another reason (revoked, unfit for a server, malformed).
    other,
    /// The CA bundle could not be used to check it.
    ca_bundle,
};

/// The problem behind a transfer that libcurl ended with `code`, from `verify_result`, the
/// X.509 result libcurl kept for the connection (CURLINFO_SSL_VERIFYRESULT). `none` for a
/// code that is not a certificate failure.
CertificateProblem certificate_problem(CURLcode code, long verify_result);

/// What to do about `problem`, for a person who reads the tile's error: a clause to follow the
/// client's own text ("" for `none`).
std::string_view certificate_advice(CertificateProblem problem);

}  // namespace tolmir
