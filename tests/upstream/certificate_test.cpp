// A certificate that TLS refuses, against nginx over HTTPS: the fetch says which problem it is
// and what to do about it, and is still tried three times.
#include "tolmir/http/certificate.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"
#include "support/tls_nginx.hpp"
#include "tolmir/core/log.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/http/http_client.hpp"
#include "tolmir/http/upstream.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TlsNginx;
using Certificate = TlsNginx::Options::Certificate;

// Overlapping matches count too, because the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// One pass per certificate: start nginx with it, fetch one tile, then compare the error text, the
// FetchFailure and the log. The three refused cases must agree on the number of attempts, and the
// last case shows that the same setup works when nothing is wrong.
TEST(RefusedCertificate, SaysWhatFailedAndWhatToDoAfterThreeAttempts) {
    struct Case {
        const char* name;
        Certificate certificate;
        bool trust_ca;  // the client trusts the test's CA; otherwise the system's bundle
        CertificateProblem problem;
        std::string detail;  // libcurl's words, first in the error
        std::string advice;  // a part of what follows them
    };
    // "untrusted" and "valid" use the same certificate and differ in trust_ca alone, so the
    // missing CA is what makes the first one fail. The other two trust the CA, which leaves the
    // name or the date as the only ground for refusal.
    const Case cases[] = {
        {"untrusted", Certificate::valid, false, CertificateProblem::untrusted,
         "SSL certificate problem: unable to get local issuer certificate",
         "--cacert FILE or CURL_CA_BUNDLE names a CA bundle that signs it"},
        {"wrong_name", Certificate::other_host, true, CertificateProblem::wrong_name,
         "SSL: no alternative certificate subject name matches target host name '127.0.0.1'",
         "the URL's host does not match the certificate"},
        {"expired", Certificate::expired, true, CertificateProblem::out_of_date,
         "SSL certificate problem: certificate has expired",
         "(--cacert, CURL_CA_BUNDLE) cannot mend that"},
        // What fails when nothing else does: the trusted certificate gives the tile.
        {"valid", Certificate::valid, true, CertificateProblem::none, "", ""},
    };
    // Each pass has its own directory, server and client, so the connection counts below start
    // from zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::string why_not;
        TlsNginx::Options nginx_options;
        nginx_options.certificate = c.certificate;
        const auto nginx = TlsNginx::start(tmp.path(), "tile", why_not, nginx_options);
        // Where nginx cannot be started the whole test ends here, remaining cases included.
        // Logging has not been redirected yet, so there is nothing to restore.
        if (!nginx) GTEST_SKIP() << why_not;

        std::ostringstream log;
        // The sink writes into a stream local to this pass, so it must be replaced before the pass
        // ends. The info level lets the retry warnings through.
        init_logging(LogSettings{*LogFilter::parse("tolmir=info"), false},
                     std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
        auto runtime = std::move(*Runtime::create());
        HttpClientOptions options;
        // Left unset, ca_file makes the client fall back to its default trust, which does not know
        // the test's CA.
        if (c.trust_ca) options.ca_file = nginx->ca_file().string();
        auto client = std::move(*make_http_client(runtime->executor(), options));
        FetchPolicy policy;
        // Two waits happen between three attempts; a base of 1 ms keeps them from slowing the
        // test.
        policy.backoff_base = 1ms;
        FetchFailure failure;
        // block_on returns once the fetch has finished, so both `fetched` and `failure` are final
        // from here on.
        const auto fetched =
            runtime->block_on(fetch_upstream(*client, nginx->https_url() + "/{z}/{x}/{y}.png",
                                             "tolsow-test/1.0", {1, 2, 3}, policy, {}, &failure));
        // This comes before the first assertion because ASSERT_* returns from the test: a failure
        // would otherwise leave the logger writing to a destroyed stream. What `log` has gathered
        // stays readable.
        init_logging(log_settings_from_env());

        if (c.problem == CertificateProblem::none) {
            ASSERT_TRUE(fetched) << fetched.error().message;
            EXPECT_EQ(failure.sign, FetchFailure::Sign::none);
            // A success is not repeated: one attempt, one connection.
            EXPECT_EQ(nginx->connections(), 1);
            continue;
        }
        ASSERT_FALSE(fetched);
        const std::string& error = fetched.error().message;
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test. The "; " marks where libcurl's words end and the advice begins.
        EXPECT_EQ(error.rfind(c.detail + "; ", 0), 0u) << error;
        EXPECT_NE(error.find(c.advice), std::string::npos) << error;
        EXPECT_EQ(failure.sign, FetchFailure::Sign::certificate);
        EXPECT_EQ(failure.certificate, c.problem);
        // Three handshakes; the retries' warnings keep libcurl's words alone.
        EXPECT_EQ(nginx->connections(), 3);
        // Three attempts give two warnings: the last failure is returned to the caller instead of
        // announcing another try.
        EXPECT_EQ(count_of(log.str(), "Request error (attempt"), 2u) << log.str();
        // The line break straight after the detail proves that the advice was not appended to the
        // warning.
        EXPECT_EQ(count_of(log.str(), "): " + c.detail + "\n"), 2u) << log.str();
    }
}

// A refused connection is no certificate problem, and neither is a plain answer.
TEST(CertificateProblemOf, ACodeAndTheResultOfTheChain) {
    struct Case {
        CURLcode code;
        long verify_result;
        CertificateProblem problem;
    };
    // One curl code covers several problems, so the verify result has to tell them apart: with
    // CURLE_PEER_FAILED_VERIFICATION, 20 gives untrusted, 10 out_of_date and 62 wrong_name, while
    // 23 falls through to other. The rows with a result of 0 are settled by the curl code alone.
    const Case cases[] = {
        {CURLE_PEER_FAILED_VERIFICATION, 20, CertificateProblem::untrusted},
        {CURLE_PEER_FAILED_VERIFICATION, 18, CertificateProblem::untrusted},
        {CURLE_PEER_FAILED_VERIFICATION, 19, CertificateProblem::untrusted},
        {CURLE_PEER_FAILED_VERIFICATION, 10, CertificateProblem::out_of_date},
        {CURLE_PEER_FAILED_VERIFICATION, 9, CertificateProblem::out_of_date},
        {CURLE_PEER_FAILED_VERIFICATION, 1, CertificateProblem::wrong_name},
        {CURLE_PEER_FAILED_VERIFICATION, 62, CertificateProblem::wrong_name},
        {CURLE_PEER_FAILED_VERIFICATION, 23, CertificateProblem::other},  // revoked
        {CURLE_SSL_CACERT_BADFILE, 0, CertificateProblem::ca_bundle},
        {CURLE_SSL_PINNEDPUBKEYNOTMATCH, 0, CertificateProblem::other},
        {CURLE_COULDNT_CONNECT, 0, CertificateProblem::none},
        {CURLE_OPERATION_TIMEDOUT, 0, CertificateProblem::none},
        {CURLE_SSL_CONNECT_ERROR, 0, CertificateProblem::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.code << " " << c.verify_result);
        EXPECT_EQ(certificate_problem(c.code, c.verify_result), c.problem);
        // Advice is empty for none and for nothing else, so even the unspecific `other` must come
        // with some text.
        EXPECT_EQ(certificate_advice(c.problem).empty(), c.problem == CertificateProblem::none);
    }
}

}  // namespace
}  // namespace tolmir
