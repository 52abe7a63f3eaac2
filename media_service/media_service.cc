/*
 * Serves the local media player over HTTP through CivetWeb and keeps the player's login, movie and
 * bandwidth-test state. handle() filters each request by its Host, Origin and Sec-Fetch-Site
 * headers, then dispatches on the path. Login and register go through the backend and keep a
 * sealed users file. /list/ asks the backend to prepare a movie and opens its content, and /watch/
 * streams that content with ranges and per-unit decryption. The HTTP workers share one Service
 * object, which sk_http_run fills from the configuration before starting the server and timers; it
 * then blocks until stopped.
 */
#include "media_service/media_service.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "dashboard/dashboard_data.h"
#include "falcrin_net/api/sk_api_interface.h"
#include "falcrin_net/api/sk_backend.h"
#include "falcrin_net/base/sk_api_status.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/configfile.h"
#include "falcrin_net/util/wire_field.h"
#include "falcrin_net/util/xml_text.h"
#include "framework/timer/timer.h"
#include "portability/pt_fd.h"
#include "portability/pt_file.h"
#include "portability/pt_random.h"
#include "portability/pt_thread.h"

namespace {

// Log handle, initialised at the start of sk_http_run.
sk_log_info g_log;

// The three login and register answers: OK on success, FAIL when refused or incomplete, ERROR for
// any other backend failure.
constexpr const char* kLoginOk = "<login><result>OK</result></login>";
constexpr const char* kLoginFail = "<login><result>FAIL</result></login>";
constexpr const char* kLoginError = "<login><result>ERROR</result></login>";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-CBC without padding over whole blocks, zero IV. `out` may equal `in`.
bool aes_cbc(bool encrypt, std::span<const uint8_t> key, const uint8_t* in, uint8_t* out,
             std::size_t n) {
    // AES-256 needs a 32-byte key, and with padding off the length must be whole 16-byte blocks;
    // an empty run succeeds without making a context.
    if (key.size() != 32 || n % 16 != 0) return false;
    if (n == 0) return true;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const uint8_t iv[16] = {};
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv,
                                  encrypt ? 1 : 0) != 1)
        return false;
    // With padding off the output is exactly as long as the input, which the length check after
    // the update relies on, and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int len = 0;
    return EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) == 1 &&
           static_cast<std::size_t>(len) == n;
}

// --- Service state

struct Prepared {
    // The movie the last /list/ prepared: the content id /watch/ must name, the backend's movie
    // id, the playlist, the pause-ad argument and the statistics context id.
    std::string crid;
    std::string movie;
    std::string playlist;
    std::string pauseAd;
    // "<user id>_<counter>", for example "u7_3" when the counter has reached 3.
    std::string ctxId;
    std::vector<uint8_t> key;  // empty: the movie is in the clear
};

// Shared by the HTTP workers, the session check's thread and the loop: the GUARDED_BY fields
// under `mutex`, the counters and timer handles as atomics. The listening configuration is set
// before the server starts.
struct Service {
    sk::pt::Mutex mutex;
    // The backend session of the logged-in user; routes copy it out under the lock before any
    // backend call.
    sk_backend_session session GUARDED_BY(mutex);
    // Read without the lock by the routes and the stream; a stream waits while it is false.
    std::atomic<bool> loggedIn{false};
    Prepared prepared GUARDED_BY(mutex);
    // Grows with each prepared movie and is never reset.
    int ctxCounter GUARDED_BY(mutex) = 0;
    std::vector<sk_http_user> users GUARDED_BY(mutex);
    // Path of the users file; with an empty key the users are never saved.
    std::string usersPath GUARDED_BY(mutex);
    std::vector<uint8_t> usersKey GUARDED_BY(mutex);
    // Bandwidth-test content ids, fetched from the backend by the first start that finds the list
    // empty.
    std::vector<std::string> testContents GUARDED_BY(mutex);
    std::atomic<uint64_t> movieRequest{0};  // counter of movie requests; a newer one takes over
    // Number of /watch/ answers in progress; the idle timer closes the content only when it is 0.
    std::atomic<int> serving{0};
    // Atomics: a detached session check may still read them while stop clears them.
    std::atomic<sk_handle_t> idleTimer{kInvalidHandle};
    std::atomic<sk_handle_t> sessionTimer{kInvalidHandle};
    // The port actually listened on: 0 before start and after stop.
    std::atomic<int> port{0};
    std::string address;  // the listening address; set before the server starts
    // UDP port that the player's remote commands go to.
    int xbmcPort = kHttpXbmcPort;
    // Also the bound write_block uses to tell a stalled write from a failed one.
    int headerTimeoutMs = kHttpDefaultHeaderTimeoutMs;
};

