// Blocking HTTP GET of the manager, used by the service test and the update download.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace skyrel::manager {

inline constexpr char kUserAgent[] = "Skyrel/1.1";

// GET `url` with the user agent "Skyrel/1.1"; the body when the transfer completed with HTTP
// status 200, else nullopt. Gives up after `timeoutSec` seconds.
std::optional<std::string> httpGet(const std::string& url, long timeoutSec);

// GET `url` (redirects followed) writing the body to `out`; true when the transfer completed
// with status 200. `cancelled` is polled during the transfer and ends it when it returns true.
bool httpDownload(const std::string& url, std::FILE* out, bool (*cancelled)(const void*),
                  const void* arg);

}  // namespace skyrel::manager
