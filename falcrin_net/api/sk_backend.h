// Backend web client: every call the node makes to the operator's web backend (login, sessions,
// catalogue, pre-movie request, ratings, payments) and to its statistics scripts.
//
// Every call is one HTTP POST through sk_backend_request() with its own libcurl handle, so calls
// may run on any thread at the same time. The full URL of a call is its base URL (configuration
// `sk_api/metadataBaseUrl` or `sk_api/statBaseUrl`, read on every call, with a compiled-in
// fallback) immediately followed by the call's path.
//
// Bodies are the form texts of the call table below; every field value is form-escaped, so a
// value holding '&', '=', '+' or '%' reaches the backend as that value and adds no field. Bodies
// and answers carry passwords and session keys: they are never logged.
//
// Server certificates are verified unless `sk_api/verifyPeer` is 0 (a development backend with a
// private certificate). Every transfer ends after `sk_api/timeoutMs` milliseconds at the latest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// --- Results of the calls
inline constexpr int kBackendOk = 0;
// The transfer failed, or the answer was missing or not usable.
inline constexpr int kBackendFailed = -1;
// The backend answered with an "error_root" element: login refused, session no longer valid.
inline constexpr int kBackendRefused = -2;

// Build number sent as "revision" in every statistics call and in the user agent.
inline constexpr int kBackendBuildNumber = 4066;

// Fallback bases when the configuration cannot be read at all.
inline constexpr const char* kBackendDefaultMetadataBaseUrl =
    "https://metadata.skyrel.example/skyrel2";
inline constexpr const char* kBackendDefaultStatBaseUrl = "http://stats.skyrel.example/skstats";
inline constexpr const char* kBackendDefaultConnectivityUrl =
    "http://metadata.skyrel.example:80/skyrel2/index/connectivity-test";
// The node's local HTTP service as the pre-movie request names it by default.
inline constexpr const char* kBackendDefaultWatchUrl = "http://127.0.0.1:50726/watch/";

// The login session as the backend's login returned it. Owned by the local HTTP service; the
// calls below only format it.
struct sk_backend_session {
    std::string user_id;
    std::string session_key;
    std::string age;
    std::string rights;
    std::string gender;
    std::string location = "SE";
};

// --- The request routine
// One HTTP POST of `body` to `url`. Returns libcurl's result code: 0 when the transfer completed
// (the HTTP status is not examined) and `response` then holds the body; otherwise `response` is
// cleared.
int sk_backend_request(const std::string& url, const std::string& body, std::string* response);

// Base URL (configuration or fallback) followed by `path`.
std::string sk_backend_metadataUrl(std::string_view path);
std::string sk_backend_statUrl(std::string_view path);

// --- User agent
// The logged-in user whose id the user agent carries; empty when nobody is logged in. Called by
// the local HTTP service on login and logout.
void sk_backend_setLoggedInUser(std::string_view user_id);
// "Skyrel/1.1.4066 " or "Skyrel/1.1.4066.<user id> " followed by the system description, at
// most 255 characters, control characters dropped.
std::string sk_backend_userAgent();
// "<PRETTY_NAME of os-release> (<sysname> <release>), 64-bit|32-bit".
std::string sk_backend_describeSystem(std::string_view os_release_text, std::string_view sysname,
                                      std::string_view release, std::string_view machine);

// --- Answers, parsed from the body text (pure functions; any input is safe)
struct sk_backend_loginAnswer {
    int result = kBackendFailed;  // kBackendOk (access_root), kBackendRefused (error_root)
    sk_backend_session session;   // user_id, session_key, gender, age, rights when ok
};
struct sk_backend_preMovieAnswer {
    bool parsed = false;  // the text from its first "<?xml" is well-formed XML
    std::string playlist;
    std::string movie;
    std::string key;
    std::string crid;
    std::string pause_ad;
    int user_rated = 0;
    int payment = 0;
    int price = 0;
};
struct sk_backend_orderAnswer {
    bool parsed = false;
    std::string status;
    std::string reference;
};

sk_backend_loginAnswer sk_backend_parseLogin(std::string_view body);
// kBackendOk, kBackendRefused when an "error_root" element is present, kBackendFailed when the
// body is not XML.
int sk_backend_parseAuth(std::string_view body);
sk_backend_preMovieAnswer sk_backend_parsePreMovie(std::string_view body);
sk_backend_orderAnswer sk_backend_parseOrder(std::string_view body);
// The "crid" children of "crid_list"; false when the body is not XML or has no "crid_list".
bool sk_backend_parseContentList(std::string_view body, std::vector<std::string>* crids);

// --- Request bodies (pure functions; exposed for tests)
std::string sk_backend_escape(std::string_view value);

// --- Calls to the metadata backend
// Login: kBackendOk and `session` filled, kBackendRefused, or kBackendFailed.
int sk_backend_login(std::string_view username, std::string_view password,
                     sk_backend_session* session);
