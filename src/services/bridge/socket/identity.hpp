// The bridge server's TLS identity: a PKCS#12 file (key and self-signed
// "localhost" certificate) whose password lies beside it in identity.pass.
// Both are made on this machine at run time; no key ships with the program.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace plovin::services::bridge {

using TlsServerContext = std::shared_ptr<boost::asio::ssl::context>;

// identity.pass in the folder of `pfx`.
std::filesystem::path identity_password_path(const std::filesystem::path& pfx);

// A TLS server context (TLS 1.2 and newer) for the identity in `pfx`,
// opened with the password in identity.pass. Both files are read whole
// under a shared lock.
std::expected<TlsServerContext, std::string> load_pfx_identity(const std::filesystem::path& pfx);

// load_pfx_identity, making a new identity first only when there is none
// (no `pfx`) or when `pfx` was read whole and does not open with the
// password read whole from identity.pass: a new key, a new password of 16
// letters and digits, folder 0700, both files 0600, each written whole
// before it replaces the old one. When either file cannot be read (missing
// password beside an identity, locked, unreadable, no regular file), both
// are left as they are, an ERROR is logged and the cause returned: a
// running service may trust that identity.
std::expected<TlsServerContext, std::string> ensure_bridge_identity(const std::filesystem::path& pfx);

}  // namespace plovin::services::bridge
