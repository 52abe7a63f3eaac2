// Backend web client: request routine, call bodies, answer parsing, user agent.
#include "falcrin_net/api/sk_backend.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pugixml.hpp>

#include "falcrin_net/api/sk_backend_internal.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/util/configfile.h"
#include "portability/pt_file.h"
#include "portability/pt_thread.h"

namespace {

// Bound to the module name by sk_backend_initLog. Every SK_LOG call in this file reports through
// it.
sk_log_info log_handle;

constexpr const char* kModule = "sk_api";
// Used when the timeoutMs key cannot be read or holds zero or a negative value.
constexpr int32_t kDefaultTimeoutMs = 30000;
// In seconds. The connectivity check multiplies it by 1000 because CURLOPT_TIMEOUT_MS takes
// milliseconds, so 10 becomes 10000.
constexpr long kConnectivityTimeoutS = 10;
constexpr std::size_t kUserAgentMax = 255;

// libcurl, loaded at run time. Its shared library pulls in libraries for protocols the node
// never speaks (directory access, media streaming), one of which initialises a whole TLS stack
// and its token modules as it is loaded, about 1 MiB resident in every node. Loaded here, with
// that initialisation switched off for the load only (those libraries initialise themselves when
// they are really used), the node keeps that memory.
struct CurlLibrary {
    // Each pointer has the exact type of the libcurl function it replaces, so calls through it are
    // type-checked like direct calls. All of them stay null until curl_library resolves them.
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
};

constexpr const char* kCurlLibrary = "libcurl.so.4";
// Set only around the dlopen below, and only when the process has not already set it.
constexpr const char* kNoImplicitTlsInit = "GNUTLS_NO_IMPLICIT_INIT";

// Casts the dlsym result to the wanted function-pointer type and reports whether the symbol was
// found.
template <typename F>
bool resolve(void* lib, const char* name, F* out) {
    *out = reinterpret_cast<F>(dlsym(lib, name));
    return *out != nullptr;
}

// nullptr when the library or one of its functions is missing (logged once).
const CurlLibrary* curl_library() {
    // The static initialiser runs once, even with several threads calling. A failed load is never
    // retried: every later call returns the same nullptr.
    static const CurlLibrary* loaded = []() -> const CurlLibrary* {
        // set is true only when the variable was absent. The setenv does not overwrite, and the
        // unsetenv removes only what was added here, so a value the process chose itself survives.
        const bool set = std::getenv(kNoImplicitTlsInit) == nullptr;
        if (set) setenv(kNoImplicitTlsInit, "1", 0);
        // RTLD_NOW binds every symbol at load time, so a broken library fails here rather than on
        // a later call. RTLD_LOCAL keeps libcurl's symbols out of the global namespace, so dlsym
        // on this handle is the only way to reach them.
        void* lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
        if (set) unsetenv(kNoImplicitTlsInit);
        // Static so the returned pointer stays valid for the life of the process. The || chain
        // stops at the first missing function and takes the error branch.
        static CurlLibrary api;
        if (lib == nullptr || !resolve(lib, "curl_global_init", &api.global_init) ||
            !resolve(lib, "curl_easy_init", &api.easy_init) ||
            !resolve(lib, "curl_easy_setopt", &api.easy_setopt) ||
            !resolve(lib, "curl_easy_perform", &api.easy_perform) ||
            !resolve(lib, "curl_easy_strerror", &api.easy_strerror) ||
            !resolve(lib, "curl_easy_cleanup", &api.easy_cleanup)) {
            // dlerror gives the message of whichever dlopen or dlsym call failed last.
            SK_LOG(&log_handle, kLogErr, "Cannot load %s: %s", kCurlLibrary, dlerror());
            return nullptr;
        }
        // Runs once, before any easy handle can exist, because new_handle reaches easy_init only
        // through this loader.
        api.global_init(CURL_GLOBAL_DEFAULT);
        return &api;
    }();
    return loaded;
}

struct CurlDeleter {
    // unique_ptr never calls its deleter for a null pointer. A non-null handle could only have
    // come from a loaded library, so curl_library() is non-null here.
    void operator()(CURL* c) const { curl_library()->easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

CurlHandle new_handle() {
    const CurlLibrary* curl = curl_library();
    // A null handle covers both a missing library and a failed easy_init, so callers check a
    // single condition.
    return CurlHandle(curl != nullptr ? curl->easy_init() : nullptr);
}

// The response buffer grows by exactly what arrived; std::string keeps the terminating zero.
size_t write_callback(char* data, size_t size, size_t count, void* user) {
    auto* out = static_cast<std::string*>(user);
    out->append(data, size * count);
    return size * count;
}

// Claims every byte as handled so the transfer runs to the end while nothing is kept.
size_t discard_callback(char*, size_t size, size_t count, void*) { return size * count; }

bool verify_peer() {
    // Starts at 1, so a missing key keeps verification on. Any nonzero value also turns it on.
    int32_t v = 1;
    configFile_getInt(kModule, "verifyPeer", &v);
    return v != 0;
}

long timeout_ms() {
    int32_t v = kDefaultTimeoutMs;
    // A nonzero return means the key could not be read. For example, a missing key or timeoutMs=0
    // both give 30000.
    if (configFile_getInt(kModule, "timeoutMs", &v) != 0 || v <= 0) v = kDefaultTimeoutMs;
    return v;
}

std::string config_or(const char* key, const char* fallback) {
    std::string value;
    // A nonzero return means the key could not be read, so the compiled-in default is used
    // instead.
    if (configFile_getString(kModule, key, &value) != 0) value = fallback;
    return value;
}

// The mutex is needed because sk_backend_setLoggedInUser and sk_backend_userAgent may run on
// different threads.
struct LoggedInUser {
    sk::pt::Mutex mutex;
    std::string id GUARDED_BY(mutex);
};

// Never destroyed: a report or a session check that stop left running may still ask for it while
// the process exits.
LoggedInUser& logged_in() {
    static auto* user = new LoggedInUser;
    return *user;
}

const std::string& system_description() {
    // Built on first use, from /etc/os-release and uname. Later changes to either are not seen.
    static const std::string text = [] {
        std::string os_release;
        if (auto data = sk::pt::read_file("/etc/os-release")) os_release = std::move(*data);
        struct utsname u {};
        // If uname fails, the machine string is empty and contains no "64", so the text ends in ",
        // 32-bit".
        if (uname(&u) != 0) return sk_backend_describeSystem(os_release, "Linux", "", "");
        return sk_backend_describeSystem(os_release, u.sysname, u.release, u.machine);
    }();
    return text;
}

// The element itself when the document element has that name, else its first descendant of
// that name.
pugi::xml_node find_element(const pugi::xml_document& doc, const char* name) {
    // An empty node when the document has no element at all, for example after an empty body.
    pugi::xml_node root = doc.document_element();
    if (!root) return {};
    if (std::string_view(root.name()) == name) return root;
    // find_node searches the descendants depth-first and returns the first match in document
    // order.
    return root.find_node([name](pugi::xml_node n) {
        return n.type() == pugi::node_element && std::string_view(n.name()) == name;
    });
}

std::string element_text(const pugi::xml_document& doc, const char* name) {
    pugi::xml_node n = find_element(doc, name);
    // A missing element and an empty element both give an empty string.
    return n ? std::string(n.text().get()) : std::string();
}

std::string child_text(pugi::xml_node parent, const char* name) {
    return std::string(parent.child(name).text().get());
}

int element_int(const pugi::xml_document& doc, const char* name) {
    // A missing or non-numeric element gives 0.
    return find_element(doc, name).text().as_int(0);
}

bool parse(pugi::xml_document* doc, std::string_view body) {
    // Reads the bytes as UTF-8 with the default flags. Any parse error gives false.
    return static_cast<bool>(
        doc->load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8));
}

int post(const std::string& url, const std::string& body, std::string* answer) {
    std::string local;
    // With a null answer, the body goes into local and is dropped. Every nonzero curl code
    // collapses to kBackendFailed.
    int rc = sk_backend_request(url, body, answer != nullptr ? answer : &local);
    return rc == 0 ? kBackendOk : kBackendFailed;
}

// Fields of a form body: name, value; values are escaped, names are the call's own.
struct Field {
    // Names are inserted without escaping, so they must be plain literals.
    const char* name;
    std::string_view value;
};

// Joins the fields with '&' and escapes only the values. For example, {{"a","x y"},{"b","1"}}
// gives "a=x%20y&b=1".
std::string form(std::initializer_list<Field> fields) {
    std::string out;
    for (const Field& f : fields) {
        if (!out.empty()) out += '&';
        out += f.name;
        out += '=';
        out += sk_backend_escape(f.value);
    }
    return out;
}

}  // namespace

void sk_backend_initLog() { sk_log_initLog(&log_handle, kModule); }

// Forces the one-time load. It returns true only when the library opened and all six functions
// resolved.
bool sk_backend_loadLibrary() { return curl_library() != nullptr; }

// --- The request routine

int sk_backend_request_opts(const std::string& url, const std::string* body, std::string* response,
                            long timeout, bool discard) {
    // Cleared first, so an early return also leaves an empty response.
    if (response != nullptr) response->clear();
    CurlHandle curl = new_handle();
    if (!curl) {
        SK_LOG(&log_handle, kLogErr, "curl_easy_init() failed");
        // Returned as a curl code so callers handle it like any other transfer failure.
        return CURLE_FAILED_INIT;
    }
    // Built for each request, so a change of logged-in user shows from the next call on.
    std::string user_agent = sk_backend_userAgent();
    CURL* c = curl.get();
    // The local variable carries the libcurl function's name so the option lines below read like
    // ordinary libcurl code.
    const auto curl_easy_setopt = curl_library()->easy_setopt;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (body != nullptr) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl reads this buffer during perform. The caller holds body for the whole call, so
        // it stays valid.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
        // The explicit size stops libcurl from measuring the body with strlen.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
    bool verify = verify_peer();
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    // Value 2 makes libcurl check that the certificate matches the host name. A verifyPeer of 0
    // turns off both checks together.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    // Calls run on several threads; signals cannot be used to time them out.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Limits the whole transfer, including connecting.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout);
    // No WRITEDATA is set here, which is why the connectivity check may pass a null response.
    if (discard) {
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_callback);
    } else {
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_callback);
        // When discard is false, response must be non-null, because write_callback appends to it.
        curl_easy_setopt(c, CURLOPT_WRITEDATA, response);
    }
    CURLcode rc = curl_library()->easy_perform(c);
    if (rc != CURLE_OK) {
        // The URL names only the call; bodies (passwords, session keys) are never logged.
        SK_LOG(&log_handle, kLogErr, "curl_easy_perform(%s) failed: %s", url.c_str(),
               curl_library()->easy_strerror(rc));
        // Drops any partial data, so an interrupted transfer never reaches a parser.
        if (response != nullptr) response->clear();
    }
    // 0 is CURLE_OK. Callers compare against that.
    return static_cast<int>(rc);
}

