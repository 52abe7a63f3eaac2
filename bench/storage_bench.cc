// Content store benchmarks, each against a peer measured in the same run:
//   - storing a 256 MiB content in 51,200-byte chunks through sk_storage_create/sk_storage_store
//     (1 MiB slices, completion, MD5 verification of every slice) against writing the same bytes
//     with plain write() calls; the last line prints the store's throughput over the plain
//     writer's. The store flushes every completed file to disk before its row says complete, so
//     the plain writer it is compared with flushes every file once after writing them all.
//     Diagnostic variants leave out the verification or the flushes to disk (on either side).
//     The disk is shared with whatever else runs, so each case is repeated, the repetitions of
//     all cases are interleaved in random order, and the ratio is taken of the medians;
//   - the start-up check of a store of 10,000 files.
// The store lives under $SK_BENCH_DIR (default: the system temporary directory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "falcrin_net/sliceLayout/slice_writer.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/storage/storage_format.h"
#include "falcrin_net/storage/storage_io.h"
#include "falcrin_net/storage/table.h"
#include "falcrin_net/util/configfile.h"
#include "falcrin_net/util/crid_util.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kContent = 256u << 20;
constexpr size_t kPayload = 1u << 20;
constexpr size_t kChunk = 51200;
constexpr int kStartupFiles = 10000;

