// The development backend's database.
#include "tools/backend/backend_db.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>

namespace skb {
namespace {

// PBKDF2 iteration count written into every new hash string. verify_password reads the count back
// from the stored string, so changing this value affects only hashes made afterwards, and older
// ones still verify.
constexpr int kPbkdf2Iterations = 100000;
// Salt length in bytes. It is stored as 32 hex characters in the second field of the hash string.
constexpr std::size_t kSaltBytes = 16;
// SHA-256 output length. verify_password rejects any stored hash whose decoded length is not
// exactly this value.
constexpr std::size_t kHashBytes = 32;

// Run on every open. IF NOT EXISTS makes each statement a no-op on an existing file, so a column
// added here does not reach a table that already exists. The composite primary keys of ratings and
// positions are the conflict targets of the upserts in set_rating and save_position.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users(
    id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, password_hash TEXT NOT NULL,
    age INTEGER NOT NULL, rights INTEGER NOT NULL, sex TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
    key_sha256 TEXT PRIMARY KEY, user_id INTEGER NOT NULL, created INTEGER NOT NULL,
    last_seen INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS movies(
    id INTEGER PRIMARY KEY, crid TEXT UNIQUE NOT NULL, title TEXT NOT NULL,
    key_hex TEXT NOT NULL, price INTEGER NOT NULL, category TEXT NOT NULL,
    min_age INTEGER NOT NULL, pause_ad TEXT NOT NULL, description TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS menus(id INTEGER PRIMARY KEY, title TEXT NOT NULL, view TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS ratings(
    user_id INTEGER NOT NULL, movie_id INTEGER NOT NULL, rating INTEGER NOT NULL,
    updated INTEGER NOT NULL, PRIMARY KEY(user_id, movie_id));
CREATE TABLE IF NOT EXISTS positions(
    user_id INTEGER NOT NULL, crid TEXT NOT NULL, movie TEXT NOT NULL, time TEXT NOT NULL,
    updated INTEGER NOT NULL, PRIMARY KEY(user_id, crid));
CREATE TABLE IF NOT EXISTS orders(
    reference TEXT PRIMARY KEY, user_id INTEGER NOT NULL, movie_id INTEGER NOT NULL,
    crid TEXT NOT NULL, price INTEGER NOT NULL, status TEXT NOT NULL, created INTEGER NOT NULL);
)SQL";

// Wall-clock seconds. They are used for every created, updated and last_seen stamp and for the
// session TTL cutoff.
int64_t now_s() { return static_cast<int64_t>(std::time(nullptr)); }

// Lowercase hex, two characters per byte, high nibble first. For example, byte 0xA7 becomes "a7",
// and zero bytes give an empty string.
std::string to_hex(const unsigned char* data, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

// Inverse of to_hex, accepting either case. "0aFf" gives {0x0a, 0xff}. An odd length or any
// non-hex character gives nullopt. An empty string gives an empty vector, not nullopt.
std::optional<std::vector<unsigned char>> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<unsigned char> out;
    // hex[i + 1] is always in range because the length was checked to be even.
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]);
        int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}

// Always returns kHashBytes bytes of PBKDF2-HMAC-SHA256 output, whatever the salt length.
std::vector<unsigned char> pbkdf2(std::string_view password, const unsigned char* salt,
                                  std::size_t salt_len, int iterations) {
    std::vector<unsigned char> out(kHashBytes);
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                      static_cast<int>(salt_len), iterations, EVP_sha256(),
                      static_cast<int>(out.size()), out.data());
    return out;
}

