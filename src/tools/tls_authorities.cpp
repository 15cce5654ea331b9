/*
 * Loads certificates and revocation lists from a PEM file and feeds them to OpenSSL verification
 * on demand. Loading re-encodes certificates to DER and indexes them by subject hash; attaching
 * hooks a custom lookup into a store. When a verification finds no certificate of a subject in the
 * store, OpenSSL calls get_by_subject, which has the matching entries parsed into the store and
 * then answers from there. The bundle is not changed after loading, so threads can read it
 * together.
 */
#include "tools/tls_authorities.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace plovin::tools::tls {

namespace {

// Any stable key will do: a lookup compares the names themselves too.
unsigned long subject_key(const X509_NAME* name) {
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    // A failed hash files the name under 0; indexing and lookup both come through here, so they
    // agree on the key.
    return ok ? hash : 0;
}

int get_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    // Revocation lists are already in the store since attach, so only certificate requests are
    // served here.
    if (type != X509_LU_X509) return 0;
    const auto* bundle = static_cast<const AuthorityBundle*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    // This has to run before the store is locked below: X509_STORE_add_cert takes the same lock
    // itself.
    if (bundle == nullptr || store == nullptr || bundle->add_with_subject(store, name) == 0) return 0;
    // The answer names the store's own certificate without holding a
    // reference, as the library's own lookups answer: the caller takes its
    // reference from it.
    if (X509_STORE_lock(store) != 1) return 0;
    X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* cert = held ? X509_OBJECT_get0_X509(held) : nullptr;
    X509_STORE_unlock(store);
    if (cert == nullptr || X509_OBJECT_set1_X509(ret, cert) != 1) return 0;
    X509_free(cert);  // the reference set1 took: the store keeps the certificate
    return 1;
}

// Made once, never freed: stores of any thread may still use it at exit.
X509_LOOKUP_METHOD* lookup_method() {
    static X509_LOOKUP_METHOD* const method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("plovin authority bundle");
        if (m != nullptr) X509_LOOKUP_meth_set_get_by_subject(m, get_by_subject);
        return m;
    }();
    return method;
}

}  // namespace

std::expected<std::shared_ptr<const AuthorityBundle>, std::string> AuthorityBundle::load(const std::string& path) {
    BIO* in = BIO_new_file(path.c_str(), "r");
    if (in == nullptr) {
        // OpenSSL's error queue belongs to the thread, and SSL_get_error consults it; an entry
        // left here could be taken for a failure of a later connection.
        ERR_clear_error();
        return std::unexpected("cannot read the authority bundle " + path);
    }
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio_ex(in, nullptr, nullptr, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (infos == nullptr) {
        ERR_clear_error();
        return std::unexpected("the authority bundle " + path + " is not PEM");
    }
    // The constructor is private, which rules out make_shared. From here on the destructor
    // releases the collected revocation lists on early returns too.
    std::shared_ptr<AuthorityBundle> bundle(new AuthorityBundle());
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) {
            unsigned char* der = nullptr;
            // The AUX form keeps the trust settings that plain i2d_X509 would drop. With der null,
            // OpenSSL allocates the buffer, hence the free below.
            const int size = i2d_X509_AUX(info->x509, &der);
            if (size > 0) {
                // The index is taken before the append, so it is the position the encoding is
                // about to get: the first certificate is filed as 0.
                bundle->by_subject_.emplace(subject_key(X509_get_subject_name(info->x509)), bundle->encoded_.size());
                bundle->encoded_.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
            }
            OPENSSL_free(der);
        }
        // The extra reference keeps the list alive when the parsed infos are freed below; the
        // destructor gives it back.
        if (info->crl != nullptr && X509_CRL_up_ref(info->crl) == 1) bundle->crls_.push_back(info->crl);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    if (bundle->encoded_.empty() && bundle->crls_.empty())
        return std::unexpected("no certificate in the authority bundle " + path);
    return bundle;
}

AuthorityBundle::~AuthorityBundle() {
    for (X509_CRL* crl : crls_) X509_CRL_free(crl);
}

bool AuthorityBundle::attach(X509_STORE* store) const {
    X509_LOOKUP_METHOD* method = lookup_method();
    X509_LOOKUP* lookup = method ? X509_STORE_add_lookup(store, method) : nullptr;
    if (lookup == nullptr) return false;
    // The store gets a bare pointer and no share of ownership. The const_cast only satisfies the C
    // signature, as the callback reads the bundle as const. A store keeps one lookup per method,
    // so attaching another bundle to it replaces this pointer.
    X509_LOOKUP_set_method_data(lookup, const_cast<AuthorityBundle*>(this));
    for (X509_CRL* crl : crls_)
        if (X509_STORE_add_crl(store, crl) != 1) return false;
    return true;
}

std::size_t AuthorityBundle::add_with_subject(X509_STORE* store, const X509_NAME* name) const {
    const auto [first, last] = by_subject_.equal_range(subject_key(name));
    std::size_t added = 0;
    for (auto it = first; it != last; ++it) {
        const std::string& der = encoded_[it->second];
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509_AUX(nullptr, &p, static_cast<long>(der.size()));
        if (cert == nullptr) continue;
        // Different subjects can share a hash, so the names decide. Adding a certificate the store
        // already holds also succeeds and is counted.
        if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0 && X509_STORE_add_cert(store, cert) == 1) ++added;
        // The store took its own reference when adding, so this drops only the parser's.
        X509_free(cert);
    }
    ERR_clear_error();
    return added;
}

}  // namespace plovin::tools::tls
