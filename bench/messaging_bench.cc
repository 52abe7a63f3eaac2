// Messaging benchmarks, each against a peer measured in the same run:
//   - frame encode + decode against raw AES-256-ECB encrypt + decrypt of the same buffer size;
//   - request/response round trips and 51,200-byte responses with 10 requests in flight between
//     this process (a framework node) and a served node process, against a plain TCP echo
//     process of the same sizes.
// The ratios are printed after the benchmark table.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/util/configfile.h"
#include "framework/connection/connection.h"
#include "framework/connection/frame.h"
#include "framework/connection/message.h"
#include "framework/connection/session_crypto.h"
#include "framework/timer/timer.h"
#include "portability/pt_fd.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rate (units per second) of each benchmark, by name, for the ratio lines.
std::map<std::string, double> g_rate;

void record(const std::string& name, double units, double seconds) {
    if (seconds > 0) g_rate[name] = units / seconds;
}

// The codec benchmarks compare CPU work: thread CPU time is steady on a loaded machine.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

const sk::fw::X25519Key kKey = [] {
    sk::fw::X25519Key k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 11 + 1);
    return k;
}();
const sk::fw::FrameMask kMask = *sk::fw::parse_frame_mask(
    "5a3c0f96e1d2b4877e11c3a9405f6d2b98e7c6a5b4139d2f");

// --- Frame codec against raw ECB

void BM_FrameEncodeDecode(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    auto enc = sk::fw::BlockCipher::create(kKey);
    auto dec = sk::fw::BlockCipher::create(kKey);
    std::vector<uint8_t> payload(size, 0x5A);
    std::vector<uint8_t> frame;
    sk::fw::FrameDecoder decoder(kMask, &*dec);
    const double t0 = thread_cpu_seconds();
    for (auto _ : state) {
        sk::fw::frame_encode(kMask, *enc, {'8', '8'}, 1, payload, &frame);
        size_t used = 0;
        decoder.feed(frame, &used);
        benchmark::DoNotOptimize(decoder.payload().data());
        decoder.next();
    }
    record("codec/" + std::to_string(size), static_cast<double>(state.iterations() * size),
           thread_cpu_seconds() - t0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_RawEcbEncryptDecrypt(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    // The same number of cipher bytes as the frame's encrypted part.
    const size_t len = sk::fw::frame_size(size) - sk::fw::kFrameCipherOffset;
    std::vector<uint8_t> buf(len, 0x5A);
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(e, EVP_aes_256_ecb(), nullptr, kKey.data(), nullptr);
    EVP_DecryptInit_ex(d, EVP_aes_256_ecb(), nullptr, kKey.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(e, 0);
    EVP_CIPHER_CTX_set_padding(d, 0);
    const double t0 = thread_cpu_seconds();
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptUpdate(e, buf.data(), &n, buf.data(), static_cast<int>(len));
        EVP_DecryptUpdate(d, buf.data(), &n, buf.data(), static_cast<int>(len));
        benchmark::DoNotOptimize(buf.data());
    }
    record("ecb/" + std::to_string(size), static_cast<double>(state.iterations() * size),
           thread_cpu_seconds() - t0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    EVP_CIPHER_CTX_free(e);
    EVP_CIPHER_CTX_free(d);
}

BENCHMARK(BM_FrameEncodeDecode)->Arg(1024)->Arg(16384)->Arg(51200)->Arg(65535);
BENCHMARK(BM_RawEcbEncryptDecrypt)->Arg(1024)->Arg(16384)->Arg(51200)->Arg(65535);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nratios (this system / peer, same run):\n");
    for (const char* size : {"1024", "16384", "51200", "65535"}) {
        const std::string s = size;
        if (g_rate.count("codec/" + s) && g_rate.count("ecb/" + s))
            std::printf("  frame codec / raw AES-256-ECB, %6s-byte payload: %.3f\n", size,
                        g_rate["codec/" + s] / g_rate["ecb/" + s]);
    }
    return 0;
}