// A function-local static: one Service for the process, made on first use.
Service& svc() {
    static Service s;
    return s;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The "boxid" of player statistics: the node's own id in text form.
std::string own_node_text() {
    // Empty when the node id cannot be read or turned into text.
    sk_nodeid_t own{};
    char text[ASCII_NODEID_SIZE + 1] = {};
    if (sk_nodeid_get_nodeid(&own) != NODEID_SUCCESS || sk_nodeid_b2a(&own, text) != NODEID_SUCCESS)
        return {};
    return text;
}

// --- Writing answers

void write_text(mg_connection* c, std::string_view s) {
    if (!s.empty()) mg_write(c, s.data(), s.size());
}

// Content-Length is the body's size even for HEAD, so the header matches what GET would send.
void answer(mg_connection* c, int code, std::string_view type, std::string_view body,
            bool head = false) {
    write_text(c, sk_http_responseHeader(code, type, 0, static_cast<int64_t>(body.size()),
                                         static_cast<int64_t>(body.size())));
    if (!head) write_text(c, body);
}

std::string query_var(const mg_request_info* ri, const char* name) {
    // A buffer the length of the whole query fits any decoded value; a name that is missing gives
    // a negative result from mg_get_var, which becomes an empty string.
    if (ri->query_string == nullptr) return {};
    const std::size_t n = std::strlen(ri->query_string);
    std::vector<char> buf(n + 1);
    const int r = mg_get_var(ri->query_string, n, name, buf.data(), buf.size());
    return r >= 0 ? std::string(buf.data(), static_cast<std::size_t>(r)) : std::string();
}

// --- Users file

void save_users_locked(Service& s) REQUIRES(s.mutex) {
    // Without a usable key or path nothing is saved, and the list lives only in memory.
    if (s.usersKey.size() != 32 || s.usersPath.empty()) return;
    if (!sk_http_saveUsers(s.usersPath, s.users, s.usersKey))
        SK_LOG(&g_log, kLogErr, "Cannot write the users file %s", s.usersPath.c_str());
}

// --- Timers

void stop_idle() {
    // Both timer helpers do nothing before the timer exists or after stop.
    if (svc().idleTimer != kInvalidHandle) sk_fw_timer_stop(svc().idleTimer);
}
void start_idle() {
    if (svc().idleTimer != kInvalidHandle) sk_fw_timer_start(svc().idleTimer);
}

// Closes the open content after the idle period, but never while a /watch/ answer is streaming.
void idle_expired(uint64_t, void*) {
    if (svc().serving == 0) sk_close();
}

// The session is copied under the lock and checked without it, since the backend call may take
// long.
void session_check() {
    Service& s = svc();
    sk_backend_session session;
    {
        sk::pt::MutexLock lock(s.mutex);
        session = s.session;
    }
    // Only an explicit refusal logs the user out; any other result re-arms the timer and keeps the
    // session.
    if (sk_backend_authenticateUser(session) == kBackendRefused) {
        sk::pt::MutexLock lock(s.mutex);
        s.loggedIn = false;
        s.session = {};
        sk_backend_setLoggedInUser("");
        if (s.sessionTimer != kInvalidHandle) sk_fw_timer_stop(s.sessionTimer);
        return;
    }
    if (s.sessionTimer != kInvalidHandle) sk_fw_timer_start(s.sessionTimer);
}

void session_expired(uint64_t, void*) {
    // The backend call may take long: it runs on a thread of its own, not on the loop.
    std::thread(session_check).detach();
}

// The session is stored before loggedIn becomes true, so a reader that sees true finds the new
// session; the periodic session check starts here.
void login_succeeded(const sk_backend_session& session) {
    Service& s = svc();
    {
        sk::pt::MutexLock lock(s.mutex);
        s.session = session;
    }
    s.loggedIn = true;
    sk_backend_setLoggedInUser(session.user_id);
    if (s.sessionTimer != kInvalidHandle) sk_fw_timer_start(s.sessionTimer);
}

// Clears the flag but leaves the stored session as it was.
void login_failed() {
    svc().loggedIn = false;
    sk_backend_setLoggedInUser("");
}

// --- Routes

bool is_head(const mg_request_info* ri) { return std::strcmp(ri->request_method, "HEAD") == 0; }
bool is_get(const mg_request_info* ri) { return std::strcmp(ri->request_method, "GET") == 0; }

// Writes `n` bytes of a movie. A player that stops reading (paused, its buffer full) holds a write
// for the request time-out, and the write is tried again, for up to kHttpIdleTimerMs without
// progress; a player that went away fails the write at once. Returns the bytes written.
int64_t write_block(mg_connection* c, const uint8_t* p, int64_t n, uint64_t request) {
    using std::chrono::steady_clock;
    auto ms_since = [](steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - t)
            .count();
    };
    Service& s = svc();
    int64_t sent = 0;
    steady_clock::time_point progress = steady_clock::now();
    // Ends as soon as a newer movie request takes over.
    while (sent < n && s.movieRequest == request) {
        const steady_clock::time_point tried = steady_clock::now();
        const int w = mg_write(c, p + sent, static_cast<std::size_t>(n - sent));
        if (w > 0) {
            sent += w;
            progress = steady_clock::now();
        }
        // A write that returned within half the request time-out, whether it failed or was short,
        // ends the block. A write that took longer had waited on a player that is not reading and
        // is tried again, until kHttpIdleTimerMs pass without progress. For example, with a 10000
        // ms time-out a write that blocked for 6000 ms is retried.
        if (sent == n || ms_since(tried) < s.headerTimeoutMs / 2 ||
            ms_since(progress) >= kHttpIdleTimerMs)
            break;
    }
    return sent;
}

// Streams the content from `position` to its end through the window buffer.
void stream_movie(mg_connection* c, int64_t position, int64_t size, uint64_t request,
                  const std::vector<uint8_t>& key) {
    Service& s = svc();
    // One window of kHttpWindowSize bytes is held and served block by block; the next window is
    // read only when position leaves the current one.
    std::vector<uint8_t> window(static_cast<std::size_t>(kHttpWindowSize));
    int64_t windowStart = 0, windowLength = 0;
    while (size > 0 && position < size && s.movieRequest == request) {
        // Position inside the loaded window: send up to one block from it.
        if (position >= windowStart && position < windowStart + windowLength) {
            const int64_t n = std::min(kHttpBlockSize, windowStart + windowLength - position);
            // While the user is logged out the player is told to run its scripts, and the stream
            // checks once a second for up to a minute before prompting again.
            while (!s.loggedIn && s.movieRequest == request) {
                sk_http_sendXbmc("RunScript(special://home/scripts/play.py)");
                sk_http_sendXbmc("RunScript(special://home/scripts/login2.py,FAIL)");
                for (int i = 0; i < 60 && !s.loggedIn && s.movieRequest == request; ++i)
                    sleep_ms(1000);
            }
            const int64_t w = write_block(c, window.data() + (position - windowStart), n, request);
            // A failed or short write ends the stream.
            if (w <= 0) break;
            position += w;
            if (w < n) break;
            continue;
        }
        // Windows begin on cipher-unit boundaries, so decryption starts a fresh chain; for
        // example, with a unit of 1024, position 2600 gives windowStart 2048, and the length is
        // cut at the content's end.
        windowStart = position / kHttpCipherUnit * kHttpCipherUnit;
        windowLength = std::min(kHttpWindowSize, size - windowStart);
        // The API mutex is only tried. A pull callback holds it briefly, balancing the stored
        // slices of a whole movie for seconds: both are waited out, within the bound the open
        // has, rather than ending the answer short of the length its header promised.
        int r = kApiBusy;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (s.movieRequest == request) {
            // A window the store holds is read on this thread, without waiting for the loop.
            r = sk_read(windowStart, windowLength, reinterpret_cast<char*>(window.data()), nullptr,
                        ApiReadMode::kStoredNow);
            // Busy means the API lock is held; how the wait is done depends on whether the
            // content's open is still pending.
            if (r != kApiBusy || std::chrono::steady_clock::now() > deadline) break;
            if (sk_openStatus() == kApiOpenPending)
                sk_openWait(1000);
            else
                sk_api_waitUnlocked(1000);
        }
        if (r != kApiOk) {
            // Missing disk space is reported before the stream ends.
            if (r == kApiNoDiskSpace) sk_missingDiskSpace();
            SK_LOG(&g_log, kLogErr, "sk_read(%lld, %lld) failed: %d",
                   static_cast<long long>(windowStart), static_cast<long long>(windowLength), r);
            break;
        }
        // A window that is still being pulled: polled every millisecond, and woken at once when
        // the read completes.
        int status = kApiReadPending;
        // Stops waiting when the request is replaced or the content is closed.
        while ((status = sk_readStatus()) == kApiReadPending && s.movieRequest == request &&
               sk_isOpen())
            sk_readWait(1);
        if (status != kApiReadComplete) {
            if (status == kApiNoDiskSpace) sk_missingDiskSpace();
            break;
        }
        // The window that reaches the content's end reports EOF to the backend each time it is
        // read.
        if (windowStart + windowLength >= size) {
            sk_backend_playerStats st;
            {
                sk::pt::MutexLock lock(s.mutex);
                st.user_id = s.session.user_id;
                st.session_key = s.session.session_key;
                st.crid = s.prepared.crid;
                st.movie = s.prepared.movie;
                st.ctx_id = s.prepared.ctxId;
            }
            st.box_id = own_node_text();
            st.action = "EOF";
            sk_backend_reportPlayer(st);
        }
        // Decrypted in place after the read; an empty key means the content is stored in the
        // clear.
        if (!key.empty() &&
            !sk_http_decryptWindow(
                key, windowStart, std::span(window.data(), static_cast<std::size_t>(windowLength))))
            break;
    }
    // A read may still be pending (a newer request took over, the player went away): slices
    // finishing later must not be copied into the window once it is gone.
    sk_readRelease(reinterpret_cast<const char*>(window.data()));
}

