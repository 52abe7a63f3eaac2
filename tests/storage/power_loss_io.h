// A disk that can lose power: a StorageIo that passes every call through to the real file system
// and keeps, beside it, a model of what a power cut would leave.
//
// The model follows what POSIX promises and no more. A file's writes and size changes reach the
// disk when the file is flushed (fsync); until then each may be lost, and those that survive may
// land in any order, the last one torn at any byte. A create, rename or unlink reaches the disk
// when its directory is flushed (sync_dir); until then each may be lost or land out of order.
// A flush that fails loses the writes it was meant to save for good, as Linux does: the pages are
// marked clean and a later flush reports success without them.
//
// Two uses: a crash at the N-th modifying call (open with O_CREAT or O_TRUNC, pwrite, ftruncate,
// fsync, rename, unlink, sync_dir), after which the calls go on for real but the model stops, so
// the process can finish its step and stop; and failures injected into a window of calls of one
// kind (EIO from fsync or pwrite, ENOSPC in the middle of a table file's write, EMFILE from
// open). image() then draws what the disk holds after the cut, and write_image() puts it in place
// of the real files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "falcrin_net/storage/storage_io.h"

namespace sk::storage_test {

// A fault injected into calls `first` .. `first + count - 1` (counted from 1) of one kind; or,
// when `thread` is set, into the next `count` calls of that kind made by that thread (the store's
// flusher may call at the same moment, and must not take a fault meant for the caller).
struct IoFault {
    enum class Kind { kNone, kFsyncEio, kWriteEio, kTableWriteEnospc, kOpenEmfile };
    Kind kind = Kind::kNone;
    int first = 0;
    int count = 0;
    std::thread::id thread{};
};

// One file of an image: what a directory entry points at after the cut.
struct ImageFile {
    std::string path;
    std::vector<uint8_t> bytes;
    int64_t mtime;
};

class PowerLossIo : public StorageIo {
  public:
    // `crash_at`: the modifying call at which the power goes (0: never).
    explicit PowerLossIo(uint64_t crash_at = 0, IoFault fault = {})
        : crash_at_(crash_at), fault_(fault) {}

    // --- The clock and the disk size the store sees
    void advance(int64_t ms) { tick_ += ms; }
    // Free bytes reported for the storage directory: `budget` less the files below it.
    void set_disk(const std::string& storage_dir, int64_t budget) {
        storage_dir_ = storage_dir;
        budget_ = budget;
    }

    // Prints every call to standard error (for replaying a scenario).
    void set_trace(bool on) { trace_ = on; }

    // --- What happened
    bool crashed() const {
        std::lock_guard g(mu_);
        return crashed_;
    }
    int64_t tick() const { return tick_; }
    uint64_t calls() const {
        std::lock_guard g(mu_);
        return calls_;
    }
    int faults_injected() const {
        std::lock_guard g(mu_);
        return injected_;
    }
    // Files whose flush failed: their data may never reach the disk.
    std::set<std::string> failed_flushes() const {
        std::lock_guard g(mu_);
        return failed_flushes_;
    }
    // The fault goes; later calls succeed.
    void end_fault() {
        std::lock_guard g(mu_);
        fault_.kind = IoFault::Kind::kNone;
    }
    // The next `count` calls of the fault's kind that the calling thread makes fail.
    void fail_next(IoFault::Kind kind, int count) {
        std::lock_guard g(mu_);
        fault_ = {.kind = kind, .count = count, .thread = std::this_thread::get_id()};
    }
    // The power goes now.
    void crash_now() {
        std::lock_guard g(mu_);
        crashed_ = true;
    }
    // The power goes at the first modifying call for which `when` holds, given the call's name
    // ("pwrite", "fsync", "unlink", ...) and the file's name (for pwrite with the range).
    void crash_when(std::function<bool(std::string_view what, const std::string& file)> when) {
        std::lock_guard g(mu_);
        crash_when_ = std::move(when);
    }