int sk_backend_request(const std::string& url, const std::string& body, std::string* response) {
    // Always a POST with the configured timeout, and the answer is kept.
    return sk_backend_request_opts(url, &body, response, timeout_ms(), false);
}

std::string sk_backend_metadataUrl(std::string_view path) {
    // Base and path are joined with no separator added. The stat calls pass paths such as
    // "download_stats.php" without a leading '/', so statBaseUrl must end in one.
    std::string url = config_or("metadataBaseUrl", kBackendDefaultMetadataBaseUrl);
    url.append(path);
    return url;
}

std::string sk_backend_statUrl(std::string_view path) {
    std::string url = config_or("statBaseUrl", kBackendDefaultStatBaseUrl);
    url.append(path);
    return url;
}

// --- User agent

void sk_backend_setLoggedInUser(std::string_view user_id) {
    LoggedInUser& u = logged_in();
    sk::pt::MutexLock lock(u.mutex);
    u.id.assign(user_id);
}

std::string sk_backend_userAgent() {
    std::string user;
    {
        LoggedInUser& u = logged_in();
        sk::pt::MutexLock lock(u.mutex);
        // The id is copied under the lock, and the formatting below runs without holding it.
        user = u.id;
    }
    char head[64];
    std::string agent;
    if (user.empty()) {
        // Without a user, the build number ends the version and a space follows. With a user, a
        // dot and the id follow instead, then the space.
        std::snprintf(head, sizeof head, "Skyrel/1.1.%d ", kBackendBuildNumber);
        agent = head;
    } else {
        std::snprintf(head, sizeof head, "Skyrel/1.1.%d.", kBackendBuildNumber);
        agent = head + user + " ";
    }
    agent += system_description();
    // A header line: no control characters may reach it.
    std::erase_if(agent,
                  [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; });
    // The cap applies after stripping, so it counts only the characters that were kept.
    if (agent.size() > kUserAgentMax) agent.resize(kUserAgentMax);
    return agent;
}