void route_watch(mg_connection* c, const mg_request_info* ri, std::string_view path) {
    Service& s = svc();
    if (is_head(ri)) {
        // HEAD gets a fixed size without touching the content.
        write_text(c, sk_http_responseHeader(200, "application/octet-stream", 0, kHttpWatchHeadSize,
                                             kHttpWatchHeadSize));
        return;
    }
    // The last path segment names the content, and it must be the one the latest /list/ prepared.
    const std::string_view name = path.substr(path.rfind('/') + 1);
    std::vector<uint8_t> key;
    {
        sk::pt::MutexLock lock(s.mutex);
        if (name.empty() || name != s.prepared.crid) {
            write_text(c, sk_http_responseHeader(404, "application/octet-stream", 0, 0, 0));
            return;
        }
        // The key is copied so the stream needs no lock.
        key = s.prepared.key;
    }
    // This request's number; any later /watch/ or /list/ raises the counter and stops this stream.
    const uint64_t request = ++s.movieRequest;
    // Counted as serving with the idle timer stopped, so the content is not closed under the
    // stream; every exit below undoes both.
    ++s.serving;
    stop_idle();
    // Steps of a second, each ended early when the open status changes: the first byte matters
    // to the player.
    for (int i = 0; i < 60 && sk_openStatus() == kApiOpenPending && sk_isOpen(); ++i)
        sk_openWait(1000);
    // A failed open or an unknown size ends with an empty answer and forgets the prepared movie.
    const int64_t size = sk_contentSize();
    if (sk_openStatus() < 0 || size < 0) {
        write_text(c, sk_http_responseHeader(200, "application/octet-stream", 0, 0, 0));
        {
            sk::pt::MutexLock lock(s.mutex);
            s.prepared = {};
        }
        if (sk_openStatus() == kApiNoDiskSpace) sk_missingDiskSpace();
        --s.serving;
        start_idle();
        return;
    }
    int64_t start = 0;
    const char* range = mg_get_header(c, "Range");
    std::optional<int64_t> from = range ? sk_http_parseRangeStart(range) : std::nullopt;
    // A range at or past the end gets 416 with the full size, for example "bytes=1000-" of a
    // 1000-byte content; a Range header that does not parse is ignored and the whole content is
    // sent.
    if (from && *from >= size) {
        // Nothing to send from there: an answer with a negative length would be nonsense.
        write_text(c, "HTTP/1.1 416 Range not satisfiable\r\nContent-Range: bytes */" +
                          std::to_string(size) +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        --s.serving;
        start_idle();
        return;
    }
    SK_LOG(&g_log, kLogNotice, "Movie request for %.*s from byte %lld of %lld",
           static_cast<int>(name.size()), name.data(), static_cast<long long>(from.value_or(0)),
           static_cast<long long>(size));
    // A valid range gets 206 from that byte to the end: "bytes=100-" of 1000 bytes sends 900
    // bytes.
    if (from) {
        start = *from;
        write_text(
            c, sk_http_responseHeader(206, "application/octet-stream", start, size - start, size));
    } else {
        write_text(c, sk_http_responseHeader(200, "application/octet-stream", 0, size, size));
    }
    stream_movie(c, start, size, request, key);
    --s.serving;
    start_idle();
}

void route_list(mg_connection* c, const mg_request_info* ri) {
    Service& s = svc();
    if (is_head(ri)) {
        // HEAD gets a fixed size, with no backend call.
        write_text(c, sk_http_responseHeader(200, "video/x-ms-asf", 0, kHttpListHeadSize,
                                             kHttpListHeadSize));
        return;
    }
    // Refused when the method is not GET or nobody is logged in; the player is also sent a window
    // command.
    if (!is_get(ri) || !s.loggedIn) {
        write_text(c, sk_http_responseHeader(404, "video/x-ms-asf", 0, 0, 0));
        sk_http_sendXbmc("ReplaceWindow(667)");
        return;
    }
    sk_backend_session session;
    {
        sk::pt::MutexLock lock(s.mutex);
        session = s.session;
    }
    // The session is checked with the backend again; a refusal logs the user out and answers an
    // empty playlist.
    if (sk_backend_authenticateUser(session) == kBackendRefused) {
        login_failed();
        answer(c, 200, "video/x-ms-asf", "");
        return;
    }
    const std::string id = query_var(ri, "id");
    // Without an id the answer is an empty playlist, and the prepared movie is forgotten.
    if (id.empty()) {
        answer(c, 200, "video/x-ms-asf", "");
        sk::pt::MutexLock lock(s.mutex);
        s.prepared = {};
        return;
    }
    sk_backend_preMovieRequest req;
    req.movie = id;
    // The node's own address, never the request's Host: the playlist must lead the player back
    // here whatever name the request used.
    req.watch_url = "http://" + s.address + ":" + std::to_string(s.port.load()) + "/watch/";
    sk_backend_preMovieAnswer pm;
    // A backend failure, or an answer without a content id, also forgets the prepared movie.
    if (sk_backend_preMovie(session, req, &pm) != kBackendOk || pm.crid.empty()) {
        answer(c, 200, "video/x-ms-asf", "");
        sk::pt::MutexLock lock(s.mutex);
        s.prepared = {};
        return;
    }
    std::optional<std::vector<uint8_t>> key;
    if (!pm.key.empty()) {
        // The key must parse into 32 bytes through sk_http_parseKey.
        key = sk_http_parseKey(pm.key);
        if (!key) {
            // Playing undecryptable bytes would only show garbage.
            SK_LOG(&g_log, kLogErr, "The backend gave an unusable key for %s", pm.crid.c_str());
            answer(c, 200, "video/x-ms-asf", "");
            return;
        }
    }
    {
        sk::pt::MutexLock lock(s.mutex);
        s.prepared.crid = pm.crid;
        // The backend's movie id wins; the requested id fills in when it is empty.
        s.prepared.movie = pm.movie.empty() ? id : pm.movie;
        s.prepared.playlist = pm.playlist;
        s.prepared.pauseAd = pm.pause_ad;
        s.prepared.ctxId = session.user_id + "_" + std::to_string(++s.ctxCounter);
        s.prepared.key = key ? *key : std::vector<uint8_t>();
    }
    // The playlist is answered before the content is switched.
    answer(c, 200, "video/x-ms-asf", pm.playlist);
    if (!pm.pause_ad.empty())
        sk_http_sendXbmc("RunScript(special://home/scripts/pause_ad.py," + pm.pause_ad + ")");
    // A newer movie takes over: the one being served stops at its next block.
    ++s.movieRequest;
    // Closes the open content, trying again every 100 ms up to 600 times (60 seconds), before the
    // new id is opened.
    if (sk_isOpen()) {
        sk_close();
        for (int i = 0; i < 600 && sk_isOpen(); ++i) {
            sleep_ms(100);
            sk_close();
        }
    }
    // The open continues in the background; /watch/ waits on its status.
    sk_open(pm.crid.c_str(), 0);
}

void route_login(mg_connection* c, const mg_request_info* ri) {
    Service& s = svc();
    // HEAD gets an empty body.
    if (is_head(ri)) return answer(c, 200, "text/html", "", true);
    const std::string id = query_var(ri, "userid");
    std::string password = query_var(ri, "password");
    std::string name;
    bool found = false;
    {
        sk::pt::MutexLock lock(s.mutex);
        for (const auto& u : s.users) {
            // An empty id never matches, not even a stored user whose id is empty.
            if (u.id == id && !id.empty()) {
                found = true;
                name = u.name;
                // Without a password in the query the saved one is used, so a user stored without
                // a password fails.
                if (password.empty()) password = u.password;
                break;
            }
        }
    }
    if (!found || password.empty()) {
        login_failed();
        return answer(c, 200, "text/html", kLoginFail);
    }
    sk_backend_session session;
    // The backend gets the stored name, not the id from the query.
    const int r = sk_backend_login(name, password, &session);
    if (r == kBackendOk) {
        login_succeeded(session);
        return answer(c, 200, "text/html", kLoginOk);
    }
    login_failed();
    // A refusal answers FAIL; any other failure answers ERROR.
    answer(c, 200, "text/html", r == kBackendRefused ? kLoginFail : kLoginError);
}

void route_register(mg_connection* c, const mg_request_info* ri) {
    Service& s = svc();
    const std::string name = query_var(ri, "name");
    const std::string password = query_var(ri, "password");
    const bool savePassword = query_var(ri, "savepassword") == "1";
    if (name.empty() || password.empty()) {
        login_failed();
        return answer(c, 200, "text/html", kLoginFail);
    }
    sk_backend_session session;
    const int r = sk_backend_login(name, password, &session);
    // Only a name and password the backend accepts are stored.
    if (r != kBackendOk) {
        login_failed();
        return answer(c, 200, "text/html", r == kBackendRefused ? kLoginFail : kLoginError);
    }
    {
        sk::pt::MutexLock lock(s.mutex);
        // Users are matched by name: a known name is updated, a new one appended, and the file is
        // saved while the lock is held.
        auto it = std::find_if(s.users.begin(), s.users.end(),
                               [&](const sk_http_user& u) { return u.name == name; });
        if (it == s.users.end()) it = s.users.insert(s.users.end(), sk_http_user{});
        it->name = name;
        it->id = session.user_id;
        it->saved = savePassword;
        // The password is kept only when saving it was asked for.
        it->password = savePassword ? password : "";
        save_users_locked(s);
    }
    login_succeeded(session);
    answer(c, 200, "text/html", kLoginOk);
}

void route_users(mg_connection* c, const mg_request_info* ri) {
    Service& s = svc();
    int status = sk_getSkyrelStatus();
    // While the status is non-negative and not OK, asks again once a second for up to two more
    // seconds; a negative status answers at once.
    for (int i = 0; i < 2 && status >= 0 && status != SKYREL_STATUS_OK; ++i) {
        sleep_ms(1000);
        status = sk_getSkyrelStatus();
    }
    std::string body;
    if (status == SKYREL_STATUS_OK) {
        body = "<users>";
        sk::pt::MutexLock lock(s.mutex);
        for (const auto& u : s.users) {
            // Names and ids are XML-escaped; pass is 1 only for a saved, non-empty password.
            body += "<user><name>" + xml_escape(u.name) + "</name><id>" + xml_escape(u.id) +
                    "</id><pass>" + (u.saved && !u.password.empty() ? "1" : "0") + "</pass></user>";
        }
        body += "</users>";
    } else {
        // A status without a name of its own below is reported as SKYREL_STATUS_INIT.
        const char* e = "SKYREL_STATUS_INIT";
        if (status == SKYREL_STATUS_ERROR_FIREWALLED) e = "SKYREL_STATUS_ERROR_FIREWALLED";
        if (status == SKYREL_STATUS_ERROR_SS_DEAD) e = "SKYREL_STATUS_ERROR_SS_DEAD";
        if (status == SKYREL_STATUS_ERROR_DISCOVERY) e = "SKYREL_STATUS_ERROR_DISCOVERY";
        if (status == SKYREL_STATUS_ERROR_NETWORK) e = "SKYREL_STATUS_ERROR_NETWORK";
        body = std::string("<errors><error>") + e + "</error></errors>";
    }
    answer(c, 200, "text/html", body, is_head(ri));
}

// Returns only the query string, or an empty string when there is none.
std::string uri_and_query(const mg_request_info* ri) {
    std::string q = ri->query_string ? ri->query_string : "";
    return q;
}

void route_view(mg_connection* c, const mg_request_info* ri, std::string_view path) {
    Service& s = svc();
    sk_backend_session session;
    {
        sk::pt::MutexLock lock(s.mutex);
        session = s.session;
    }
    std::string out;
    // A failed fetch, or an answer holding <error_root>, is replaced by the empty list.
    if (sk_backend_fetchWithProfile(path, uri_and_query(ri), session, &out) != kBackendOk ||
        out.find("<error_root>") != std::string::npos)
        out = kHttpEmptyList;
    answer(c, 200, "text/html", out);
}

void route_menu(mg_connection* c, const mg_request_info* ri) {
    std::string out;
    // Fetched without the user's session; an empty answer also becomes the empty list.
    if (sk_backend_fetch("/view/menu-list", uri_and_query(ri), &out) != kBackendOk || out.empty())
        out = kHttpEmptyList;
    answer(c, 200, "text/html", out);
}

void route_stats(mg_connection* c, const mg_request_info* ri) {
    Service& s = svc();
    // Answered first, so the player does not wait on the backend report.
    answer(c, 200, "text/html", "");
    const std::string action = query_var(ri, "action");
    if (s.loggedIn) {
        sk_backend_playerStats st;
        {
            sk::pt::MutexLock lock(s.mutex);
            st.user_id = s.session.user_id;
            st.session_key = s.session.session_key;
            // "NO CRID" is used when no movie is prepared.
            st.crid = s.prepared.crid.empty() ? "NO CRID" : s.prepared.crid;
            st.ctx_id = s.prepared.ctxId;
        }
        st.box_id = own_node_text();
        st.action = action;
        st.to_time = query_var(ri, "totime");
        st.from_time = query_var(ri, "fromtime");
        st.total_time = query_var(ri, "totaltime");
        st.movie = query_var(ri, "movie");
        sk_backend_reportPlayer(st);
    }
    // A STOP while nothing is streaming sends the player a window command.
    if (action == "STOP" && s.serving == 0) sk_http_sendXbmc("ActivateWindow(545)");
}

void route_rate(mg_connection* c, const mg_request_info* ri) {
    Service& s = svc();
    std::string user, movie;
    {
        sk::pt::MutexLock lock(s.mutex);
        user = s.session.user_id;
        movie = s.prepared.movie;
    }
    // Rates the prepared movie; with none prepared, or when the backend fails, the answer is 404.
    if (movie.empty() || sk_backend_setRating(user, movie, query_var(ri, "rating")) != kBackendOk) {
        write_text(c, sk_http_responseHeader(404, "text/html", 0, 0, 0));
        return;
    }
    answer(c, 200, "text/html", "");
}

void route_tvod(mg_connection* c, const mg_request_info* ri, bool order) {
    Service& s = svc();
    sk_backend_session session;
    {
        sk::pt::MutexLock lock(s.mutex);
        session = s.session;
    }
    const std::string movie = query_var(ri, "movieid");
    const std::string crid = query_var(ri, "cridid");
    if (order) {
        std::string status, reference;
        if (sk_backend_paymentOrder(session, movie, crid, &status, &reference) == kBackendOk)
            return answer(c, 200, "text/plain",
                          status + (reference.empty() ? "" : ":" + reference));
        return answer(c, 200, "text/plain", "Cannot send order to backend.");
    }
    std::string body;
    // An empty status body counts as a failure.
    if (sk_backend_paymentStatus(session, movie, crid, &body) == kBackendOk && !body.empty())
        return answer(c, 200, "text/xml", body);
    answer(c, 200, "text/plain", "Cannot get movie status from backend.");
}

void route_test(mg_connection* c, std::string_view what) {
    Service& s = svc();
    // The node status as a decimal number.
    if (what == "status") return answer(c, 200, "text/plain", std::to_string(sk_getSkyrelStatus()));
    if (what == "stop") {
        sk_api_stopBandwidthTest();
        sk_close();
        return answer(c, 200, "text/plain", "OK");
    }
    if (what == "poll") {
        const sk_api_bandwidthResult r = sk_api_pollBandwidthTest();
        // Negative progress: no test is running; 0 to 100: its progress; above 100: finished, and
        // the answer is the verdict on the bytes pulled.
        if (r.progress < 0) return answer(c, 200, "text/plain", "NOT_STARTED");
        if (r.progress <= 100) return answer(c, 200, "text/plain", std::to_string(r.progress));
        return answer(c, 200, "text/plain", sk_http_pollVerdict(r.totalBytes, r.counts));
    }
    // start
    std::vector<std::string> list;
    {
        sk::pt::MutexLock lock(s.mutex);
        list = s.testContents;
    }
    // The list is fetched once and cached; a fetch that returns nothing leaves it empty, so the
    // next start asks again.
    if (list.empty()) {
        sk_backend_getContentList(&list);
        sk::pt::MutexLock lock(s.mutex);
        s.testContents = list;
    }
    if (list.empty()) return answer(c, 200, "text/plain", "FAIL");
    std::string chosen;
    for (const auto& crid : list) {
        // The first content not stored yet, so the test has to pull it from the network.
        if (sk_storage_exists(crid.c_str(), 0) != 1) {
            chosen = crid;
            break;
        }
    }
    // Every test content is already here: measure the first one again.
    if (chosen.empty()) chosen = list.front();
    // The node must be fully up before a test starts.
    if (sk_getSkyrelStatus() != SKYREL_STATUS_OK)
        return answer(c, 200, "text/plain", "STATUS_FAIL");
    // A pending open refuses the start; an open that has finished is closed and this start
    // refused, so a later start can run.
    if (sk_isOpen() && sk_openStatus() == kApiOpenPending)
        return answer(c, 200, "text/plain", "FAIL");
    if (sk_isOpen()) {
        sk_close();
        return answer(c, 200, "text/plain", "FAIL");
    }
    sk_api_startBandwidthTest(chosen.c_str());
    answer(c, 200, "text/plain", "OK");
}

// An address of one of this machine's interfaces, or the one the service listens on.
bool is_own_address(std::string_view text) {
    in_addr want{};
    const std::string t(text);
    // IPv4 only; any other text is not an own address.
    if (inet_pton(AF_INET, t.c_str(), &want) != 1) return false;
    // The listening address counts even when the interface list cannot be read.
    if (t == svc().address) return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    // Scans the interfaces until one carries the address.
    for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == want.s_addr;
    }
    freeifaddrs(list);
    return found;
}

