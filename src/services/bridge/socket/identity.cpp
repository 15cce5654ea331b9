/*
 * Turns a PKCS#12 file on disk into the TLS server context of the bridge, and creates or replaces
 * that file when it cannot serve. Control enters at ensure_bridge_identity: it finishes a write
 * cut short earlier, inspects the stored file, moves a bad or ageing one aside, makes a new one
 * and loads it back from disk. load_pfx_identity does the inspection alone and changes nothing.
 * The state lives in the files, so the order of writes and renames matters: a pending password
 * file is the sign that a new pair is complete.
 */
#include "services/bridge/socket/identity.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/file_read.hpp"
#include "platform/file_write.hpp"
#include "platform/settings.hpp"
#include "runtime/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <ctime>
#include <memory>
#include <system_error>

namespace plovin::services::bridge {
namespace {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;
using std::chrono::system_clock;

// Sixteen characters out of 62 give about 95 bits (16 × 5.95).
constexpr std::size_t kPasswordLength = 16;
// With the default renew_before of 90 days, a new certificate falls due after 735 days.
constexpr auto kLifetime = std::chrono::days(825);
constexpr const char* kLogTarget = "Plovin::services::bridge::socket";

// The free function is a template argument, so the deleter holds no data and the pointers below
// stay as small as raw ones.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Frees the certificates as well as the stack that lists them. The wrapper gives Deleter the
// one-argument function it needs.
void free_cert_stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), free_cert_stack>>;

// Takes the oldest queued OpenSSL error, usually nearest the cause, and empties the queue so that
// a later failure does not report this one again. With nothing queued the text is `what` alone.
std::string openssl_error(const std::string& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return what + ": " + text;
}

// Draws random bytes and keeps those that map evenly onto the alphabet, until the password is
// full.
std::expected<std::string, std::string> random_password() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // sizeof counts the closing NUL too: 63 - 1.
    constexpr unsigned range = sizeof alphabet - 1;  // 62
    // 256 % 62 is 8, so the limit is 248 and bytes 248 to 255 are thrown away. Kept, they would
    // give A to H five byte values each and the other characters four.
    constexpr unsigned limit = 256 - (256 % range);  // unbiased cut
    std::array<char, kPasswordLength> out{};
    std::size_t filled = 0;
    while (filled < out.size()) {
        // Twice the bytes needed, as about 3% are rejected; one round is nearly always enough and
        // the outer loop covers the rest.
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1) return std::unexpected(openssl_error("no random bytes"));
        for (unsigned char b : bytes)
            if (b < limit && filled < out.size()) out[filled++] = alphabet[b % range];
    }
    return std::string(out.data(), out.size());
}

// Builds the certificate with itself as issuer and signs it with `key`. The certificate takes its
// own reference to the key, so the caller still owns and frees the one passed in.
std::expected<CertPtr, std::string> self_signed_localhost(EVP_PKEY* key, SystemTime not_before, SystemTime not_after) {
    CertPtr cert(X509_new());
    if (!cert) return std::unexpected(openssl_error("cannot make a certificate"));
    // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
    // below.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return std::unexpected(openssl_error("no random bytes"));
    // Keeps the serial below 2^127, so its DER form needs no leading zero byte and stays within 16
    // bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Certificate times hold whole seconds; a null result means the date could not be represented.
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), system_clock::to_time_t(not_before)) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), system_clock::to_time_t(not_after)))
        return std::unexpected(openssl_error("cannot date the certificate"));
    X509_set_pubkey(cert.get(), key);
    // This name belongs to the certificate and is edited in place, so it must not be freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // The subject is copied as the issuer, so this has to follow the CN entry; set earlier, the
    // two names would differ and the certificate would not be self-issued.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are both this certificate.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // Clients match the host against the alternative names, and an address matches only an IP
    // entry, so both ways to name this machine are listed. CA:FALSE keeps the key from vouching
    // for other certificates.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              std::pair{NID_ext_key_usage, "serverAuth"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext) return std::unexpected(openssl_error("cannot make a certificate extension"));
        // The certificate stores a copy, so the extension is freed in each round.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // The signature covers all fields set above, so it must come last; a change after it would
    // make the certificate invalid.
    if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return std::unexpected(openssl_error("cannot sign"));
    return cert;
}

// The password of `options`, else the setting; empty: the program's own identity.
std::string configured_password(const BridgeIdentityOptions& options) {
    // A password given in `options` wins even when it is empty, and then selects the program's own
    // identity although the setting may hold a value.
    return options.password ? *options.password : platform::setting(kIdentityPasswordSetting);
}

// Appends to the whole name, so "a.pfx" becomes "a.pfx.new". It stays in the same folder, which
// lets a plain rename put it in place.
fs::path pending(const fs::path& file) { return file.string() + ".new"; }

