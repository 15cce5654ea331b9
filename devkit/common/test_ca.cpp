#include "devkit/common/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <system_error>

namespace plovin::devkit {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key make_key() { return Key(EVP_EC_gen("P-256")); }

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

Cert make_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::string& alt_names = {}) {
    Cert cert(X509_new());
    if (!cert) return nullptr;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Plovin devkit"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = true;
    if (ca) {
        ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        ok = ok && add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        ok = ok && add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        ok = ok && add_ext(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
        ok = ok && add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    if (!ok) return nullptr;
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
    return cert;
}

bool write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = cert ? PEM_write_X509(f, cert) == 1
                         : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

std::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& dir,
                                                                    const std::vector<std::string>& extra_names) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());

    Key ca_key = make_key();
    Key server_key = make_key();
    if (!ca_key || !server_key) return std::unexpected("key generation failed");
    static std::atomic<long> serial{1000};
    Cert ca = make_cert(ca_key.get(), "Plovin devkit CA", ++serial, nullptr, ca_key.get(), true);
    if (!ca) return std::unexpected("CA certificate failed");
    std::string alt_names = "DNS:localhost,IP:127.0.0.1";
    for (const auto& name : extra_names) alt_names += ",DNS:" + name;
    Cert server = make_cert(server_key.get(), "localhost", ++serial, ca.get(), ca_key.get(), false, alt_names);
    if (!server) return std::unexpected("server certificate failed");

    TestCertificates out{dir / "ca.pem", dir / "ca-key.pem", dir / "server.pem", dir / "server-key.pem"};
    if (!write_pem(out.ca_cert, ca.get(), nullptr) || !write_pem(out.ca_key, nullptr, ca_key.get()) ||
        !write_pem(out.server_cert, server.get(), nullptr) || !write_pem(out.server_key, nullptr, server_key.get()))
        return std::unexpected("cannot write PEM files into " + dir.string());
    return out;
}

}  // namespace plovin::devkit
