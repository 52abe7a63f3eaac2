// Messaging benchmarks, each against a peer measured in the same run:
//   - frame encode + decode against raw AES-256-ECB encrypt + decrypt of the same buffer size,
//     once with OpenSSL and once with the codec's own cipher alone (what the codec adds to it);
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
#include <sstream>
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
namespace fs = std::filesystem;

// Rate (units per second) of each benchmark, by name, for the ratio lines.
std::map<std::string, double> g_rate;

void record(const std::string& name, double units, double seconds) {
    if (seconds > 0) g_rate[name] = units / seconds;
}

// CPU seconds of this process and of a peer process, per unit of work, by benchmark name: on a
// machine whose cores are shared, they show which side a network figure is bound by.
struct CpuUse {
    double self_us = 0;
    double peer_us = 0;
};
std::map<std::string, CpuUse> g_cpu;

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User + system time of another process, from /proc (clock-tick resolution).
double peer_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string f;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields after the name start at 3 (state); utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class CpuMeter {
  public:
    explicit CpuMeter(pid_t peer)
        : peer_(peer), self0_(process_cpu_seconds()), peer0_(peer_cpu_seconds(peer)) {}
    void finish(const std::string& name, double units) {
        if (units <= 0) return;
        g_cpu[name] = {(process_cpu_seconds() - self0_) * 1e6 / units,
                       (peer_cpu_seconds(peer_) - peer0_) * 1e6 / units};
    }

  private:
    pid_t peer_;
    double self0_;
    double peer0_;
};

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
const sk::fw::FrameMask kMask =
    *sk::fw::parse_frame_mask("5a3c0f96e1d2b4877e11c3a9405f6d2b98e7c6a5b4139d2f");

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

// The codec's cipher (BlockCipher) alone over the same bytes, in one call per direction.
void BM_OwnEcbEncryptDecrypt(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const size_t len = sk::fw::frame_size(size) - sk::fw::kFrameCipherOffset;
    std::vector<uint8_t> buf(len, 0x5A);
    auto cipher = sk::fw::BlockCipher::create(kKey);
    const double t0 = thread_cpu_seconds();
    for (auto _ : state) {
        cipher->encrypt(buf);
        cipher->decrypt(buf);
        benchmark::DoNotOptimize(buf.data());
    }
    record("own/" + std::to_string(size), static_cast<double>(state.iterations() * size),
           thread_cpu_seconds() - t0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_FrameEncodeDecode)->Arg(1024)->Arg(16384)->Arg(51200)->Arg(65535);
BENCHMARK(BM_RawEcbEncryptDecrypt)->Arg(1024)->Arg(16384)->Arg(51200)->Arg(65535);
BENCHMARK(BM_OwnEcbEncryptDecrypt)->Arg(1024)->Arg(16384)->Arg(51200)->Arg(65535);

// --- Request/response between two processes

// Addresses of this benchmark's own processes, apart from those of the network tests.
constexpr const char* kClientIp = "127.0.73.2";
constexpr const char* kServerIp = "127.0.73.3";

fs::path g_dir;
pid_t g_node_pid = -1;
pid_t g_echo_pid = -1;
uint16_t g_echo_port = 0;
sk_handle_t g_conn = kInvalidHandle;
sk_nodeid_t g_target{};
uint64_t g_responses = 0;
// Responses the benchmark loop has counted as iterations; one turn may deliver several.
uint64_t g_consumed = 0;
int g_in_flight = 0;

// Plain TCP peer: each 20-byte request {u32 response size, 16 bytes} gets that many bytes back.
[[noreturn]] void run_echo_server(int listen_fd) {
    std::vector<uint8_t> out(65536, 'z');
    for (;;) {
        const int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) _exit(0);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint8_t req[20];
        while (sk::pt::read_full(fd, req) == sizeof req) {
            const uint32_t n = ntohl(*reinterpret_cast<uint32_t*>(req));
            if (!sk::pt::write_all(fd, {out.data(), std::min<size_t>(n, out.size())})) break;
        }
        close(fd);
    }
}

void start_echo_server() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, kServerIp, &sa.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd, 4);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    g_echo_port = ntohs(sa.sin_port);
    g_echo_pid = fork();
    if (g_echo_pid == 0) run_echo_server(fd);
    close(fd);
}

std::string node_config(const std::string& ip, const fs::path& dir) {
    return "<config><log><consolelevel>EMERG</consolelevel><filelevel>EMERG</filelevel>"
           "<filepath>" +
           (dir / "node.log").string() + "</filepath></log><sk_storage><root>" + dir.string() +
           "</root><dbroot>" + dir.string() + "</dbroot></sk_storage><sk_conn><bind_address>" + ip +
           "</bind_address><first_port_in_range>44600</first_port_in_range></sk_conn></config>";
}

