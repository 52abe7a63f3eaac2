/*
 * Verifies a DER CMS signed-data object with OpenSSL and extracts the first signer's certificate
 * and, when the content is embedded, the signed content. verifySignature reads the buffer through
 * a memory BIO and checks every signature without building a chain to a trust anchor. It returns
 * the signer's DER so the caller can compare it with a known certificate. installerFromPackage
 * adds that comparison and hands out the content only on a match. Each OpenSSL object sits in a
 * unique_ptr with a matching deleter, so every early return frees what was allocated.
 */
#include "manager/signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <limits>
#include <memory>

namespace skyrel::manager {

namespace {

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsDeleter {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreDeleter {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct SignersDeleter {
    // CMS_get0_signers returns a new stack of borrowed certificates.
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

}  // namespace

std::optional<VerifiedSignature> verifySignature(std::string_view cms,
                                                 const std::string* detachedPath) {
    // The upper limit keeps the int cast for BIO_new_mem_buf from overflowing, and an empty buffer
    // cannot hold a signed-data object.
    if (cms.empty() || cms.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    BioPtr in(BIO_new_mem_buf(cms.data(), static_cast<int>(cms.size())));
    if (!in) return std::nullopt;
    std::unique_ptr<CMS_ContentInfo, CmsDeleter> ci(d2i_CMS_bio(in.get(), nullptr));
    // Only signed-data passes; any other CMS type is refused before verification, and the parse
    // error is cleared from OpenSSL's queue.
    if (!ci || OBJ_obj2nid(CMS_get0_type(ci.get())) != NID_pkcs7_signed) {
        ERR_clear_error();
        return std::nullopt;
    }
    BioPtr detached;
    if (detachedPath != nullptr) {
        detached.reset(BIO_new_file(detachedPath->c_str(), "rb"));
        if (!detached) {
            ERR_clear_error();
            return std::nullopt;
        }
    } else if (CMS_is_detached(ci.get()) == 1) {
        // A detached signature with no file named has nothing to verify against.
        return std::nullopt;
    }
    // The content is kept only when it is inside the object; a detached file is just checked.
    BioPtr out(detached ? nullptr : BIO_new(BIO_s_mem()));
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    if ((!detached && !out) || !store) return std::nullopt;
    // No chain to a trust anchor: the signer is pinned by comparing certificates afterwards.
    const unsigned flags = CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY;
    // An empty store is enough because CMS_NO_SIGNER_CERT_VERIFY skips chain building; CMS_BINARY
    // keeps the content bytes untranslated.
    if (CMS_verify(ci.get(), nullptr, store.get(), detached.get(), out.get(), flags) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // CMS_verify checked every signer, but only the first one's certificate is returned.
    std::unique_ptr<STACK_OF(X509), SignersDeleter> signers(CMS_get0_signers(ci.get()));
    if (!signers || sk_X509_num(signers.get()) < 1) return std::nullopt;
    X509* first = sk_X509_value(signers.get(), 0);
    unsigned char* der = nullptr;
    int len = i2d_X509(first, &der);
    if (len <= 0) return std::nullopt;
    VerifiedSignature v;
    v.signerDer.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    if (out) {
        char* data = nullptr;
        long n = BIO_get_mem_data(out.get(), &data);
        if (n > 0) v.content.assign(data, static_cast<size_t>(n));
    }
    return v;
}

std::optional<std::string> installerFromPackage(std::string_view package,
                                                std::string_view signerDer) {
    std::optional<VerifiedSignature> theirs = verifySignature(package);
    // An empty expected signer is refused, so an unset pin never matches a package.
    if (!theirs || signerDer.empty() || theirs->signerDer != signerDer) return std::nullopt;
    return std::move(theirs->content);
}

std::string signaturePathFor(const std::string& path) { return path + ".p7s"; }

}  // namespace skyrel::manager
