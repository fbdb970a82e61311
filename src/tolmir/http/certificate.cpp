#include "tolmir/http/certificate.hpp"

namespace tolmir {

namespace {

// OpenSSL's X.509 verification results (openssl/x509_vfy.h), by number: nothing here links
// against OpenSSL.
constexpr long x509_ok = 0;
constexpr long x509_unspecified = 1;
constexpr long x509_unable_to_get_issuer_cert = 2;
constexpr long x509_cert_not_yet_valid = 9;
constexpr long x509_cert_has_expired = 10;
constexpr long x509_depth_zero_self_signed_cert = 18;
constexpr long x509_self_signed_cert_in_chain = 19;
constexpr long x509_unable_to_get_issuer_cert_locally = 20;
constexpr long x509_unable_to_verify_leaf_signature = 21;
constexpr long x509_cert_untrusted = 27;
constexpr long x509_hostname_mismatch = 62;
constexpr long x509_ip_address_mismatch = 64;

}  // namespace

CertificateProblem certificate_problem(CURLcode code, long verify_result) {
    if (code == CURLE_SSL_CACERT_BADFILE) return CertificateProblem::ca_bundle;
    if (code == CURLE_SSL_PINNEDPUBKEYNOTMATCH) return CertificateProblem::other;
    if (code != CURLE_PEER_FAILED_VERIFICATION) return CertificateProblem::none;
    switch (verify_result) {
        case x509_unable_to_get_issuer_cert:
        case x509_depth_zero_self_signed_cert:
        case x509_self_signed_cert_in_chain:
        case x509_unable_to_get_issuer_cert_locally:
        case x509_unable_to_verify_leaf_signature:
        case x509_cert_untrusted:
            return CertificateProblem::untrusted;
        case x509_cert_not_yet_valid:
        case x509_cert_has_expired:
            return CertificateProblem::out_of_date;
        // libcurl (with OpenSSL) checks the host name itself once the chain has verified, and
        // fails before it records the chain's result: the result is then still the one it
        // starts a connection with (1), or OK. OpenSSL's own name checks say so by number.
        case x509_ok:
        case x509_unspecified:
        case x509_hostname_mismatch:
        case x509_ip_address_mismatch:
            return CertificateProblem::wrong_name;
        default:
            return CertificateProblem::other;
    }
}

std::string_view certificate_advice(CertificateProblem problem) {
    switch (problem) {
        case CertificateProblem::none:
            return "";
        case CertificateProblem::untrusted:
            return "the certificate is not signed by a CA of the bundle: --cacert FILE or "
                   "CURL_CA_BUNDLE names a CA bundle that signs it";
        case CertificateProblem::wrong_name:
            return "the URL's host does not match the certificate: the upstream URL must name "
                   "a host the certificate is for";
        case CertificateProblem::out_of_date:
            return "the certificate is out of its dates: its server must renew it, or this "
                   "machine's clock is wrong; a CA bundle (--cacert, CURL_CA_BUNDLE) cannot mend "
                   "that";
        case CertificateProblem::other:
            return "--cacert FILE or CURL_CA_BUNDLE names the CA bundle it is checked against";
        case CertificateProblem::ca_bundle:
            return "--cacert FILE or CURL_CA_BUNDLE names a CA bundle (PEM) that can be used";
    }
    return "";
}

}  // namespace tolmir