std::string sk_backend_describeSystem(std::string_view os_release_text, std::string_view sysname,
                                      std::string_view release, std::string_view machine) {
    std::string pretty;
    std::size_t pos = 0;
    // Every PRETTY_NAME line overwrites pretty, so the last one in the text wins.
    while (pos < os_release_text.size()) {
        std::size_t end = os_release_text.find('\n', pos);
        if (end == std::string_view::npos) end = os_release_text.size();
        std::string_view line = os_release_text.substr(pos, end - pos);
        // Moves past the newline. A last line with no newline sets pos past the end and ends the
        // loop.
        pos = end + 1;
        constexpr std::string_view kKey = "PRETTY_NAME=";
        if (!line.starts_with(kKey)) continue;
        line.remove_prefix(kKey.size());
        // Quotes are removed only when the same quote opens and closes the value. For example, "My
        // OS 2" in double quotes becomes My OS 2, while a value opening with ' and closing with "
        // is kept as it is.
        if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
            line.back() == line.front()) {
            line = line.substr(1, line.size() - 2);
        }
        pretty.assign(line);
    }
    // Used when there is no PRETTY_NAME line or its value is empty.
    if (pretty.empty()) pretty = "Linux";
    std::string out = pretty;
    out += " (";
    out += sysname.empty() ? std::string_view("Linux") : sysname;
    if (!release.empty()) {
        out += ' ';
        out += release;
    }
    out += ')';
    // A substring test. For example, x86_64 and aarch64 give 64-bit, and armv7l gives 32-bit. So
    // ("", "Linux", "6.1", "x86_64") gives "Linux (Linux 6.1), 64-bit".
    bool is64 = machine.find("64") != std::string_view::npos;
    out += is64 ? ", 64-bit" : ", 32-bit";
    return out;
}