    // --- StorageIo
    int open(const char* path, int flags, mode_t mode) override {
        std::lock_guard g(mu_);
        if ((flags & (O_CREAT | O_TRUNC)) != 0) step("open", base(path));
        if (inject(IoFault::Kind::kOpenEmfile, ++opens_)) return fail(EMFILE);
        const int fd = StorageIo::open(path, flags, mode);
        if (fd < 0) return fd;
        if ((flags & (O_CREAT | O_TRUNC)) != 0) touch(fd);
        auto it = names_.find(path);
        if (it == names_.end()) {
            if ((flags & O_CREAT) == 0) return fd;  // not made through this disk
            const int ino = new_inode();
            names_[path] = ino;
            dir_op({DirOp::kCreate, base(path), "", ino}, path);
            fds_[fd] = ino;
            return fd;
        }
        fds_[fd] = it->second;
        if ((flags & O_TRUNC) != 0)
            record(it->second, Change{.truncate = true, .offset = 0, .bytes = {}});
        return fd;
    }
    ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
        std::lock_guard g(mu_);
        step("pwrite", name_of(fd) + " " + std::to_string(offset) + "+" + std::to_string(size));
        if (inject(IoFault::Kind::kWriteEio, ++writes_)) return fail(EIO);
        if (fault_.kind == IoFault::Kind::kTableWriteEnospc && table_file(fd)) {
            // A table file is written from its start: each such write begins a save. In a save
            // the fault hits, the disk fills in the middle: half of the first write lands.
            if (offset == 0) full_save_ = inject(IoFault::Kind::kTableWriteEnospc, ++table_saves_);
            if (full_save_) {
                if (offset > 0) return fail(ENOSPC);
                size = std::max<size_t>(size / 2, 1);
            }
        }
        const ssize_t n = StorageIo::pwrite(fd, data, size, offset);
        touch(fd);
        if (n > 0) {
            auto* p = static_cast<const uint8_t*>(data);
            record(ino_of(fd), Change{.truncate = false,
                                      .offset = offset,
                                      .bytes = std::vector<uint8_t>(p, p + n)});
        }
        return n;
    }
    int ftruncate(int fd, off_t size) override {
        std::lock_guard g(mu_);
        step("ftruncate", name_of(fd) + " " + std::to_string(size));
        const int rc = StorageIo::ftruncate(fd, size);
        touch(fd);
        if (rc == 0) record(ino_of(fd), Change{.truncate = true, .offset = size, .bytes = {}});
        return rc;
    }
    int fsync(int fd) override {
        std::lock_guard g(mu_);
        step("fsync", name_of(fd));
        const int ino = ino_of(fd);
        if (inject(IoFault::Kind::kFsyncEio, ++fsyncs_)) {
            if (recording() && ino >= 0) inodes_[ino].pending.clear();
            for (const auto& [name, i] : names_)
                if (i == ino) failed_flushes_.insert(name);
            return fail(EIO);
        }
        // The model is the disk: the real file system need not flush anything.
        if (recording() && ino >= 0) {
            Inode& i = inodes_[ino];
            for (const Change& c : i.pending) apply(i.durable, c);
            i.pending.clear();
        }
        return 0;
    }
    int close(int fd) override {
        std::lock_guard g(mu_);
        fds_.erase(fd);
        return StorageIo::close(fd);
    }
    int rename(const char* from, const char* to) override {
        std::lock_guard g(mu_);
        step("rename", base(from) + " " + base(to));
        const int rc = StorageIo::rename(from, to);
        auto it = names_.find(from);
        if (rc != 0 || it == names_.end()) return rc;
        const int ino = it->second;
        names_.erase(it);
        names_[to] = ino;
        dir_op({DirOp::kRename, base(from), base(to), ino}, from);
        return rc;
    }
    int unlink(const char* path) override {
        std::lock_guard g(mu_);
        step("unlink", base(path));
        const int rc = StorageIo::unlink(path);
        auto it = names_.find(path);
        if (rc != 0 || it == names_.end()) return rc;
        dir_op({DirOp::kUnlink, base(path), "", it->second}, path);
        names_.erase(it);
        return rc;
    }
    int sync_dir(const std::string& path) override {
        std::lock_guard g(mu_);
        step("sync_dir", base(parent(path)));
        if (!recording()) return 0;
        const std::string dir = parent(path);
        auto& ns = durable_dirs_[dir];
        for (const DirOp& op : pending_dirs_[dir]) apply(ns, op);
        pending_dirs_[dir].clear();
        return 0;
    }
    void start_writeback(int, off_t, off_t) override {}
    std::optional<uint64_t> free_space(const std::string& path) override {
        std::lock_guard g(mu_);
        if (budget_ < 0) return StorageIo::free_space(path);
        int64_t used = 0;
        for (const auto& [name, ino] : names_)
            if (name.rfind(storage_dir_, 0) == 0)
                used += (static_cast<int64_t>(inodes_[ino].live.size()) + 4095) / 4096 * 4096;
        return static_cast<uint64_t>(std::max<int64_t>(budget_ - used, 0));
    }
    int64_t now() override { return kEpoch + tick_ / 1000; }
    int64_t tick_ms() override { return tick_; }