// The header's value as a view, or nullopt when the header is absent.
std::optional<std::string_view> header(mg_connection* c, const char* name) {
    const char* v = mg_get_header(c, name);
    return v != nullptr ? std::optional<std::string_view>(v) : std::nullopt;
}

// Limits the refusal log; its message tells that further refusals are not logged.
sk_log_limit g_refused_log;

int handle(mg_connection* c, void*) {
    const mg_request_info* ri = mg_get_request_info(c);
    const std::string_view path = ri->local_uri ? ri->local_uri : "";
    const sk_http_requestSource source{header(c, "Host"), header(c, "Origin"),
                                       header(c, "Sec-Fetch-Site")};
    // Every request, the dashboard's included, passes the origin filter first.
    if (!sk_http_requestAllowed(source, path, svc().port, is_own_address)) {
        if (g_refused_log.hit())
            SK_LOG(&g_log, kLogErr,
                   "Refused %s %.*s: Host %s, Origin %s, Sec-Fetch-Site %s (not the local "
                   "player); further refusals are not logged",
                   ri->request_method, static_cast<int>(path.size()), path.data(),
                   std::string(source.host.value_or("none")).c_str(),
                   std::string(source.origin.value_or("none")).c_str(),
                   std::string(source.fetchSite.value_or("none")).c_str());
        write_text(c, sk_http_responseHeader(403, "text/plain", 0, 0, 0));
        // A non-zero return tells CivetWeb the request was handled.
        return 403;
    }
    // A prefix test; exact paths are compared with ==.
    auto starts = [&](std::string_view p) { return path.substr(0, p.size()) == p; };
    if (starts("/watch/"))
        route_watch(c, ri, path);
    else if (path == "/falcrin/login")
        route_login(c, ri);
    else if (path == "/falcrin/register")
        route_register(c, ri);
    else if (path == "/falcrin/users")
        route_users(c, ri);
    else if (path == "/view/menu-list")
        route_menu(c, ri);
    else if (starts("/falcrin/view/") || starts("/meta/movie/"))
        route_view(c, ri, path);
    else if (starts("/stats/"))
        route_stats(c, ri);
    else if (starts("/rate/"))
        route_rate(c, ri);
    else if (starts("/list/"))
        route_list(c, ri);
    else if (path == "/tvod")
        route_tvod(c, ri, false);
    else if (path == "/tvod/order")
        route_tvod(c, ri, true);
    else if (starts("/test/") && is_get(ri) &&
             (path == "/test/status" || path == "/test/start" || path == "/test/poll" ||
              path == "/test/stop"))
        route_test(c, path.substr(6));
    else if (!sk_dashboard_serve(c, path))
        write_text(c, sk_http_responseHeader(404, "text/html", 0, 0, 0));
    return 200;
}

