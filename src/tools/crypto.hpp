// Digests and the decryption of texts from the service.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace plovin::tools {

// MD5 of `bytes` as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);

// MD5 of a whole file; nothing for a missing, unreadable or empty file
// (read_file_bytes prints the first two).
std::optional<std::string> file_md5(const std::string& path);

// Strict base64 (standard alphabet): canonical "=" padding, no other
// characters, zero leftover bits. Nothing when the text is not such.
std::optional<std::string> base64_decode(std::string_view text);

// AES-128-CBC with PKCS#7 padding. `key` and `iv` are 16 bytes each.
// Nothing for an empty or partial-block input or invalid padding.
std::optional<std::string> aes128_cbc_decrypt(std::string_view cipher, std::string_view key, std::string_view iv);
std::optional<std::string> aes128_cbc_encrypt(std::string_view plain, std::string_view key, std::string_view iv);

// Canonical base64 (standard alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

struct ServerTextKey {
    std::string key;  // 16 hexadecimal characters, used as bytes
    std::string iv;
};

// Key: characters 9-24 of the MD5 hex of the pass phrase lower-cased and
// reversed; IV: characters 9-24 of the MD5 hex of the pass phrase as given.
ServerTextKey derive_server_text_key(std::string_view passphrase);

// base64, then AES-128-CBC with the key and IV derived from the pass phrase
// setting PLOVIN_SERVER_TEXT_PASSPHRASE (never logged). Invalid UTF-8 in the
// plain text becomes U+FFFD. Fails with "解密口令未设置" when the setting is
// empty, "base64解码失败" or "解密失败".
std::expected<std::string, std::string> decrypt_server_text(std::string_view text);
std::expected<std::string, std::string> decrypt_server_text(std::string_view text, std::string_view passphrase);

// The service's side of decrypt_server_text: the base64 of the AES-128-CBC
// cipher text of `plain` under the pass phrase's key and IV. Fails with
// "解密口令未设置" for an empty pass phrase, "加密失败" otherwise.
std::expected<std::string, std::string> encrypt_server_text(std::string_view plain, std::string_view passphrase);

// True unless the file's MD5 equals the expected digest of the system update
// package (setting PLOVIN_SYSTEM_PATCH_MD5); a missing or unreadable file,
// and any file while the setting is empty, differ.
bool system_patch_md5_differs(const std::string& path);

}  // namespace plovin::tools