// The stamp has a resolution of one second, so two calls can return the same text; move_aside
// numbers its names for that case.
std::string aside_stamp() {
    return fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(system_clock::to_time_t(system_clock::now())));
}

// The link itself is looked at, not its target, so a dangling symbolic link counts as present and
// its name as taken.
bool present(const fs::path& file) {
    std::error_code ec;
    return fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec;
}

// What a look at the stored identity found.
enum class Stored {
    usable,
    absent,    // no identity file
    unusable,  // it cannot serve, on any later try either
    due,       // it serves, but runs out soon
    unreadable,  // it could not be read now: it may well be fine
};

// `identity` is filled for usable and due, `reason` for the other states.
struct Inspection {
    Stored state;
    std::string reason;
    BridgeIdentity identity;
};

// The whole file read under a shared lock, or how the read failed.
std::expected<std::string, platform::FileReadError> read_stored(const fs::path& path) {
    return platform::read_regular_file(path, {.shared_lock = true});
}

// Opens the bytes of an identity file with its password and checks the
// certificate's dates. Everything that fails here fails for these bytes.
std::expected<BridgeIdentity, std::string> open_identity(const fs::path& pfx, const std::string& bytes,
                                                         std::string password, const BridgeIdentityOptions& options) {
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    // The BIO reads from `bytes` without copying, so the string has to outlive it.
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    Pkcs12Ptr p12(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!p12) return std::unexpected(openssl_error("not a PKCS#12 file: " + pfx.string()));
    // PKCS12_parse hands over ownership through these pointers. They start as null so that a part
    // the file lacks can be told afterwards.
    EVP_PKEY* raw_key = nullptr;
    X509* raw_cert = nullptr;
    STACK_OF(X509)* raw_chain = nullptr;
    // The password arrives here without trailing line breaks, so a password file that ends in a
    // newline opens too.
    if (PKCS12_parse(p12.get(), password.c_str(), &raw_key, &raw_cert, &raw_chain) != 1)
        return std::unexpected(openssl_error("cannot open the identity " + pfx.string()));
    KeyPtr key(raw_key);
    CertPtr cert(raw_cert);
    // Owned only to be freed: the context below gets the certificate and its key, not the extra
    // ones.
    CertStackPtr chain(raw_chain);
    // Parsing can succeed on a file that lacks either part, which then stays null.
    if (!key || !cert) return std::unexpected("the identity holds no key or certificate: " + pfx.string());

    // Seconds from now to each date (OpenSSL's clock and calendar).
    const auto seconds_to = [](const ASN1_TIME* when) -> std::optional<long long> {
        // A null start means now. Both parts carry the same sign: one day and 3600 seconds ahead
        // gives 90000, an hour ago gives -3600. The wider type matters because an int overflows
        // beyond 24855 days.
        int days = 0, seconds = 0;
        if (ASN1_TIME_diff(&days, &seconds, nullptr, when) != 1) return std::nullopt;
        return static_cast<long long>(days) * 86400 + seconds;
    };
    const auto from = seconds_to(X509_get0_notBefore(cert.get()));
    const auto until = seconds_to(X509_get0_notAfter(cert.get()));
    if (!from || !until) return std::unexpected(openssl_error("the certificate's dates cannot be read: " + pfx.string()));
    if (*from > 0) return std::unexpected("the certificate is not valid yet: " + pfx.string());
    if (*until <= 0) return std::unexpected("the certificate has expired: " + pfx.string());

    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // Concerns TLS 1.2; TLS 1.3 has no renegotiation.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
    // The context takes its own references, so the local owners may free theirs on return. The
    // last check catches a key that does not belong to the certificate.
    if (SSL_CTX_use_certificate(native, cert.get()) != 1 || SSL_CTX_use_PrivateKey(native, key.get()) != 1 ||
        SSL_CTX_check_private_key(native) != 1)
        return std::unexpected(openssl_error("unusable identity " + pfx.string()));
    // Calls that succeed may still leave entries in the thread's error queue, and a later TLS
    // operation could take them for its own.
    ERR_clear_error();
    // renew_at may already have passed: with 60 days left and a renew_before of 90 it lies 30 days
    // back, which inspect reports as due.
    const auto expires = system_clock::now() + std::chrono::seconds(*until);
    return BridgeIdentity{std::move(context), expires - options.renew_before};
}

