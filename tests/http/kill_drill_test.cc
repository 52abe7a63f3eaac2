// Kills during a live pull. A viewer's node (rn1) pulls a movie from the two buddy servers that
// hold it (bs1, bs2) while the test's player reads /watch/; at moments drawn from a seed across
// the pull, the viewer's node or, in other rounds, a holder is killed with SIGKILL and started
// again, and the player reconnects as a media center does (login, the movie's list entry,
// /watch/ from the byte it had reached). Each round plays a movie of its own. Checked: every byte
// the player gets is the movie's (a slice that failed its digest would show), the pull resumes and
// completes, and no slice that was complete on the viewer's disk when a kill came is fetched again:
// the work redone is at most the slices that were in flight or not yet durable.
//
// SK_KILL_DRILL_KILLS (default 20) and SK_KILL_DRILL_SEED (default 1) set the number of kills and
// the seed; scripts/reliability_long.sh runs the long mode.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/storage/storage_format.h"
#include "falcrin_net/storage/table.h"
#include "falcrin_net/util/configfile.h"
#include "falcrin_net/util/crid_util.h"
#include "tests/http/movie_network.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sk_movie_net::read_all;

// The movie of round r: movie r + 1 of the menu.
std::string movie_crid(int round) {
    char crid[64];
    std::snprintf(crid, sizeof crid, "c-%09d-b000125-killdrill", 779 + round);
    return crid;
}
// Addresses: ss .1, bs1 .2, bs2 .3, rn1 .4.
const std::string kBase = "127.0.41.1";
const std::string kNode = "127.0.41.4";
constexpr int kHttpPort = 50726;
constexpr int kKillsPerRound = 5;
// The player's rate: a movie of 8 Mbit/s.
constexpr int64_t kPlayRate = 1000000;

