/*
 * Checks that a bundle of certificate authorities, loaded from a PEM file and attached to an
 * OpenSSL store, makes the right server certificates verify and leaves no certificate object
 * behind. The fixture generates three authorities and writes two of them to the bundle file. The
 * tests load that file, verify leaf certificates through `verifies`, and compare a process-wide
 * count of live X509 objects before and after.
 */
#include "tools/tls_authorities.hpp"

#include <gtest/gtest.h>

#include "devkit/common/test_ca.hpp"
#include "support/scratch_dir.hpp"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace plovin::tools::tls {
namespace {

namespace fs = std::filesystem;

// Every certificate object the library makes or frees, counted: a lookup
// that keeps a reference too many, or one too few, shows here.
std::atomic<long> live_certificates{0};

// OpenSSL runs this when an X509 object is created and `count_free` when one is destroyed. Taking
// or dropping a reference does not change the count by itself; a leaked reference shows as an
// object that is never destroyed.
void count_new(void*, void*, CRYPTO_EX_DATA*, int, long, void*) { ++live_certificates; }
void count_free(void*, void*, CRYPTO_EX_DATA*, int, long, void*) { --live_certificates; }

struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Cert = std::unique_ptr<X509, CertFree>;

// Reads the first certificate of a PEM file. The result is empty if the file cannot be opened or
// holds no readable certificate, so callers must check it before use.
Cert read_cert(const fs::path& pem) {
    FILE* f = std::fopen(pem.c_str(), "r");
    if (f == nullptr) return nullptr;
    Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

// Verifies `leaf` against a fresh store that trusts `bundle` only.
bool verifies(const AuthorityBundle& bundle, X509* leaf) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // The chain stops at the first step that fails, so a failed allocation gives false and is not
    // dereferenced. No extra certificates are passed to the context (the nullptr), so the issuer
    // has to come from the store.
    bool ok = store && ctx && bundle.attach(store) && X509_STORE_CTX_init(ctx, store, leaf, nullptr) == 1 &&
              X509_verify_cert(ctx) == 1;
    // The context refers to the store, so it goes first. Both calls accept null, which covers a
    // failed allocation above.
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
}

class AuthorityBundleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Registers the counting callbacks before the first fixture makes or reads a certificate,
        // so that creations and destructions are counted in pairs.
        CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, count_new, nullptr, count_free);
    }

    void SetUp() override {
        // Every test authority has the same subject name: the bundle holds
        // two authorities of one name, and a third one stays out.
        for (const char* name : {"first", "second", "outside"}) {
            auto made = devkit::make_test_certificates(dir_.path() / name);
            ASSERT_TRUE(made) << made.error();
            certs_.push_back(*made);
        }
        bundle_file_ = dir_.path() / "bundle.pem";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a test loads it. The plain text line ahead of the first certificate
        // checks that the loader skips what lies outside the PEM blocks.
        std::ofstream(bundle_file_, std::ios::binary)
            << "Authorities of the test\n" << testing::slurp(certs_[0].ca_cert) << testing::slurp(certs_[1].ca_cert);
    }

    testing::ScratchDir dir_;
    std::vector<devkit::TestCertificates> certs_;
    fs::path bundle_file_;
};

TEST_F(AuthorityBundleTest, TrustsEveryAuthorityOfTheBundleAndNoOther) {
    auto bundle = AuthorityBundle::load(bundle_file_.string());
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ((*bundle)->certificates(), 2u);
    struct Case {
        std::size_t signer;
        bool trusted;
    };
    // Signer 2 has the same subject name as the two trusted ones, so a match by name alone would
    // not be enough to tell it apart.
    for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}}) {
        Cert leaf = read_cert(certs_[c.signer].server_cert);
        ASSERT_TRUE(leaf);
        EXPECT_EQ(verifies(**bundle, leaf.get()), c.trusted) << "server certificate of authority " << c.signer;
    }
}

TEST_F(AuthorityBundleTest, VerificationsLeaveNoCertificateBehind) {
    auto bundle = AuthorityBundle::load(bundle_file_.string());
    ASSERT_TRUE(bundle) << bundle.error();
    Cert leaf = read_cert(certs_[1].server_cert);
    ASSERT_TRUE(leaf);
    // Taken after the bundle and the leaf are loaded, so their own objects belong to the baseline
    // and only what verification adds is measured.
    const long before = live_certificates.load();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(verifies(**bundle, leaf.get())) << "round " << i;
    EXPECT_EQ(live_certificates.load(), before);

    // One store asked again and again keeps what it was given once.
    X509_STORE* store = X509_STORE_new();
    ASSERT_TRUE((*bundle)->attach(store));
    for (int i = 0; i < 20; ++i) {
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        ASSERT_EQ(X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr), 1);
        EXPECT_EQ(X509_verify_cert(ctx), 1);
        X509_STORE_CTX_free(ctx);
    }
    // The store may hold up to two more objects while it lives, one for each authority in the
    // bundle, however often it is asked. Once it is freed the count must be back at the baseline.
    EXPECT_LE(live_certificates.load(), before + 2);
    X509_STORE_free(store);
    EXPECT_EQ(live_certificates.load(), before);
}

TEST_F(AuthorityBundleTest, RefusesFilesWithoutAuthorities) {
    std::ofstream(dir_.path() / "empty.pem") << "";
    std::ofstream(dir_.path() / "text.pem") << "no certificate here\n";
    // The PEM markers are well formed but the body is no certificate, so finding a block is not
    // enough for a load to succeed. "missing.pem" in the list below is never created.
    std::ofstream(dir_.path() / "broken.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    for (const char* name : {"empty.pem", "text.pem", "broken.pem", "missing.pem"}) {
        EXPECT_FALSE(AuthorityBundle::load((dir_.path() / name).string())) << name;
    }
}

}  // namespace
}  // namespace plovin::tools::tls