// A prepared statement that binds texts and integers by position and finalises itself.
class Stmt {
  public:
    // ok_ records whether preparation worked, so step() on a failed statement returns SQLITE_ERROR
    // and run() returns false.
    Stmt(sqlite3* db, const char* sql) {
        ok_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) == SQLITE_OK;
    }
    // sqlite3_finalize on a null statement is a no-op, so a failed prepare is handled here too.
    ~Stmt() { sqlite3_finalize(s_); }
    // Copying is deleted so that each prepared statement is finalised exactly once.
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Each bind takes the next position, starting at 1, so the order of chained calls must match
    // the order of the ? marks. SQLITE_TRANSIENT makes SQLite copy the text, which lets callers
    // pass temporaries such as hash_password's result.
    Stmt& text(std::string_view v) {
        sqlite3_bind_text(s_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& integer(int64_t v) {
        sqlite3_bind_int64(s_, ++n_, v);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() { return ok_ ? sqlite3_step(s_) : SQLITE_ERROR; }
    // True only when the statement finishes without yielding a row, which is what an INSERT or
    // UPDATE does when it succeeds.
    bool run() { return step() == SQLITE_DONE; }
    // A NULL column reads as an empty string.
    std::string col_text(int i) {
        const unsigned char* t = sqlite3_column_text(s_, i);
        return t != nullptr ? reinterpret_cast<const char*>(t) : "";
    }
    int64_t col_int(int i) { return sqlite3_column_int64(s_, i); }
    double col_double(int i) { return sqlite3_column_double(s_, i); }

  private:
    // n_ is the last bound position and is advanced by each text() or integer() call.
    sqlite3_stmt* s_ = nullptr;
    bool ok_ = false;
    int n_ = 0;
};

// Parses an unsigned decimal of 1 to 18 digits. Eighteen nines stay below INT64_MAX, so v cannot
// overflow. No sign or spaces are allowed. "007" gives 7, and "-1" or "" give nullopt.
std::optional<int64_t> parse_id(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// The column order must match the indices in read_movie. Change both together.
constexpr const char* kMovieColumns =
    "id, crid, title, key_hex, price, category, min_age, pause_ad, description";

// Reads the statement's current row, which must be selected with kMovieColumns in that order.
Movie read_movie(Stmt& s) {
    Movie m;
    m.id = s.col_int(0);
    m.crid = s.col_text(1);
    m.title = s.col_text(2);
    m.key_hex = s.col_text(3);
    m.price = static_cast<int>(s.col_int(4));
    m.category = s.col_text(5);
    m.min_age = static_cast<int>(s.col_int(6));
    m.pause_ad = s.col_text(7);
    m.description = s.col_text(8);
    return m;
}

}  // namespace

// Built once on first call, and function-local static initialisation is thread-safe. open()
// creates one table per entry, and add_stats inserts the fields in this order.
const std::vector<StatsKind>& stats_kinds() {
    static const std::vector<StatsKind> kinds = {
        {"download_stats.php",
         "download_stats",
         {"crid", "totalContentSize", "bs_count", "rn_count", "me_count", "rncount_100",
          "rncount_75", "rncount_50", "rncount_25", "revision"}},
        {"player_stats.php",
         "player_stats",
         {"userid", "action", "fromtime", "totime", "totaltime", "movie", "crid", "sessionkey",
          "boxid", "ctxid"}},
        {"router_stats.php",
         "router_stats",
         {"boxid", "revision", "is_unnated", "is_upnped", "model_name", "model_num", "manufacturer",
          "major", "minor"}},
        {"uptime_stats.php",
         "uptime_stats",
         {"boxid", "upc", "downc", "upb", "downb", "interval", "revision", "is_unnated", "in_conn",
          "out_conn"}},
    };
    return kinds;
}

// Exact, case-sensitive match on the script name. nullptr leads Handlers::stats to answer 404.
const StatsKind* find_stats_kind(std::string_view script) {
    for (const StatsKind& k : stats_kinds()) {
        if (script == k.script) return &k;
    }
    return nullptr;
}

// Returns 2 * bytes hex characters, so create_session's 16 bytes become 32 characters. The process
// aborts if the random generator fails, rather than continuing with an unfilled buffer.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) std::abort();
    return to_hex(buf.data(), buf.size());
}

// For SHA-256, EVP_Digest reports 32 bytes, giving 64 hex characters. This digest is what the
// sessions table and the sessionkey statistics column hold.
std::string sha256_hex(std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    return to_hex(md, len);
}

// Result looks like "pbkdf2-sha256$100000$" + 32 hex salt + "$" + 64 hex hash. A new random salt
// each time means hashing the same password twice gives different strings.
std::string hash_password(std::string_view password) {
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) std::abort();
    std::vector<unsigned char> h = pbkdf2(password, salt, sizeof salt, kPbkdf2Iterations);
    return "pbkdf2-sha256$" + std::to_string(kPbkdf2Iterations) + "$" + to_hex(salt, sizeof salt) +
           "$" + to_hex(h.data(), h.size());
}

