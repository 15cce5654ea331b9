// A certificate authority made at run time for tests and stand-ins.
//
//   auto certs = plovin::devkit::make_test_certificates(dir);
//   // certs->ca_cert: the authority to trust (PLOVIN_CA_FILE)
//   // certs->server_cert / server_key: for "localhost" and 127.0.0.1
//
// Keys are EC P-256; certificates are valid from an hour ago for 30 days.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace plovin::devkit {

struct TestCertificates {
    std::filesystem::path ca_cert;      // PEM certificate of the authority
    std::filesystem::path ca_key;       // PEM private key of the authority
    std::filesystem::path server_cert;  // PEM server certificate signed by the authority
    std::filesystem::path server_key;   // PEM private key of the server
};

// Makes a new authority and a server certificate and writes the four PEM
// files (ca.pem, ca-key.pem, server.pem, server-key.pem) into `dir`, which
// is created when missing. `extra_names` are DNS names the server
// certificate carries besides "localhost".
std::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& dir,
                                                                    const std::vector<std::string>& extra_names = {});

}  // namespace plovin::devkit