// --- Answers

sk_backend_loginAnswer sk_backend_parseLogin(std::string_view body) {
    sk_backend_loginAnswer answer;
    pugi::xml_document doc;
    // A body that does not parse returns the answer exactly as default-constructed.
    if (!parse(&doc, body)) return answer;
    // An error_root anywhere in the document wins, even if an access_root is also present.
    if (find_element(doc, "error_root")) {
        answer.result = kBackendRefused;
        return answer;
    }
    pugi::xml_node access = find_element(doc, "access_root");
    // Neither element was found, so the default answer is returned unchanged.
    if (!access) return answer;
    answer.result = kBackendOk;
    answer.session.session_key = child_text(access, "session_key");
    answer.session.user_id = child_text(access, "user_id");
    answer.session.gender = child_text(access, "user_sex");
    answer.session.age = child_text(access, "user_age");
    answer.session.rights = child_text(access, "rights");
    return answer;
}

int sk_backend_parseAuth(std::string_view body) {
    pugi::xml_document doc;
    // A parse failure gives kBackendFailed, which callers can tell apart from a refusal by the
    // backend.
    if (!parse(&doc, body)) return kBackendFailed;
    return find_element(doc, "error_root") ? kBackendRefused : kBackendOk;
}

sk_backend_preMovieAnswer sk_backend_parsePreMovie(std::string_view body) {
    sk_backend_preMovieAnswer answer;
    // Skips any bytes before the XML declaration. If there is no declaration, the whole body is
    // parsed.
    std::size_t start = body.find("<?xml");
    if (start != std::string_view::npos) body.remove_prefix(start);
    pugi::xml_document doc;
    if (!parse(&doc, body)) return answer;
    // Set as soon as the XML parses, even when every element is missing. The fields are then empty
    // strings or 0.
    answer.parsed = true;
    answer.playlist = element_text(doc, "playlist");
    answer.movie = element_text(doc, "movie");
    answer.key = element_text(doc, "key");
    answer.crid = element_text(doc, "crid");
    answer.pause_ad = element_text(doc, "pauseAd");
    answer.user_rated = element_int(doc, "user_rated");
    answer.payment = element_int(doc, "payment");
    answer.price = element_int(doc, "price");
    return answer;
}

