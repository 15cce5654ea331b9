/*
 * Computes MD5 digests and converts texts to and from base64 of AES-128-CBC, using OpenSSL.
 * Decryption decodes the base64, derives key and IV from the pass phrase, decrypts and then
 * repairs the UTF-8; encryption derives the same pair and goes the other way. The low-level
 * functions report failure as an empty optional, and the text functions turn the failing stage
 * into its own message. No state is kept between calls.
 */
#include "tools/crypto.hpp"
#include "platform/settings.hpp"

#include "tools/path.hpp"
#include "tools/text_encoding.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace plovin::tools {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 to 63, such as 0 for 'A' and 26 for 'a', or -1 for any other character. '=' is among the
// latter, so padding in the middle of a text is refused.
int base64_value(char c) {
    const auto at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Reverses the characters (code points) of UTF-8 text.
std::string reverse_chars(std::string_view text) {
    std::vector<std::string_view> chars;
    for (std::size_t i = 0; i < text.size();) {
        // A character is one byte plus the continuation bytes (10xxxxxx) after it. The bytes 61 C3
        // A9 form the groups 61 and C3 A9 and come out as C3 A9 61. A stray continuation byte at
        // the start opens a group of its own, so the loop still advances and no byte is lost.
        std::size_t len = 1;
        while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
        chars.push_back(text.substr(i, len));
        i += len;
    }
    std::string out;
    out.reserve(text.size());
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Works byte by byte without harming UTF-8, whose multi-byte sequences contain no byte below
    // 0x80.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Lets unique_ptr free the context on the early returns too.
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // The high half comes first: 0x3A gives "3a".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

std::optional<std::string> file_md5(const std::string& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes || bytes->empty()) return std::nullopt;
    return md5_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Must come before the lookup of the last character, which would index before the start of an
    // empty text. From here on there are at least four characters and at most two of padding.
    if (text.empty()) return std::string();
    const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // EVP_DecodeBlock skips white space at the ends of its input, so each character is checked
    // here first to keep the decoding strict.
    for (std::size_t i = 0; i < text.size() - pad; ++i)
        if (base64_value(text[i]) < 0) return std::nullopt;
    // The bits below the last whole byte must be zero.
    const int last = base64_value(text[text.size() - pad - 1]);
    // With one '=', three characters carry 18 bits for 16 used, leaving 2; with two, 12 bits for
    // 8, leaving 4. "QQ==" passes because 'Q' is 16, whose low four bits are zero; "QR==" fails
    // because 'R' is 17.
    if ((pad == 1 && (last & 0x03)) || (pad == 2 && (last & 0x0F))) return std::nullopt;

    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes: "QQ==" returns 3, and taking off 2 leaves the
    // single byte "A".
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::optional<std::string> aes128_cbc_decrypt(std::string_view cipher, std::string_view key, std::string_view iv) {
    // PKCS#7 adds at least one byte, so even an empty plain text has a full block of cipher text.
    if (key.size() != 16 || iv.size() != 16 || cipher.empty() || cipher.size() % 16 != 0) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key.data()),
                                   reinterpret_cast<const unsigned char*>(iv.data())) != 1)
        return std::nullopt;
    // One block more than the input, the room OpenSSL asks for in an update.
    std::string out(cipher.size() + 16, '\0');
    int n = 0, tail = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) != 1)
        return std::nullopt;
    // The padding is checked here, so damaged input or a wrong key usually fails at this call
    // rather than in the update.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
        return std::nullopt;
    // The update holds back the last block until the final call. For 20 bytes of plain text in 32
    // of cipher, n is 16 and tail is 4.
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

std::optional<std::string> aes128_cbc_encrypt(std::string_view plain, std::string_view key, std::string_view iv) {
    if (key.size() != 16 || iv.size() != 16) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key.data()),
                                   reinterpret_cast<const unsigned char*>(iv.data())) != 1)
        return std::nullopt;
    // Padding adds 1 to 16 bytes: 20 bytes become 32, and 16 also become 32. An empty plain text
    // is accepted and gives one block.
    std::string out(plain.size() + 16, '\0');
    int n = 0, tail = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1)
        return std::nullopt;
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

std::string base64_encode(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. Four bytes need 9, and the returned count of 8 leaves the NUL out.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

ServerTextKey derive_server_text_key(std::string_view passphrase) {
    // Only the key side is folded and reversed: for "Ab" the key comes from the MD5 of "ba" and
    // the IV from that of "Ab". Each takes 16 of the 32 digits, the size AES-128 needs.
    // Lower-casing or reversing differently would make existing texts unreadable.
    return {md5_hex(reverse_chars(ascii_lower(passphrase))).substr(8, 16), md5_hex(passphrase).substr(8, 16)};
}

std::expected<std::string, std::string> decrypt_server_text(std::string_view text) {
    return decrypt_server_text(text, platform::setting("PLOVIN_SERVER_TEXT_PASSPHRASE"));
}

std::expected<std::string, std::string> decrypt_server_text(std::string_view text, std::string_view passphrase) {
    // Checked first, because an empty pass phrase would still yield a well-formed key and IV.
    if (passphrase.empty()) return std::unexpected(std::string("解密口令未设置"));
    auto cipher = base64_decode(text);
    if (!cipher) return std::unexpected(std::string("base64解码失败"));
    const auto derived = derive_server_text_key(passphrase);
    auto plain = aes128_cbc_decrypt(*cipher, derived.key, derived.iv);
    if (!plain) return std::unexpected(std::string("解密失败"));
    return decode_utf8(*plain).text;
}

std::expected<std::string, std::string> encrypt_server_text(std::string_view plain, std::string_view passphrase) {
    if (passphrase.empty()) return std::unexpected(std::string("解密口令未设置"));
    const auto derived = derive_server_text_key(passphrase);
    auto cipher = aes128_cbc_encrypt(plain, derived.key, derived.iv);
    if (!cipher) return std::unexpected(std::string("加密失败"));
    return base64_encode(*cipher);
}

bool system_patch_md5_differs(const std::string& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return true;
    const std::string expected = platform::setting("PLOVIN_SYSTEM_PATCH_MD5");
    if (expected.empty()) return true;
    // The comparison is exact and md5_hex writes lower case, so the setting must be lower case
    // too. Unlike file_md5, this hashes an empty file like any other.
    return md5_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())) != expected;
}

}  // namespace plovin::tools
