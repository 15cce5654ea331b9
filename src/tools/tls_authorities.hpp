// A bundle of trusted authorities (a PEM file such as the system's CA
// bundle) read once and shared by every TLS client of the process.
//
// The certificates are kept in their encoded form, indexed by subject, and
// parsed only when a verification looks for an issuer of that name: a parsed
// system bundle held for the process's life costs most of a megabyte, and a
// connection needs one or two of its certificates.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace plovin::tools::tls {

class AuthorityBundle {
public:
    // Reads every certificate (trust settings included) and revocation list
    // of the PEM file at `path`. Fails when it cannot be read, is not PEM,
    // or holds neither a certificate nor a revocation list.
    static std::expected<std::shared_ptr<const AuthorityBundle>, std::string> load(const std::string& path);

    ~AuthorityBundle();
    AuthorityBundle(const AuthorityBundle&) = delete;
    AuthorityBundle& operator=(const AuthorityBundle&) = delete;

    // Makes the bundle's authorities trusted by `store`: its revocation
    // lists are added now, its certificates when a verification asks the
    // store for their subject. The bundle must outlive the store.
    bool attach(X509_STORE* store) const;

    // Adds the bundle's certificates whose subject is `name` to `store`;
    // how many.
    std::size_t add_with_subject(X509_STORE* store, const X509_NAME* name) const;

    std::size_t certificates() const { return encoded_.size(); }

private:
    AuthorityBundle() = default;

    std::vector<std::string> encoded_;                          // DER, with trust settings
    std::unordered_multimap<unsigned long, std::size_t> by_subject_;  // subject hash -> encoded_ index
    std::vector<X509_CRL*> crls_;
};

}  // namespace plovin::tools::tls