    // --- After the cut
    // What a cut leaves of the changes that were not flushed: drawn from `seed` (each list of
    // changes keeps a random share, from none to all), or a fixed share `keep` of them; and how
    // far the files' modification times are off (as after a clock step or a copy).
    struct Damage {
        uint64_t seed = 0;
        std::optional<double> keep;
        int64_t mtime_shift = 0;

        // The drill's draw `n`: every fourth draw with the times off, as the store must then
        // check what it would otherwise trust.
        static Damage drawn(uint64_t n) {
            return {.seed = n, .keep = std::nullopt, .mtime_shift = n % 4 == 3 ? 20 : 0};
        }
    };

    // The files the disk holds after a power cut at the crash point.
    std::vector<ImageFile> image(const Damage& damage) const {
        std::lock_guard g(mu_);
        std::mt19937_64 rng(damage.seed * 0x9e3779b97f4a7c15ULL + 1);
        std::vector<ImageFile> out;
        std::vector<std::string> dirs;
        for (const auto& [dir, ns] : durable_dirs_) dirs.push_back(dir);
        for (const auto& [dir, ops] : pending_dirs_)
            if (!durable_dirs_.contains(dir)) dirs.push_back(dir);
        for (const std::string& dir : dirs) {
            std::map<std::string, int> ns;
            if (auto d = durable_dirs_.find(dir); d != durable_dirs_.end()) ns = d->second;
            if (auto p = pending_dirs_.find(dir); p != pending_dirs_.end())
                for (const DirOp& op : survivors(p->second, damage.keep, rng)) apply(ns, op);
            for (const auto& [name, ino] : ns) {
                const Inode& i = inodes_[ino];
                std::vector<uint8_t> bytes = i.durable;
                const std::vector<Change> kept = survivors(i.pending, damage.keep, rng);
                for (size_t k = 0; k < kept.size(); ++k) {
                    Change c = kept[k];
                    if (k + 1 == kept.size() && !c.truncate && !damage.keep)
                        c.bytes.resize(
                            std::uniform_int_distribution<size_t>(0, c.bytes.size())(rng));
                    apply(bytes, c);
                }
                out.push_back({dir + "/" + name, std::move(bytes), i.mtime + damage.mtime_shift});
            }
        }
        return out;
    }

