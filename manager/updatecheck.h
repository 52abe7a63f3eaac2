// The update check: asks the update endpoint for a newer installer of this manager's version,
// downloads it, and accepts it only when it is signed by the signer of the running manager.
//
// Runs on a worker thread; every failure is silent (nullopt).
#pragma once

#include <atomic>
#include <optional>
#include <string>

namespace skyrel::manager {

// The operator's update endpoint.
inline constexpr char kUpdateBaseUrl[] = "https://api.skyrel.example/skyrel2/index/autoupdate";
// Used in place of base + query when no base URL is configured.
inline constexpr char kLocalUpdateQuery[] = "http://localhost/falcrin/?os=linux&version=";
// Temporary files of the update start with this.
inline constexpr char kUpdatePrefix[] = "skupd_";
inline constexpr int kUpdateDelayMs = 30'000;

struct UpdateJob {
    // Empty: the local default query.
    std::string baseUrl;
    // Four-part version of the running manager, "1.1.0.4066".
    std::string version;
    // The running manager's executable; its signature is "<referencePath>.p7s".
    std::string referencePath;
    // Directory of the temporary files (the user's temporary directory).
    std::string tempDir;
};

// The query URL: base + "?os=linux&version=" + version, or the local default.
std::string updateQueryUrl(const std::string& baseUrl, const std::string& version);

// Runs the job. Returns the path of the extracted installer (executable by the user only) when
// the download succeeded with status 200 and its signature verifies with the same signer
// certificate as the running manager's own signature; nullopt otherwise. A package that is
// refused stays where it was downloaded. `cancel`, when set, ends a transfer early.
std::optional<std::string> runUpdateCheck(const UpdateJob& job,
                                          const std::atomic<bool>* cancel = nullptr);

}  // namespace skyrel::manager
