// The power-loss drill of the content store outside CI: the long mode, and the replay of one
// scenario that a run printed.
//
//   sk_power_loss [--scenarios N] [--first-seed S] [--draws D]   every crash point of seeds S, S+1,
//                                                               ... until N scenarios ran
//   sk_power_loss --seed S --crash N [--draw D] [--trace]        one crash point (all draws, or D),
//                                                               with the calls when traced
//   sk_power_loss --seed S --fault KIND --first F --count C      a run with a fault (KIND:
//                                                               fsync-eio, write-eio,
//                                                               table-enospc, open-emfile)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/storage/power_loss_driver.h"

namespace {

namespace fs = std::filesystem;
using namespace sk::storage_test;

int usage() {
    std::fprintf(stderr,
                 "usage: sk_power_loss [--scenarios N] [--first-seed S] [--draws D]\n"
                 "       sk_power_loss --seed S --crash N [--draw D]\n"
                 "       sk_power_loss --seed S --fault KIND --first F --count C [--draw D]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t scenarios = 100000, first_seed = 1, draws = 4;
    std::optional<uint64_t> seed, crash, draw;
    IoFault fault;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--trace") {
            trace = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        const uint64_t n = std::strtoull(v, nullptr, 10);
        if (a == "--scenarios") {
            scenarios = n;
        } else if (a == "--first-seed") {
            first_seed = n;
        } else if (a == "--draws") {
            draws = n;
        } else if (a == "--seed") {
            seed = n;
        } else if (a == "--crash") {
            crash = n;
        } else if (a == "--draw") {
            draw = n;
        } else if (a == "--first") {
            fault.first = static_cast<int>(n);
        } else if (a == "--count") {
            fault.count = static_cast<int>(n);
        } else if (a == "--fault") {
            for (int k = 1; k < 5; ++k)
                if (std::strcmp(v, PowerLossDrill::kFaultNames[k]) == 0)
                    fault.kind = static_cast<IoFault::Kind>(k);
            if (fault.kind == IoFault::Kind::kNone) return usage();
        } else {
            return usage();
        }
    }
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path root = base / ("sk_power_loss_" + std::to_string(::getpid()));
    const std::string self = fs::canonical("/proc/self/exe").string();
    PowerLossDrill drill(root, self);
    drill.set_trace(trace);
    DrillResult r;
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t last_seed = first_seed;
    if (seed && fault.kind != IoFault::Kind::kNone) {
        if (draw) {
            // One draw: the fault run checks draws 0 .. D, the last one is the one asked for.
            drill.run_with_fault(*seed, fault, static_cast<int>(*draw + 1), r);
        } else {
            drill.run_with_fault(*seed, fault, static_cast<int>(draws), r);
        }
    } else if (seed && crash) {
        if (!drill.run_to_crash(*seed, *crash, static_cast<int>(draws), draw, r))
            std::printf("seed %llu ends before call %llu\n", static_cast<unsigned long long>(*seed),
                        static_cast<unsigned long long>(*crash));
    } else if (!seed && !crash) {
        for (last_seed = first_seed; r.scenarios < scenarios; ++last_seed) {
            drill.run_seed(last_seed, static_cast<int>(draws), r);
            if ((last_seed - first_seed) % 20 == 19)
                std::printf("... seed %llu: %llu scenarios, %zu failed\n",
                            static_cast<unsigned long long>(last_seed),
                            static_cast<unsigned long long>(r.scenarios), r.failures.size());
            std::fflush(stdout);
        }
        --last_seed;
    } else {
        return usage();
    }
    fs::remove_all(root);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The first failure of each kind, and how often each kind failed.
    std::map<std::string, std::pair<size_t, std::string>> kinds;
    for (const std::string& f : r.failures) {
        const size_t colon = f.find(": ");
        std::string kind = f.substr(colon + 2, f.find('\n') - colon - 2);
        if (kind.rfind("c-", 0) == 0) kind = kind.substr(kind.find(' ', kind.find("slice")));
        auto& k = kinds[kind];
        if (k.first++ == 0) k.second = f;
    }
    for (const auto& [kind, k] : kinds)
        std::printf("FAILED %zu times:%s\n  first: %s\n", k.first, kind.c_str(), k.second.c_str());
    std::printf(
        "power loss: seeds %llu..%llu, %llu scenarios, %llu invariants held, %zu failed, "
        "%.0f s\n",
        static_cast<unsigned long long>(seed.value_or(first_seed)),
        static_cast<unsigned long long>(seed.value_or(last_seed)),
        static_cast<unsigned long long>(r.scenarios), static_cast<unsigned long long>(r.checks),
        r.failures.size(), secs);
    return r.failures.empty() ? 0 : 1;
}