// Sorts what can go wrong by whether a later try could help. A locked or unreadable file may
// recover and must be left alone; any other read failure except a missing file counts as unusable,
// and so does content that will not open.
Inspection inspect(const fs::path& pfx, const BridgeIdentityOptions& options) {
    const auto transient = [](platform::FileReadFailure f) {
        return f == platform::FileReadFailure::locked || f == platform::FileReadFailure::unreadable;
    };
    auto bytes = read_stored(pfx);
    if (!bytes) {
        const auto failure = bytes.error().failure;
        if (failure == platform::FileReadFailure::missing) return {Stored::absent, bytes.error().text, {}};
        return {transient(failure) ? Stored::unreadable : Stored::unusable, bytes.error().text, {}};
    }
    std::string password = configured_password(options);
    // No configured password means the program's own pair. If its password file is missing the key
    // cannot be recovered, so the identity is unusable rather than absent and gets moved aside.
    if (password.empty()) {
        auto stored = read_stored(identity_password_path(pfx));
        if (!stored) {
            const auto failure = stored.error().failure;
            if (transient(failure)) return {Stored::unreadable, stored.error().text, {}};
            return {Stored::unusable, "no password beside the identity: " + stored.error().text, {}};
        }
        password = std::move(*stored);
    }
    auto opened = open_identity(pfx, *bytes, std::move(password), options);
    if (!opened) return {Stored::unusable, opened.error(), {}};
    if (system_clock::now() >= opened->renew_at) return {Stored::due, {}, std::move(*opened)};
    return {Stored::usable, {}, std::move(*opened)};
}

// A write of the program's own pair that a killed run left: the password is
// written last, so with it pending both are whole and the write is finished;
// a pending identity alone is dropped.
void finish_interrupted_write(const fs::path& pfx) {
    const fs::path pass = identity_password_path(pfx);
    // Atomic writes go to the pending names as well as the final ones, so leftovers are cleared
    // for all four.
    for (const auto& target : {pfx, pass, pending(pfx), pending(pass)}) (void)platform::remove_stale_temporary_files(target);
    std::error_code ec;
    if (present(pending(pass))) {
        // The pending identity may be gone already, when the run stopped between the two renames;
        // then only the password is left to move. Identity first, password second keeps the sign
        // of a complete pair until the end.
        if (present(pending(pfx))) fs::rename(pending(pfx), pfx, ec);
        if (!ec) fs::rename(pending(pass), pass, ec);
        if (ec) LOG_WARN_F(kLogTarget, (log::Fields{{"path", pfx.string()}, {"reason", ec.message()}}),
                           "bridge identity: an interrupted write cannot be finished");
        else LOG_INFO_F(kLogTarget, (log::Fields{{"path", pfx.string()}}), "bridge identity: an interrupted write finished");
    } else if (present(pending(pfx))) {
        // Its password was never stored, so nothing could open it. The pair in place was not
        // touched yet.
        fs::remove(pending(pfx), ec);
    }
}

// Moves the files of the identity out of its way, under one new name.
std::expected<fs::path, std::string> move_aside(const fs::path& pfx, bool with_password) {
    const fs::path pass = identity_password_path(pfx);
    const std::string stamp = aside_stamp();
    std::string suffix;
    // Looks for a suffix free for both files, so that a pair keeps matching names. The first try
    // is the bare stamp, the next ones end in -2, -3 and so on.
    for (int n = 1;; ++n) {
        suffix = ".aside-" + stamp + (n > 1 ? "-" + std::to_string(n) : "");
        if (!present(pfx.string() + suffix) && !present(pass.string() + suffix)) break;
    }
    std::error_code ec;
    if (present(pfx)) fs::rename(pfx, pfx.string() + suffix, ec);
    // With a configured password, identity.pass is not part of this identity and stays where it
    // is.
    if (!ec && with_password && present(pass)) fs::rename(pass, pass.string() + suffix, ec);
    if (ec) return std::unexpected("cannot move the identity aside: " + ec.message());
    return fs::path(pfx.string() + suffix);
}

