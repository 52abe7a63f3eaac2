/*
 * Fetches an update package and accepts it only when it was signed by the same certificate as the
 * running manager's own signature. A run checks that signature first. It then downloads the
 * package into an owner-only temporary .p7m file and extracts the installer with the signer
 * pinned. The installer is written to a second temporary file that only its owner may execute.
 * Every failure returns nullopt, and the download is removed only when an installer was produced.
 */
#include "manager/updatecheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "manager/httpclient.h"
#include "manager/signature.h"

namespace skyrel::manager {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A new file "<dir>/skupd_XXXXXX<suffix>", mode 0600; its descriptor and path.
std::optional<std::pair<int, std::string>> makeTempFile(const std::string& dir,
                                                        const std::string& suffix) {
    // An empty directory gives no file, rather than one at the filesystem root.
    if (dir.empty()) return std::nullopt;
    std::string pattern = dir + "/" + kUpdatePrefix + "XXXXXX" + suffix;
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkostemps replaces the six X's and keeps the suffix of the given length, for example ".p7m"
    // gives "<dir>/skupd_Ab12Cd.p7m"; the file is created with mode 0600, and O_CLOEXEC keeps the
    // descriptor out of programs started later.
    int fd = mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return std::make_pair(fd, std::string(buf.data()));
}

// Adapter for httpDownload's cancel callback; a null flag never cancels.
bool cancelled(const void* arg) {
    const auto* flag = static_cast<const std::atomic<bool>*>(arg);
    return flag != nullptr && flag->load();
}

bool writeAllFd(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // Any write error ends the copy as failed; a short write continues from where it stopped.
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string updateQueryUrl(const std::string& baseUrl, const std::string& version) {
    if (baseUrl.empty()) return kLocalUpdateQuery + version;
    return baseUrl + "?os=linux&version=" + version;
}

std::optional<std::string> runUpdateCheck(const UpdateJob& job, const std::atomic<bool>* cancel) {
    // A manager that carries no valid signature of its own accepts no update.
    std::optional<std::string> ownSignature = readFile(signaturePathFor(job.referencePath));
    if (!ownSignature) return std::nullopt;
    // The manager's executable is passed as the detached content its signature must cover, so a
    // changed program fails here.
    std::optional<VerifiedSignature> own = verifySignature(*ownSignature, &job.referencePath);
    if (!own) return std::nullopt;

    auto download = makeTempFile(job.tempDir, ".p7m");
    if (!download) return std::nullopt;
    {
        // fdopen takes over the descriptor; only when it fails is the descriptor closed by hand.
        std::unique_ptr<std::FILE, FileCloser> out(fdopen(download->first, "wb"));
        if (!out) {
            ::close(download->first);
            return std::nullopt;
        }
        // fflush makes an error while writing buffered data count as a failed download.
        if (!httpDownload(updateQueryUrl(job.baseUrl, job.version), out.get(), cancelled, cancel) ||
            std::fflush(out.get()) != 0) {
            // Closes the stream before the file is removed.
            out.reset();
            ::unlink(download->second.c_str());
            return std::nullopt;
        }
    }
    std::optional<std::string> package = readFile(download->second);
    if (!package) return std::nullopt;
    // The signer certificate of the manager's own signature is the pin: a package signed by anyone
    // else gives no content.
    std::optional<std::string> content = installerFromPackage(*package, own->signerDer);
    if (!content) return std::nullopt;

    // The installer is written only from the verified content, into a file nobody else can
    // replace before it runs (owner-only mode in the sticky temporary directory).
    auto installer = makeTempFile(job.tempDir, "");
    if (!installer) return std::nullopt;
    const bool written =
        writeAllFd(installer->first, *content) && ::fchmod(installer->first, S_IRWXU) == 0;
    // Closed even when writing failed, so the descriptor never stays open; a failed close also
    // refuses the installer.
    const bool closed = ::close(installer->first) == 0;
    if (!written || !closed) {
        ::unlink(installer->second.c_str());
        return std::nullopt;
    }
    ::unlink(download->second.c_str());
    return installer->second;
}

}  // namespace skyrel::manager