fs::path bench_dir(const char* name) {
    const char* env = std::getenv("SK_BENCH_DIR");
    fs::path p = fs::path(env != nullptr ? env : fs::temp_directory_path().string()) /
                 (std::string(name) + "_" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

bool open_store(const fs::path& root) {
    const std::string doc = "<config><sk_storage><root final=\"0\">" + root.string() +
                            "</root><dbroot final=\"0\">" + root.string() +
                            "/db</dbroot><storageSize final=\"0\">4096</storageSize><cacheSize "
                            "final=\"0\">1024</cacheSize></sk_storage></config>";
    return configFile_initFromStrings(doc, "") == 0 && sk_storage_init_function() == 0;
}

void close_store() {
    sk_storage_stop_function();
    configFile_reset();
}

const std::vector<std::vector<uint8_t>>& slice_files() {
    static const std::vector<std::vector<uint8_t>> files = [] {
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> payload(kPayload);
        uint32_t x = 7;
        for (size_t s = 0; s < kContent / kPayload; ++s) {
            for (auto& b : payload)
                b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
            out.push_back(sliceWriter_makeSlice(payload));
        }
        return out;
    }();
    return files;
}

// Argument: fsync (every file flushed to disk once, after all of them are written).
void BM_PlainWrite(benchmark::State& state) {
    const bool flush = state.range(0) != 0;
    const auto& files = slice_files();
    fs::path dir = bench_dir("sk_bench_plain");
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<int> fds;
        for (size_t s = 0; s < files.size(); ++s) {
            int fd = ::open((dir / std::to_string(s)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) {
                state.SkipWithError("open failed");
                break;
            }
            for (size_t at = 0; at < files[s].size(); at += kChunk) {
                size_t n = std::min(kChunk, files[s].size() - at);
                if (::write(fd, files[s].data() + at, n) != static_cast<ssize_t>(n))
                    state.SkipWithError("write failed");
            }
            fds.push_back(fd);
            bytes += files[s].size();
        }
        for (int fd : fds) {
            if (flush && ::fsync(fd) != 0) state.SkipWithError("fsync failed");
            ::close(fd);
        }
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    fs::remove_all(dir);
}

// Skips every flush to disk: shows what durability costs (diagnostic variant only).
struct NoFlushIo : StorageIo {
    int fsync(int) override { return 0; }
    int sync_dir(const std::string&) override { return 0; }
    void start_writeback(int, off_t, off_t) override {}
};

// Arguments: verify (MD5 of every slice after it completes), flush (the store's normal flushes).
void BM_StoreContent(benchmark::State& state) {
    const bool verify = state.range(0) != 0;
    NoFlushIo no_flush;
    if (state.range(1) == 0) storage_setIo(&no_flush);
    const auto& files = slice_files();
    fs::path dir = bench_dir("sk_bench_store");
    if (!open_store(dir)) {
        state.SkipWithError("store did not open");
        return;
    }
    const std::string crid = "c-000000001-a000001-bench";
    size_t bytes = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < files.size(); ++i) {
            const int slice = static_cast<int>(i) + 1;
            const auto& f = files[i];
            if (sk_storage_create(crid.c_str(), slice, SK_STORAGE_CLASS_PUSH,
                                  static_cast<int>(f.size()), 0) != 0) {
                state.SkipWithError("create failed");
                break;
            }
            for (size_t at = 0; at < f.size(); at += kChunk) {
                int n = static_cast<int>(std::min(kChunk, f.size() - at));
                sk_storage_store(crid.c_str(), slice, static_cast<int>(at), n, f.data() + at);
            }
            if (sk_storage_isComplete(crid.c_str(), slice) != 1 ||
                (verify && sk_storage_verifyChecksum(crid.c_str(), slice, 0, 1) != 0))
                state.SkipWithError("slice did not complete and verify");
            bytes += f.size();
        }
        // Like the plain writer's last flushes: the whole content is on the disk before the clock
        // stops (a no-op without flushes).
        sk_storage_commit();
        state.PauseTiming();
        sk_storage_removeContent(crid.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    close_store();
    storage_setIo(nullptr);
    fs::remove_all(dir);
}

// A store of `kStartupFiles` small complete files, made directly (one table save) so that the
// set-up does not take longer than the measurement.
void make_startup_store(const fs::path& root) {
    fs::create_directories(root / "sk_storage");
    table_initDatabases((root / "db").string());
    Table* files =
        S_table_create(sk_sdb(), kFilesTableName, kFilesTableFormat, TIMER_SAVE_ON_DEMAND, nullptr);
    const std::vector<uint8_t> file = sliceWriter_makeSlice(std::vector<uint8_t>(3000, 1));
    const long long now = static_cast<long long>(::time(nullptr));
    for (int i = 0; i < kStartupFiles; ++i) {
        char crid[64];
        std::snprintf(crid, sizeof crid, "c-%09d-a%06d-startup", i / 10 + 1, i / 10 + 1);
        const uint64_t key = crid_contentKey(crid)->value;
        const int slice = i % 10 + 1;
        const std::string path = (root / "sk_storage" / sk_storage_fileName(key, slice)).string();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
            std::abort();
        ::close(fd);
        char crid_col[CRIDSIZE] = {};
        std::snprintf(crid_col, sizeof crid_col, "%s", crid);
        const int size = static_cast<int>(file.size());
        table_insert(files, static_cast<long long>(key), slice, crid_col, size, size, size - 1024,
                     SK_STORAGE_CLASS_PUSH, now, now, now, now);
    }
    table_destroy(files);
}

void BM_StartupCheck10k(benchmark::State& state) {
    fs::path dir = bench_dir("sk_bench_fsck");
    make_startup_store(dir);
    int64_t files = 0;
    for (auto _ : state) {
        if (!open_store(dir)) {
            state.SkipWithError("store did not open");
            break;
        }
        state.PauseTiming();
        files = sk_storage_counters().pushFiles;
        close_store();
        state.ResumeTiming();
    }
    state.counters["files"] = static_cast<double>(files);
    fs::remove_all(dir);
}

}  // namespace

constexpr int kRepetitions = 5;
// The measured peer first (fsync), then the diagnostic one.
BENCHMARK(BM_PlainWrite)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("fsync")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(kRepetitions)
    ->DisplayAggregatesOnly(true)
    ->UseRealTime();
// The measured case first (verify, flush), then the diagnostic variants.
BENCHMARK(BM_StoreContent)
    ->ArgsProduct({{1}, {1}})
    ->ArgsProduct({{0}, {1}})
    ->ArgsProduct({{1}, {0}})
    ->ArgNames({"verify", "flush"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(kRepetitions)
    ->DisplayAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_StartupCheck10k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Prints the store's throughput as a fraction of the plain writer's after the table (of the
// medians when the cases are repeated).
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        const bool repeated = std::any_of(
            runs.begin(), runs.end(), [](const Run& r) { return r.run_type == Run::RT_Aggregate; });
        for (const Run& r : runs) {
            if (repeated && (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median"))
                continue;
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            if (r.benchmark_name().starts_with("BM_PlainWrite/fsync:1")) plain_ = it->second;
            if (r.benchmark_name().starts_with("BM_StoreContent/verify:1/flush:1"))
                store_ = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (plain_ > 0 && store_ > 0)
            std::printf("store / plain write throughput: %.2f (%.0f / %.0f MB/s)\n",
                        store_ / plain_, store_ / 1e6, plain_ / 1e6);
    }

  private:
    double plain_ = 0, store_ = 0;
};

int main(int argc, char** argv) {
    // Interleaved repetitions unless the command line says otherwise (a later flag wins).
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
