// The power-loss drill of the content store: a run of store operations and table saves drawn
// from a seed, on a PowerLossIo that cuts the power at the N-th modifying call; then the disk is
// drawn as a cut may leave it, the store starts on it and runs its start-up check, and the
// store's promises are checked:
//   - the "files" table file is whole (or absent) before the start and after the stop;
//   - every file the store holds is complete, loads the bytes that were stored and passes its
//     checksums, and every slice file on disk has its row;
//   - a file that was complete when its row last reached the disk (a commit or a clean restart)
//     is still there, unless the run removed it (or was removing it when the power went).
// The same run with a fault injected into a window of calls (and no crash until its end) checks
// that the store keeps what it had, and that what it completes after the fault goes is kept too.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "falcrin_net/log/log_client.h"
#include "falcrin_net/sliceLayout/slice_writer.h"
#include "falcrin_net/storage/sk_storage_internal.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/storage/storage_format.h"
#include "falcrin_net/util/configfile.h"
#include "falcrin_net/util/crid_util.h"
#include "portability/pt_file.h"
#include "tests/storage/power_loss_io.h"
#include "tests/storage/store_fixture.h"

namespace sk::storage_test {

// Where a scenario was cut: the seed of its run, the modifying call at which the power went
// (0: at the end of the run) and the seed of the damage drawn.
struct CutPoint {
    uint64_t seed = 0;
    uint64_t crash_at = 0;
    uint64_t draw = 0;
};

struct DrillResult {
    uint64_t scenarios = 0;  // restarts checked
    uint64_t checks = 0;     // invariants that held
    uint64_t faulted = 0;    // runs in which an injected fault was met
    std::vector<std::string> failures;
};

class PowerLossDrill {
  public:
    using FileKey = std::pair<int, int>;  // content index, slice number

    // `root`: a directory of the drill's own (emptied here); `program`: the replay program.
    PowerLossDrill(std::filesystem::path root, std::string program)
        : root_(std::move(root)), program_(std::move(program)) {}

    // Every crash point of `seed`'s run (N = 1, 2, ... until the run ends first), `draws` damage
    // draws each.
    void run_seed(uint64_t seed, int draws, DrillResult& out) {
        for (uint64_t n = 1; run_to_crash(seed, n, draws, std::nullopt, out); ++n) {
        }
    }

    // One crash point of `seed`'s run: draws 0 .. draws - 1, or `only_draw`. False when the run
    // ended before the crash point (nothing was checked).
    bool run_to_crash(uint64_t seed, uint64_t crash_at, int draws,
                      std::optional<uint64_t> only_draw, DrillResult& out) {
        fault_ = {};
        prepare(seed);
        PowerLossIo io(crash_at);
        io.set_trace(trace_);
        io.set_disk(storage_dir(), disk_budget_);
        storage_setIo(&io);
        std::set<FileKey> durable;
        const bool crashed = run_ops(io, durable);
        stop_store();
        storage_setIo(nullptr);
        if (!crashed) return false;
        for (int d = 0; d < draws; ++d) {
            check_cut(io, {seed, crash_at, only_draw.value_or(static_cast<uint64_t>(d))}, durable,
                      out);
            if (only_draw) break;
        }
        return true;
    }

    // The run of `seed` with `fault`; when it ends the fault goes, what went wrong is stored
    // again, a new file is stored and committed, and the power goes: the files the store held
    // before the fault and those it completed and flushed after must all be there.
    void run_with_fault(uint64_t seed, IoFault fault, int draws, DrillResult& out) {
        fault_ = fault;
        prepare(seed);
        PowerLossIo io(0, fault);
        io.set_trace(trace_);
        io.set_disk(storage_dir(), disk_budget_);
        storage_setIo(&io);
        std::set<FileKey> durable;
        run_ops(io, durable);
        if (io.faults_injected() > 0) ++out.faulted;
        io.end_fault();
        if (!started_ && !start_store()) {
            out.failures.push_back(where({seed, 0, 0}) + ": the store does not start again");
            storage_setIo(nullptr);
            return;
        }
        for (const FileKey& k : keys()) finish(k);
        const FileKey fresh{0, kRecoverySlice};
        put(fresh, SK_STORAGE_CLASS_PUSH);
        sk_storage_commit();
        const std::set<std::string> unflushed = io.failed_flushes();
        for (const FileKey& k : complete_files())
            if (!unflushed.contains(path_of(k))) durable.insert(k);
        ++out.checks;
        if (!durable.contains(fresh))
            out.failures.push_back(where({seed, 0, 0}) +
                                   ": a file stored after the fault went is not complete");
        io.crash_now();
        stop_store();
        storage_setIo(nullptr);
        for (int d = 0; d < draws; ++d)
            check_cut(io, {seed, 0, static_cast<uint64_t>(d)}, durable, out);
    }