std::string listen_address() {
    // A missing or unparsable bind setting, or the any-address, means loopback only; otherwise the
    // service binds that one IPv4 address.
    std::string bind = "0.0.0.0";
    configFile_getString("sk_conn", "bind_address", &bind);
    in_addr a{};
    if (bind.empty() || inet_pton(AF_INET, bind.c_str(), &a) != 1 || a.s_addr == INADDR_ANY)
        return "127.0.0.1";
    return bind;
}

}  // namespace

// --- Pure parts

namespace {

// ASCII case-insensitive equality; strings of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

struct HostPort {
    std::string_view name;  // "[v6]" keeps its brackets
    std::string_view port;  // "" when none
};
// "name[:port]" or "[v6][:port]"; nullopt for anything else.
std::optional<HostPort> split_host(std::string_view h) {
    HostPort hp;
    std::string_view rest;
    // Bracketed IPv6: the name runs to the closing bracket, brackets kept.
    if (!h.empty() && h.front() == '[') {
        const std::size_t close = h.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        hp.name = h.substr(0, close + 1);
        rest = h.substr(close + 1);
    } else {
        // Otherwise the name ends at the first colon, so an unbracketed IPv6 address fails the
        // port check below.
        const std::size_t colon = h.find(':');
        hp.name = h.substr(0, colon);
        if (colon != std::string_view::npos) rest = h.substr(colon);
    }
    if (!rest.empty()) {
        hp.port = rest.substr(1);
        // The port must be 1 to 5 digits after a colon: "host:8080" gives port "8080", while
        // "host:" and "host:123456" fail.
        if (rest.front() != ':' || hp.port.empty() || hp.port.size() > 5 ||
            !std::all_of(hp.port.begin(), hp.port.end(),
                         [](char ch) { return ch >= '0' && ch <= '9'; }))
            return std::nullopt;
    }
    // An empty name fails, for example ":80".
    if (hp.name.empty()) return std::nullopt;
    return hp;
}

}  // namespace

