/*
 * Checks the text cipher shared with the service, the base64 decoder under it and the MD5 checks
 * on files. Fixed vectors made with a separate tool pin the key derivation and both directions of
 * the cipher, so encrypt and decrypt can't agree on a shared mistake. Failures are compared by
 * their exact message, which tells a base64 error from a cipher error. Tests of settings read from
 * the environment set the variable first and then call the function.
 */
#include "tools/crypto.hpp"

#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

namespace plovin::tools {
namespace {

using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;
using plovin::testing::spit;

// Computed with the openssl command line:
//   key = md5("4321zyxcba") hex, characters 9-24; iv = md5("AbcXyz1234") hex, characters 9-24
//   printf '...' | openssl enc -aes-128-cbc -K <hex of key chars> -iv <hex of iv chars> -base64 -A
constexpr const char* kPassphrase = "AbcXyz1234";
// The sixteen characters are themselves the key bytes of AES-128, not hex digits for eight bytes;
// the same goes for the IV.
constexpr const char* kKey = "0fe57e8c8fa122c7";
constexpr const char* kIv = "0b3a72b77b0d9e2c";

TEST(ServerTextKey, MatchesTheIndependentVector) {
    const auto derived = derive_server_text_key(kPassphrase);
    EXPECT_EQ(derived.key, kKey);
    EXPECT_EQ(derived.iv, kIv);
    // The key ignores case, the IV does not.
    EXPECT_EQ(derive_server_text_key("abcxyz1234").key, kKey);
    EXPECT_EQ(derive_server_text_key("abcxyz1234").iv, "08e62d9576e864f6");
}

TEST(DecryptServerText, DecryptsWhatTheServiceSends) {
    struct Case {
        const char* cipher;
        std::string plain;
    };
    const Case cases[] = {
        {"aCn2Md5y1NzuxNffmr5kFYtfkhubbkZRq7v7tzo+CBt=", R"({"title":"列表","v":1})"},
        {"clheLYdpEaQirfPk3BDx/Q==", "ok\xEF\xBF\xBD\xEF\xBF\xBD" "end"},  // invalid UTF-8 replaced
        {"Eyy2G/bKxcMiKFPNi1a1gtkyimERGA3kTgiquw3rHhN=", "0123456789abcdef"},  // a whole block of padding
    };
    for (const auto& c : cases) EXPECT_EQ(decrypt_server_text(c.cipher, kPassphrase), c.plain) << c.cipher;

    ScopedEnv env("PLOVIN_SERVER_TEXT_PASSPHRASE", kPassphrase);
    // Without a second argument the pass phrase comes from the environment variable set above.
    EXPECT_EQ(decrypt_server_text(cases[0].cipher), cases[0].plain);
}

// The service's side: the same vectors come out, and what it writes reads back.
TEST(EncryptServerText, WritesWhatDecryptReads) {
    EXPECT_EQ(encrypt_server_text(R"({"title":"列表","v":1})", kPassphrase), "aCn2Md5y1NzuxNffmr5kFYtfkhubbkZRq7v7tzo+CBt=");
    EXPECT_EQ(encrypt_server_text("0123456789abcdef", kPassphrase), "Eyy2G/bKxcMiKFPNi1a1gtkyimERGA3kTgiquw3rHhN=");
    // The long text has 4000 + 3 bytes in UTF-8, so it spans many blocks and ends 3 bytes into the
    // last one.
    for (const std::string& plain : {std::string(), std::string("x"), std::string(4000, 'q') + "尾"}) {
        auto cipher = encrypt_server_text(plain, kPassphrase);
        // Has to be an ASSERT, since the next lines dereference the result.
        ASSERT_TRUE(cipher) << cipher.error();
        EXPECT_EQ(decrypt_server_text(*cipher, kPassphrase), plain) << plain.size();
        // This phrase differs only in case, so the key is the same and the IV is not. In CBC that
        // changes just the first 16 bytes of the plain text.
        EXPECT_NE(decrypt_server_text(*cipher, "abcxyz1234"), plain) << "another pass phrase reads it";
    }
    EXPECT_EQ(encrypt_server_text("x", ""), std::unexpected(std::string("解密口令未设置")));
}

TEST(DecryptServerText, RejectsMalformedInput) {
    struct Case {
        const char* what;
        std::string cipher;
        const char* error;
    };
    // The base64 message covers text that isn't canonical; the other one covers decoded bytes that
    // are no whole number of 16-byte blocks or end in wrong padding. For the leftover bits, 'Q' is
    // 010000 and 'R' is 010001: before "==" only the top two bits carry data.
    const Case cases[] = {
        {"empty", "", "解密失败"},
        {"trailing line break", "clheLYdpEaQirfPk3BDx/Q==\n", "base64解码失败"},
        {"padding left off", "clheLYdpEaQirfPk3BDx/Q", "base64解码失败"},
        {"inner blank", "clheLYdpEaQi rfPk3BDx/Q==", "base64解码失败"},
        {"url alphabet", "clheLYdpEaQirfPk3BDx_Q==", "base64解码失败"},
        {"leftover bits set", "clheLYdpEaQirfPk3BDx/R==", "base64解码失败"},
        {"17 bytes", "AAAAAAAAAAAAAAAAAAAAAAA=", "解密失败"},
        {"pad byte zero", "yqSkeoThsktB3/iiSuLxZQ==", "解密失败"},
        {"pad bytes differ", "X20Qnq21ybfmh5DJs92uow==", "解密失败"},
    };
    for (const auto& c : cases) EXPECT_EQ(decrypt_server_text(c.cipher, kPassphrase), std::unexpected(std::string(c.error))) << c.what;
}

TEST(DecryptServerText, FailsCleanlyWithoutAPassphrase) {
    ScopedEnv env("PLOVIN_SERVER_TEXT_PASSPHRASE", "");
    EXPECT_EQ(decrypt_server_text("clheLYdpEaQirfPk3BDx/Q=="), std::unexpected(std::string("解密口令未设置")));
}

TEST(Base64Decode, AcceptsCanonicalText) {
    EXPECT_EQ(base64_decode(""), "");
    EXPECT_EQ(base64_decode("Zg=="), "f");
    EXPECT_EQ(base64_decode("Zm8="), "fo");
    EXPECT_EQ(base64_decode("Zm9v"), "foo");
    // The length is given because the first byte is zero, where a plain C string would end.
    EXPECT_EQ(base64_decode("AP8A"), std::string("\x00\xff\x00", 3));
    EXPECT_FALSE(base64_decode("Zh=="));  // leftover bits
    EXPECT_FALSE(base64_decode("Z==="));
    EXPECT_FALSE(base64_decode("Zm=v"));
}

TEST(FileMd5, DigestsFilesWithContent) {
    ScratchDir dir;
    spit(dir.path() / "abc.txt", "abc");
    spit(dir.path() / "empty.txt", "");
    EXPECT_EQ(file_md5(dir / "abc.txt"), "900150983cd24fb0d6963f7d28e17f72");
    // An empty file gives no digest, the same result as a missing one.
    EXPECT_EQ(file_md5(dir / "empty.txt"), std::nullopt);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(file_md5(dir / "none.txt"), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "文件不存在: " + dir / "none.txt" + "\n");
}

TEST(SystemPatchMd5Differs, OnlyTheExpectedPackageMatches) {
    ScratchDir dir;
    spit(dir.path() / "Windows6.1-KB3033929-x64.msu", "abc");
    spit(dir.path() / "other.msu", "abd");
    spit(dir.path() / "empty.msu", "");
    {
        // This is the MD5 of "abc", as in the test above, so only the file with that content can
        // match.
        ScopedEnv env("PLOVIN_SYSTEM_PATCH_MD5", "900150983cd24fb0d6963f7d28e17f72");
        EXPECT_FALSE(system_patch_md5_differs(dir / "Windows6.1-KB3033929-x64.msu"));
        EXPECT_TRUE(system_patch_md5_differs(dir / "other.msu"));
        // No digest can be had for an empty or a missing file, and both count as differing.
        EXPECT_TRUE(system_patch_md5_differs(dir / "empty.msu"));
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(system_patch_md5_differs(dir / "missing.msu"));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "文件不存在: " + dir / "missing.msu" + "\n");
    }
    ScopedEnv unset("PLOVIN_SYSTEM_PATCH_MD5", "");
    // The file that matched before now differs, so the variable has to be read again on a later
    // call and not kept from the first.
    EXPECT_TRUE(system_patch_md5_differs(dir / "Windows6.1-KB3033929-x64.msu"));
}

}  // namespace
}  // namespace plovin::tools