    // Prints the drawn operations and the calls of the runs that follow.
    void set_trace(bool on) { trace_ = on; }

    std::string replay_command(const CutPoint& p) const {
        std::string cmd = program_ + " --seed " + std::to_string(p.seed);
        if (fault_.kind != IoFault::Kind::kNone)
            return cmd + " --fault " + kFaultNames[static_cast<int>(fault_.kind)] + " --first " +
                   std::to_string(fault_.first) + " --count " + std::to_string(fault_.count) +
                   " --draw " + std::to_string(p.draw);
        return cmd + " --crash " + std::to_string(p.crash_at) + " --draw " + std::to_string(p.draw);
    }

    // The names of the fault kinds on the replay program's command line.
    static constexpr const char* kFaultNames[] = {"none", "fsync-eio", "write-eio", "table-enospc",
                                                  "open-emfile"};

  private:
    // A slice number no drawn operation uses: the file stored after a fault.
    static constexpr int kRecoverySlice = 9;

    std::string storage_dir() const { return (root_ / "sk_storage").string() + "/"; }
    std::string table_file() const { return (root_ / "db" / "sk_sdb" / kFilesTableName).string(); }
    std::string config() const {
        // Traced, the store's log goes to standard error too.
        const std::string log =
            trace_ ? "<log><consolelevel>INFO</consolelevel><globallevel>INFO</globallevel></log>"
                   : "";
        return "<config>" + log + "<sk_storage><loglevel>INFO</loglevel><root final=\"0\">" +
               root_.string() + "</root><dbroot final=\"0\">" + root_.string() +
               "/db</dbroot><size final=\"0\">1</size><sizePUSH final=\"0\">0.5</sizePUSH>"
               "</sk_storage></config>";
    }
    std::string path_of(const FileKey& k) const {
        return storage_dir() +
               sk_storage_fileName(crid_contentKey(crids_[k.first])->value, k.second);
    }

    // The contents of a seed: 3 items of 2..4 slices after their info slice, some with an index
    // file, one slice of a few now and then large enough to make room making run.
    void prepare(uint64_t seed) {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        rng_.seed(seed);
        crids_.clear();
        files_.clear();
        content_size_.clear();
        for (int c = 0; c < 3; ++c) {
            crids_.push_back(crid(static_cast<int>(seed % 100000) * 10 + c + 1));
            const int slices = std::uniform_int_distribution<int>(2, 4)(rng_);
            InfoSliceInput info;
            for (int s = 1; s <= slices; ++s) {
                const bool large = std::uniform_int_distribution<int>(0, 7)(rng_) == 0;
                std::vector<uint8_t> payload(std::uniform_int_distribution<size_t>(
                    large ? 90000 : 500, large ? 200000 : 9000)(rng_));
                for (uint8_t& b : payload) b = static_cast<uint8_t>(rng_());
                files_[{c, s}] = sliceWriter_makeSlice(payload);
                info.header_digests.push_back(
                    sliceLayout_md5(std::span(files_[{c, s}]).first(kSliceHeaderSize)));
                info.payload_sizes.push_back(static_cast<uint32_t>(payload.size()));
                content_size_[c] += static_cast<int64_t>(payload.size());
            }
            files_[{c, 0}] = sliceWriter_makeInfoSlice(info);
            if (std::uniform_int_distribution<int>(0, 1)(rng_) == 0) {
                std::vector<uint8_t> index(std::uniform_int_distribution<size_t>(100, 700)(rng_));
                for (uint8_t& b : index) b = static_cast<uint8_t>('a' + rng_() % 26);
                files_[{c, -1}] = index;
            }
        }
        {
            std::vector<uint8_t> fresh(3000, 0x5a);
            files_[{0, kRecoverySlice}] = sliceWriter_makeSlice(fresh);
        }
        // The disk is a little larger than the pull space, so that both push files and room
        // making happen.
        disk_budget_ = 512 * 1024 + std::uniform_int_distribution<int64_t>(60000, 260000)(rng_);
        ops_ = std::uniform_int_distribution<int>(25, 45)(rng_);
    }

