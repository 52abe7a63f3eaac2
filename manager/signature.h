// CMS (PKCS #7) signatures of the manager and of update packages.
//
// The running manager carries a detached signature of its executable beside it ("<path>.p7s",
// DER). An update package is a DER CMS signed-data object with the installer inside. Both are
// made by tools/skyrel-sign.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skyrel::manager {

struct VerifiedSignature {
    // DER of the first signer's certificate, taken from the signature's own certificates.
    std::string signerDer;
    // The signed content (empty for a detached signature).
    std::string content;
};

// Verifies the DER CMS signed-data `cms` cryptographically: every signer's signature over the
// content and its signed attributes. The signer certificate is not chained to any trust store:
// the caller compares it with a known one. For a detached signature `detachedPath` names the
// signed file. nullopt when the object does not parse, carries no signer certificate, or any
// signature does not verify.
std::optional<VerifiedSignature> verifySignature(std::string_view cms,
                                                 const std::string* detachedPath = nullptr);

// The installer inside the update package `package`: its content when the package verifies
// (verifySignature) and its first signer is the certificate `signerDer` (DER), the signer of
// the running manager; nullopt otherwise.
std::optional<std::string> installerFromPackage(std::string_view package,
                                                std::string_view signerDer);

// The path of the detached signature of the executable at `path`.
std::string signaturePathFor(const std::string& path);

}  // namespace skyrel::manager