bool sk_http_isGuardedRoute(std::string_view path) {
    // Routes that log in, change state or list users; they are held to the stricter same-origin
    // rules below.
    constexpr std::string_view kGuarded[] = {"/falcrin/login", "/falcrin/register", "/tvod/order",
                                             "/falcrin/users", "/test/start",       "/test/stop"};
    return std::find(std::begin(kGuarded), std::end(kGuarded), path) != std::end(kGuarded);
}

bool sk_http_isLocalHost(std::string_view host,
                         const std::function<bool(std::string_view)>& isOwnAddress) {
    const std::optional<HostPort> hp = split_host(host);
    if (!hp) return false;
    std::string_view name = hp->name;
    // One trailing dot is dropped, so "localhost." matches.
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    // "localhost" in any case, or the bracketed IPv6 loopback.
    if (iequals(name, "localhost") || name == "[::1]") return true;
    // Dotted quads only: the lenient forms ("127.1", octal parts) are not names a player uses.
    const std::string text(name);
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    // Any address whose first byte is 127, or one the callback reports as this machine's; the
    // callback may be empty.
    return (ntohl(a.s_addr) >> 24) == 127 || (isOwnAddress && isOwnAddress(text));
}

bool sk_http_requestAllowed(const sk_http_requestSource& source, std::string_view path, int port,
                            const std::function<bool(std::string_view)>& isOwnAddress) {
    // A name of anyone else (a DNS name rebound to this machine) or none at all.
    if (!source.host || !sk_http_isLocalHost(*source.host, isOwnAddress)) return false;
    // Sec-Fetch-Site and Origin are each checked only when present.
    const bool guarded = sk_http_isGuardedRoute(path);
    if (source.fetchSite) {
        const std::string_view site = *source.fetchSite;
        // Cross-site requests are refused on every route.
        if (iequals(site, "cross-site")) return false;
        // "same-site" is a page of this machine on another port: another origin.
        if (guarded && !iequals(site, "same-origin") && !iequals(site, "none")) return false;
    }
    if (source.origin) {
        const std::string_view origin = *source.origin;
        const std::size_t sep = origin.find("://");
        // "null" (a sandboxed or local-file page) has no host at all.
        if (sep == std::string_view::npos) return false;
        const std::string_view where = origin.substr(sep + 3);
        // The origin's host must be local as well.
        if (!sk_http_isLocalHost(where, isOwnAddress)) return false;
        if (guarded) {
            // Both parse, because sk_http_isLocalHost already accepted both strings.
            const std::optional<HostPort> from = split_host(where);
            const std::optional<HostPort> to = split_host(*source.host);
            // An origin without a port counts as port 80.
            const int from_port =
                from->port.empty() ? 80 : std::atoi(std::string(from->port).c_str());
            if (!iequals(origin.substr(0, sep), "http") || !iequals(from->name, to->name) ||
                from_port != port)
                return false;
        }
    }
    return true;
}

std::string sk_http_responseHeader(int code, std::string_view type, int64_t start, int64_t length,
                                   int64_t total) {
    // Any code but 200, 206 and 404 gets a blank reason phrase.
    const char* reason = code == 200   ? "OK"
                         : code == 206 ? "Partial content"
                         : code == 404 ? "File not found"
                                       : " ";
    char line[160];
    std::string h;
    std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", code, reason);
    h += line;
    // The range's last byte is start + length - 1: start 100, length 900, total 1000 gives "bytes
    // 100-999/1000".
    if (code == 206) {
        std::snprintf(line, sizeof line, "Content-Range: bytes %lld-%lld/%lld\r\n",
                      static_cast<long long>(start), static_cast<long long>(start + length - 1),
                      static_cast<long long>(total));
        h += line;
    }
    h += "Content-Type: ";
    h += type;
    h += "\r\n";
    std::snprintf(line, sizeof line, "Content-Length: %lld\r\n", static_cast<long long>(length));
    h += line;
    h += "Accept-Ranges: bytes\r\nConnection: close\r\n";
    // Only success answers say not to cache.
    if (code == 200 || code == 206) h += "Cache-Control: no-cache\r\n";
    h += "\r\n";
    return h;
}

std::optional<int64_t> sk_http_parseRangeStart(std::string_view h) {
    auto trim = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    };
    h = trim(h);
    // After trimming blanks, the unit is matched without regard to case.
    constexpr std::string_view kUnit = "bytes=";
    if (h.size() < kUnit.size()) return std::nullopt;
    for (std::size_t i = 0; i < kUnit.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(h[i])) != kUnit[i]) return std::nullopt;
    h = trim(h.substr(kUnit.size()));
    const std::size_t dash = h.find('-');
    // Suffix ranges such as "bytes=-500" and text without a dash are refused.
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    const std::string_view first = trim(h.substr(0, dash));
    const std::string_view last = trim(h.substr(dash + 1));
    int64_t start = 0;
    auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), start);
    // The whole start must parse as a number, and one that overflows fails.
    if (ec != std::errc() || p != first.data() + first.size() || first.empty()) return std::nullopt;
    // An end, when present, must parse and must not lie before the start; only the start is
    // returned, so "bytes=100-199" gives 100, and "bytes=0-9,20-" fails on its end.
    if (!last.empty()) {
        int64_t end = 0;
        auto [q, ec2] = std::from_chars(last.data(), last.data() + last.size(), end);
        if (ec2 != std::errc() || q != last.data() + last.size() || end < start)
            return std::nullopt;
    }
    return start;
}

bool sk_http_decryptWindow(std::span<const uint8_t> key, int64_t windowStart,
                           std::span<uint8_t> window) {
    // The window must begin on a unit boundary, which stream_movie arranges.
    if (key.size() != 32 || windowStart < 0 || windowStart % kHttpCipherUnit != 0) return false;
    // Every unit is a CBC chain of its own with a zero IV. One CBC pass over the whole window
    // decrypts it as one chain instead (far cheaper than a cipher set-up per unit); that chain
    // differs only in the first block of each later unit, which it XORs with the last cipher
    // block of the unit before. Those blocks are saved before the pass and XORed out after it.
    // The tail of a short last unit (length mod 16) is stored in the clear and stays as it is.
    constexpr std::size_t kUnit = kHttpCipherUnit;
    static_assert(kUnit % 16 == 0);
    // Whole blocks only: a 40-byte window decrypts 32 bytes and leaves the last 8 as they are.
    const std::size_t whole = window.size() / 16 * 16;
    std::vector<std::array<uint8_t, 16>> chained;
    // chained[i] is the last cipher block of unit i, saved before decryption overwrites it.
    for (std::size_t at = kUnit; at < whole; at += kUnit) {
        auto& b = chained.emplace_back();
        std::memcpy(b.data(), window.data() + at - 16, 16);
    }
    if (!aes_cbc(false, key, window.data(), window.data(), whole)) return false;
    for (std::size_t i = 0; i < chained.size(); ++i) {
        uint8_t* first = window.data() + (i + 1) * kUnit;
        // XORs that block out of the first block of unit i + 1.
        for (std::size_t j = 0; j < 16; ++j) first[j] ^= chained[i][j];
    }
    return true;
}

