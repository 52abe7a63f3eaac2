// The local HTTP service: a small HTTP interface on this machine for a media-center front end
// (log in, browse, buy, rate, play) and for the manager's connectivity test. Movie bytes come
// from the read API with byte-range support and are decrypted when the backend gave a key;
// catalogue, payment and statistics requests go to the backend client. The service also drives
// the media center with commands over its UDP event interface.
//
// Only connections from the machine itself are served. The service listens on the node's bind
// address (`sk_conn/bind_address`) when that is one address, else on 127.0.0.1, at port
// `sk_http/port` (50726). Only requests of the local player are served: a web page in the
// viewer's browser can reach the port too, so requests whose Host or Origin names another host,
// or that a browser marks cross-site, are refused with 403 (sk_http_requestAllowed).
// `sk_http/workers` threads serve requests; a request's header must be complete within
// `sk_http/headerTimeoutMs`, so clients that send it slowly cannot hold every worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "falcrin_net/util/wire_field.h"

// --- Constants
inline constexpr int kHttpDefaultPort = 50726;
inline constexpr int64_t kHttpWatchHeadSize = 734562304;  // size a HEAD of a movie announces
inline constexpr int kHttpListHeadSize = 747;
inline constexpr int64_t kHttpWindowSize = 155200;  // the streaming window
inline constexpr int64_t kHttpBlockSize = 153600;   // one output block
inline constexpr int64_t kHttpCipherUnit = kContentCipherUnit;
inline constexpr int kHttpIdleTimerMs = 600000;
inline constexpr int kHttpSessionTimerMs = 300000;
inline constexpr int kHttpXbmcPort = 9777;
inline constexpr int kHttpDefaultWorkers = 32;
inline constexpr int kHttpDefaultHeaderTimeoutMs = 10000;
inline constexpr const char* kHttpEmptyList =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><list><items></items></list>";

// --- The service thread
// Runs the service until `*stop` becomes true: sets up the HTTP engine and the routes, reads the
// users file, creates the timers, then sleeps until `stop` is set and notified
// (`stop->notify_all()`). Returns 0, or -1 when the service could not listen.
int sk_http_run(const std::atomic<bool>* stop);
// The port the running service listens on (0 when none).
int sk_http_port();

// --- Pure parts (exposed for tests and fuzzing)
// Where a request says it comes from: its Host, Origin and Sec-Fetch-Site headers (nullopt when
// absent).
struct sk_http_requestSource {
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> fetchSite;
};
// The routes that change the node's state or show its users: login, register, order, users,
// test start and stop.
bool sk_http_isGuardedRoute(std::string_view path);
// True when `host` ("name[:port]", "[v6][:port]") names this machine: "localhost", a loopback
// address, or an address for which `isOwnAddress` is true (any port).
bool sk_http_isLocalHost(std::string_view host,
                         const std::function<bool(std::string_view)>& isOwnAddress);
// Whether a request for `path` may be served by the service on `port`: its Host names this
// machine; its Origin, when sent, names this machine too (an opaque "null" origin does not) and,
// for a guarded route, is this service itself (http, the Host's name, `port`); it is not marked
// "cross-site", and a guarded route is not marked "same-site" either (a page of this machine on
// another port).
bool sk_http_requestAllowed(const sk_http_requestSource& source, std::string_view path, int port,
                            const std::function<bool(std::string_view)>& isOwnAddress);

// The header block of an answer: status line, Content-Range for 206, Content-Type,
// Content-Length, Accept-Ranges, Connection, Cache-Control for 200 and 206, empty line.
std::string sk_http_responseHeader(int code, std::string_view type, int64_t start, int64_t length,
                                   int64_t total);

// The first byte a Range header asks for: "bytes=<start>-[<end>]" with optional blanks around
// the value. nullopt for anything else (other units, several ranges, suffix ranges, numbers
// that do not fit, trailing garbage). Reads at most the given bytes.
std::optional<int64_t> sk_http_parseRangeStart(std::string_view header);

// Decrypts, in place, the window of content that starts at `windowStart` (a multiple of 1600):
// each 1600-byte unit with AES-256-CBC from a zero IV; of a shorter last unit only its whole
// 16-byte blocks (the rest is stored in the clear). false when `key` is not 32 bytes or the
// window start is not on a unit boundary.
bool sk_http_decryptWindow(std::span<const uint8_t> key, int64_t windowStart,
                           std::span<uint8_t> window);
// A movie key as the backend gives it: 64 hex digits; nullopt otherwise.
std::optional<std::vector<uint8_t>> sk_http_parseKey(std::string_view hex);

// The UDP datagram that carries one action command to the media center.
std::vector<uint8_t> sk_http_xbmcPacket(std::string_view command);
// The error pop-up: the media center's command that shows "Falcrin Error. Problem with
// connection to Falcrin network." (commas of the text made blanks), and the log's alert output
// that sends it for every level-1 line while the service runs.
inline constexpr char kHttpErrorPopupText[] =
    "Falcrin Error. Problem with connection to Falcrin network.";
std::string sk_http_errorPopupCommand(std::string_view text);
void sk_http_showErrorPopup(const char* message);
// Sends `command` to 127.0.0.1 at the media center's port (`sk_http/xbmcPort`). 0 or -1.
int sk_http_sendXbmc(std::string_view command);

// --- Users file
struct sk_http_user {
    std::string name;
    std::string id;
    std::string password;
    bool saved = false;
};
// The plain text of the users file ("name:id:password:saved\n" per user, zero-padded to a
// multiple of 16 bytes) and its parse. Fields holding ':' or a line break cannot be stored;
// such users are skipped by the writer.
std::string sk_http_usersText(const std::vector<sk_http_user>& users);
std::vector<sk_http_user> sk_http_parseUsers(std::string_view text);
// Encrypted file image under `key` (32 bytes) and its reverse; nullopt on a bad key or size.
std::optional<std::string> sk_http_sealUsers(std::string_view plain, std::span<const uint8_t> key);
std::optional<std::string> sk_http_openUsers(std::string_view sealed, std::span<const uint8_t> key);
// True when `plain` reads as a users text: lines "name:id:password:0|1\n" of printable
// characters, then fewer than 16 zero bytes. A file opened under another key does not.
bool sk_http_usersTextValid(std::string_view plain);
// Reads and writes "<dir>userfile.txt" (the file is written 0600 through a temporary file).
bool sk_http_saveUsers(const std::string& path, const std::vector<sk_http_user>& users,
                       std::span<const uint8_t> key);
std::vector<sk_http_user> sk_http_loadUsers(const std::string& path, std::span<const uint8_t> key);
// The users file's key of this install: 32 random bytes kept as hex in `keyPath`, made 0600 when
// the file does not exist yet. nullopt when it can be neither read nor made.
std::optional<std::vector<uint8_t>> sk_http_installKey(const std::string& keyPath);
// Reads the users file under `key`. A file that does not read under it but does under `legacy`
// (the key built into every install before) is rewritten under `key`; `*rewritten` says so.
std::vector<sk_http_user> sk_http_loadUsersMigrating(const std::string& path,
                                                     std::span<const uint8_t> key,
                                                     std::span<const uint8_t> legacy,
                                                     bool* rewritten);

// Answer of "/test/poll" once the test finished.
const char* sk_http_pollVerdict(uint64_t bytes, unsigned seconds);
