#include "services/bridge/socket/identity.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/file_read.hpp"
#include "platform/file_write.hpp"
#include "runtime/log.hpp"

#include <array>
#include <memory>
#include <system_error>

namespace plovin::services::bridge {
namespace {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

constexpr std::size_t kPasswordLength = 16;
constexpr const char* kLogTarget = "Plovin::services::bridge::socket";

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void free_cert_stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), free_cert_stack>>;

std::string openssl_error(const std::string& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return what + ": " + text;
}

std::expected<std::string, std::string> random_password() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned range = sizeof alphabet - 1;  // 62
    constexpr unsigned limit = 256 - (256 % range);  // unbiased cut
    std::array<char, kPasswordLength> out{};
    std::size_t filled = 0;
    while (filled < out.size()) {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1) return std::unexpected(openssl_error("no random bytes"));
        for (unsigned char b : bytes)
            if (b < limit && filled < out.size()) out[filled++] = alphabet[b % range];
    }
    return std::string(out.data(), out.size());
}

std::expected<CertPtr, std::string> self_signed_localhost(EVP_PKEY* key) {
    CertPtr cert(X509_new());
    if (!cert) return std::unexpected(openssl_error("cannot make a certificate"));
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return std::unexpected(openssl_error("no random bytes"));
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              std::pair{NID_ext_key_usage, "serverAuth"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext) return std::unexpected(openssl_error("cannot make a certificate extension"));
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return std::unexpected(openssl_error("cannot sign"));
    return cert;
}

std::expected<void, std::string> make_identity(const fs::path& pfx) {
    std::error_code ec;
    const auto dir = pfx.parent_path();
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected("cannot protect " + dir.string() + ": " + ec.message());

    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return std::unexpected(openssl_error("cannot make a key"));
    auto cert = self_signed_localhost(key.get());
    if (!cert) return std::unexpected(cert.error());
    auto password = random_password();
    if (!password) return std::unexpected(password.error());
    Pkcs12Ptr p12(PKCS12_create(password->c_str(), "plovin bridge", key.get(), cert->get(), nullptr, 0, 0, 0, 0, 0));
    if (!p12) return std::unexpected(openssl_error("cannot pack the identity"));
    unsigned char* der = nullptr;
    const int len = i2d_PKCS12(p12.get(), &der);
    if (len <= 0) return std::unexpected(openssl_error("cannot pack the identity"));
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);

    // Each file readable by its owner only, written whole before it replaces the old one.
    if (auto w = platform::write_file_atomically(identity_password_path(pfx), *password, 0600); !w)
        return std::unexpected("cannot write the identity: " + w.error());
    if (auto w = platform::write_file_atomically(pfx, bytes, 0600); !w)
        return std::unexpected("cannot write the identity: " + w.error());
    return {};
}

}  // namespace

fs::path identity_password_path(const fs::path& pfx) { return pfx.parent_path() / "identity.pass"; }

namespace {

// What a look at the stored identity found.
enum class Stored {
    usable,
    absent,           // no identity file
    not_an_identity,  // read whole, and it does not open with the stored password
    unreadable,       // it could not be read whole: it may well be fine
};

struct Inspection {
    Stored state;
    std::string reason;
    TlsServerContext context;
};

// The whole file read under a shared lock, or how the read failed.
std::expected<std::string, platform::FileReadError> read_stored(const fs::path& path) {
    return platform::read_regular_file(path, {.shared_lock = true});
}

// Opens the bytes of an identity file with its password. Everything that
// fails here fails for these bytes, on every try.
std::expected<TlsServerContext, std::string> open_identity(const fs::path& pfx, const std::string& bytes,
                                                           std::string password) {
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    Pkcs12Ptr p12(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!p12) return std::unexpected(openssl_error("not a PKCS#12 file: " + pfx.string()));
    EVP_PKEY* raw_key = nullptr;
    X509* raw_cert = nullptr;
    STACK_OF(X509)* raw_chain = nullptr;
    if (PKCS12_parse(p12.get(), password.c_str(), &raw_key, &raw_cert, &raw_chain) != 1)
        return std::unexpected(openssl_error("cannot open the identity " + pfx.string()));
    KeyPtr key(raw_key);
    CertPtr cert(raw_cert);
    CertStackPtr chain(raw_chain);
    if (!key || !cert) return std::unexpected("the identity holds no key or certificate: " + pfx.string());

    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate(native, cert.get()) != 1 || SSL_CTX_use_PrivateKey(native, key.get()) != 1 ||
        SSL_CTX_check_private_key(native) != 1)
        return std::unexpected(openssl_error("unusable identity " + pfx.string()));
    ERR_clear_error();
    return context;
}

Inspection inspect(const fs::path& pfx) {
    auto bytes = read_stored(pfx);
    if (!bytes) {
        const bool none = bytes.error().failure == platform::FileReadFailure::missing;
        return {none ? Stored::absent : Stored::unreadable, bytes.error().text, nullptr};
    }
    // Without its password the file may still be the identity a running
    // service trusts: only a password that fails to open it says otherwise.
    auto password = read_stored(identity_password_path(pfx));
    if (!password) return {Stored::unreadable, password.error().text, nullptr};
    auto opened = open_identity(pfx, *bytes, std::move(*password));
    if (!opened) return {Stored::not_an_identity, opened.error(), nullptr};
    return {Stored::usable, {}, std::move(*opened)};
}

}  // namespace

std::expected<TlsServerContext, std::string> load_pfx_identity(const fs::path& pfx) {
    auto found = inspect(pfx);
    if (found.state != Stored::usable) return std::unexpected(found.reason);
    return found.context;
}

std::expected<TlsServerContext, std::string> ensure_bridge_identity(const fs::path& pfx) {
    auto found = inspect(pfx);
    switch (found.state) {
        case Stored::usable: return found.context;
        case Stored::unreadable:
            // A service may have pinned this identity: a new one would lock it out.
            LOG_ERROR_F(kLogTarget, (log::Fields{{"path", pfx.string()}, {"reason", found.reason}}),
                        "bridge identity cannot be read; left as it is");
            return std::unexpected("bridge identity cannot be read: " + found.reason);
        case Stored::not_an_identity:
            LOG_WARN_F(kLogTarget, (log::Fields{{"path", pfx.string()}, {"reason", found.reason}}),
                       "bridge identity does not open with its password; a new one is made");
            break;
        case Stored::absent: break;
    }
    if (auto made = make_identity(pfx); !made) return std::unexpected(made.error());
    return load_pfx_identity(pfx);
}

}  // namespace plovin::services::bridge
