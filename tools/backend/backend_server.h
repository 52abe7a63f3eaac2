// The development backend's HTTP side: answers every call of the node's backend client under a
// metadata base and a statistics base, from the database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tools/backend/backend_db.h"

struct mg_context;
struct mg_connection;

namespace skb {

struct ServerOptions {
    std::string listen = "127.0.0.1:8642";  // address:port; port 0 picks a free one
    std::string api_base = "/skyrel2";
    std::string stat_base = "/skstats/";
    // Where playlists send the player; empty: the pre-movie request's "url", else the default.
    std::string watch_url;
    int64_t session_ttl_s = 86400;
    // The update endpoint: serves `update_file` to a manager older than `update_version`
    // (and, when `update_os` is set, only for that "os").
    std::string update_file;
    std::string update_version;
    std::string update_os;
    int threads = 8;
};

// A request as the calls see it: method, path below the base, form body and query string (from
// which var() decodes the values, body first), the client's address.
struct Request {
    std::string method;
    std::string path;
    std::string body;
    std::string query;
    std::string remote;

    std::optional<std::string> var(const char* name) const;
    std::string get(const char* name) const { return var(name).value_or(""); }
};

struct Response {
    int status = 200;
    std::string type = "text/xml";
    std::string body;
};

// The answer to a request for `path`, from the database: the calls under the API base, the
// statistics scripts under the statistics base, 404 for anything else. The server calls it with
// bodies of at most 64 KiB (it answers 413 to larger ones) from its worker threads.
Response answer(Db* db, const ServerOptions& options, const std::string& path, Request r);

class Server {
  public:
    // Listening once this returns; nullptr and `error` when the server cannot start.
    static std::unique_ptr<Server> start(Db* db, const ServerOptions& options, std::string* error);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }

    // Not part of the interface: the request entry CivetWeb calls.
    int handle(::mg_connection* conn);

  private:
    Server() = default;

    Db* db_ = nullptr;
    ServerOptions options_;
    mg_context* ctx_ = nullptr;
    int port_ = 0;
};

// "1.1.0.4066" < "1.2": dotted decimal numbers, missing parts are 0. False when either does not
// parse.
bool version_less(const std::string& a, const std::string& b, bool* parsed);

}  // namespace skb
