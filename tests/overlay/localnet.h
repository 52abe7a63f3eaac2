// A local network for black-box tests: runs tools/skyrel-localnet as a child, reads its status
// lines, sends it commands, and reads the nodes' logs, node ids and alive-list table files; and a
// viewer that pulls a content from it with skyrel-pull.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "falcrin_net/cc/alivelist.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/storage/table.h"

namespace sk_overlay_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// `bytes` of a fixed pseudo-random sequence started from `seed`: content that compresses to
// nothing and is the same in every run.
inline void write_filler(const fs::path& p, int64_t bytes, uint32_t seed) {
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 16, '\0');
    for (int64_t done = 0; done < bytes; done += static_cast<int64_t>(block.size())) {
        for (char& c : block) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            c = static_cast<char>(seed);
        }
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min<int64_t>(bytes - done, block.size())));
    }
}

// What a viewer's pull fetched, from the pull statistics in its log ("downloaded: %lld, bs: %lld,
// rn: %lld"); ok is false when the pull failed or wrote no statistics.
struct ViewerPull {
    bool ok = false;
    long long downloaded = 0;
    long long bs = 0;
    long long rn = 0;
    std::string output;  // the program's output and its log, for failure messages
};

// Pulls `crid` with skyrel-pull from a directory of its own, bound to `address`, asking the
// content server `cs` and the regular nodes `peers` (text node ids).
inline ViewerPull pull_as_viewer(const fs::path& dir, const std::string& address,
                                 const std::string& crid, const std::string& cs,
                                 const std::vector<std::string>& peers) {
    fs::create_directories(dir);
    std::ofstream(dir / "config.xml")
        << "<config><log><filelevel>NOTICE</filelevel><consolelevel>EMERG</consolelevel>"
           "<filepath>"
        << (dir / "node.log").string() << "</filepath></log>"
        << "<sk_storage><root>" << dir.string() << "</root><dbroot>" << dir.string()
        << "</dbroot></sk_storage><sk_conn><bind_address>" << address
        << "</bind_address><first_port_in_range>42042</first_port_in_range></sk_conn>"
           "<sk_pull><loglevel>NOTICE</loglevel></sk_pull></config>";
    std::string command = "timeout 120 " + std::string(SK_BINARY_DIR) + "/skyrel-pull -c " +
                          (dir / "config.xml").string() + " pull --quiet --crid " + crid +
                          " --cs '" + cs + "'";
    for (const std::string& p : peers) command += " --peer '" + p + "'";
    ViewerPull r;
    const bool ran =
        std::system((command + " >" + (dir / "out.txt").string() + " 2>&1").c_str()) == 0;
    const std::string log = read_all(dir / "node.log");
    r.output = read_all(dir / "out.txt") + log;
    const size_t at = log.find("downloaded: ");
    r.ok = ran && at != std::string::npos &&
           std::sscanf(log.c_str() + at, "downloaded: %lld, bs: %lld, rn: %lld", &r.downloaded,
                       &r.bs, &r.rn) == 3;
    return r;
}

// One row of a node's alive list as the table file holds it.
struct AliveRow {
    sk_nodeid_t id;
    uint32_t ip;
    int type;
    int ping;
    int closeness;
};

class LocalNet {
  public:
    // Starts `bs` buddy servers and `rn` regular nodes below `dir`, the super server at `base`.
    LocalNet(const fs::path& dir, int bs, int rn, const std::string& base,
             std::vector<std::string> extra = {})
        : dir_(dir) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        std::vector<std::string> args = {
            "python3",        std::string(SK_SOURCE_ROOT) + "tools/skyrel-localnet",
            "--bs",           std::to_string(bs),
            "--rn",           std::to_string(rn),
            "--dir",          dir.string(),
            "--bin-dir",      SK_BINARY_DIR,
            "--base-address", base,
            "--fresh"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("python3", argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
    }
    ~LocalNet() { stop(); }
    LocalNet(const LocalNet&) = delete;
    LocalNet& operator=(const LocalNet&) = delete;

    // SIGINT to the launcher, which stops every node; waits for it.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        if (to_child_ >= 0) ::close(to_child_);
        if (from_child_ >= 0) ::close(from_child_);
        to_child_ = from_child_ = -1;
    }

    void command(const std::string& line) {
        std::string l = line + "\n";
        if (::write(to_child_, l.data(), l.size()) < 0) return;
    }

