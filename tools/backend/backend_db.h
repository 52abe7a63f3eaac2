// The development backend's database: users and sessions, the catalogue, menus, ratings, saved
// positions, payment orders and every statistics report, in one SQLite file.
//
// Every statement is prepared with bound parameters; no text from a request ever becomes part
// of an SQL text. One connection serves all threads behind a mutex.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skb {

struct User {
    int64_t id = 0;
    std::string name;
    int age = 18;
    int rights = 1;
    std::string sex = "U";
};

struct Movie {
    int64_t id = 0;
    std::string crid;
    std::string title;
    std::string key_hex;  // 64 hex digits (AES-256), or empty for a movie sent in the clear
    int price = 0;        // 0: free
    std::string category = "all";
    int min_age = 0;
    std::string pause_ad;
    std::string description;
};

struct MenuItem {
    int64_t id = 0;
    std::string title;
    std::string view;
};

// One statistics script: its table and the form fields kept, in order.
struct StatsKind {
    const char* script;  // "download_stats.php"
    const char* table;   // "download_stats"
    std::vector<const char*> fields;
};
const std::vector<StatsKind>& stats_kinds();
const StatsKind* find_stats_kind(std::string_view script);

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" of a fresh random salt.
std::string hash_password(std::string_view password);
bool verify_password(std::string_view password, std::string_view stored);
std::string sha256_hex(std::string_view text);
std::string random_hex(std::size_t bytes);

class Db {
  public:
    // Opens (creating when needed) the file and its schema; nullptr and `error` on failure.
    static std::unique_ptr<Db> open(const std::string& path, std::string* error);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // --- Commands
    // False when the name is taken or a value is out of range.
    bool add_user(const User& user, std::string_view password, std::string* error);
    bool add_movie(const Movie& movie, std::string* error);
    bool add_menu(const MenuItem& item, std::string* error);

    // --- Users and sessions
    // The user when name and password match.
    std::optional<User> login(std::string_view name, std::string_view password);
    // A new session key for the user (kept only as its digest).
    std::string create_session(int64_t user_id);
    // True, and the session's last use renewed, when the key is a live session of that user.
    bool check_session(std::string_view user_id, std::string_view key, int64_t ttl_s);
    // True when the user has any live session.
    bool user_active(std::string_view user_id, int64_t ttl_s);
    std::optional<User> user(std::string_view user_id);

    // --- Catalogue
    // By CRID first, then by movie id.
    std::optional<Movie> find_movie(std::string_view crid, std::string_view movie_id);
    std::vector<Movie> movies(std::string_view category, int max_age);
    std::vector<MenuItem> menus();
    // 0 when the user has not rated the movie.
    int rating_of(int64_t user_id, int64_t movie_id);
    double average_rating(int64_t movie_id);

    // --- Player actions
    bool set_rating(int64_t user_id, int64_t movie_id, int rating);
    bool save_position(int64_t user_id, std::string_view movie, std::string_view crid,
                       std::string_view time);

    // --- Payments
    bool paid(int64_t user_id, int64_t movie_id);
    // The new order's reference.
    std::string place_order(int64_t user_id, const Movie& movie);

    // --- Statistics
    bool add_stats(const StatsKind& kind, const std::map<std::string, std::string>& values,
                   std::string_view remote);

    // --- Tests
    // What is written between begin_scratch() and end_scratch() is undone by the latter.
    void begin_scratch();
    void end_scratch();

  private:
    Db() = default;
    bool exec(const char* sql, std::string* error);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

}  // namespace skb
