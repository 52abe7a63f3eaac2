// skyrel-backend: a development backend for the node's backend client, on SQLite.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/backend/backend_db.h"
#include "tools/backend/backend_server.h"

namespace {

// Printed as is for --help or -h, but only when they come before the command. The option names it
// lists must match the allowed lists given to only_options in serve and main.
constexpr const char* kHelp =
    R"(skyrel-backend: development backend for Skyrel nodes (SQLite + HTTP)

Usage:
  skyrel-backend --db FILE init
  skyrel-backend --db FILE add-user NAME PASS|- [--age N] [--rights N] [--sex M|F|U]
  skyrel-backend --db FILE add-movie CRID TITLE KEYHEX|- [--price N] [--category C]
                 [--min-age N] [--pause-ad NAME] [--description TEXT]
  skyrel-backend --db FILE add-menu TITLE VIEW
  skyrel-backend --db FILE serve [--listen ADDR:PORT] [--api-base PATH] [--stat-base PATH]
                 [--watch-url URL] [--session-ttl SECONDS] [--port-file FILE]
                 [--update-file FILE --update-version X.Y.Z.W [--update-os OS]]

Commands:
  init        create the database (also done by every other command)
  add-user    add a viewer; PASS '-' reads the password from the first line of standard input.
              Passwords are stored as salted PBKDF2-HMAC-SHA256 digests. Defaults: age 18,
              rights 1, sex U.
  add-movie   add a movie: CRID, title, and its AES-256 key as 64 hex digits ('-': the movie is
              not encrypted). Price 0 means free; a priced movie plays once the viewer ordered it.
  add-menu    add a menu entry that opens the view VIEW (a category, or 'all'); a new database
              has the entry "All movies" -> all.
  serve       answer the node's calls until SIGINT/SIGTERM. Defaults: --listen 127.0.0.1:8642
              (port 0 picks a free port; --port-file receives the port), --api-base /skyrel2,
              --stat-base /skstats/, sessions live --session-ttl 86400 s after their last use.

Calls under the API base (POST form bodies; answers text/xml):
  /index/login              username, password -> <access_root> session_key user_id user_sex
                            user_age rights, or <error_root>
  /index/auth-user          id, session -> <auth_root><result>OK</result>, or <error_root>
  /index/pre-movie-request  crid (or movie id), id, session, url -> <premovie> playlist movie crid
                            key pauseAd user_rated payment price. The playlist (ASX) points at
                            --watch-url, else the request's url, else
                            http://127.0.0.1:50726/watch/, followed by the CRID; it is empty
                            while a priced movie is not paid (payment 0).
  /index/set-save-movie-time crid, movie, time, id;  /index/set-rating id, movie, rating (1-5):
                            accepted while user id has a live session.
  /view/menu-list           <list><items><item> id title view
  /view/crid-list           <crid_list><crid>...
  /falcrin/view/NAME, /view/NAME   movies of category NAME ('all': every movie) up to the
                            viewer's age (form field age) as <list><items><item>
  /meta/movie/ID            <movie> of one movie
  /payment/checkstatus      userid, sessionid, movieid/cridid -> <payment><status>FREE|PAID|NOT_PAID
  /payment/order            same fields -> <order><status>OK</status><reference>; FAIL without
                            a reference when the session or movie is unknown. Orders are paid
                            at once.
  /index/autoupdate?os=&version=   the --update-file when version < --update-version, else 404
  /index/connectivity-test  GET -> OK
Statistics under the stat base: download_stats.php, player_stats.php, router_stats.php,
uptime_stats.php; every report is kept in the table of that name (all fields as text, with the
time received and the sender's address; player session keys only as SHA-256 digests).
)";

// Set only by on_signal. It is volatile sig_atomic_t so the handler's write is seen by the pause()
// loop in serve.
volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

// Exit status 2 marks a command-line mistake. Failures at run time (database, server, add-*)
// return 1 instead.
int usage_error(const std::string& message) {
    std::cerr << "skyrel-backend: " << message << "\n(see skyrel-backend --help)\n";
    return 2;
}

// Positional arguments and --name value options after the command.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
};