    bool start_store() {
        started_ = configFile_initFromStrings(config(), "<config/>") == 0;
        if (started_ && trace_) {
            sk_log_reset();
            S_log_init();
        }
        started_ = started_ && sk_storage_init_function() == 0;
        if (!started_) configFile_reset();
        return started_;
    }
    void stop_store() {
        if (!started_) return;
        sk_storage_stop_function();
        configFile_reset();
        started_ = false;
    }

    std::vector<FileKey> keys() const {
        std::vector<FileKey> out;
        for (const auto& [k, bytes] : files_)
            if (k.second != kRecoverySlice) out.push_back(k);
        return out;
    }
    FileKey any_key() {
        const std::vector<FileKey> k = keys();
        return k[std::uniform_int_distribution<size_t>(0, k.size() - 1)(rng_)];
    }
    const char* crid_of(const FileKey& k) const { return crids_[k.first].c_str(); }

    std::set<FileKey> complete_files() const {
        std::set<FileKey> out;
        for (const auto& [k, bytes] : files_)
            if (sk_storage_isComplete(crid_of(k), k.second) == 1) out.insert(k);
        return out;
    }

    // Stores [from, to) of the file's bytes in 1..4 chunks, in a random order.
    void store_range(const FileKey& k, int64_t from, int64_t to, bool all) {
        const std::vector<uint8_t>& bytes = files_[k];
        std::vector<int64_t> cuts = {from, to};
        const int pieces = std::uniform_int_distribution<int>(1, 4)(rng_);
        for (int i = 1; i < pieces && to - from > 1; ++i)
            cuts.push_back(std::uniform_int_distribution<int64_t>(from + 1, to - 1)(rng_));
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        std::vector<std::pair<int64_t, int64_t>> chunks;
        for (size_t i = 0; i + 1 < cuts.size(); ++i) chunks.emplace_back(cuts[i], cuts[i + 1]);
        std::shuffle(chunks.begin(), chunks.end(), rng_);
        if (!all && chunks.size() > 1) chunks.pop_back();
        // Now and then a chunk arrives twice, as from two holders.
        if (std::uniform_int_distribution<int>(0, 7)(rng_) == 0) chunks.push_back(chunks.front());
        for (const auto& [a, b] : chunks)
            sk_storage_store(crid_of(k), k.second, static_cast<int>(a), static_cast<int>(b - a),
                             bytes.data() + a);
    }
    void put(const FileKey& k, int cls, bool all = true) {
        const int size = static_cast<int>(files_[k].size());
        if (sk_storage_create(crid_of(k), k.second, cls, size, 0) != SK_STORAGE_OK) return;
        store_range(k, 0, size, all);
    }
    // Stores the missing ranges of an incomplete file.
    void finish(const FileKey& k) {
        List<sFileSpan>* gaps = sk_storage_getGaps(crid_of(k), k.second);
        if (gaps == nullptr) return;
        std::vector<sFileSpan> list;
        for (auto* n = gaps->head; n != nullptr; n = n->next) list.push_back(*n->item);
        list_destroy(gaps);
        for (const sFileSpan& g : list) store_range(k, g.start, g.end, true);
    }

    enum class Op { kStore, kCommit, kRestart, kOther };

