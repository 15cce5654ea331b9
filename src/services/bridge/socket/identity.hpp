// The bridge server's TLS identity: a PKCS#12 file (key and "localhost"
// certificate). With PLOVIN_BRIDGE_IDENTITY_PASSWORD set, the installed file
// is opened with that password. Otherwise it is the program's own identity,
// made on this machine at run time, its password in identity.pass beside
// it. No key ships with the program.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace plovin::services::bridge {

using TlsServerContext = std::shared_ptr<boost::asio::ssl::context>;
using SystemTime = std::chrono::system_clock::time_point;

inline constexpr const char* kIdentityPasswordSetting = "PLOVIN_BRIDGE_IDENTITY_PASSWORD";

struct BridgeIdentityOptions {
    // The identity file's password; nothing: the setting, and without that
    // the program's own identity. Never logged.
    std::optional<std::string> password;
    // A certificate that runs out sooner than this is made anew.
    std::chrono::seconds renew_before = std::chrono::days(90);
};

struct BridgeIdentity {
    TlsServerContext context;  // TLS 1.2 and newer
    SystemTime renew_at;       // when the certificate is due for renewal
};

// identity.pass in the folder of `pfx`.
std::filesystem::path identity_password_path(const std::filesystem::path& pfx);

// PKCS#12 bytes of a new P-256 key with a self-signed "localhost"
// certificate valid from `not_before` to `not_after`.
std::expected<std::string, std::string> make_identity_file(const std::string& password, SystemTime not_before,
                                                           SystemTime not_after);

// The identity in `pfx`, opened with the password of `options` (the file is
// read whole under a shared lock). Its certificate must be valid now.
std::expected<BridgeIdentity, std::string> load_pfx_identity(const std::filesystem::path& pfx,
                                                             const BridgeIdentityOptions& options = {});

// load_pfx_identity, after making the identity when there is none and
// making it anew when it cannot be used (no password beside the program's
// own, a wrong password, a damaged file, a certificate not valid now) or
// runs out within `renew_before`; the old files are moved aside first
// (`<name>.aside-<UTC time>`). The program's own pair is written so that a
// run killed in the middle leaves the old pair or the new one: both go to
// `<name>.new` files (the password last), then are renamed into place,
// and a start that finds them finishes or drops that write. Folder 0700,
// files 0600. A file that cannot be read now (locked, unreadable) is left
// as it is: the cause is logged and returned, and the next start tries
// again.
std::expected<BridgeIdentity, std::string> ensure_bridge_identity(const std::filesystem::path& pfx,
                                                                  const BridgeIdentityOptions& options = {});

}  // namespace plovin::services::bridge