// Makes the folder private before any key is written, then stores either one file (configured
// password) or an identity and password pair by way of pending names.
std::expected<void, std::string> make_identity(const fs::path& pfx, const std::string& configured) {
    std::error_code ec;
    const auto dir = pfx.parent_path();
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
    // Set explicitly, so a folder that existed with wider permissions is narrowed too.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected("cannot protect " + dir.string() + ": " + ec.message());

    std::string password = configured;
    if (password.empty()) {
        auto made = random_password();
        if (!made) return std::unexpected(made.error());
        password = std::move(*made);
    }
    const auto now = system_clock::now();
    // Starts an hour back, so a peer whose clock is up to an hour slow still finds the certificate
    // valid.
    auto bytes = make_identity_file(password, now - std::chrono::hours(1), now + kLifetime);
    if (!bytes) return std::unexpected(bytes.error());

    // The installed identity's password is known elsewhere: one file.
    if (!configured.empty()) {
        if (auto w = platform::write_file_atomically(pfx, *bytes, 0600); !w)
            return std::unexpected("cannot write the identity: " + w.error());
        return {};
    }
    const fs::path pass = identity_password_path(pfx);
    auto w = platform::write_file_atomically(pending(pfx), *bytes, 0600);
    // Written only after the identity is whole, because finish_interrupted_write takes this file
    // as proof that both are.
    if (w) w = platform::write_file_atomically(pending(pass), password, 0600);
    // Both pending files go, so the next start does not mistake a failed write for one to finish.
    // Removing a file that is not there is no error.
    if (!w) {
        fs::remove(pending(pfx), ec);
        fs::remove(pending(pass), ec);
        return std::unexpected("cannot write the identity: " + w.error());
    }
    fs::rename(pending(pfx), pfx, ec);
    if (ec) {
        fs::remove(pending(pfx), ec);
        fs::remove(pending(pass), ec);
        return std::unexpected("cannot write the identity: " + pfx.string() + ": " + ec.message());
    }
    // From here on a start that finds the password pending finishes the write.
    fs::rename(pending(pass), pass, ec);
    if (ec) return std::unexpected("cannot write the identity: " + pass.string() + ": " + ec.message());
    return {};
}

}  // namespace

fs::path identity_password_path(const fs::path& pfx) { return pfx.parent_path() / "identity.pass"; }

std::expected<std::string, std::string> make_identity_file(const std::string& password, SystemTime not_before,
                                                           SystemTime not_after) {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return std::unexpected(openssl_error("cannot make a key"));
    auto cert = self_signed_localhost(key.get(), not_before, not_after);
    if (!cert) return std::unexpected(cert.error());
    // No extra certificates are packed, and the zeros leave ciphers, iteration counts and key type
    // at the library's defaults.
    Pkcs12Ptr p12(PKCS12_create(password.c_str(), "plovin bridge", key.get(), cert->get(), nullptr, 0, 0, 0, 0, 0));
    if (!p12) return std::unexpected(openssl_error("cannot pack the identity"));
    // With a null pointer OpenSSL allocates the output itself, so it is copied into a string and
    // released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int len = i2d_PKCS12(p12.get(), &der);
    if (len <= 0) return std::unexpected(openssl_error("cannot pack the identity"));
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return bytes;
}

std::expected<BridgeIdentity, std::string> load_pfx_identity(const fs::path& pfx, const BridgeIdentityOptions& options) {
    auto found = inspect(pfx, options);
    // A due certificate still serves and is returned; replacing it is left to
    // ensure_bridge_identity.
    if (found.state != Stored::usable && found.state != Stored::due) return std::unexpected(found.reason);
    return found.identity;
}

std::expected<BridgeIdentity, std::string> ensure_bridge_identity(const fs::path& pfx,
                                                                  const BridgeIdentityOptions& options) {
    const std::string configured = configured_password(options);
    // Pending files belong to the program's own pair; with a configured password they are left
    // alone.
    if (configured.empty()) finish_interrupted_write(pfx);
    auto found = inspect(pfx, options);
    switch (found.state) {
        case Stored::usable: return found.identity;
        case Stored::unreadable:
            // Locked or refused for now: the next start reads it again.
            LOG_ERROR_F(kLogTarget, (log::Fields{{"path", pfx.string()}, {"reason", found.reason}}),
                        "bridge identity cannot be read; left as it is");
            return std::unexpected("bridge identity cannot be read: " + found.reason);
        case Stored::unusable:
        case Stored::due: {
            auto aside = move_aside(pfx, configured.empty());
            if (!aside) {
                LOG_ERROR_F(kLogTarget, (log::Fields{{"path", pfx.string()}, {"reason", aside.error()}}),
                            "bridge identity cannot be replaced");
                return std::unexpected(aside.error());
            }
            if (found.state == Stored::due)
                LOG_INFO_F(kLogTarget, (log::Fields{{"path", pfx.string()}, {"aside", aside->string()}}),
                           "bridge identity runs out soon; a new one is made");
            else
                LOG_WARN_F(kLogTarget,
                           (log::Fields{{"path", pfx.string()}, {"reason", found.reason}, {"aside", aside->string()}}),
                           "bridge identity cannot be used; moved aside and a new one is made");
            break;
        }
        case Stored::absent: break;
    }
    if (auto made = make_identity(pfx, configured); !made) {
        LOG_ERROR_F(kLogTarget, (log::Fields{{"path", pfx.string()}, {"reason", made.error()}}),
                    "bridge identity cannot be made");
        return std::unexpected(made.error());
    }
    // Read back from disk rather than kept from memory, so what is served has been shown to open
    // with the stored password.
    return load_pfx_identity(pfx, options);
}

}  // namespace plovin::services::bridge