    // One operation drawn from the seed; a store that failed to start is started again first, as
    // the service manager starts a node again that ended.
    Op one_op() {
        if (!started_) {
            if (trace_) std::fprintf(stderr, "start again\n");
            start_store();
            return Op::kRestart;
        }
        const FileKey k = any_key();
        const char* crid = crid_of(k);
        const int pick = std::uniform_int_distribution<int>(0, 99)(rng_);
        const int cls = k.second < 0 || std::uniform_int_distribution<int>(0, 2)(rng_) == 0
                            ? SK_STORAGE_CLASS_PUSH
                            : SK_STORAGE_CLASS_PULL;
        auto note = [&](const char* what) {
            if (trace_)
                std::fprintf(stderr, "%s content %d slice %d class %d\n", what, k.first, k.second,
                             cls);
        };
        if (pick < 30) {
            note("put");
            put(k, cls);
        } else if (pick < 38) {
            note("put part");
            put(k, cls, false);
        } else if (pick < 46) {
            note("finish");
            finish(k);
        } else if (pick < 54) {
            note("commit");
            sk_storage_commit();
            return Op::kCommit;
        } else if (pick < 60) {
            note("commit timer");
            storage::locked_call([]() REQUIRES(storage::store().lock) {
                storage::S_commit(false);
                return SK_STORAGE_OK;
            });
        } else if (pick < 64) {
            note("periodic save");
            storage::locked_call([] { return storage::save_files(); });
        } else if (pick < 70) {
            note("remove");
            sk_storage_remove(crid, k.second, 0);
        } else if (pick < 74) {
            note("shred");
            sk_storage_shred(crid, k.second);
        } else if (pick < 76) {
            note("remove content");
            sk_storage_removeContent(crid);
        } else if (pick < 78) {
            note("nuke");
            sk_storage_nuke();
        } else if (pick < 82) {
            note("pushify");
            sk_storage_pushify(crid, k.second, 0);
        } else if (pick < 85) {
            note("pullify");
            sk_storage_pullify(crid, k.second);
        } else if (pick < 88) {
            note("content allowed");
            const int64_t size = content_size_[k.first];
            sk_storage_setContentAllowed(
                crid, size, size * std::uniform_int_distribution<int>(20, 100)(rng_) / 100);
        } else if (pick < 91) {
            note("keep alive");
            const int n = std::uniform_int_distribution<int>(1, 5)(rng_);
            sk_storage_keepAlive(crid, 0, std::uniform_int_distribution<int>(0, n)(rng_), n,
                                 nullptr);
        } else if (pick < 94) {
            note("release keep alive");
            sk_storage_releaseKeepalive(crid);
        } else {
            note("restart");
            stop_store();
            start_store();
            return Op::kRestart;
        }
        return Op::kOther;
    }

    // Runs the seed's operations until they end or the power goes; true when it went.
    // `durable` ends as the files that must survive a cut: complete when a commit or a clean
    // restart ended, and not removed since (nor while the power went). After a fault no commit
    // counts, as a flush that failed leaves rows incomplete on purpose.
    bool run_ops(PowerLossIo& io, std::set<FileKey>& durable) {
        start_store();
        for (int i = 0; i < ops_ && !io.crashed(); ++i) {
            io.advance(std::uniform_int_distribution<int>(0, 19)(rng_) == 0
                           ? 15000
                           : std::uniform_int_distribution<int>(0, 700)(rng_));
            const Op op = one_op();
            // A batch handed to the flusher thread ends before the next step, so that the calls
            // come in the same order in every run of the seed.
            storage::S_afterFlusher([] { return SK_STORAGE_OK; });
            if (!started_) continue;
            const std::set<FileKey> now = complete_files();
            std::erase_if(durable, [&](const FileKey& k) { return !now.contains(k); });
            if (io.crashed()) break;
            if ((op == Op::kCommit || op == Op::kRestart) && io.faults_injected() == 0)
                durable = now;
        }
        return io.crashed();
    }