std::optional<std::vector<uint8_t>> sk_http_parseKey(std::string_view hex) {
    // Always 32 bytes; the parse fails whenever wireField_unhex rejects the text.
    std::vector<uint8_t> key(32);
    if (!wireField_unhex(hex, key)) return std::nullopt;
    return key;
}

std::vector<uint8_t> sk_http_xbmcPacket(std::string_view command) {
    // 0 "XBMC" | 4 major 2 | 5 minor 0 | 6 type 0x000A | 8 sequence fields (0) | 16 payload
    // size, big-endian | 18 reserved (0) | 32 action type 1 | 33 command text, NUL
    std::vector<uint8_t> p(32, 0);
    std::memcpy(p.data(), "XBMC", 4);
    p[4] = 2;
    p[5] = 0;
    p[6] = 0x00;
    p[7] = 0x0A;
    // The payload is the action byte, the text and its NUL, capped at 0xFFFF, so a longer command
    // is cut; "Foo" gives payload 5 and a 37-byte packet.
    const std::size_t payload = std::min<std::size_t>(command.size() + 2, 0xFFFF);
    p[16] = static_cast<uint8_t>(payload >> 8);
    p[17] = static_cast<uint8_t>(payload & 0xFF);
    p.push_back(1);
    p.insert(p.end(), command.begin(), command.begin() + static_cast<std::ptrdiff_t>(payload - 2));
    p.push_back(0);
    return p;
}

int sk_http_sendXbmc(std::string_view command) {
    // A fresh UDP socket for each command, closed by UniqueFd on return.
    sk::pt::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        std::perror("Socket: ");
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(svc().xbmcPort));
    // Always to the loopback address, on the configured port.
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<uint8_t> p = sk_http_xbmcPacket(command);
    if (sendto(fd.get(), p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        std::perror("Sendto: ");
        return -1;
    }
    return 0;
}

std::string sk_http_errorPopupCommand(std::string_view text) {
    std::string args(text);
    // Commas become spaces, since a comma would start another script argument.
    std::replace(args.begin(), args.end(), ',', ' ');
    return "RunScript(special://home/scripts/errorpopup.py," + args + ")";
}

void sk_http_showErrorPopup(const char*) {
    // The logged text goes unused: the popup always shows kHttpErrorPopupText.
    sk_http_sendXbmc(sk_http_errorPopupCommand(kHttpErrorPopupText));
}

std::string sk_http_usersText(const std::vector<sk_http_user>& users) {
    std::string t;
    for (const auto& u : users) {
        auto bad = [](const std::string& f) {
            return f.find_first_of(":\n\r") != std::string::npos;
        };
        // A field holding a colon or a line break would break the line format, so such a user is
        // left out of the file.
        if (bad(u.name) || bad(u.id) || bad(u.password)) continue;
        t += u.name + ":" + u.id + ":" + u.password + ":" + (u.saved ? "1" : "0") + "\n";
    }
    // NUL padding to whole 16-byte blocks for the unpadded cipher: 21 bytes become 32, and an
    // empty list stays empty.
    t.resize((t.size() + 15) / 16 * 16, '\0');
    return t;
}

std::vector<sk_http_user> sk_http_parseUsers(std::string_view text) {
    std::vector<sk_http_user> users;
    const std::size_t nul = text.find('\0');
    // Parsing stops at the first NUL, so the padding is ignored.
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        std::string_view f[4];
        int n = 0;
        for (; n < 4; ++n) {
            const std::size_t colon = line.find(':');
            f[n] = line.substr(0, colon);
            if (colon == std::string_view::npos) {
                ++n;
                break;
            }
            line = line.substr(colon + 1);
        }
        // Lines with fewer than four fields or an empty name are skipped; fields after the fourth
        // are ignored.
        if (n < 4 || f[0].empty()) continue;
        users.push_back({std::string(f[0]), std::string(f[1]), std::string(f[2]), f[3] == "1"});
    }
    return users;
}

std::optional<std::string> sk_http_sealUsers(std::string_view plain, std::span<const uint8_t> key) {
    // The text must already be padded, as sk_http_usersText pads it.
    if (plain.size() % 16 != 0) return std::nullopt;
    std::string out(plain);
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    if (!aes_cbc(true, key, p, p, out.size())) return std::nullopt;
    return out;
}

std::optional<std::string> sk_http_openUsers(std::string_view sealed,
                                             std::span<const uint8_t> key) {
    if (sealed.size() % 16 != 0) return std::nullopt;
    std::string out(sealed);
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    if (!aes_cbc(false, key, p, p, out.size())) return std::nullopt;
    return out;
}

bool sk_http_saveUsers(const std::string& path, const std::vector<sk_http_user>& users,
                       std::span<const uint8_t> key) {
    const auto sealed = sk_http_sealUsers(sk_http_usersText(users), key);
    // Written atomically through a .tmp file, with mode 0600.
    return sealed && sk::pt::write_file_atomic(path, *sealed, ".tmp", 0600);
}

std::vector<sk_http_user> sk_http_loadUsers(const std::string& path, std::span<const uint8_t> key) {
    const auto data = sk::pt::read_file(path);
    // A file that is missing or cannot be read gives no users.
    if (!data) {
        std::printf("Open: %s\n", path.c_str());
        return {};
    }
    const auto plain = sk_http_openUsers(*data, key);
    // Text that fails the validity check also gives no users.
    return plain && sk_http_usersTextValid(*plain) ? sk_http_parseUsers(*plain)
                                                   : std::vector<sk_http_user>();
}

bool sk_http_usersTextValid(std::string_view plain) {
    std::size_t end = plain.size();
    while (end > 0 && plain[end - 1] == '\0') --end;
    // Fewer than 16 padding NULs and a size of whole blocks, as sk_http_usersText writes it.
    if (plain.size() - end >= 16 || plain.size() % 16 != 0) return false;
    std::string_view text = plain.substr(0, end);
    // Non-empty text must end with a newline.
    if (!text.empty() && text.back() != '\n') return false;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        // Each line has exactly three colons, at least five characters, a final ":0" or ":1" flag
        // and no control characters.
        if (std::count(line.begin(), line.end(), ':') != 3 || line.size() < 5) return false;
        if (line.substr(line.size() - 2) != ":0" && line.substr(line.size() - 2) != ":1")
            return false;
        for (char ch : line)
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return false;
    }
    return true;
}

