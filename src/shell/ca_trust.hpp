// Trust in an extra certificate authority (PLOVIN_CA_FILE) for the web view,
// whose TLS stack does not read that setting itself.
#pragma once

#include <expected>
#include <string>

typedef struct _GTlsCertificate GTlsCertificate;

namespace plovin::shell {

// Succeeds when `certificate` (with the issuers it carries) chains to an
// authority of the PEM file `ca_file`, names `host` and is valid now; fails
// with the reason otherwise.
std::expected<void, std::string> verify_against_ca_file(GTlsCertificate* certificate, const std::string& ca_file,
                                                        const std::string& host);

// The PLOVIN_CA_FILE setting, empty when unset.
std::string extra_ca_file();

}  // namespace plovin::shell