    // The whole-file test of the "files" table file: absent, or a header and the rows it
    // announces.
    bool whole_table_file() const {
        std::optional<std::string> bytes = sk::pt::read_file(table_file());
        if (!bytes) return true;
        if (bytes->size() < kTableHeaderSize || bytes->compare(0, kTableMagic.size(), kTableMagic))
            return false;
        const auto* p = reinterpret_cast<const uint8_t*>(bytes->data()) + kTableOffRows;
        const uint64_t rows = (uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        return bytes->size() == kTableHeaderSize + 11 * 5 + rows * kFilesRowSize;
    }

    // Puts the disk a cut leaves in place, starts the store on it and checks what it holds.
    void check_cut(const PowerLossIo& io, const CutPoint& p, const std::set<FileKey>& durable,
                   DrillResult& out) {
        ++out.scenarios;
        auto fail = [&](const std::string& what) {
            out.failures.push_back(where(p) + ": " + what + "\n    replay: " + replay_command(p));
        };
        auto expect = [&](bool ok, const std::string& what) {
            if (ok)
                ++out.checks;
            else
                fail(what);
        };
        const std::string sdb = (root_ / "db" / "sk_sdb").string();
        PowerLossIo::write_image({(root_ / "sk_storage").string(), sdb},
                                 io.image(PowerLossIo::Damage::drawn(p.draw)));
        expect(whole_table_file(), "the \"files\" table file is not whole after the cut");
        PowerLossIo after;
        after.advance(io.tick() + 1000);
        storage_setIo(&after);
        if (!start_store()) {
            fail("the store did not start");
            stop_store();
            storage_setIo(nullptr);
            return;
        }
        std::map<std::string, int> content_of;
        for (size_t c = 0; c < crids_.size(); ++c) content_of[crids_[c]] = static_cast<int>(c);
        std::set<FileKey> held;
        const std::vector<StoredFile> stored = all_files();
        for (const StoredFile& f : stored) {
            auto c = content_of.find(f.crid);
            const FileKey k{c == content_of.end() ? -1 : c->second, f.info.slice};
            const std::string name = f.crid + " slice " + std::to_string(f.info.slice);
            if (!files_.contains(k)) {
                fail("an unknown file is held: " + name);
                continue;
            }
            held.insert(k);
            expect(f.info.complete == 1, name + " is held incomplete");
            expect(load_all(f.crid, f.info.slice, f.info.size) == files_[k],
                   name + " loads other bytes than were stored");
            if (k.second >= 0)
                expect(sk_storage_verifyChecksum(f.crid.c_str(), k.second, 1, 1) == SK_STORAGE_OK,
                       name + " fails its checksums");
        }
        for (const FileKey& k : durable)
            expect(held.contains(k), crids_[k.first] + " slice " + std::to_string(k.second) +
                                         " was complete on disk before the cut and is gone");
        size_t on_disk = 0;
        for (const auto& e : std::filesystem::directory_iterator(root_ / "sk_storage"))
            on_disk += e.is_regular_file();
        expect(on_disk == stored.size(), "a slice file on disk has no row");
        stop_store();
        storage_setIo(nullptr);
        expect(whole_table_file(), "the \"files\" table file is not whole after a clean stop");
    }

    std::string where(const CutPoint& p) const {
        std::string w = "seed " + std::to_string(p.seed);
        if (fault_.kind != IoFault::Kind::kNone)
            w += std::string(" fault ") + kFaultNames[static_cast<int>(fault_.kind)] + " calls " +
                 std::to_string(fault_.first) + ".." +
                 std::to_string(fault_.first + fault_.count - 1);
        else
            w += " crash " + std::to_string(p.crash_at);
        return w + " draw " + std::to_string(p.draw);
    }

    std::filesystem::path root_;
    std::string program_;
    std::mt19937_64 rng_;
    std::vector<std::string> crids_;
    std::map<FileKey, std::vector<uint8_t>> files_;
    std::map<int, int64_t> content_size_;
    int64_t disk_budget_ = 0;
    int ops_ = 0;
    IoFault fault_;
    bool trace_ = false;
    bool started_ = false;
};

}  // namespace sk::storage_test
