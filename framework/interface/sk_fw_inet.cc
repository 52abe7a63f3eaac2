/*
 * Creates and binds the node's sockets. The bind address comes from configuration, and a port is
 * picked from a range in shuffled order. The listener tries the caller's previous port first, then
 * the range, and retries with a wait between attempts. Until a socket is handed back with release,
 * its descriptor stays inside a UniqueFd.
 */
#include "framework/interface/sk_fw_inet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "falcrin_net/util/configfile.h"
#include "framework/interface/sk_fw_conn_log.h"
#include "portability/pt_fd.h"
#include "portability/pt_random.h"

namespace {

// Read before each retry wait, so a call to the test seam changes the next wait.
std::atomic<int> retry_wait_ms{kListenRetryWaitMs};

bool bind_port(int sock, in_addr_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return ::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// A missing or empty setting gives the any-address. inet_pton already yields network order, so the
// parsed value is returned unchanged.
in_addr_t sk_fw_inet_bindAddress() {
    std::string text;
    if (configFile_getString("sk_conn", "bind_address", &text) != 0 || text.empty())
        return htonl(INADDR_ANY);
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) {
        SK_LOG(sk::fw::conn_log(), kLogErr, "bind_address \"%s\" is not an IPv4 address",
               text.c_str());
        return htonl(INADDR_ANY);
    }
    return a.s_addr;
}

int sk_fw_bindSocketPortRange(int sock, in_addr_t address, uint16_t first_port, int count) {
    // Ranges of more than 50 ports are cut to 50; a zero or negative count fails at once.
    count = std::min(count, kPortRangeMax);
    if (count <= 0) return -1;
    // Each port lands in a random free slot; the slot order is the order of the attempts.
    std::array<uint16_t, kPortRangeMax> slots{};
    std::array<bool, kPortRangeMax> taken{};
    for (int i = 0; i < count; ++i) {
        // Each port draws a random slot and probes forward to the next free one. Example with
        // count 3: first+0 draws slot 2; first+1 also draws 2 and moves to 0; first+2 draws 1. The
        // binds then try first+1, first+2 and first+0 in that order.
        int slot = static_cast<int>(sk::pt::random_u32() % static_cast<uint32_t>(count));
        while (taken[slot]) slot = (slot + 1) % count;
        taken[slot] = true;
        slots[slot] = static_cast<uint16_t>(first_port + i);
    }
    // The first successful bind wins, and the socket keeps that port.
    for (int i = 0; i < count; ++i)
        if (bind_port(sock, address, slots[i])) return 0;
    return -1;
}

int sk_fw_inet_setupListenSocket(uint16_t* port, uint16_t first_port, int count) {
    const in_addr_t address = sk_fw_inet_bindAddress();
    sk::pt::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) {
        *port = 0;
        return -1;
    }
    // Address reuse must be set before bind to matter: a restarted node can then take its old
    // port back while the previous run's connections linger in TIME_WAIT.
    const int one = 1;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        std::fprintf(stderr, "Setting socket option on listen socket failed: %s\n",
                     std::strerror(errno));
        *port = 0;
        return -1;
    }
    bool bound = false;
    // Up to kListenRetries+1 attempts, with a wait before every attempt except the first: six
    // tries and five waits.
    for (int attempt = 0; attempt <= kListenRetries && !bound; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(retry_wait_ms));
        // On every attempt, a nonzero previous port is tried before the range.
        bound = (*port != 0 && bind_port(sock.get(), address, *port)) ||
                sk_fw_bindSocketPortRange(sock.get(), address, first_port, count) == 0;
    }
    if (!bound || ::listen(sock.get(), kListenBacklog) != 0) {
        *port = 0;
        return -1;
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // The port is read back from the socket, because the range bind does not report which port it
    // took.
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        *port = 0;
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return sock.release();
}

int sk_fw_inet_setupUdpSocket(uint16_t port) {
    sk::pt::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock || !set_nonblocking(sock.get())) return -1;
    if (!bind_port(sock.get(), sk_fw_inet_bindAddress(), port)) return -1;
    return sock.release();
}

void sk_fw_inet_setRetryWaitForTest(int ms) { retry_wait_ms = ms; }