    // Empties `dirs` on the real disk and writes `files` there, each with its modification time.
    static void write_image(const std::vector<std::string>& dirs,
                            const std::vector<ImageFile>& files) {
        namespace fs = std::filesystem;
        for (const std::string& d : dirs) {
            std::error_code ec;
            fs::remove_all(d, ec);
            fs::create_directories(d, ec);
        }
        for (const ImageFile& f : files) {
            const int fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) continue;
            for (size_t done = 0; done < f.bytes.size();) {
                const ssize_t n = ::write(fd, f.bytes.data() + done, f.bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            const timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
            ::futimens(fd, times);
            ::close(fd);
        }
    }

    // The clock's start, in seconds since 1970: any fixed time will do.
    static constexpr int64_t kEpoch = 1700000000;

  private:
    struct Change {
        bool truncate;  // a size change to `offset`, else a write of `bytes` at `offset`
        off_t offset;
        std::vector<uint8_t> bytes;
    };
    struct Inode {
        std::vector<uint8_t> live;
        std::vector<uint8_t> durable;
        std::vector<Change> pending;  // since the last flush
        int64_t mtime = 0;
    };
    struct DirOp {
        enum Kind { kCreate, kRename, kUnlink } kind;
        std::string name;
        std::string to;  // rename target
        int ino;
    };

    static std::string parent(const std::string& path) {
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? "." : path.substr(0, slash);
    }
    static std::string base(const std::string& path) {
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    static void apply(std::vector<uint8_t>& bytes, const Change& c) {
        if (c.truncate) {
            bytes.resize(static_cast<size_t>(c.offset));
            return;
        }
        const size_t end = static_cast<size_t>(c.offset) + c.bytes.size();
        if (bytes.size() < end) bytes.resize(end);
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + c.offset);
    }
    // A directory operation applies only to the entry it was made on: one that lands before the
    // create it depends on, or after a later one took the name, changes nothing.
    static void apply(std::map<std::string, int>& ns, const DirOp& op) {
        auto it = ns.find(op.name);
        switch (op.kind) {
            case DirOp::kCreate:
                if (it == ns.end()) ns[op.name] = op.ino;
                break;
            case DirOp::kRename:
                if (it != ns.end() && it->second == op.ino) {
                    ns.erase(it);
                    ns[op.to] = op.ino;
                }
                break;
            case DirOp::kUnlink:
                if (it != ns.end() && it->second == op.ino) ns.erase(it);
                break;
        }
    }
    // A subset of `pending`: the share `keep` in order, or a random share (so that some draws
    // keep nothing and some everything) in a random order.
    template <class T>
    static std::vector<T> survivors(const std::vector<T>& pending, std::optional<double> keep,
                                    std::mt19937_64& rng) {
        const double share = keep ? *keep : std::uniform_int_distribution<int>(0, 4)(rng) / 4.0;
        std::vector<T> out;
        for (const T& t : pending)
            if (std::uniform_real_distribution<double>(0, 1)(rng) < share) out.push_back(t);
        if (!keep) std::shuffle(out.begin(), out.end(), rng);
        return out;
    }

    // Counts a modifying call; the power goes at the crash point.
    void step(const char* what, const std::string& detail) {
        ++calls_;
        if (crash_at_ != 0 && calls_ >= crash_at_) crashed_ = true;
        if (crash_when_ && crash_when_(what, detail)) crashed_ = true;
        if (trace_)
            std::fprintf(stderr, "  %4llu%s %s %s\n", static_cast<unsigned long long>(calls_),
                         crashed_ ? "x" : " ", what, detail.c_str());
    }
    std::string name_of(int fd) const {
        const int ino = ino_of(fd);
        for (const auto& [name, i] : names_)
            if (i == ino) return base(name);
        return "fd " + std::to_string(fd);
    }
    bool recording() const { return !crashed_; }
    bool inject(IoFault::Kind kind, int nth) {
        if (fault_.kind != kind) return false;
        if (fault_.thread != std::thread::id{}) {
            if (fault_.thread != std::this_thread::get_id() || fault_.count <= 0) return false;
            --fault_.count;
        } else if (nth < fault_.first || nth >= fault_.first + fault_.count) {
            return false;
        }
        ++injected_;
        return true;
    }
    static int fail(int e) {
        errno = e;
        return -1;
    }
    int new_inode() {
        inodes_.emplace_back();
        inodes_.back().mtime = now();
        return static_cast<int>(inodes_.size() - 1);
    }
    int ino_of(int fd) const {
        auto it = fds_.find(fd);
        return it == fds_.end() ? -1 : it->second;
    }
    bool table_file(int fd) const {
        for (const auto& [name, ino] : names_)
            if (ino == ino_of(fd)) return name.size() > 4 && name.ends_with(".tmp");
        return false;
    }
    // The real file's modification time follows this disk's clock, as the store compares the
    // two at its start.
    void touch(int fd) {
        const timespec t[2] = {{now(), 0}, {now(), 0}};
        ::futimens(fd, t);
    }
    // The live file always changes; what the disk may hold only until the power goes.
    void record(int ino, Change c) {
        if (ino < 0) return;
        Inode& i = inodes_[ino];
        apply(i.live, c);
        if (!recording()) return;
        i.pending.push_back(std::move(c));
        i.mtime = now();
    }
    void dir_op(DirOp op, const std::string& path) {
        if (recording()) pending_dirs_[parent(path)].push_back(op);
    }

    mutable std::mutex mu_;
    const uint64_t crash_at_;
    IoFault fault_;
    uint64_t calls_ = 0;
    bool crashed_ = false;
    int opens_ = 0, writes_ = 0, table_saves_ = 0, fsyncs_ = 0;
    bool full_save_ = false;
    int injected_ = 0;
    std::set<std::string> failed_flushes_;
    std::atomic<int64_t> tick_{0};
    bool trace_ = false;
    std::function<bool(std::string_view, const std::string&)> crash_when_;
    std::string storage_dir_;
    int64_t budget_ = -1;
    std::vector<Inode> inodes_;
    std::map<std::string, int> names_;  // the live names: path -> inode
    std::map<int, int> fds_;            // open descriptor -> inode
    std::map<std::string, std::map<std::string, int>> durable_dirs_;  // dir -> name -> inode
    std::map<std::string, std::vector<DirOp>> pending_dirs_;          // since the last sync_dir
};

}  // namespace sk::storage_test