sk_backend_orderAnswer sk_backend_parseOrder(std::string_view body) {
    sk_backend_orderAnswer answer;
    pugi::xml_document doc;
    if (!parse(&doc, body)) return answer;
    answer.parsed = true;
    answer.status = element_text(doc, "status");
    answer.reference = element_text(doc, "reference");
    return answer;
}

bool sk_backend_parseContentList(std::string_view body, std::vector<std::string>* crids) {
    // Cleared first, so a false return always leaves an empty list.
    crids->clear();
    pugi::xml_document doc;
    if (!parse(&doc, body)) return false;
    pugi::xml_node list = find_element(doc, "crid_list");
    if (!list) return false;
    for (pugi::xml_node c : list.children("crid")) {
        std::string text = c.text().get();
        // Empty crid elements are skipped.
        if (!text.empty()) crids->push_back(std::move(text));
    }
    // Also true, with an empty list, when crid_list has no crid children.
    return true;
}

// --- Bodies

std::string sk_backend_escape(std::string_view value) {
    // Keeps letters, digits and the listed punctuation, and writes every other byte as %XX in
    // upper-case hex. For example, "a b&c" gives "a%20b%26c", and the two UTF-8 bytes of é give
    // %C3%A9. Because '&', '=' and '+' are escaped, a value cannot split or extend a field.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        auto u = static_cast<unsigned char>(ch);
        bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                    std::string_view("-._~:/@,;!*()$'").find(ch) != std::string_view::npos;
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

std::string sk_backend_loginBody(std::string_view username, std::string_view password) {
    // The login and auth bodies always send location SE. The pre-movie body uses the session's
    // location instead.
    return form({{"username", username}, {"password", password}, {"location", "SE"}});
}

std::string sk_backend_authBody(const sk_backend_session& s) {
    return form({{"id", s.user_id}, {"session", s.session_key}, {"location", "SE"}});
}

std::string sk_backend_preMovieBody(const sk_backend_session& s,
                                    const sk_backend_preMovieRequest& r) {
    // The media prefix is joined before escaping, so any separators in it are escaped with the
    // rest.
    std::string black = r.media_prefix + "black.avi";
    std::string pause = r.media_prefix + "pause.flv";
    return form({{"crid", r.crid},
                 {"movie", r.movie},
                 {"id", s.user_id},
                 {"rights", s.rights},
                 {"location", s.location},
                 {"gender", s.gender},
                 {"age", s.age},
                 {"session", s.session_key},
                 {"url", r.watch_url},
                 {"black", black},
                 {"p", pause}});
}

std::string sk_backend_paymentBody(const sk_backend_session& s, std::string_view movie_id,
                                   std::string_view crid) {
    return form({{"userid", s.user_id},
                 {"sessionid", s.session_key},
                 {"movieid", movie_id},
                 {"cridid", crid}});
}

std::string sk_backend_profileBody(std::string_view query, const sk_backend_session& s) {
    // The query is copied in as it is, without escaping, so it must already be form-encoded.
    std::string out(query);
    out += '&';
    out += form({{"age", s.age}, {"rights", s.rights}});
    return out;
}

std::string sk_backend_saveMovieTimeBody(std::string_view crid, std::string_view movie,
                                         std::string_view time, std::string_view user_id) {
    return form({{"crid", crid}, {"movie", movie}, {"time", time}, {"id", user_id}});
}

std::string sk_backend_ratingBody(std::string_view user_id, std::string_view movie,
                                  std::string_view rating) {
    return form({{"id", user_id}, {"movie", movie}, {"rating", rating}});
}

std::string sk_backend_downloadBody(const sk_backend_downloadStats& s) {
    // Field holds string_views, so the numbers are first turned into named strings that stay alive
    // while form reads them.
    std::string total = std::to_string(s.total_content_size);
    std::string bs = std::to_string(s.bs_count);
    std::string rn = std::to_string(s.rn_count);
    std::string me = std::to_string(s.me_count);
    std::string r100 = std::to_string(s.rncount_100);
    std::string r75 = std::to_string(s.rncount_75);
    std::string r50 = std::to_string(s.rncount_50);
    std::string r25 = std::to_string(s.rncount_25);
    std::string rev = std::to_string(kBackendBuildNumber);
    return form({{"crid", s.crid},
                 {"totalContentSize", total},
                 {"bs_count", bs},
                 {"rn_count", rn},
                 {"me_count", me},
                 {"rncount_100", r100},
                 {"rncount_75", r75},
                 {"rncount_50", r50},
                 {"rncount_25", r25},
                 {"revision", rev}});
}

std::string sk_backend_playerBody(const sk_backend_playerStats& s) {
    return form({{"userid", s.user_id},
                 {"action", s.action},
                 {"fromtime", s.from_time},
                 {"totime", s.to_time},
                 {"totaltime", s.total_time},
                 {"movie", s.movie},
                 {"crid", s.crid},
                 {"sessionkey", s.session_key},
                 {"boxid", s.box_id},
                 {"ctxid", s.ctx_id}});
}

std::string sk_backend_routerBody(const sk_backend_routerStats& s) {
    std::string rev = std::to_string(kBackendBuildNumber);
    // Rendered with to_string. Booleans become 0 or 1.
    std::string unnated = std::to_string(s.is_unnated);
    std::string upnped = std::to_string(s.is_upnped);
    return form({{"boxid", s.box_id},
                 {"revision", rev},
                 {"is_unnated", unnated},
                 {"is_upnped", upnped},
                 {"model_name", s.model_name},
                 {"model_num", s.model_num},
                 {"manufacturer", s.manufacturer},
                 {"major", s.major},
                 {"minor", s.minor}});
}

std::string sk_backend_uptimeBody(const sk_backend_uptimeStats& s) {
    std::string upc = std::to_string(s.upc);
    std::string downc = std::to_string(s.downc);
    std::string upb = std::to_string(s.upb);
    std::string downb = std::to_string(s.downb);
    std::string interval = std::to_string(s.interval);
    std::string rev = std::to_string(kBackendBuildNumber);
    std::string unnated = std::to_string(s.is_unnated);
    std::string in_conn = std::to_string(s.in_conn);
    std::string out_conn = std::to_string(s.out_conn);
    return form({{"boxid", s.box_id},
                 {"upc", upc},
                 {"downc", downc},
                 {"upb", upb},
                 {"downb", downb},
                 {"interval", interval},
                 {"revision", rev},
                 {"is_unnated", unnated},
                 {"in_conn", in_conn},
                 {"out_conn", out_conn}});
}

// --- Calls

int sk_backend_login(std::string_view username, std::string_view password,
                     sk_backend_session* session) {
    std::string answer;
    if (post(sk_backend_metadataUrl("/index/login"), sk_backend_loginBody(username, password),
             &answer) != kBackendOk) {
        return kBackendFailed;
    }
    sk_backend_loginAnswer parsed = sk_backend_parseLogin(answer);
    // The session is replaced only on success and only when one was given. Otherwise it is left
    // untouched.
    if (parsed.result == kBackendOk && session != nullptr) {
        // parseLogin does not fill in the location, so the caller's value is saved and restored.
        // An empty value becomes SE.
        std::string location = session->location;
        *session = std::move(parsed.session);
        session->location = location.empty() ? "SE" : location;
    }
    return parsed.result;
}

int sk_backend_authenticateUser(const sk_backend_session& session) {
    std::string answer;
    if (post(sk_backend_metadataUrl("/index/auth-user"), sk_backend_authBody(session), &answer) !=
        kBackendOk) {
        return kBackendFailed;
    }
    return sk_backend_parseAuth(answer);
}

int sk_backend_preMovie(const sk_backend_session& session, const sk_backend_preMovieRequest& req,
                        sk_backend_preMovieAnswer* answer) {
    std::string body;
    *answer = {};
    if (post(sk_backend_metadataUrl("/index/pre-movie-request"),
             sk_backend_preMovieBody(session, req), &body) != kBackendOk) {
        return kBackendFailed;
    }
    *answer = sk_backend_parsePreMovie(body);
    // Success means the XML parsed. Missing elements do not count as failure.
    return answer->parsed ? kBackendOk : kBackendFailed;
}

int sk_backend_paymentOrder(const sk_backend_session& session, std::string_view movie_id,
                            std::string_view crid, std::string* status, std::string* reference) {
    // Cleared first, so a failed post leaves both strings empty.
    status->clear();
    reference->clear();
    std::string body;
    if (post(sk_backend_metadataUrl("/payment/order"),
             sk_backend_paymentBody(session, movie_id, crid), &body) != kBackendOk) {
        return kBackendFailed;
    }
    sk_backend_orderAnswer parsed = sk_backend_parseOrder(body);
    *status = std::move(parsed.status);
    *reference = std::move(parsed.reference);
    // Returned whenever the post succeeded, even if the answer did not parse. In that case status
    // and reference are empty.
    return kBackendOk;
}

int sk_backend_paymentStatus(const sk_backend_session& session, std::string_view movie_id,
                             std::string_view crid, std::string* body) {
    // The raw body goes to the caller. A null body makes post drop it.
    return post(sk_backend_metadataUrl("/payment/checkstatus"),
                sk_backend_paymentBody(session, movie_id, crid), body);
}

int sk_backend_fetch(std::string_view path, std::string_view query, std::string* answer) {
    // A transport success with an empty body still counts as failure.
    if (post(sk_backend_metadataUrl(path), std::string(query), answer) != kBackendOk ||
        answer->empty()) {
        return kBackendFailed;
    }
    return kBackendOk;
}

int sk_backend_fetchWithProfile(std::string_view path, std::string_view query,
                                const sk_backend_session& session, std::string* answer) {
    if (post(sk_backend_metadataUrl(path), sk_backend_profileBody(query, session), answer) !=
            kBackendOk ||
        answer->empty()) {
        return kBackendFailed;
    }
    return kBackendOk;
}

int sk_backend_saveMovieTime(std::string_view crid, std::string_view movie, std::string_view time,
                             std::string_view user_id) {
    // The answer is not needed, so post drops it.
    return post(sk_backend_metadataUrl("/index/set-save-movie-time"),
                sk_backend_saveMovieTimeBody(crid, movie, time, user_id), nullptr);
}

int sk_backend_setRating(std::string_view user_id, std::string_view movie,
                         std::string_view rating) {
    return post(sk_backend_metadataUrl("/index/set-rating"),
                sk_backend_ratingBody(user_id, movie, rating), nullptr);
}

int sk_backend_getContentList(std::vector<std::string>* crids) {
    std::string body;
    crids->clear();
    // This call sends a fixed body, with no session fields.
    if (post(sk_backend_metadataUrl("/view/crid-list"), "test=0", &body) != kBackendOk) {
        return kBackendFailed;
    }
    return sk_backend_parseContentList(body, crids) ? kBackendOk : kBackendFailed;
}

int sk_backend_reportDownload(const sk_backend_downloadStats& stats) {
    return post(sk_backend_statUrl("download_stats.php"), sk_backend_downloadBody(stats), nullptr);
}

int sk_backend_reportPlayer(const sk_backend_playerStats& stats) {
    return post(sk_backend_statUrl("player_stats.php"), sk_backend_playerBody(stats), nullptr);
}

int sk_backend_reportRouter(const sk_backend_routerStats& stats) {
    return post(sk_backend_statUrl("router_stats.php"), sk_backend_routerBody(stats), nullptr);
}

int sk_backend_reportUptime(const sk_backend_uptimeStats& stats) {
    return post(sk_backend_statUrl("uptime_stats.php"), sk_backend_uptimeBody(stats), nullptr);
}

int sk_backend_checkConnectivity() {
    std::string url = config_or("connectivityTestUrl", kBackendDefaultConnectivityUrl);
    // A null body means CURLOPT_POST is never set, so libcurl sends a GET. The data is discarded
    // and no response is kept, so only reaching the server counts.
    int rc = sk_backend_request_opts(url, nullptr, nullptr, kConnectivityTimeoutS * 1000, true);
    // Any curl error becomes -1.
    return rc == 0 ? 0 : -1;
}