// Starts the served node and returns its node id text.
std::string start_node_server() {
    fs::create_directories(g_dir / "server");
    std::ofstream(g_dir / "server" / "config.xml") << node_config(kServerIp, g_dir / "server");
    int out[2];
    if (pipe(out) != 0) return "";
    g_node_pid = fork();
    if (g_node_pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        const std::string bin = std::string(SK_BINARY_DIR) + "/sk_msg_node";
        const std::string cfg = (g_dir / "server" / "config.xml").string();
        execl(bin.c_str(), bin.c_str(), "-c", cfg.c_str(), "-q", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') text += c;
    // The read end stays open: the node must not meet a closed pipe on a later line.
    return text.rfind("NODEID ", 0) == 0 ? text.substr(7) : "";
}

int g_last_size = 0;

void on_response(sk_handle_t resp, sk_handle_t) {
    g_last_size = sk_fw_message_getPayloadSize(resp);
    ++g_responses;
    --g_in_flight;
}
void stop_peers() {
    if (g_node_pid > 0) kill(g_node_pid, SIGTERM);
    if (g_echo_pid > 0) kill(g_echo_pid, SIGTERM);
    if (g_node_pid > 0) waitpid(g_node_pid, nullptr, 0);
    if (g_echo_pid > 0) waitpid(g_echo_pid, nullptr, 0);
    g_node_pid = g_echo_pid = -1;
    fs::remove_all(g_dir);
}

void on_error(sk_handle_t, sk_handle_t, int reason) {
    std::fprintf(stderr, "request failed, close reason %d\n", reason);
    stop_peers();
    std::exit(1);
}

void turn() {
    sk_fw_timer_poll();
    sk_fw_connection_poll(sk_fw_timer_nextExpiryMs(10));
}

void send_request(const char* type, const std::string& payload) {
    const sk_handle_t m = sk_fw_message_create(
        type, payload.data(), static_cast<int>(payload.size()), on_response, on_error);
    sk_fw_connection_sendMessage(g_conn, m);
    ++g_in_flight;
}

// The client side of this process: the framework with its own loop.
bool setup_node_client(const std::string& server_id) {
    std::ofstream(g_dir / "client.xml") << node_config(kClientIp, g_dir);
    std::ifstream in(g_dir / "client.xml");
    const std::string user((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    configFile_initFromStrings(configFile_builtinDocument(), user);
    sk_nodeid_t own{};
    sk_nodeid_create(&own, NODEID_NODE_TYPE_RN, 17);
    sk_boxid_t box{};
    sk_boxid_createIntermediate(&box);
    sk_nodeid_set_boxid(&own, &box);
    in_addr client_ip{};
    inet_pton(AF_INET, kClientIp, &client_ip);
    sk_nodeid_set_global_ip(&own, ntohl(client_ip.s_addr));
    sk_nodeid_set_nodeid(&own);
    sk_fw_timer_init_function();
    if (sk_fw_connection_init_function() != 0) return false;
    sk_fw_message_init_function();
    return sk_nodeid_a2b(server_id.c_str(), &g_target) == NODEID_SUCCESS;
}

// The served node closes a connection idle for 10 s (for example during the codec benchmarks):
// each node benchmark starts on a connection that is up and logged in.
bool ensure_connected() {
    for (int i = 0; i < 3; ++i) turn();  // notices a connection the peer has closed meanwhile
    if (sk_fw_connection_isValid(g_conn) == 1) return true;
    g_conn = sk_fw_connection_create(&g_target, nullptr);
    if (g_conn == kInvalidHandle) return false;
    sk_fw_connection_setTimeout(g_conn, 600000);
    send_request("T1", std::string(17, 'w'));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (g_in_flight > 0 && Clock::now() < deadline) turn();
    return g_in_flight == 0;
}

sk::pt::UniqueFd g_tcp;

bool connect_tcp_client() {
    g_tcp.reset(socket(AF_INET, SOCK_STREAM, 0));
    const int one = 1;
    setsockopt(g_tcp.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, kServerIp, &sa.sin_addr);
    sa.sin_port = htons(g_echo_port);
    return connect(g_tcp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool tcp_request(uint32_t response_size) {
    uint8_t req[20] = {};
    *reinterpret_cast<uint32_t*>(req) = htonl(response_size);
    return sk::pt::write_all(g_tcp.get(), req);
}

// Small request, small response: 17-byte payloads both ways (the plain peer: 20 and 16 bytes).
void BM_NodeRoundTrip(benchmark::State& state) {
    if (!ensure_connected()) state.SkipWithError("no connection to the served node");
    const std::string payload(17, 'r');
    CpuMeter cpu(g_node_pid);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        send_request("T1", payload);
        while (g_in_flight > 0) turn();
    }
    record("node/rtt", static_cast<double>(state.iterations()),
           std::chrono::duration<double>(Clock::now() - t0).count());
    cpu.finish("node/rtt", static_cast<double>(state.iterations()));
}

void BM_TcpRoundTrip(benchmark::State& state) {
    uint8_t resp[16];
    CpuMeter cpu(g_echo_pid);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        tcp_request(sizeof resp);
        sk::pt::read_full(g_tcp.get(), resp);
    }
    record("tcp/rtt", static_cast<double>(state.iterations()),
           std::chrono::duration<double>(Clock::now() - t0).count());
    cpu.finish("tcp/rtt", static_cast<double>(state.iterations()));
}

constexpr int kInFlight = 10;
constexpr int kChunk = 51200;

// 51,200-byte responses with 10 requests in flight; one iteration = one response.
void BM_NodeStream51200(benchmark::State& state) {
    if (!ensure_connected()) state.SkipWithError("no connection to the served node");
    // Byte 0 is an index the served node skips; then the wanted size in decimal.
    const std::string ask = "#" + std::to_string(kChunk);
    CpuMeter cpu(g_node_pid);
    const auto t0 = Clock::now();
    g_consumed = g_responses;
    for (auto _ : state) {
        while (g_in_flight < kInFlight) send_request("T3", ask);
        while (g_responses == g_consumed) turn();
        ++g_consumed;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    while (g_in_flight > 0) turn();
    g_consumed = g_responses;
    if (g_last_size != kChunk) state.SkipWithError("wrong response size");
    record("node/stream", static_cast<double>(state.iterations()) * kChunk, secs);
    cpu.finish("node/stream", static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}

void BM_TcpStream51200(benchmark::State& state) {
    std::vector<uint8_t> buf(kChunk);
    for (int i = 0; i < kInFlight; ++i) tcp_request(kChunk);
    CpuMeter cpu(g_echo_pid);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        sk::pt::read_full(g_tcp.get(), buf);
        tcp_request(kChunk);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    for (int i = 0; i < kInFlight; ++i) sk::pt::read_full(g_tcp.get(), buf);
    record("tcp/stream", static_cast<double>(state.iterations()) * kChunk, secs);
    cpu.finish("tcp/stream", static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}

BENCHMARK(BM_NodeRoundTrip)->MinTime(1.0);
BENCHMARK(BM_TcpRoundTrip)->MinTime(1.0);
BENCHMARK(BM_NodeStream51200)->MinTime(1.0);
BENCHMARK(BM_TcpStream51200)->MinTime(1.0);

void print_ratio(const char* what, const std::string& a, const std::string& b) {
    if (g_rate.count(a) && g_rate.count(b))
        std::printf("  %-58s %.3f\n", what, g_rate[a] / g_rate[b]);
}

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/sk_msg_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    g_dir = tmpl;
    start_echo_server();
    const std::string server_id = start_node_server();
    if (server_id.empty() || !setup_node_client(server_id) || !connect_tcp_client()) {
        std::fprintf(stderr, "could not set up the peers\n");
        stop_peers();
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nratios (this system / peer, same run):\n");
    const bool wide = sk::fw::BlockCipher::create(kKey)->wide();
    for (const char* size : {"1024", "16384", "51200", "65535"}) {
        const std::string s = size;
        print_ratio(("frame codec / raw AES-256-ECB, " + s + "-byte payload:").c_str(),
                    "codec/" + s, "ecb/" + s);
        print_ratio(("frame codec / own raw ECB (" + std::string(wide ? "VAES" : "OpenSSL") +
                     "), " + s + "-byte payload:")
                        .c_str(),
                    "codec/" + s, "own/" + s);
    }
    print_ratio("round trips/s, node / plain TCP:", "node/rtt", "tcp/rtt");
    print_ratio("51,200-byte responses x10 in flight, node / plain TCP:", "node/stream",
                "tcp/stream");
    std::printf("\nCPU per response, microseconds (this process + served process):\n");
    for (const auto& [name, use] : g_cpu)
        std::printf("  %-12s %8.1f + %8.1f\n", name.c_str(), use.self_us, use.peer_us);

    sk_fw_connection_stop_function();
    stop_peers();
    return 0;
}