std::string text(const std::set<int>& slices) {
    std::string out;
    for (int s : slices) out += " " + std::to_string(s);
    return out;
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// A TCP connection from the node's own address (the local HTTP service answers only its local
// player) to its HTTP port, with a receive time-out; -1 when it cannot be made.
int connect_to_node(int timeout_s) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, kNode.c_str(), &a.sin_addr);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(kHttpPort);
    timeval tv{timeout_s, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

bool send_get(int s, const std::string& target, const std::string& extra = "") {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + kNode + ":" +
                            std::to_string(kHttpPort) + "\r\nConnection: close\r\n" + extra +
                            "\r\n";
    return ::send(s, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
}

// The body of a short answer, or nullopt when the node did not answer.
std::optional<std::string> get(const std::string& target) {
    const int s = connect_to_node(30);
    if (s < 0) return std::nullopt;
    std::string raw;
    if (send_get(s, target)) {
        char buf[8192];
        for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;)
            raw.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    return raw.substr(end + 4);
}

// The player: logs in, opens the movie from its list entry and reads /watch/ from where it
// stopped, at the movie's rate as a media center plays it, comparing every byte with the movie.
class Player {
  public:
    Player(const std::string& movie, std::string crid, int list_id, int64_t bytes_per_second)
        : movie_(movie), crid_(std::move(crid)), list_id_(list_id), rate_(bytes_per_second) {}
    ~Player() { drop(); }

    int64_t offset() const { return offset_; }
    // Where and when the last stream opened.
    int64_t opened_at() const { return opened_at_; }
    Clock::time_point opened() const { return opened_; }
    int64_t wrong_bytes() const { return wrong_; }
    int reconnects() const { return reconnects_; }

    // Reads what comes within a tenth of a second, (re)connecting first when needed; waits
    // instead while it is ahead of its playing.
    void step() {
        if (sock_ < 0 && !open()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return;
        }
        const double playing = std::chrono::duration<double>(Clock::now() - opened_).count();
        if (offset_ - opened_at_ > static_cast<int64_t>(playing * static_cast<double>(rate_))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        char buf[16384];
        const ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
        if (n > 0) {
            take(std::string_view(buf, static_cast<size_t>(n)));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            drop();
        }
    }

  private:
    // Login, list entry, and /watch/ with a range from the byte reached.
    bool open() {
        ++reconnects_;
        if (get("/falcrin/register?name=viewer&password=viewerpw&savepassword=1") !=
            "<login><result>OK</result></login>")
            return false;
        const std::optional<std::string> list = get("/list/?id=" + std::to_string(list_id_));
        if (!list || list->find("/watch/" + crid_) == std::string::npos) return false;
        // The node answers once it has opened the movie, which may take a while.
        sock_ = connect_to_node(60);
        if (sock_ < 0) return false;
        const std::string range =
            offset_ > 0 ? "Range: bytes=" + std::to_string(offset_) + "-\r\n" : "";
        std::string head;
        if (send_get(sock_, "/watch/" + crid_, range)) {
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && ::recv(sock_, &c, 1, 0) == 1)
                head += c;
        }
        // A movie the node cannot open yet is answered with no bytes: the player asks again.
        const bool streaming = (head.rfind("HTTP/1.1 200", 0) == 0 && offset_ == 0) ||
                               head.rfind("HTTP/1.1 206", 0) == 0;
        if (!streaming || head.find("Content-Length: 0\r\n") != std::string::npos) {
            drop();
            return false;
        }
        // From here a tenth of a second at most per read, so that the test keeps its moments.
        timeval tv{0, 100000};
        ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        opened_ = Clock::now();
        opened_at_ = offset_;
        return true;
    }
    void take(std::string_view bytes) {
        for (size_t i = 0; i < bytes.size(); ++i)
            if (offset_ + static_cast<int64_t>(i) >= static_cast<int64_t>(movie_.size()) ||
                bytes[i] != movie_[static_cast<size_t>(offset_) + i])
                ++wrong_;
        offset_ += static_cast<int64_t>(bytes.size());
    }
    void drop() {
        if (sock_ >= 0) ::close(sock_);
        sock_ = -1;
    }

    const std::string& movie_;
    const std::string crid_;
    const int list_id_;
    const int64_t rate_;
    // Playing time starts when a stream opens, at the byte it opens at.
    Clock::time_point opened_;
    int64_t opened_at_ = 0;
    int sock_ = -1;
    int64_t offset_ = 0;
    int64_t wrong_ = 0;
    int reconnects_ = 0;
};

// The movie's files that the viewer's node made, each with the offset of its line in the node's
// log ("filename = <path>", logged at DEBUG by the store), and the bytes it stored, read as the
// log grows.
class Creations {
  public:
    // The files of `crid` logged from offset `from` on.
    Creations(fs::path log, const std::string& crid, size_t from)
        : log_(std::move(log)), key_(crid_contentKey(crid)->value), read_(from) {}

    const std::vector<std::pair<size_t, int>>& update() {
        const std::string text = read_all(log_);
        // "inserting span A-B" stores B - A bytes; "extending span A-B forwards to C-D" stores
        // what C-D adds to A-B.
        for (size_t at = text.find(" span ", spans_read_); at != std::string::npos;
             at = text.find(" span ", at + 1)) {
            const size_t eol = text.find_first_of("\r\n", at);
            if (eol == std::string::npos) break;
            const std::string line = text.substr(at, eol - at);
            long long a, b, c, d;
            if (std::sscanf(line.c_str(), " span %lld-%lld forwards to %lld-%lld", &a, &b, &c,
                            &d) == 4)
                stored_ += (d - c) - (b - a);
            else if (std::sscanf(line.c_str(), " span %lld-%lld", &a, &b) == 2)
                stored_ += b - a;
            spans_read_ = eol;
        }
        for (size_t at = text.find("filename = ", read_); at != std::string::npos;
             at = text.find("filename = ", at + 1)) {
            const size_t eol = text.find_first_of("\r\n", at);
            if (eol == std::string::npos) break;
            const std::string path = text.substr(at + 11, eol - at - 11);
            const auto id = sk_storage_parseFileName(path.substr(path.rfind('/') + 1));
            if (id && id->first == key_) all_.emplace_back(at, id->second);
            read_ = eol;
        }
        return all_;
    }

    // Bytes stored into incomplete files (of any content: one is pulled at a time), as the
    // store logs each store at DEBUG.
    int64_t stored() {
        update();
        return stored_;
    }

  private:
    fs::path log_;
    uint64_t key_;
    size_t read_;
    size_t spans_read_ = read_;
    int64_t stored_ = 0;
    std::vector<std::pair<size_t, int>> all_;
};

// What a kill left: the viewer's log up to it, the movie's files made by then, and the slices
// complete on the viewer's disk.
struct Kill {
    std::string victim;
    Clock::time_point when;
    size_t log_offset;
    std::set<int> made;
    std::set<int> durable;
};

class KillDrill : public sk_movie_net::MovieNetworkTest {
  protected:
    KillDrill() : MovieNetworkTest(kBase, "sk_kill_drill", movie_crid(0)) {
        for (int r = 1; r < rounds_; ++r) copies_.push_back(movie_crid(r));
        // Two holders: the pull goes on from one while the other is down.
        buddies_ = 2;
        regular_ = 1;
        // 4 MiB in slices of 64 KiB, played at 1 MB/s: the node pulls a window ahead of the
        // player, and the pull lasts as long as the playing.
        filler_bytes_ = 4 * 1024 * 1024;
        slice_size_ = 65536;
        net_args_ = {"--set", "log/filelevel=DEBUG", "--set", "sk_storage/loglevel=DEBUG"};
    }

    fs::path node_dir(const std::string& node) const { return root_ / "net" / node; }

    const int kills_ = env_int("SK_KILL_DRILL_KILLS", 20);
    const int seed_ = env_int("SK_KILL_DRILL_SEED", 1);
    const int rounds_ = (kills_ + kKillsPerRound - 1) / kKillsPerRound;

    // The movie's slices whose rows on the viewer's disk say complete (from a copy of the table).
    std::set<int> durable_slices(const std::string& crid) {
        const fs::path copy = root_ / "files_copy";
        fs::remove_all(copy);
        fs::create_directories(copy / "sk_sdb");
        for (const char* name : {"files", "files.tmp"}) {
            std::error_code ec;
            fs::copy_file(node_dir("rn1") / "db" / "sk_sdb" / name, copy / "sk_sdb" / name, ec);
        }
        std::set<int> out;
        // The table code reads its log level from a configuration.
        configFile_initFromStrings("<config/>", "<config/>");
        Table* t = table_initDatabases(copy.string()) == 0
                       ? S_table_create(sk_sdb(), kFilesTableName, kFilesTableFormat,
                                        TIMER_SAVE_NEVER, nullptr)
                       : nullptr;
        if (t != nullptr) {
            const int64_t key = static_cast<int64_t>(crid_contentKey(crid)->value);
            List<TableRow>* rows = table_selectWhere(t, nullptr, nullptr);
            for (auto* n = rows != nullptr ? rows->head : nullptr; n != nullptr; n = n->next)
                if (tableRow_int64(n->item, kFilesColKey) == key &&
                    tableRow_int64(n->item, kFilesColCompleted) != 0)
                    out.insert(tableRow_int(n->item, kFilesColSlice));
            if (rows != nullptr) list_destroy(rows);
            table_destroy(t);
        }
        configFile_reset();
        return out;
    }

    // SIGKILL through the launcher; returns once the process is gone.
    void kill(const std::string& node) {
        const std::string killed = "KILLED " + node;
        const auto count = [&] {
            size_t n = 0;
            for (size_t at = 0; (at = net_->transcript().find(killed, at)) != std::string::npos;
                 ++at)
                ++n;
            return n;
        };
        const size_t before = count();
        net_->command("kill " + node);
        EXPECT_TRUE(net_->wait_until(std::chrono::seconds(20), [&] { return count() > before; }));
    }

    // A kill during the pull of `crid`, and a start again.
    Kill kill_and_restart(const std::string& victim, const std::string& crid,
                          Creations& creations) {
        Kill k{.victim = victim, .when = Clock::now(), .log_offset = 0, .made = {}, .durable = {}};
        for (const auto& [at, slice] : creations.update()) k.made.insert(slice);
        k.log_offset = net_->log("rn1").size();
        kill(victim);
        k.durable = durable_slices(crid);
        net_->command("start " + victim);
        return k;
    }
};

TEST_F(KillDrill, KillsDuringALivePullLoseNoDurableSliceAndServeNoBadByte) {
    ASSERT_NO_FATAL_FAILURE(start_network());
    const std::string movie = read_all(clip_);
    const int64_t size = static_cast<int64_t>(movie.size());
    std::mt19937_64 rng(static_cast<uint64_t>(seed_));
    int done = 0, redone = 0, at_risk = 0;
    for (int round = 0; round < rounds_; ++round) {
        const bool viewer = round % 2 == 0;
        const std::string crid = movie_crid(round);
        SCOPED_TRACE("seed " + std::to_string(seed_) + ", round " + std::to_string(round) +
                     (viewer ? ", killing the viewer's node" : ", killing holders"));
        const size_t round_log = net_->log("rn1").size();
        Creations creations(node_dir("rn1") / "skyrel.log", crid, round_log);
        // Kill moments across the pull: when the viewer's node has stored a share of the movie's
        // bytes in this round (what it stores again after a kill counts too).
        std::vector<int64_t> moments;
        for (int i = 0; i < std::min(kKillsPerRound, kills_ - done); ++i)
            moments.push_back(
                std::uniform_int_distribution<int64_t>(size / 50, size - size / 50)(rng));
        std::sort(moments.begin(), moments.end());
        Player player(movie, crid, round + 1, kPlayRate);
        std::vector<Kill> round_kills;
        std::string when;
        const auto start = Clock::now();
        while (player.offset() < size || round_kills.size() < moments.size()) {
            ASSERT_LT(Clock::now(), start + std::chrono::seconds(240))
                << "the player has " << player.offset() << " of " << size << " bytes after "
                << round_kills.size() << " kills\n"
                << net_->transcript();
            if (player.offset() < size) player.step();
            if (round_kills.size() == moments.size()) continue;
            const int64_t moment = moments[round_kills.size()];
            if (creations.stored() < moment) continue;
            // One holder a round: the pull goes on from the other while it is down (a pull
            // waits a while before it asks a holder again that failed it).
            const std::string victim = viewer ? "rn1" : round % 4 == 1 ? "bs1" : "bs2";
            when += " " + std::to_string(moment * 100 / size) + "%";
            if (player.offset() == size) when += "(played)";
            round_kills.push_back(kill_and_restart(victim, crid, creations));
        }
        done += static_cast<int>(round_kills.size());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(player.wrong_bytes(), 0) << "bytes that are not the movie's were served";
        EXPECT_EQ(player.offset(), size);
        // The pull completes: the slices the player needed since its last stream opened (slice
        // s carries bytes [s - 1, s) x slice size of the movie) end complete on the viewer's
        // disk, with the info slice; unless the viewer's node was killed after that stream had
        // opened (what it had sent by then the player reads to the end, and what it had not made
        // durable is gone).
        std::set<int> wanted;
        if (!viewer || round_kills.empty() || player.opened() > round_kills.back().when) {
            wanted.insert(0);
            for (int64_t at = player.opened_at() / slice_size_ * slice_size_; at < size;
                 at += slice_size_)
                wanted.insert(static_cast<int>(at / slice_size_) + 1);
        }
        EXPECT_TRUE(
            net_->poll_until(std::chrono::seconds(30),
                             [&] { return std::ranges::includes(durable_slices(crid), wanted); }))
            << "slices needed since the stream last opened:" << text(wanted)
            << "; complete on disk:" << text(durable_slices(crid));
        const auto made = creations.update();
        // A slice complete on the disk at a kill is not fetched again after it.
        std::map<int, int> times;
        for (const auto& [at, slice] : made) ++times[slice];
        for (const auto& [slice, n] : times) redone += n - 1;
        for (const Kill& k : round_kills) {
            for (const auto& [at, slice] : made)
                EXPECT_FALSE(at >= k.log_offset && k.made.contains(slice) &&
                             k.durable.contains(slice))
                    << "slice " << slice << " was complete on disk when " << k.victim
                    << " was killed, and was fetched again";
            for (int slice : k.made) at_risk += !k.durable.contains(slice);
        }
        std::printf(
            "round %d: %zu kills of %s at%s of the movie stored; %zu files made, %d reconnects, "
            "%.1f s\n",
            round, round_kills.size(), viewer ? "the viewer's node" : "holders", when.c_str(),
            made.size(), player.reconnects(), seconds);
    }
    // What was fetched again was in flight or not yet durable at some kill.
    EXPECT_LE(redone, at_risk);
    std::printf(
        "kill drill: seed %d, %d kills, %d slices fetched again, %d in flight or not durable at "
        "their kills\n",
        seed_, done, redone, at_risk);
}

}  // namespace