bool verify_password(std::string_view password, std::string_view stored) {
    // pbkdf2-sha256$<iterations>$<salt>$<hash>
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    // Splits on every '$'. Three separators give four parts, and a missing or extra '$' changes
    // the count and the check below rejects it.
    while (true) {
        std::size_t d = stored.find('$', pos);
        // When no '$' is left, npos as the length takes the rest of the string.
        parts.push_back(stored.substr(pos, d == std::string_view::npos ? d : d - pos));
        if (d == std::string_view::npos) break;
        pos = d + 1;
    }
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
    std::optional<int64_t> iterations = parse_id(parts[1]);
    auto salt = from_hex(parts[2]);
    auto expected = from_hex(parts[3]);
    // The iteration bound caps the work and keeps the value inside int for the cast below. The
    // salt may be of any length, including empty.
    if (!iterations || *iterations < 1 || *iterations > 10000000 || !salt || !expected ||
        expected->size() != kHashBytes) {
        return false;
    }
    std::vector<unsigned char> h =
        pbkdf2(password, salt->data(), salt->size(), static_cast<int>(*iterations));
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(h.data(), expected->data(), kHashBytes) == 0;
}

std::unique_ptr<Db> Db::open(const std::string& path, std::string* error) {
    std::unique_ptr<Db> db(new Db());
    // FULLMUTEX makes SQLite serialise use of the connection. The Db methods also hold mutex_
    // around each statement.
    if (sqlite3_open_v2(path.c_str(), &db->db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        *error = db->db_ != nullptr ? sqlite3_errmsg(db->db_) : "out of memory";
        return nullptr;
    }
    // Waits up to five seconds on locks held by other connections instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db->db_, 5000);
    // WAL lets readers go on while a write is in progress. Each failure here returns nullptr with
    // `error` set by exec.
    if (!db->exec("PRAGMA journal_mode=WAL;", error) || !db->exec(kSchema, error)) return nullptr;
    for (const StatsKind& k : stats_kinds()) {
        // Table and column names come from the compiled list above, never from a request.
        std::string sql =
            std::string("CREATE TABLE IF NOT EXISTS ") + k.table +
            "(id INTEGER PRIMARY KEY, received INTEGER NOT NULL, remote TEXT NOT NULL";
        // Field names are quoted as identifiers, and every field is TEXT NOT NULL. add_stats
        // therefore binds an empty string for fields a report leaves out.
        for (const char* f : k.fields) sql += std::string(", \"") + f + "\" TEXT NOT NULL";
        sql += ");";
        if (!db->exec(sql.c_str(), error)) return nullptr;
    }
    // A new database starts with one menu entry that lists every movie.
    Stmt count(db->db_, "SELECT COUNT(*) FROM menus");
    // Seeds only an empty menus table, so reopening an existing file adds nothing.
    if (count.step() == SQLITE_ROW && count.col_int(0) == 0) {
        Stmt seed(db->db_, "INSERT INTO menus(title, view) VALUES('All movies', 'all')");
        seed.run();
    }
    return db;
}

// sqlite3_close_v2 accepts a null handle and defers the close until outstanding statements are
// finalised.
Db::~Db() { sqlite3_close_v2(db_); }

void Db::begin_scratch() {
    std::lock_guard lock(mutex_);
    // With no transaction open, the savepoint starts one, and everything written until end_scratch
    // stays inside it. The two calls must be paired.
    exec("SAVEPOINT scratch;", nullptr);
}

void Db::end_scratch() {
    std::lock_guard lock(mutex_);
    // ROLLBACK TO undoes the changes but keeps the savepoint open. RELEASE then closes it, ending
    // the transaction that begin_scratch started.
    exec("ROLLBACK TO scratch; RELEASE scratch;", nullptr);
}

// May run several statements in one SQL text. `error` may be null. SQLite's message is copied
// before sqlite3_free releases it.
bool Db::exec(const char* sql, std::string* error) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        if (error != nullptr) *error = msg != nullptr ? msg : "sqlite error";
        sqlite3_free(msg);
        return false;
    }
    return true;
}

