/*
 * Serves the dashboard on the HTTP engine's request threads: API pages and metrics rendered from
 * the last published snapshot, plus static files from a document root. The root path is a
 * mutex-guarded global, set at start by dashboard_setDocumentRoot and copied out per request, so
 * no lock is held while a file is read. A request goes through path classification, the method
 * check and the Host check, in that order, and only then reads a file or renders the snapshot.
 * Every answer leaves through send as a single write carrying the same security headers and
 * Connection: close.
 */
#include <arpa/inet.h>
#include <civetweb.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>

#include "dashboard/dashboard_data.h"
#include "dashboard/dashboard_internal.h"
#include "falcrin_net/util/configfile.h"
#include "portability/pt_file.h"
#include "portability/pt_thread.h"

namespace {

// Both are matched against the decoded path; "/api/node.json" yields the page name "node".
constexpr std::string_view kApiPrefix = "/api/";
constexpr std::string_view kJsonSuffix = ".json";
// The pages load nothing from elsewhere, and nothing else may frame them.
constexpr const char* kSecurityHeaders =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'\r\n"
    "Connection: close\r\n";

// The path is written by dashboard_setDocumentRoot and read by document_root, possibly from
// several request threads at once.
struct Root {
    sk::pt::Mutex mutex;
    std::string path GUARDED_BY(mutex);
};

Root& root() {
    static Root r;
    return r;
}

// Returns a copy so the lock is released before the caller touches the file system.
std::string document_root() {
    sk::pt::MutexLock lock(root().mutex);
    return root().path;
}

// Content-Length always gives the body's size, even for HEAD, where the body itself is left out;
// status line, headers and body go out in one mg_write.
void send(mg_connection* c, int code, const char* reason, std::string_view type,
          std::string_view body, bool head) {
    std::string h = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: ";
    h += type;
    h += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    h += kSecurityHeaders;
    if (code == 405) h += "Allow: GET, HEAD\r\n";
    h += "\r\n";
    if (!head) h += body;
    mg_write(c, h.data(), h.size());
}

bool is_dir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Canonical absolute path with symbolic links resolved; nullopt when realpath fails, for example
// because the path does not exist.
std::optional<std::string> real_path(const std::string& p) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
    return std::string(buf);
}

}  // namespace

bool sk_dashboard_hostAllowed(std::string_view host) {
    const std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        host = host.substr(0, colon);
    }
    if (host == "localhost") return true;
    in_addr a{};
    // The length check keeps text that cannot be a dotted IPv4 address from being copied and
    // parsed.
    return host.size() < INET_ADDRSTRLEN && inet_pton(AF_INET, std::string(host).c_str(), &a) == 1;
}

const char* sk_dashboard_contentType(std::string_view path) {
    struct Type {
        std::string_view ext;
        const char* type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
    };
    // Suffix match in table order, case-sensitive: "a.HTML" falls through to octet-stream.
    for (const Type& t : kTypes) {
        if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext)
            return t.type;
    }
    return "application/octet-stream";
}

std::optional<std::string> sk_dashboard_resolveFile(const std::string& docRoot,
                                                    std::string_view uriPath) {
    // An empty root means no document root was found, so no file is ever served.
    if (docRoot.empty() || uriPath.empty() || uriPath.front() != '/') return std::nullopt;
    if (uriPath == "/") uriPath = "/index.html";
    // Segments of letters, digits, '.', '-' and '_' only, none of them empty, "." or "..".
    std::string_view rest = uriPath.substr(1);
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        // Rejects "//", a trailing "/" and dot segments; the character test below also refuses
        // '%', '\\', spaces and control bytes.
        if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
        for (char ch : seg) {
            const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                            (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == '_';
            if (!ok) return std::nullopt;
        }
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    // The prefix test compares the root plus "/" so that a root "/srv/www" does not accept
    // "/srv/www2/x"; the stat that follows refuses directories and device files.
    const auto base = real_path(docRoot);
    const auto file = real_path(docRoot + std::string(uriPath));
    // A symbolic link may lead anywhere: what counts is where the file really is.
    if (!base || !file || file->compare(0, base->size() + 1, *base + "/") != 0) return std::nullopt;
    struct stat st {};
    if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return file;
}

// "falcrin_www" is passed in before the sk_http/documentRoot lookup. An absolute result is used as
// given; a relative one is tried against the candidate directories in order, and the first that
// exists is returned in canonical form.
std::string sk_dashboard_documentRoot() {
    std::string setting = "falcrin_www";
    configFile_getString("sk_http", "documentRoot", &setting);
    if (setting.empty()) return {};
    if (setting.front() == '/') return is_dir(setting) ? setting : std::string();
    const std::string exe = sk::pt::executable_dir();
    for (const std::string& dir : {exe, exe + "../share/skyrel/", std::string(SK_SOURCE_ROOT)}) {
        if (is_dir(dir + setting)) return real_path(dir + setting).value_or(std::string());
    }
    return {};
}

// Paths that are neither API nor metrics must name an existing file before anything is written. An
// unknown path therefore returns false for any method, and the caller's 404 wins over 405 and 403.
bool sk_dashboard_serve(mg_connection* c, std::string_view path) {
    const mg_request_info* ri = mg_get_request_info(c);
    const bool api = path.substr(0, kApiPrefix.size()) == kApiPrefix;
    const bool metrics = path == "/metrics";
    std::optional<std::string> file;
    if (!api && !metrics) {
        file = sk_dashboard_resolveFile(document_root(), path);
        if (!file) return false;
    }
    const bool head = std::strcmp(ri->request_method, "HEAD") == 0;
    if (!head && std::strcmp(ri->request_method, "GET") != 0) {
        send(c, 405, "Method Not Allowed", "text/plain", "", false);
        return true;
    }
    // A request without a Host header is let through; only a header naming something other than an
    // IPv4 address or localhost gets 403.
    const char* host = mg_get_header(c, "Host");
    if (host != nullptr && !sk_dashboard_hostAllowed(host)) {
        send(c, 403, "Forbidden", "text/plain", "", head);
        return true;
    }
    if (file) {
        const auto data = sk::pt::read_file(*file);
        // A read failure also returns false with nothing written, so it ends up as a 404.
        if (!data) return false;
        send(c, 200, "OK", sk_dashboard_contentType(*file), *data, head);
        return true;
    }
    std::optional<std::string> body;
    const auto snapshot = sk_dashboard_current();
    if (metrics) {
        if (snapshot) body = sk_dashboard_metrics(*snapshot);
    } else {
        // "/api/.json" and names without the ".json" suffix are not pages and fall through to the
        // caller.
        std::string_view page = path.substr(kApiPrefix.size());
        if (page.size() <= kJsonSuffix.size() ||
            page.substr(page.size() - kJsonSuffix.size()) != kJsonSuffix)
            return false;
        page.remove_suffix(kJsonSuffix.size());
        if (snapshot) {
            body = sk_dashboard_json(*snapshot, page);
            if (!body) return false;
        } else if (!sk_dashboard_json(DashboardSnapshot{}, page)) {
            return false;
        }
    }
    if (!body) {
        send(c, 503, "Service Unavailable", "text/plain", "", head);
        return true;
    }
    send(c, 200, "OK", metrics ? "text/plain; version=0.0.4; charset=utf-8" : "application/json",
         *body, head);
    return true;
}

// Called at start; an empty path disables file serving, since sk_dashboard_resolveFile then
// refuses every path.
void dashboard_setDocumentRoot(std::string path) {
    sk::pt::MutexLock lock(root().mutex);
    root().path = std::move(path);
}