// Every argument starting with "--" takes the next argument as its value, even if that one also
// starts with "--". A repeated option keeps its last value. For example, "x --age 30 y" gives
// positional x and y plus the option age=30, while a trailing "--age" fails.
std::optional<Args> split_args(int argc, char** argv, int first, std::string* error) {
    Args a;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--")) {
            if (i + 1 >= argc) {
                *error = "option " + arg + " needs a value";
                return std::nullopt;
            }
            a.options[arg.substr(2)] = argv[++i];
        } else {
            a.positional.push_back(arg);
        }
    }
    return a;
}

// An absent option leaves *out untouched and returns true, so the caller's preset value acts as
// the default. The whole value must parse: with "12ab", stoll uses 2 of 4 characters and the
// option is rejected. Out-of-range or non-numeric text throws, is caught, and gives the same
// error.
bool int_option(const Args& a, const char* name, int64_t* out, std::string* error) {
    auto it = a.options.find(name);
    if (it == a.options.end()) return true;
    try {
        std::size_t used = 0;
        *out = std::stoll(it->second, &used);
        if (used == it->second.size()) return true;
    } catch (const std::exception&) {
    }
    *error = std::string("--") + name + " needs a number";
    return false;
}

std::string opt(const Args& a, const char* name, std::string fallback) {
    auto it = a.options.find(name);
    return it != a.options.end() ? it->second : fallback;
}

// Any option outside `allowed` is an error rather than silently ignored, so a misspelt option
// stops the command.
bool only_options(const Args& a, std::initializer_list<const char*> allowed, std::string* error) {
    for (const auto& [name, value] : a.options) {
        bool ok = false;
        for (const char* n : allowed) ok = ok || name == n;
        if (!ok) {
            *error = "unknown option --" + name;
            return false;
        }
    }
    return true;
}

// Fills ServerOptions from the options, starts the server, publishes the port and then sleeps
// until a stop signal arrives. Unset string options keep the ServerOptions defaults, except
// watch_url and the update fields, which are set to empty.
int serve(skb::Db* db, const Args& a) {
    std::string error;
    if (!only_options(a,
                      {"listen", "api-base", "stat-base", "watch-url", "session-ttl", "port-file",
                       "update-file", "update-version", "update-os"},
                      &error)) {
        return usage_error(error);
    }
    skb::ServerOptions o;
    o.listen = opt(a, "listen", o.listen);
    o.api_base = opt(a, "api-base", o.api_base);
    o.stat_base = opt(a, "stat-base", o.stat_base);
    o.watch_url = opt(a, "watch-url", "");
    o.update_file = opt(a, "update-file", "");
    o.update_version = opt(a, "update-version", "");
    o.update_os = opt(a, "update-os", "");
    // With no --session-ttl the default stays, because int_option leaves the value alone. The
    // value is not range-checked here.
    if (!int_option(a, "session-ttl", &o.session_ttl_s, &error)) return usage_error(error);
    // Both bases must be non-empty and begin with '/', since the server matches request paths
    // under them.
    if (o.api_base.empty() || o.api_base[0] != '/' || o.stat_base.empty() ||
        o.stat_base[0] != '/') {
        return usage_error("bases must start with '/'");
    }

    // Empty mask and no flags; the handler only sets stop_requested.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Ignored so that a write to a client that has closed its connection fails with an error
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // Once start returns, the server is listening, so port() holds the real port even when
    // --listen asked for port 0.
    std::unique_ptr<skb::Server> server = skb::Server::start(db, o, &error);
    if (!server) {
        std::cerr << "skyrel-backend: " << error << "\n";
        return 1;
    }
    std::string port_file = opt(a, "port-file", "");
    if (!port_file.empty()) {
        // The port is written to a temporary file and then renamed, so a reader polling port_file
        // never sees a partly written number.
        std::string tmp = port_file + ".tmp";
        {
            std::ofstream out(tmp);
            out << server->port() << "\n";
        }
        std::rename(tmp.c_str(), port_file.c_str());
    }
    // Printed only after the server is listening. The flush matters when stdout is a pipe, where
    // output is otherwise buffered until exit.
    std::printf("skyrel-backend listening on port %d (api %s, stats %s)\n", server->port(),
                o.api_base.c_str(), o.stat_base.c_str());
    std::fflush(stdout);
    while (stop_requested == 0) pause();
    // pause() returns after each handled signal and the loop re-checks the flag. Returning
    // destroys the server here, before main releases the database it uses.
    return 0;
}

}  // namespace