std::optional<std::vector<uint8_t>> sk_http_installKey(const std::string& keyPath) {
    std::error_code ec;
    // An error while checking whether the file exists gives no key, rather than a new one.
    if (std::filesystem::exists(keyPath, ec)) {
        std::string text = sk::pt::read_file(keyPath).value_or("");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // A damaged key is not replaced: the users file would be lost with it.
        return sk_http_parseKey(text);
    }
    if (ec) return std::nullopt;
    // A new install gets 32 random bytes, stored as hex with a newline and mode 0600.
    std::vector<uint8_t> key(32);
    if (!sk::pt::random_bytes(key)) return std::nullopt;
    if (!sk::pt::write_file_atomic(keyPath, wireField_hex(key) + "\n", ".tmp", 0600))
        return std::nullopt;
    return key;
}

std::vector<sk_http_user> sk_http_loadUsersMigrating(const std::string& path,
                                                     std::span<const uint8_t> key,
                                                     std::span<const uint8_t> legacy,
                                                     bool* rewritten) {
    *rewritten = false;
    const auto data = sk::pt::read_file(path);
    if (!data) {
        std::printf("Open: %s\n", path.c_str());
        return {};
    }
    // The current key is tried first; the legacy key only when the current one does not give valid
    // text.
    if (auto plain = sk_http_openUsers(*data, key); plain && sk_http_usersTextValid(*plain))
        return sk_http_parseUsers(*plain);
    // An empty legacy key tries nothing more.
    auto old = legacy.empty() ? std::nullopt : sk_http_openUsers(*data, legacy);
    if (!old || !sk_http_usersTextValid(*old)) return {};
    std::vector<sk_http_user> users = sk_http_parseUsers(*old);
    *rewritten = sk_http_saveUsers(path, users, key);
    return users;
}

const char* sk_http_pollVerdict(uint64_t bytes, unsigned seconds) {
    // A speed below 3.5, by sk_api_pullSpeed's measure, is NOT_OK.
    return sk_api_pullSpeed(bytes, seconds) < 3.5 ? "NOT_OK" : "OK";
}

// --- The service thread

int sk_http_port() { return svc().port; }

int sk_http_run(const std::atomic<bool>* stop) {
    sk_log_initLog(&g_log, "sk_http");
    Service& s = svc();
    int32_t port = kHttpDefaultPort;
    configFile_getInt("sk_http", "port", &port);
    int32_t xbmc = kHttpXbmcPort;
    configFile_getInt("sk_http", "xbmcPort", &xbmc);
    s.xbmcPort = xbmc;
    std::string keyHex;
    configFile_getString("sk_http", "usersFileKey", &keyHex);
    std::string root;
    configFile_getString("sk_storage", "root", &root);
    // Storage roots get a trailing slash so that file names can be appended.
    if (!root.empty() && root.back() != '/') root += '/';
    std::string dbroot;
    configFile_getString("sk_storage", "dbroot", &dbroot);
    if (!dbroot.empty() && dbroot.back() != '/') dbroot += '/';
    int32_t workers = kHttpDefaultWorkers;
    configFile_getInt("sk_http", "workers", &workers);
    int32_t headerTimeout = kHttpDefaultHeaderTimeoutMs;
    configFile_getInt("sk_http", "headerTimeoutMs", &headerTimeout);
    // At least one second.
    s.headerTimeoutMs = std::max(headerTimeout, 1000);
    {
        // Every install once shared the built-in key (usersFileKey); files written under it are
        // read once more and rewritten under this install's own key.
        const std::vector<uint8_t> legacy =
            sk_http_parseKey(keyHex).value_or(std::vector<uint8_t>());
        const std::string keyPath = dbroot + "userfile.key";
        sk::pt::MutexLock lock(s.mutex);
        // An empty key marks the users file as unusable, so users stay in memory only.
        s.usersKey = sk_http_installKey(keyPath).value_or(std::vector<uint8_t>());
        s.usersPath = root + "userfile.txt";
        if (s.usersKey.empty()) {
            SK_LOG(&g_log, kLogErr,
                   "Cannot read or make the users file key %s: users are not saved",
                   keyPath.c_str());
            s.users = {};
        } else {
            bool rewritten = false;
            s.users = sk_http_loadUsersMigrating(s.usersPath, s.usersKey, legacy, &rewritten);
            if (rewritten)
                SK_LOG(&g_log, kLogNotice, "The users file was rewritten under this install's key");
        }
    }
    const std::string address = listen_address();
    s.address = address;
    // The "address:port" text CivetWeb's listening_ports option takes.
    const std::string ports = address + ":" + std::to_string(port);
    // Only the machine itself: the loopback address and, when the node binds one address, that
    // address (a local client connecting to it has it as its source).
    std::string acl = "-0.0.0.0/0,+127.0.0.1";
    // A bound non-loopback address is also allowed as a client source.
    if (address != "127.0.0.1") acl += ",+" + address;
    // Enough workers that clients holding some cannot starve the player and the dashboard, and
    // a short deadline for a request's header (it is also how long a write may wait for a player
    // that does not read; write_block waits on).
    const std::string threads = std::to_string(std::clamp(workers, 2, 512));
    const std::string timeout = std::to_string(s.headerTimeoutMs);
    const char* opts[] = {"listening_ports",
                          ports.c_str(),
                          "access_control_list",
                          acl.c_str(),
                          "enable_directory_listing",
                          "no",
                          "num_threads",
                          threads.c_str(),
                          "request_timeout_ms",
                          timeout.c_str(),
                          nullptr};
    mg_callbacks callbacks{};
    mg_init_library(0);
    // mg_start returns null when it cannot start on these options, for example when the port is
    // taken.
    mg_context* ctx = mg_start(&callbacks, nullptr, opts);
    if (ctx == nullptr) {
        SK_LOG(&g_log, kLogErr, "Cannot listen on %s", ports.c_str());
        return -1;
    }
    mg_server_port sp[2]{};
    // The port actually bound, which the watch URL and the dashboard use.
    if (mg_get_server_ports(ctx, 2, sp) > 0) s.port = sp[0].port;
    // The timers exist before the first request can reach a handler that starts them.
    s.idleTimer = sk_fw_timer_create(kHttpIdleTimerMs, idle_expired, nullptr, 0);
    s.sessionTimer = sk_fw_timer_create(kHttpSessionTimerMs, session_expired, nullptr, 0);
    // Every path goes to handle().
    mg_set_request_handler(ctx, "/", handle, nullptr);
    if (sk_dashboard_start(s.port) != 0) SK_LOG(&g_log, kLogErr, "Cannot start the dashboard");
    SK_LOG(&g_log, kLogNotice, "HTTP service on %s", ports.c_str());
    // Log alerts now show as a popup on the player.
    sk_log_setAlertOutput(sk_http_showErrorPopup);
    // Sleeps until the owner sets the flag and notifies it.
    stop->wait(false);
    sk_log_setAlertOutput(nullptr);
    ++s.movieRequest;  // ends running streams
    // mg_stop waits for the worker threads, so no handler runs after it, and the timers are
    // destroyed only after that.
    mg_stop(ctx);
    sk_dashboard_stop();
    if (s.idleTimer != kInvalidHandle) sk_fw_timer_destroy(s.idleTimer);
    if (s.sessionTimer != kInvalidHandle) sk_fw_timer_destroy(s.sessionTimer);
    // Cleared so that start_idle, stop_idle and a late session check find no timer.
    s.idleTimer = s.sessionTimer = kInvalidHandle;
    s.port = 0;
    return 0;
}
