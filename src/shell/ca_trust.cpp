/*
 * Checks a server certificate against one authority file through GIO's TLS database and turns the
 * outcome into readable text. A failure shows up either as a GError, when the check could not be
 * carried out, or as flags, when the certificate did not pass; both end as an error string.
 */
#include "shell/ca_trust.hpp"

#include <gio/gio.h>

#include "platform/settings.hpp"

namespace plovin::shell {

namespace {

std::string describe_flags(GTlsCertificateFlags flags) {
    struct Name {
        GTlsCertificateFlags flag;
        const char* text;
    };
    static constexpr Name names[] = {
        {G_TLS_CERTIFICATE_UNKNOWN_CA, "unknown authority"}, {G_TLS_CERTIFICATE_BAD_IDENTITY, "wrong host"},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, "not yet valid"},  {G_TLS_CERTIFICATE_EXPIRED, "expired"},
        {G_TLS_CERTIFICATE_REVOKED, "revoked"},              {G_TLS_CERTIFICATE_INSECURE, "insecure"},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, "invalid"},
    };
    // Several flags are joined in table order, so an expired certificate for another host reads
    // "wrong host, expired". A flag outside the table still yields "invalid".
    std::string out;
    for (const auto& n : names)
        if (flags & n.flag) out += (out.empty() ? "" : ", ") + std::string(n.text);
    return out.empty() ? "invalid" : out;
}

}  // namespace

std::expected<void, std::string> verify_against_ca_file(GTlsCertificate* certificate, const std::string& ca_file,
                                                        const std::string& host) {
    if (certificate == nullptr) return std::unexpected("no certificate");
    if (ca_file.empty()) return std::unexpected("no authority file");
    GError* error = nullptr;
    GTlsDatabase* database = g_tls_file_database_new(ca_file.c_str(), &error);
    if (database == nullptr) {
        std::string reason = "authority file " + ca_file + " not readable";
        if (error) reason += std::string(": ") + error->message;
        g_clear_error(&error);
        return std::unexpected(reason);
    }
    // Only the host name counts for the identity test, so the port is left at 0.
    GSocketConnectable* identity = g_network_address_new(host.c_str(), 0);
    const GTlsCertificateFlags flags =
        g_tls_database_verify_chain(database, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity,
                                    nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
    // Both objects are released before the outcome is examined, so the returns below have only the
    // error to free.
    g_object_unref(identity);
    g_object_unref(database);
    // Looked at before the flags, because a failed check also returns a generic flag and the
    // message says more.
    if (error) {
        std::string reason = std::string("verification failed: ") + error->message;
        g_clear_error(&error);
        return std::unexpected(reason);
    }
    if (flags != 0) return std::unexpected("certificate rejected: " + describe_flags(flags));
    return {};
}

std::string extra_ca_file() { return platform::setting("PLOVIN_CA_FILE"); }

}  // namespace plovin::shell