    // Reads the launcher's output until `done` holds or the deadline passes.
    bool wait_until(std::chrono::seconds limit, const std::function<bool()>& done) {
        auto deadline = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > deadline) return false;
            read_lines(200);
        }
        return true;
    }
    // Polls `done` once a second (for conditions on files).
    bool poll_until(std::chrono::seconds limit, const std::function<bool()>& done) {
        auto deadline = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > deadline) return false;
            read_lines(1000);
        }
        return true;
    }

    const std::vector<int>& statuses(const std::string& node) { return statuses_[node]; }
    uint32_t address(const std::string& node) const {
        auto it = addresses_.find(node);
        return it == addresses_.end() ? 0 : it->second;
    }
    // A running node's process id as the launcher announced it, or 0.
    pid_t pid(const std::string& node) const {
        auto it = pids_.find(node);
        return it == pids_.end() ? 0 : it->second;
    }
    const fs::path& dir() const { return dir_; }

    // A node's log (its current file), and whether it holds `text`.
    std::string log(const std::string& node) const { return read_all(dir_ / node / "skyrel.log"); }
    bool logged(const std::string& node, const std::string& text) const {
        return log(node).find(text) != std::string::npos;
    }
    // The nodes whose names start with `prefix` ("rn") and whose log holds `text`.
    std::vector<std::string> nodes_that_logged(const std::string& prefix,
                                               const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& [name, address] : addresses_)
            if (name.rfind(prefix, 0) == 0 && logged(name, text)) found.push_back(name);
        return found;
    }
    // A node's text node id, as it saved it.
    std::string node_id(const std::string& node) const {
        std::string id = read_all(dir_ / node / "db" / "sk_nodeId");
        while (!id.empty() && (id.back() == '\n' || id.back() == '\0')) id.pop_back();
        return id;
    }
    const std::string& transcript() const { return transcript_; }
    // The network's operator key (the launcher makes it; it signs the servers' certificates).
    fs::path operator_key() const { return dir_ / "operator" / "operator_key"; }

    // Runs a command of the super server's control socket ("publish CRID N", "withdraw CRID")
    // and returns its answer ("ok 1"), or "" when none came within 40 s.
    std::string control(const std::string& command) {
        const size_t seen = transcript_.size();
        this->command(command);
        const std::string marker = "CONTROL " + command + " -> ";
        std::string answer;
        wait_until(std::chrono::seconds(40), [&] {
            const size_t at = transcript_.find(marker, seen);
            const size_t end = at == std::string::npos ? at : transcript_.find('\n', at);
            if (end == std::string::npos) return false;
            answer = transcript_.substr(at + marker.size(), end - at - marker.size());
            return true;
        });
        return answer;
    }

    // Files in a node's store whose names start with `prefix` (all of them for "").
    int stored_files(const std::string& node, const std::string& prefix = "") const {
        int n = 0;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(dir_ / node / "store", ec))
            if (e.is_regular_file() && e.path().filename().string().rfind(prefix, 0) == 0) ++n;
        return n;
    }

    // The rows of a node's saved alive list (the table file is saved every 30 s and at stop).
    std::vector<AliveRow> alive_list(const std::string& node) {
        std::vector<AliveRow> rows;
        fs::path src = dir_ / node / "db" / "sk_db" / ALIVE_LIST_TBL;
        fs::path copy = dir_ / "_read" / node;
        std::error_code ec;
        fs::remove_all(copy, ec);
        fs::create_directories(copy / "sk_db", ec);
        fs::copy_file(src, copy / "sk_db" / ALIVE_LIST_TBL, ec);
        if (ec) return rows;
        if (table_initDatabases(copy.string()) != 0) return rows;
        Table* t =
            S_table_create(sk_db(), ALIVE_LIST_TBL, "%16b:%60b%10s%10s%d%d%2s%d%d%d%5s%f%f%d%d%d%d",
                           TIMER_SAVE_NEVER, nullptr);
        if (t == nullptr) return rows;
        List<TableRow>* list = table_selectWhere(t, nullptr, nullptr);
        for (auto* n = list != nullptr ? list->head : nullptr; n != nullptr; n = n->next) {
            AliveRow r{};
            std::memcpy(r.id.bytes, tableRow_bytes(n->item, 1), NODEID_SIZE);
            sk_nodeid_get_global_ip(&r.id, &r.ip);
            r.type = tableRow_int(n->item, 5);
            r.ping = tableRow_int(n->item, 15);
            r.closeness = tableRow_int(n->item, 16);
            rows.push_back(r);
        }
        if (list != nullptr) list_destroy(list);
        table_destroy(t);
        return rows;
    }

  private:
    void read_lines(int timeout_ms) {
        pollfd p{from_child_, POLLIN, 0};
        if (from_child_ < 0 || ::poll(&p, 1, timeout_ms) <= 0) return;
        char buf[4096];
        ssize_t n = ::read(from_child_, buf, sizeof buf);
        if (n <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
            return;
        }
        pending_.append(buf, static_cast<size_t>(n));
        transcript_.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending_.find('\n')) != std::string::npos) {
            std::istringstream line(pending_.substr(0, nl));
            pending_.erase(0, nl + 1);
            std::string t, what, name;
            line >> t >> what >> name;
            if (what == "STATUS") {
                int v = 0;
                if (line >> v) statuses_[name].push_back(v);
            } else if (what == "NODE") {
                std::string pid, addr;
                line >> pid >> addr;
                pids_[name] = static_cast<pid_t>(std::atol(pid.c_str()));
                unsigned a, b, c, d;
                if (std::sscanf(addr.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4)
                    addresses_[name] = (a << 24) | (b << 16) | (c << 8) | d;
            }
        }
    }

    fs::path dir_;
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string pending_;
    std::string transcript_;
    std::map<std::string, std::vector<int>> statuses_;
    std::map<std::string, uint32_t> addresses_;
    std::map<std::string, pid_t> pids_;
};

}  // namespace sk_overlay_test
