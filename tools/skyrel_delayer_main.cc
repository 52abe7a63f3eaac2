// skyrel-delayer: delays the packets of a link by a fixed time with jitter, in user space.
//
//   skyrel-delayer [--seed N] QUEUE:DELAY_MS[:JITTER_MS] ...
//
// Each argument binds one netfilter queue (an iptables rule `-j NFQUEUE --queue-num QUEUE`
// sends a direction of a link to it) and holds every packet of that queue for DELAY_MS +-
// JITTER_MS before letting it go, in arrival order (tools/netbed/delay_schedule.h). Only the
// verdict is held: the kernel keeps the packet, the program asks for no payload, and a
// segmentation-offload packet is held whole. Prints "READY" once every queue is bound. On SIGTERM
// or SIGINT every held packet is let go and it prints one line per queue:
//   STATS queue=<n> packets=<held> late_max_us=<worst lateness> late_mean_us=<mean lateness>
// (lateness: how long after its due time a packet was let go). Exit status 0, 2 on a usage
// error, 1 when a queue cannot be bound (not root, queue taken, no nfnetlink_queue).
//
// A queue rule without `--queue-bypass` drops the link's packets while no delayer holds the queue:
// a link whose delayer died is down, not silently undelayed. Hold packets as they arrive at a
// host, not as they leave one: a packet held on its way out still counts against its sending
// socket, and TCP's small-queue limit would then throttle the connection.
#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/netbed/delay_schedule.h"

namespace {

using sk::netbed::DelaySchedule;

// Packets the kernel may hold for one queue: a 100 Mbit/s link with a 300 ms round trip has
// about 2,500 full-size packets in flight.
constexpr uint32_t kQueueMaxLen = 65536;
constexpr int kReceiveBufferBytes = 16 << 20;

int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct Queue {
    uint16_t number = 0;
    double delay_ms = 0;
    double jitter_ms = 0;
    std::unique_ptr<DelaySchedule> schedule;
    nfq_q_handle* handle = nullptr;
    uint64_t packets = 0;
    int64_t late_max_us = 0;
    int64_t late_sum_us = 0;
};

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

bool parse_queue(const char* text, Queue* q) {
    unsigned number = 0;
    double delay = 0, jitter = 0;
    int used = 0;
    const int n = std::sscanf(text, "%u:%lf%n:%lf%n", &number, &delay, &used, &jitter, &used);
    if (n < 2 || text[used] != '\0' || number > 65535 || delay < 0 || jitter < 0 || jitter > delay)
        return false;
    q->number = static_cast<uint16_t>(number);
    q->delay_ms = delay;
    q->jitter_ms = jitter;
    return true;
}

int on_packet(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data) {
    auto* q = static_cast<Queue*>(data);
    const nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
    if (ph == nullptr) return 0;
    q->schedule->hold(ntohl(ph->packet_id), now_us());
    ++q->packets;
    return 0;
}

// Lets every packet go whose time has come; returns the earliest due time still held.
std::optional<int64_t> release_due(std::vector<Queue>& queues) {
    const int64_t now = now_us();
    std::optional<int64_t> next;
    for (Queue& q : queues) {
        while (true) {
            const std::optional<int64_t> due = q.schedule->next_due();
            if (!due) break;
            if (*due > now) {
                next = next ? std::min(*next, *due) : *due;
                break;
            }
            const uint32_t id = *q.schedule->release(now);
            nfq_set_verdict(q.handle, id, NF_ACCEPT, 0, nullptr);
            const int64_t late = now - *due;
            q.late_max_us = std::max(q.late_max_us, late);
            q.late_sum_us += late;
        }
    }
    return next;
}

int usage() {
    std::fprintf(stderr, "usage: skyrel-delayer [--seed N] QUEUE:DELAY_MS[:JITTER_MS] ...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t seed = static_cast<uint64_t>(now_us());
    std::vector<Queue> queues;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
            continue;
        }
        Queue q;
        if (!parse_queue(argv[i], &q)) return usage();
        queues.push_back(std::move(q));
    }
    if (queues.empty()) return usage();

    nfq_handle* h = nfq_open();
    if (h == nullptr) {
        std::perror("skyrel-delayer: nfq_open");
        return 1;
    }
    std::unique_ptr<nfq_handle, int (*)(nfq_handle*)> guard(h, nfq_close);
    nfq_bind_pf(h, AF_INET);
    const int fd = nfq_fd(h);
    nfnl_rcvbufsiz(nfq_nfnlh(h), kReceiveBufferBytes);
    // A full receive buffer must not lose the kernel's word about a packet: that packet would
    // then be held for ever. With the error off, the kernel drops at its queue instead.
    const int one = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    for (size_t i = 0; i < queues.size(); ++i) {
        Queue& q = queues[i];
        q.schedule =
            std::make_unique<DelaySchedule>(static_cast<int64_t>(q.delay_ms * 1000),
                                            static_cast<int64_t>(q.jitter_ms * 1000), seed + i);
        q.handle = nfq_create_queue(h, q.number, on_packet, &q);
        if (q.handle == nullptr) {
            std::fprintf(stderr, "skyrel-delayer: cannot bind queue %u\n", q.number);
            return 1;
        }
        nfq_set_mode(q.handle, NFQNL_COPY_META, 0);
        nfq_set_queue_maxlen(q.handle, kQueueMaxLen);
        // Offloaded segments stay whole: one verdict per super-packet, as the link sees it.
        nfq_set_queue_flags(q.handle, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO);
    }

    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::printf("READY\n");
    std::fflush(stdout);

    std::vector<char> buf(1 << 17);
    while (!g_stop) {
        const std::optional<int64_t> next = release_due(queues);
        timespec wait{1, 0};
        if (next) {
            const int64_t us = std::max<int64_t>(0, *next - now_us());
            wait = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        }
        pollfd p{fd, POLLIN, 0};
        // The signals are let in only while waiting, so a stop is never missed.
        const int ready = ppoll(&p, 1, &wait, &waiting);
        if (ready <= 0) continue;
        // Everything the socket has, before the next releases.
        while (true) {
            const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0) break;
            nfq_handle_packet(h, buf.data(), static_cast<int>(n));
        }
    }
    for (Queue& q : queues) {
        while (const std::optional<uint32_t> id = q.schedule->release_any())
            nfq_set_verdict(q.handle, *id, NF_ACCEPT, 0, nullptr);
        std::printf("STATS queue=%u packets=%llu late_max_us=%lld late_mean_us=%lld\n", q.number,
                    static_cast<unsigned long long>(q.packets),
                    static_cast<long long>(q.late_max_us),
                    static_cast<long long>(q.packets ? q.late_sum_us / q.packets : 0));
        nfq_destroy_queue(q.handle);
    }
    std::fflush(stdout);
    return 0;
}
