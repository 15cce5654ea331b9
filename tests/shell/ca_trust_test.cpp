/*
 * Checks verify_against_ca_file with real certificates: two separate test authorities are
 * generated on disk, their server certificates are loaded through GIO, and each is checked against
 * the first authority's file for a given host. The generated files must stay until the last case
 * has run, since the authority is passed as a path.
 */
#include "shell/ca_trust.hpp"

#include "devkit/common/test_ca.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The caller owns the returned reference. A parse error is recorded without stopping the test and
// the result is then null, so the caller must check it before use.
GTlsCertificate* certificate_from(const std::string& pem) {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
    if (error) ADD_FAILURE() << error->message;
    g_clear_error(&error);
    return cert;
}

TEST(CaTrust, AcceptsOnlyACertificateOfTheAuthorityForItsHost) {
    // The random suffix keeps runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("plovin-ca-trust-" + std::to_string(std::random_device{}()));
    auto ours = plovin::devkit::make_test_certificates(dir / "ours");
    auto other = plovin::devkit::make_test_certificates(dir / "other");
    ASSERT_TRUE(ours) << ours.error();
    ASSERT_TRUE(other) << other.error();
    GTlsCertificate* server = certificate_from(slurp(ours->server_cert));
    GTlsCertificate* foreign = certificate_from(slurp(other->server_cert));
    // Both pointers must be set before the table uses them and before the unref calls at the end.
    ASSERT_TRUE(server && foreign);

    struct Case {
        const char* what;
        GTlsCertificate* cert;
        std::string ca_file;
        std::string host;
        bool ok;
    };
    // Each failing row changes one thing from the first row: the host, the signing authority, the
    // authority file or the certificate itself. A null certificate and an empty path have to come
    // back as errors too.
    const Case cases[] = {
        {"our server for localhost", server, ours->ca_cert.string(), "localhost", true},
        {"our server for its address", server, ours->ca_cert.string(), "127.0.0.1", true},
        {"our server for another host", server, ours->ca_cert.string(), "example.test", false},
        {"another authority's server", foreign, ours->ca_cert.string(), "localhost", false},
        {"a missing authority file", server, (dir / "missing.pem").string(), "localhost", false},
        {"no authority file", server, "", "localhost", false},
        {"no certificate", nullptr, ours->ca_cert.string(), "localhost", false},
    };
    for (const auto& c : cases) {
        const auto r = plovin::shell::verify_against_ca_file(c.cert, c.ca_file, c.host);
        EXPECT_EQ(r.has_value(), c.ok) << c.what << (r ? "" : ": " + r.error());
    }
    // The table only borrowed these pointers, so they are released after the loop.
    g_object_unref(server);
    g_object_unref(foreign);
    fs::remove_all(dir);
}

}  // namespace
