// The manager's update check: the package the update endpoint returns, and the manager's own
// detached signature beside its executable. A package may yield an installer only when it
// verifies and its signer is the manager's; the installer is then exactly the signed content.
//
// Input: first byte even, the rest is an update package checked against the pinned signer below;
// odd, the rest is the manager's detached signature of a fixed reference file.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "manager/signature.h"

namespace {

// The test signer of the seeds (made with tools/skyrel-sign make-cert; its key is not kept).
constexpr char kSignerPem[] = R"(
-----BEGIN CERTIFICATE-----
MIIBnjCCAUWgAwIBAgIUUGtr2krxIXUkhcTRO7rZ03/Y5z0wCgYIKoZIzj0EAwIw
HTEbMBkGA1UEAwwSU2t5cmVsIGZ1enogc2lnbmVyMB4XDTI2MTIxMzIxMDI1MVoX
DTM2MTIxMDIxMDI1MVowHTEbMBkGA1UEAwwSU2t5cmVsIGZ1enogc2lnbmVyMFkw
EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE88RB0d2AMJqsWx45H81FyoQA4YUDkErB
hcmU7DHv6o9stLbP+v4WFVOfeacBStOffOuAp9MgPAB7immaLQJYWKNjMGEwHQYD
VR0OBBYEFJHPnWv9S+ImaeD0qxS8bWxw8xkOMB8GA1UdIwQYMBaAFJHPnWv9S+Im
aeD0qxS8bWxw8xkOMA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgeAMAoG
CCqGSM49BAMCA0cAMEQCIAuMXRqqq/C+DqBj2+E4k9Zf9OmXfj2WCjxUJZ7br/Jg
AiACP8TpgUmXrN3Wpf3rp1EP4c4FCP/3eR33MfEe8FbtPA==
-----END CERTIFICATE-----
)";
// What its detached seed signature signs.
constexpr std::string_view kReference = "skyrelmgr fuzz reference\n";

const std::string& reference_path();
void remove_reference() { ::unlink(reference_path().c_str()); }

struct Pins {
    std::string signer_der;
    std::string reference_path;
};

const Pins& pins() {
    static const Pins p = [] {
        Pins x;
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(kSignerPem, -1), BIO_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
        unsigned char* der = nullptr;
        const int n = cert ? i2d_X509(cert.get(), &der) : -1;
        if (n <= 0) std::abort();
        x.signer_der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
        x.reference_path = "/tmp/sk_update_fuzz_reference_" + std::to_string(::getpid());
        std::ofstream(x.reference_path, std::ios::binary) << kReference;
        std::atexit(remove_reference);
        return x;
    }();
    return p;
}

const std::string& reference_path() { return pins().reference_path; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Pins& p = pins();
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        const auto installer = skyrel::manager::installerFromPackage(bytes, p.signer_der);
        if (installer) {
            const auto v = skyrel::manager::verifySignature(bytes);
            if (!v || v->signerDer != p.signer_der || v->content != *installer) std::abort();
        }
    } else {
        const auto v = skyrel::manager::verifySignature(bytes, &p.reference_path);
        if (v && (v->signerDer.empty() || !v->content.empty())) std::abort();
    }
    return 0;
}
