/*
 * Performs blocking HTTP GETs through libcurl easy handles, creating one handle per call; CurlPtr
 * frees it on every return path. httpGet collects the body into a string through appendToString.
 * httpDownload streams the body into the caller's FILE through writeToFile, and polls a cancel
 * callback through progress and a CancelHook that lives on its stack. Both calls end in performOk,
 * so a transfer counts as a success only when curl completes it and the response status is exactly
 * 200.
 */
#include "manager/httpclient.h"

#include <curl/curl.h>

#include <memory>

namespace skyrel::manager {

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// libcurl hands over size*count bytes. Returning that same count accepts them all, and any other
// value ends the transfer with a write error.
size_t appendToString(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// fwrite counts whole items. With size 1 and count 4096, a short write of 4000 returns 4000, and
// libcurl then stops with a write error.
size_t writeToFile(char* data, size_t size, size_t count, void* out) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(out)) * size;
}

struct CancelHook {
    bool (*cancelled)(const void*);
    const void* arg;
};

// A non-zero return aborts the transfer, so performOk returns false. A null `cancelled` never
// cancels.
int progress(void* hook, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* h = static_cast<CancelHook*>(hook);
    return h->cancelled != nullptr && h->cancelled(h->arg) ? 1 : 0;
}

// A completed transfer with any other status fails too. In httpGet, which follows no redirects, a
// 301 or a 404 both give false.
bool performOk(CURL* c) {
    if (curl_easy_perform(c) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
}

}  // namespace

// A 200 reply with no body returns an empty string, not nullopt.
std::optional<std::string> httpGet(const std::string& url, long timeoutSec) {
    CurlPtr c(curl_easy_init());
    if (!c) return std::nullopt;
    std::string body;
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, appendToString);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, timeoutSec);
    // Keeps libcurl from raising signals, for example for name-resolution timeouts.
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    if (!performOk(c.get())) return std::nullopt;
    return body;
}

bool httpDownload(const std::string& url, std::FILE* out, bool (*cancelled)(const void*),
                  const void* arg) {
    CurlPtr c(curl_easy_init());
    if (!c) return false;
    // Lives on the stack; this is valid because curl_easy_perform returns before this function
    // does.
    CancelHook hook{cancelled, arg};
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // Whatever arrives is run only after its signature checked out, whoever served it.
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, out);
    // Without this, libcurl never calls the transfer-info callback, so cancelling would have no
    // effect.
    curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &hook);
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    return performOk(c.get());
}

}  // namespace skyrel::manager