// Only --help/-h and --db FILE are read before the command. The first other argument is taken as
// the command, and everything after it goes to split_args.
int main(int argc, char** argv) {
    std::string db_path;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        // A "--db" with no value after it ends the loop with db_path still empty, which is
        // reported as the missing --db below.
        if (arg == "--db" && i + 1 < argc) {
            db_path = argv[++i];
            continue;
        }
        break;
    }
    if (db_path.empty()) return usage_error("--db FILE is required");
    if (i >= argc) return usage_error("no command");
    std::string command = argv[i];
    std::string error;
    std::optional<Args> args = split_args(argc, argv, i + 1, &error);
    if (!args) return usage_error(error);

    // The database is opened before the command is even checked, so init has nothing left to do
    // and an unknown command has also opened it.
    std::unique_ptr<skb::Db> db = skb::Db::open(db_path, &error);
    if (!db) {
        std::cerr << "skyrel-backend: cannot open " << db_path << ": " << error << "\n";
        return 1;
    }
    const std::vector<std::string>& pos = args->positional;

    if (command == "init") return 0;
    if (command == "serve") return serve(db.get(), *args);
    if (command == "add-user") {
        if (pos.size() != 2) return usage_error("add-user NAME PASS");
        if (!only_options(*args, {"age", "rights", "sex"}, &error)) return usage_error(error);
        skb::User u;
        u.name = pos[0];
        // The defaults come from skb::User's own initial values. An --age or --rights option
        // replaces them, and the int64 result is narrowed to int afterwards.
        int64_t age = u.age;
        int64_t rights = u.rights;
        if (!int_option(*args, "age", &age, &error) ||
            !int_option(*args, "rights", &rights, &error)) {
            return usage_error(error);
        }
        u.age = static_cast<int>(age);
        u.rights = static_cast<int>(rights);
        u.sex = opt(*args, "sex", u.sex);
        std::string password = pos[1];
        // Only the first line of standard input is used, without its newline. An empty first line
        // is read successfully and gives an empty password.
        if (password == "-" && !std::getline(std::cin, password)) {
            return usage_error("no password on standard input");
        }
        if (!db->add_user(u, password, &error)) {
            std::cerr << "skyrel-backend: add-user: " << error << "\n";
            return 1;
        }
        return 0;
    }
    if (command == "add-movie") {
        if (pos.size() != 3) return usage_error("add-movie CRID TITLE KEYHEX|-");
        if (!only_options(*args, {"price", "category", "min-age", "pause-ad", "description"},
                          &error)) {
            return usage_error(error);
        }
        skb::Movie m;
        m.crid = pos[0];
        m.title = pos[1];
        // "-" becomes an empty key_hex, which the help text describes as an unencrypted movie.
        m.key_hex = pos[2] == "-" ? "" : pos[2];
        // Price and minimum age are 0 unless given. The category keeps skb::Movie's own default
        // when --category is absent.
        int64_t price = 0;
        int64_t min_age = 0;
        if (!int_option(*args, "price", &price, &error) ||
            !int_option(*args, "min-age", &min_age, &error)) {
            return usage_error(error);
        }
        m.price = static_cast<int>(price);
        m.min_age = static_cast<int>(min_age);
        m.category = opt(*args, "category", m.category);
        m.pause_ad = opt(*args, "pause-ad", "");
        m.description = opt(*args, "description", "");
        if (!db->add_movie(m, &error)) {
            std::cerr << "skyrel-backend: add-movie: " << error << "\n";
            return 1;
        }
        return 0;
    }
    if (command == "add-menu") {
        if (pos.size() != 2) return usage_error("add-menu TITLE VIEW");
        // pos[0] is the menu title and pos[1] the view it opens.
        if (!db->add_menu({0, pos[0], pos[1]}, &error)) {
            std::cerr << "skyrel-backend: add-menu: " << error << "\n";
            return 1;
        }
        return 0;
    }
    // Reached only when no command above matched.
    return usage_error("unknown command " + command);
}
