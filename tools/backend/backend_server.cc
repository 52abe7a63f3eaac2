// The development backend's HTTP side.
#include "tools/backend/backend_server.h"

#include <civetweb.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "falcrin_net/util/xml_text.h"

namespace skb {
namespace {

// Bodies over 64 KiB get a 413, whether detected from the declared Content-Length or from the
// bytes actually read.
constexpr long long kMaxBody = 64 * 1024;
// The longest decoded form value var() can return. civetweb's mg_get_var returns a negative value
// when the buffer is too small, so longer values read as absent.
constexpr std::size_t kMaxValue = 8192;
constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// Playlist base used when neither the server options nor the request supply one.
constexpr const char* kDefaultWatchUrl = "http://127.0.0.1:50726/watch/";

// Only the text is escaped. The tag name is inserted as given, so callers pass fixed names.
std::string element(const char* name, std::string_view text) {
    return std::string("<") + name + ">" + xml_escape(text) + "</" + name + ">";
}

// The error document most handlers return with HTTP status 200.
std::string error_root(std::string_view message) {
    return std::string(kXmlHead) + "<error_root>" + element("error", message) + "</error_root>";
}

// A path segment: everything but unreserved characters and a few URL-safe marks is escaped.
std::string url_escape(std::string_view value) {
    // Uppercase hex after '%'. For example, "a b/c" becomes "a%20b%2Fc". The unsigned cast makes
    // bytes above 127 encode properly, so 0xC3 becomes "%C3".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : value) {
        auto u = static_cast<unsigned char>(ch);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            std::strchr("-._~:@,;!*()$", ch) != nullptr) {
            out += ch;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

std::optional<int64_t> to_int(std::string_view text) {
    // Signed decimal with an optional leading '-', at most 18 characters including the sign. "",
    // "-" and "+5" are rejected, and "-12" gives -12.
    if (text.empty() || text.size() > 18) return std::nullopt;
    bool neg = text[0] == '-';
    if (neg) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
}

// The request as the handlers see it: method, path below the base, decoded form values.
struct Request {
    std::string method;
    // Set only for calls under the API base, with that base removed, for example "/index/login".
    std::string path;
    // The raw, undecoded request body as read by Server::handle.
    std::string body;
    std::string query;
    std::string remote;

    // From the body, then from the query string.
    std::optional<std::string> var(const char* name) const {
        // One extra byte leaves room for the terminator mg_get_var writes. n is the decoded
        // length, and 0 is a present but empty value.
        std::vector<char> buf(kMaxValue + 1);
        // The body is searched before the query string, so a name present in both gets the body's
        // value. Empty sources are skipped.
        for (const std::string* src : {&body, &query}) {
            if (src->empty()) continue;
            int n = mg_get_var(src->data(), src->size(), name, buf.data(), buf.size());
            if (n >= 0) return std::string(buf.data(), static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }
    // A missing value and an empty one both become "".
    std::string get(const char* name) const { return var(name).value_or(""); }
};

struct Response {
    int status = 200;
    std::string type = "text/xml";
    std::string body;
};

Response xml(std::string body) { return {200, "text/xml", std::move(body)}; }
Response plain(int status, std::string body) { return {status, "text/plain", std::move(body)}; }

void send(mg_connection* conn, const Response& r) {
    // Only 200 and 404 get their own reason phrase. 400, 413 and 500 are all sent as "Error".
    const char* reason = r.status == 200 ? "OK" : r.status == 404 ? "Not Found" : "Error";
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
              "Cache-Control: no-cache\r\nConnection: close\r\n\r\n",
              r.status, reason, r.type.c_str(), r.body.size());
    mg_write(conn, r.body.data(), r.body.size());
}

// Splits on '.', and each part must be a non-negative integer. An empty string, an empty part as
// in "1..2", or a non-digit sets *ok to false. For example, "1.10.3" gives {1, 10, 3}.
std::vector<int64_t> version_parts(const std::string& v, bool* ok) {
    std::vector<int64_t> parts;
    std::stringstream ss(v);
    std::string item;
    *ok = !v.empty();
    while (*ok && std::getline(ss, item, '.')) {
        std::optional<int64_t> n = to_int(item);
        if (!n || *n < 0)
            *ok = false;
        else
            parts.push_back(*n);
    }
    return parts;
}

int begin_request(mg_connection* conn) {
    // The user data is the Server that Server::start passed to mg_start. The returned status is
    // non-zero, which tells civetweb the request has been answered.
    auto* server = static_cast<Server*>(mg_get_user_data(mg_get_context(conn)));
    return server->handle(conn);
}

}  // namespace

bool version_less(const std::string& a, const std::string& b, bool* parsed) {
    bool ok_a = false;
    bool ok_b = false;
    std::vector<int64_t> pa = version_parts(a, &ok_a);
    std::vector<int64_t> pb = version_parts(b, &ok_b);
    *parsed = ok_a && ok_b;
    if (!*parsed) return false;
    // The shorter list is padded with zeros, so "1.2" equals "1.2.0". The vectors are then
    // compared element by element: "1.9" < "1.10" because 9 < 10. When either side fails to parse,
    // the result is false.
    std::size_t n = std::max(pa.size(), pb.size());
    pa.resize(n, 0);
    pb.resize(n, 0);
    return pa < pb;
}

namespace {

class Handlers {
  public:
    // o_ refers to the Server's options_. Handlers lives for one request inside Server::handle, so
    // the reference stays valid.
    Handlers(Db* db, const ServerOptions& o) : db_(db), o_(o) {}

    Response api(const Request& r) {
        // Exact paths are checked before the prefixes, so "/view/menu-list" and "/view/crid-list"
        // are never taken as view names.
        const std::string& p = r.path;
        if (p == "/index/login") return login(r);
        if (p == "/index/auth-user") return auth(r);
        if (p == "/index/pre-movie-request") return pre_movie(r);
        if (p == "/index/set-save-movie-time") return save_time(r);
        if (p == "/index/set-rating") return rating(r);
        if (p == "/index/autoupdate") return update(r);
        if (p == "/index/connectivity-test") return plain(200, "OK");
        if (p == "/view/menu-list") return menu_list();
        if (p == "/view/crid-list") return crid_list();
        if (p == "/payment/checkstatus") return payment_status(r);
        if (p == "/payment/order") return payment_order(r);
        // Both prefixes lead to the same category view. menu_list emits the "/falcrin/view/" form.
        for (const char* prefix : {"/falcrin/view/", "/view/"}) {
            if (p.starts_with(prefix)) return view(r, p.substr(std::strlen(prefix)));
        }
        if (p.starts_with("/meta/movie/")) return meta(r, p.substr(std::strlen("/meta/movie/")));
        return plain(404, "unknown call");
    }

    Response stats(const Request& r, std::string_view script) {
        const StatsKind* kind = find_stats_kind(script);
        if (kind == nullptr) return plain(404, "unknown script");
        std::map<std::string, std::string> values;
        // Every field of the kind is read from the body or query, and missing ones become empty.
        // The remote address is stored alongside.
        for (const char* f : kind->fields) values[f] = r.get(f);
        if (!db_->add_stats(*kind, values, r.remote)) return plain(500, "cannot store");
        return plain(200, "OK");
    }

  private:
    Response login(const Request& r) {
        std::optional<User> u = db_->login(r.get("username"), r.get("password"));
        // A wrong name and a wrong password give the same message, in an XML error with status
        // 200.
        if (!u) return xml(error_root("Wrong user name or password"));
        std::string key = db_->create_session(u->id);
        if (key.empty()) return plain(500, "cannot create session");
        return xml(std::string(kXmlHead) + "<access_root>" + element("session_key", key) +
                   element("user_id", std::to_string(u->id)) + element("user_sex", u->sex) +
                   element("user_age", std::to_string(u->age)) +
                   element("rights", std::to_string(u->rights)) + "</access_root>");
    }

    // Field names differ between calls: the index calls use "id" and "session", the payment calls
    // "userid" and "sessionid".
    bool session_ok(const Request& r, const char* user_field, const char* key_field) {
        return db_->check_session(r.get(user_field), r.get(key_field), o_.session_ttl_s);
    }

    Response auth(const Request& r) {
        if (!session_ok(r, "id", "session")) return xml(error_root("Session is not valid"));
        return xml(std::string(kXmlHead) + "<auth_root>" + element("result", "OK") +
                   "</auth_root>");
    }

    std::string watch_base(const Request& r) const {
        if (!o_.watch_url.empty()) return o_.watch_url;
        std::string url = r.get("url");
        if (url.starts_with("http://") || url.starts_with("https://")) return url;
        return kDefaultWatchUrl;
    }

    Response pre_movie(const Request& r) {
        // Checks run in order: session, then user and movie lookup, then age. Failing any one
        // yields an XML error without a playlist.
        if (!session_ok(r, "id", "session")) return xml(error_root("Session is not valid"));
        std::optional<User> u = db_->user(r.get("id"));
        std::optional<Movie> m = db_->find_movie(r.get("crid"), r.get("movie"));
        if (!u || !m) return xml(error_root("Unknown movie"));
        if (u->age < m->min_age) return xml(error_root("Not allowed for this viewer"));
        // A free movie, or a paid order by this user, allows watching. Otherwise the playlist is
        // empty and payment is "0".
        bool may_watch = m->price == 0 || db_->paid(u->id, m->id);
        std::string playlist;
        if (may_watch) {
            std::string href = watch_base(r) + url_escape(m->crid);
            playlist = "<ASX version=\"3.0\"><ENTRY><TITLE>" + xml_escape(m->title) +
                       "</TITLE><REF HREF=\"" + xml_escape(href) + "\"/></ENTRY></ASX>";
        }
        return xml(std::string(kXmlHead) + "<premovie>" + element("playlist", playlist) +
                   element("movie", std::to_string(m->id)) + element("crid", m->crid) +
                   element("key", m->key_hex) + element("pauseAd", m->pause_ad) +
                   element("user_rated", std::to_string(db_->rating_of(u->id, m->id))) +
                   element("payment", may_watch ? "1" : "0") +
                   element("price", std::to_string(m->price)) + "</premovie>");
    }

    // The call names a user without proving the session: accepted only while that user has a
    // live session.
    std::optional<int64_t> active_user(const Request& r) {
        std::string id = r.get("id");
        if (!db_->user_active(id, o_.session_ttl_s)) return std::nullopt;
        // user_active already parsed the id with parse_id, so only a plain non-negative number
        // reaches to_int here.
        return to_int(id);
    }

    Response save_time(const Request& r) {
        std::optional<int64_t> uid = active_user(r);
        if (!uid) return xml(error_root("Session is not valid"));
        std::string crid = r.get("crid");
        if (crid.empty()) return xml(error_root("Missing crid"));
        if (!db_->save_position(*uid, r.get("movie"), crid, r.get("time"))) {
            return plain(500, "cannot store");
        }
        return xml(std::string(kXmlHead) + "<result>OK</result>");
    }

    Response rating(const Request& r) {
        std::optional<int64_t> uid = active_user(r);
        if (!uid) return xml(error_root("Session is not valid"));
        std::optional<Movie> m = db_->find_movie("", r.get("movie"));
        std::optional<int64_t> value = to_int(r.get("rating"));
        // An unknown movie is reported before an out-of-range rating.
        if (!m) return xml(error_root("Unknown movie"));
        if (!value || *value < 1 || *value > 5) return xml(error_root("Rating must be 1 to 5"));
        if (!db_->set_rating(*uid, m->id, static_cast<int>(*value))) {
            return plain(500, "cannot store");
        }
        return xml(std::string(kXmlHead) + "<result>OK</result>");
    }

    Response menu_list() {
        std::string out = std::string(kXmlHead) + "<list><items>";
        for (const MenuItem& m : db_->menus()) {
            out += "<item>" + element("id", std::to_string(m.id)) + element("title", m.title) +
                   element("view", "/falcrin/view/" + m.view) + "</item>";
        }
        return xml(out + "</items></list>");
    }

    Response crid_list() {
        std::string out = std::string(kXmlHead) + "<crid_list>";
        // A max age of 1000 passes every movie whose min_age is at most 1000, in every category.
        for (const Movie& m : db_->movies("all", 1000)) out += element("crid", m.crid);
        return xml(out + "</crid_list>");
    }

    std::string movie_item(const Movie& m) {
        char avg[32];
        // One decimal place: an average of 3.666 prints "3.7", and an unrated movie prints "0.0".
        std::snprintf(avg, sizeof avg, "%.1f", db_->average_rating(m.id));
        return element("id", std::to_string(m.id)) + element("crid", m.crid) +
               element("title", m.title) + element("description", m.description) +
               element("category", m.category) + element("price", std::to_string(m.price)) +
               element("min_age", std::to_string(m.min_age)) + element("rating", avg) +
               element("url", "/list/?id=" + std::to_string(m.id));
    }

    // The viewer profile of the call: movies above the viewer's age are left out.
    static int viewer_age(const Request& r) {
        std::optional<int64_t> age = to_int(r.get("age"));
        // A missing, negative or invalid age becomes 0, so only movies with min_age 0 are listed.
        return age && *age >= 0 && *age < 1000 ? static_cast<int>(*age) : 0;
    }

    Response view(const Request& r, const std::string& name) {
        // name is the category. "all" lists every category, because Db::movies treats it
        // specially.
        if (name.empty()) return xml(error_root("Unknown view"));
        std::string out = std::string(kXmlHead) + "<list><items>";
        for (const Movie& m : db_->movies(name, viewer_age(r))) {
            out += "<item>" + movie_item(m) + "</item>";
        }
        return xml(out + "</items></list>");
    }

    Response meta(const Request& r, const std::string& id) {
        std::optional<Movie> m = db_->find_movie("", id);
        // A movie above the viewer's age gets the same answer as an unknown one.
        if (!m || m->min_age > viewer_age(r)) return xml(error_root("Unknown movie"));
        return xml(std::string(kXmlHead) + "<movie>" + movie_item(*m) + "</movie>");
    }

    Response payment_status(const Request& r) {
        if (!session_ok(r, "userid", "sessionid")) return xml(error_root("Session is not valid"));
        std::optional<Movie> m = db_->find_movie(r.get("cridid"), r.get("movieid"));
        // check_session has already matched this id. to_int then turns it into a number.
        std::optional<int64_t> uid = to_int(r.get("userid"));
        if (!m || !uid) return xml(error_root("Unknown movie"));
        // A free movie reports FREE without looking at orders.
        const char* status = m->price == 0 ? "FREE" : db_->paid(*uid, m->id) ? "PAID" : "NOT_PAID";
        return xml(std::string(kXmlHead) + "<payment>" + element("status", status) +
                   element("price", std::to_string(m->price)) +
                   element("movieid", std::to_string(m->id)) + element("cridid", m->crid) +
                   "</payment>");
    }

    Response payment_order(const Request& r) {
        // Failures here still return 200, with status FAIL inside the order document.
        auto fail = [](const char* why) {
            return xml(std::string(kXmlHead) + "<order>" + element("status", "FAIL") +
                       element("error", why) + "</order>");
        };
        if (!session_ok(r, "userid", "sessionid")) return fail("Session is not valid");
        std::optional<Movie> m = db_->find_movie(r.get("cridid"), r.get("movieid"));
        std::optional<int64_t> uid = to_int(r.get("userid"));
        if (!m || !uid) return fail("Unknown movie");
        // Db::place_order records the order as PAID at once, so a later checkstatus or pre-movie
        // request finds it paid.
        std::string reference = db_->place_order(*uid, *m);
        if (reference.empty()) return fail("Cannot store the order");
        return xml(std::string(kXmlHead) + "<order>" + element("status", "OK") +
                   element("reference", reference) + "</order>");
    }

    Response update(const Request& r) {
        std::string version = r.get("version");
        bool parsed = false;
        // Checks run in this order: no configured update gives 404, an unparsable version 400, a
        // different "os" 404, and a version not older 404. For example, installed "1.2" against
        // configured "1.10" is older, so the file is sent.
        if (o_.update_file.empty() || o_.update_version.empty()) return plain(404, "no update");
        bool older = version_less(version, o_.update_version, &parsed);
        if (!parsed) return plain(400, "bad version");
        if (!o_.update_os.empty() && r.get("os") != o_.update_os) return plain(404, "no update");
        if (!older) return plain(404, "no update");
        std::ifstream in(o_.update_file, std::ios::binary);
        if (!in) return plain(500, "update file missing");
        // The whole file is read into memory and sent as the body.
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return {200, "application/octet-stream", std::move(data)};
    }

    Db* db_;
    const ServerOptions& o_;
};

// `path` below `base` ("/skyrel2" + "/index/login"), or nullopt. A base ending in '/' also
// matches without it, and the remainder then starts after the slash.
std::optional<std::string> below(const std::string& path, std::string base) {
    // For example, base "/skyrel2" gives "/index/login" for "/skyrel2/index/login" and rejects
    // "/skyrel2x". Base "/stats/" gives "player_stats.php" for "/stats/player_stats.php". Trailing
    // slashes are stripped before comparing.
    bool script_base = !base.empty() && base.back() == '/';
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!path.starts_with(base)) return std::nullopt;
    std::string rest = path.substr(base.size());
    if (script_base) {
        if (rest.starts_with("/")) rest.erase(0, 1);
        return rest;
    }
    // Without a trailing-slash base, the remainder must be empty or start with '/', so a longer
    // name sharing the prefix does not match.
    if (!rest.empty() && rest[0] != '/') return std::nullopt;
    return rest;
}

}  // namespace

std::unique_ptr<Server> Server::start(Db* db, const ServerOptions& options, std::string* error) {
    std::unique_ptr<Server> s(new Server());
    s->db_ = db;
    s->options_ = options;
    std::string threads = std::to_string(options.threads);
    // The pointers refer to s->options_ and to the local threads string. The list must end with
    // nullptr.
    const char* opts[] = {"listening_ports",
                          s->options_.listen.c_str(),
                          "num_threads",
                          threads.c_str(),
                          "request_timeout_ms",
                          "30000",
                          nullptr};
    mg_callbacks callbacks{};
    callbacks.begin_request = begin_request;
    mg_init_library(0);
    // s.get() becomes civetweb's user data, which begin_request reads back. The Server must
    // therefore outlive ctx_, and the destructor stops ctx_.
    s->ctx_ = mg_start(&callbacks, s.get(), opts);
    if (s->ctx_ == nullptr) {
        *error = "cannot listen on " + options.listen;
        return nullptr;
    }
    mg_server_port ports[4]{};
    // Records the port number of the first listening socket civetweb reports. port_ stays
    // unchanged when none is reported.
    if (mg_get_server_ports(s->ctx_, 4, ports) > 0) s->port_ = ports[0].port;
    return s;
}

Server::~Server() {
    // mg_stop returns once civetweb's worker threads have stopped. After that, no handle() call
    // can be running on this Server.
    if (ctx_ != nullptr) mg_stop(ctx_);
}

int Server::handle(mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    Request r;
    r.method = ri->request_method != nullptr ? ri->request_method : "";
    r.query = ri->query_string != nullptr ? ri->query_string : "";
    r.remote = ri->remote_addr;
    std::string path = ri->local_uri != nullptr ? ri->local_uri : "";
    Response resp;
    // An unknown length is reported as -1, which passes this check. The read loop below still
    // enforces the limit.
    if (ri->content_length > kMaxBody) {
        resp = plain(413, "request too large");
    } else {
        char buf[4096];
        int n = 0;
        // Reading stops once the body exceeds kMaxBody or the input ends. The body can therefore
        // overshoot by up to one 4096-byte chunk before it is rejected.
        while (static_cast<long long>(r.body.size()) <= kMaxBody &&
               (n = mg_read(conn, buf, sizeof buf)) > 0) {
            r.body.append(buf, static_cast<std::size_t>(n));
        }
        Handlers h(db_, options_);
        if (r.body.size() > static_cast<std::size_t>(kMaxBody)) {
            resp = plain(413, "request too large");
        } else if (auto sub = below(path, options_.api_base)) {
            r.path = *sub;
            resp = h.api(r);
        } else if (auto script = below(path, options_.stat_base)) {
            resp = h.stats(r, *script);
        } else {
            resp = plain(404, "not found");
        }
    }
    send(conn, resp);
    // The status is always non-zero, which marks the request as handled for civetweb.
    return resp.status;
}

}  // namespace skb