// Authenticate user: kBackendOk (session valid), kBackendRefused (no longer valid), kBackendFailed.
int sk_backend_authenticateUser(const sk_backend_session& session);

struct sk_backend_preMovieRequest {
    std::string crid;
    std::string movie;
    // Where the player reaches the node's movie bytes; the CRID is appended by the backend.
    std::string watch_url = kBackendDefaultWatchUrl;
    // Prefix of the black clip ("%sblack.avi") and of the pause clip ("%spause.flv").
    std::string media_prefix;
};
// kBackendOk with `answer` filled (fields the answer lacks stay empty or 0), or kBackendFailed
// when the transfer failed or the answer is not XML.
int sk_backend_preMovie(const sk_backend_session& session, const sk_backend_preMovieRequest& req,
                        sk_backend_preMovieAnswer* answer);

// Payment order: kBackendOk with the texts of "status" and "reference" (empty when absent).
int sk_backend_paymentOrder(const sk_backend_session& session, std::string_view movie_id,
                            std::string_view crid, std::string* status, std::string* reference);
// Payment status: kBackendOk with the body as it came.
int sk_backend_paymentStatus(const sk_backend_session& session, std::string_view movie_id,
                             std::string_view crid, std::string* body);
// Plain fetch of `path` (for example "/view/menu-list"); `body` is sent as it is. No answer body
// counts as failure.
int sk_backend_fetch(std::string_view path, std::string_view query, std::string* answer);
// Fetch with the viewer profile: `query` (the caller's, sent as it is) followed by
// "&age=..&rights=..". No answer body counts as failure.
int sk_backend_fetchWithProfile(std::string_view path, std::string_view query,
                                const sk_backend_session& session, std::string* answer);
// Save playback position and set rating; their answers are ignored.
int sk_backend_saveMovieTime(std::string_view crid, std::string_view movie, std::string_view time,
                             std::string_view user_id);
int sk_backend_setRating(std::string_view user_id, std::string_view movie, std::string_view rating);
// Content list: the CRIDs of "crid_list".
int sk_backend_getContentList(std::vector<std::string>* crids);

// --- Statistics reports (answers ignored; kBackendOk when the transfer completed)
struct sk_backend_downloadStats {
    std::string crid;
    int64_t total_content_size = 0;
    int64_t bs_count = 0;  // bytes from buddy servers
    int64_t rn_count = 0;  // bytes from regular nodes
    int64_t me_count = 0;  // bytes from the own store
    int rncount_100 = 0;   // nodes needed for 100, 75, 50 and 25 % of the content
    int rncount_75 = 0;
    int rncount_50 = 0;
    int rncount_25 = 0;
};
int sk_backend_reportDownload(const sk_backend_downloadStats& stats);

struct sk_backend_playerStats {
    std::string user_id;
    std::string action;
    std::string from_time;
    std::string to_time;
    std::string total_time;
    std::string movie;
    std::string crid;
    std::string session_key;
    std::string box_id;
    std::string ctx_id;
};
int sk_backend_reportPlayer(const sk_backend_playerStats& stats);

struct sk_backend_routerStats {
    std::string box_id;
    int is_unnated = 0;
    int is_upnped = 0;
    std::string model_name;
    std::string model_num;
    std::string manufacturer;
    std::string major;
    std::string minor;
};
int sk_backend_reportRouter(const sk_backend_routerStats& stats);

struct sk_backend_uptimeStats {
    std::string box_id;
    uint64_t upc = 0;
    uint64_t downc = 0;
    uint64_t upb = 0;
    uint64_t downb = 0;
    int interval = 0;
    int is_unnated = 0;
    uint64_t in_conn = 0;
    uint64_t out_conn = 0;
};
int sk_backend_reportUptime(const sk_backend_uptimeStats& stats);

// The bodies the calls above send (exposed for tests).
std::string sk_backend_loginBody(std::string_view username, std::string_view password);
std::string sk_backend_authBody(const sk_backend_session& session);
std::string sk_backend_preMovieBody(const sk_backend_session& session,
                                    const sk_backend_preMovieRequest& req);
std::string sk_backend_paymentBody(const sk_backend_session& session, std::string_view movie_id,
                                   std::string_view crid);
std::string sk_backend_profileBody(std::string_view query, const sk_backend_session& session);
std::string sk_backend_saveMovieTimeBody(std::string_view crid, std::string_view movie,
                                         std::string_view time, std::string_view user_id);
std::string sk_backend_ratingBody(std::string_view user_id, std::string_view movie,
                                  std::string_view rating);
std::string sk_backend_downloadBody(const sk_backend_downloadStats& s);
std::string sk_backend_playerBody(const sk_backend_playerStats& s);
std::string sk_backend_routerBody(const sk_backend_routerStats& s);
std::string sk_backend_uptimeBody(const sk_backend_uptimeStats& s);

// --- Connectivity probe
// One GET of the connectivity-test endpoint (`sk_api/connectivityTestUrl`), body discarded,
// 10 s overall. 0 when the transfer completed, else -1.
int sk_backend_checkConnectivity();