bool Db::add_user(const User& u, std::string_view password, std::string* error) {
    // Checked before taking the lock. The UNIQUE name column makes a duplicate name fail in run(),
    // with SQLite's message in `error`.
    if (u.name.empty() || password.empty()) {
        *error = "name and password must not be empty";
        return false;
    }
    std::lock_guard lock(mutex_);
    Stmt s(db_, "INSERT INTO users(name, password_hash, age, rights, sex) VALUES(?,?,?,?,?)");
    s.text(u.name).text(hash_password(password)).integer(u.age).integer(u.rights).text(u.sex);
    if (!s.run()) {
        *error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

bool Db::add_movie(const Movie& m, std::string* error) {
    if (m.crid.empty() || m.title.empty()) {
        *error = "CRID and title must not be empty";
        return false;
    }
    // An empty key means a movie sent in the clear. from_hex("") gives an empty vector, so the
    // empty case is tested first. 32 bytes equals 64 hex digits.
    auto key = from_hex(m.key_hex);
    if (!m.key_hex.empty() && (!key || key->size() != 32)) {
        *error = "the key must be 64 hex digits (or '-' for none)";
        return false;
    }
    std::lock_guard lock(mutex_);
    Stmt s(db_,
           "INSERT INTO movies(crid, title, key_hex, price, category, min_age, pause_ad, "
           "description) VALUES(?,?,?,?,?,?,?,?)");
    s.text(m.crid).text(m.title).text(m.key_hex).integer(m.price).text(m.category);
    s.integer(m.min_age).text(m.pause_ad).text(m.description);
    // A CRID already present violates its UNIQUE constraint and fails here.
    if (!s.run()) {
        *error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

bool Db::add_menu(const MenuItem& item, std::string* error) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "INSERT INTO menus(title, view) VALUES(?,?)");
    s.text(item.title).text(item.view);
    if (!s.run()) {
        *error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

std::optional<User> Db::login(std::string_view name, std::string_view password) {
    std::string stored;
    User u;
    {
        std::lock_guard lock(mutex_);
        Stmt s(db_, "SELECT id, name, password_hash, age, rights, sex FROM users WHERE name = ?");
        s.text(name);
        // An unknown name returns at once, without hashing.
        if (s.step() != SQLITE_ROW) return std::nullopt;
        u.id = s.col_int(0);
        u.name = s.col_text(1);
        stored = s.col_text(2);
        u.age = static_cast<int>(s.col_int(3));
        u.rights = static_cast<int>(s.col_int(4));
        u.sex = s.col_text(5);
    }
    // The slow hash runs outside the lock.
    if (!verify_password(password, stored)) return std::nullopt;
    return u;
}

std::string Db::create_session(int64_t user_id) {
    // The caller gets the key in the clear, while the table stores only its SHA-256 digest. An
    // insert failure returns an empty string, which the login handler turns into a 500.
    std::string key = random_hex(16);
    std::lock_guard lock(mutex_);
    Stmt s(db_, "INSERT INTO sessions(key_sha256, user_id, created, last_seen) VALUES(?,?,?,?)");
    s.text(sha256_hex(key)).integer(user_id).integer(now_s()).integer(now_s());
    return s.run() ? key : std::string();
}

bool Db::check_session(std::string_view user_id, std::string_view key, int64_t ttl_s) {
    std::optional<int64_t> uid = parse_id(user_id);
    if (!uid || key.empty()) return false;
    std::lock_guard lock(mutex_);
    // The update doubles as the check: it matches a row only when the digest, user and freshness
    // all agree, and then renews last_seen. For example, with ttl_s 3600 at time 10000, a
    // last_seen of 6400 passes and becomes 10000, while 6399 fails.
    Stmt s(db_,
           "UPDATE sessions SET last_seen = ? WHERE key_sha256 = ? AND user_id = ? AND "
           "last_seen >= ?");
    s.integer(now_s()).text(sha256_hex(key)).integer(*uid).integer(now_s() - ttl_s);
    // sqlite3_changes counts the connection's most recent statement. It is read while mutex_ is
    // still held, so no other Db method's statement can come in between.
    return s.run() && sqlite3_changes(db_) == 1;
}

bool Db::user_active(std::string_view user_id, int64_t ttl_s) {
    std::optional<int64_t> uid = parse_id(user_id);
    if (!uid) return false;
    std::lock_guard lock(mutex_);
    // Any session of the user within the TTL counts. No key is checked, and last_seen is not
    // renewed.
    Stmt s(db_, "SELECT 1 FROM sessions WHERE user_id = ? AND last_seen >= ? LIMIT 1");
    s.integer(*uid).integer(now_s() - ttl_s);
    return s.step() == SQLITE_ROW;
}

std::optional<User> Db::user(std::string_view user_id) {
    std::optional<int64_t> uid = parse_id(user_id);
    if (!uid) return std::nullopt;
    std::lock_guard lock(mutex_);
    // The password hash is not selected, so this User carries no credentials.
    Stmt s(db_, "SELECT id, name, age, rights, sex FROM users WHERE id = ?");
    s.integer(*uid);
    if (s.step() != SQLITE_ROW) return std::nullopt;
    User u;
    u.id = s.col_int(0);
    u.name = s.col_text(1);
    u.age = static_cast<int>(s.col_int(2));
    u.rights = static_cast<int>(s.col_int(3));
    u.sex = s.col_text(4);
    return u;
}

std::optional<Movie> Db::find_movie(std::string_view crid, std::string_view movie_id) {
    std::lock_guard lock(mutex_);
    // The CRID is tried first. When it is empty or matches no row, the numeric id is tried
    // instead. For example, an unknown CRID "x" with movie_id "7" returns movie 7, and a
    // non-numeric id skips the second lookup.
    if (!crid.empty()) {
        Stmt s(db_,
               (std::string("SELECT ") + kMovieColumns + " FROM movies WHERE crid = ?").c_str());
        s.text(crid);
        if (s.step() == SQLITE_ROW) return read_movie(s);
    }
    if (std::optional<int64_t> id = parse_id(movie_id)) {
        Stmt s(db_, (std::string("SELECT ") + kMovieColumns + " FROM movies WHERE id = ?").c_str());
        s.integer(*id);
        if (s.step() == SQLITE_ROW) return read_movie(s);
    }
    return std::nullopt;
}

std::vector<Movie> Db::movies(std::string_view category, int max_age) {
    std::lock_guard lock(mutex_);
    // Binding "all" makes the first test true for every row, so category filtering is skipped.
    // min_age <= max_age drops movies above the viewer's age. Results come in id order.
    Stmt s(db_, (std::string("SELECT ") + kMovieColumns +
                 " FROM movies WHERE (? = 'all' OR category = ?) AND min_age <= ? ORDER BY id")
                    .c_str());
    s.text(category).text(category).integer(max_age);
    std::vector<Movie> out;
    while (s.step() == SQLITE_ROW) out.push_back(read_movie(s));
    return out;
}

std::vector<MenuItem> Db::menus() {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT id, title, view FROM menus ORDER BY id");
    std::vector<MenuItem> out;
    while (s.step() == SQLITE_ROW) out.push_back({s.col_int(0), s.col_text(1), s.col_text(2)});
    return out;
}

int Db::rating_of(int64_t user_id, int64_t movie_id) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT rating FROM ratings WHERE user_id = ? AND movie_id = ?");
    s.integer(user_id).integer(movie_id);
    // Handlers store only ratings from 1 to 5, so 0 unambiguously means no rating.
    return s.step() == SQLITE_ROW ? static_cast<int>(s.col_int(0)) : 0;
}

double Db::average_rating(int64_t movie_id) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT AVG(rating) FROM ratings WHERE movie_id = ?");
    s.integer(movie_id);
    // AVG over no rows still yields one row, holding NULL, which col_double reads as 0.0. An
    // unrated movie therefore averages 0.0.
    return s.step() == SQLITE_ROW ? s.col_double(0) : 0.0;
}

bool Db::set_rating(int64_t user_id, int64_t movie_id, int rating) {
    std::lock_guard lock(mutex_);
    // A second rating by the same user for the same movie replaces the first one and its
    // timestamp.
    Stmt s(db_,
           "INSERT INTO ratings(user_id, movie_id, rating, updated) VALUES(?,?,?,?) "
           "ON CONFLICT(user_id, movie_id) DO UPDATE SET rating = excluded.rating, "
           "updated = excluded.updated");
    s.integer(user_id).integer(movie_id).integer(rating).integer(now_s());
    return s.run();
}

bool Db::save_position(int64_t user_id, std::string_view movie, std::string_view crid,
                       std::string_view time) {
    std::lock_guard lock(mutex_);
    Stmt s(db_,
           "INSERT INTO positions(user_id, crid, movie, time, updated) VALUES(?,?,?,?,?) "
           "ON CONFLICT(user_id, crid) DO UPDATE SET movie = excluded.movie, "
           "time = excluded.time, updated = excluded.updated");
    // Keeps one position per user and CRID. The bind order is crid before movie, following the SQL
    // column order rather than the parameter order.
    s.integer(user_id).text(crid).text(movie).text(time).integer(now_s());
    return s.run();
}

bool Db::paid(int64_t user_id, int64_t movie_id) {
    std::lock_guard lock(mutex_);
    // Only orders with status 'PAID' count. place_order writes every order with that status.
    Stmt s(db_,
           "SELECT 1 FROM orders WHERE user_id = ? AND movie_id = ? AND status = 'PAID' LIMIT 1");
    s.integer(user_id).integer(movie_id);
    return s.step() == SQLITE_ROW;
}

std::string Db::place_order(int64_t user_id, const Movie& movie) {
    // 8 random bytes make "R-" followed by 16 hex characters. reference is the primary key, so a
    // repeated value makes the insert fail and an empty string is returned.
    std::string reference = "R-" + random_hex(8);
    std::lock_guard lock(mutex_);
    // A development backend: every order is paid at once.
    Stmt s(db_,
           "INSERT INTO orders(reference, user_id, movie_id, crid, price, status, created) "
           "VALUES(?,?,?,?,?,'PAID',?)");
    s.text(reference).integer(user_id).integer(movie.id).text(movie.crid).integer(movie.price);
    s.integer(now_s());
    return s.run() ? reference : std::string();
}

bool Db::add_stats(const StatsKind& kind, const std::map<std::string, std::string>& values,
                   std::string_view remote) {
    // Table and column names come from the compiled StatsKind, and each value is bound to a ?
    // mark. Two leading marks hold the received time and the remote address.
    std::string sql = std::string("INSERT INTO ") + kind.table + "(received, remote";
    std::string marks = "?, ?";
    for (const char* f : kind.fields) {
        sql += std::string(", \"") + f + "\"";
        marks += ", ?";
    }
    sql += ") VALUES(" + marks + ")";
    std::lock_guard lock(mutex_);
    Stmt s(db_, sql.c_str());
    s.integer(now_s()).text(remote);
    for (const char* f : kind.fields) {
        auto it = values.find(f);
        // A field absent from `values` is stored as an empty string, satisfying NOT NULL.
        std::string v = it != values.end() ? it->second : std::string();
        // Session keys are secrets: the table keeps only their digest.
        if (std::string_view(f) == "sessionkey" && !v.empty()) v = sha256_hex(v);
        s.text(v);
    }
    return s.run();
}

}  // namespace skb
