// skyrel-pull: a node with the messaging framework, the content store and the pull module, to
// serve a store to other nodes and to pull one content item without a player.
//
//   skyrel-pull -c CONFIG [--access ADDRESS] serve
//       serve the store: index, tracking, file check, file feed and slice check requests; with
//       --access the node id names ADDRESS instead of the bind address, for a node that others
//       reach through a forwarder there (same ports)
//   skyrel-pull -c CONFIG pull --crid CRID [--cs NODEID]... [--peer NODEID]... [--out FILE]
//                              [--stay] [--quiet]
//       pull the whole content from the content servers (--cs) and the regular nodes (--peer,
//       in closeness order); print progress as the slice map fills and the statistics at the
//       end; --out writes the content's bytes (slice payloads in order) to FILE; --stay keeps
//       serving afterwards.
//
// Standard output lines: "NODEID <id>", "PROGRESS <done>/<slices> <map>", "FIRST <ms>" (first
// complete wanted slice, from the start of the pull), "DONE slices=<n> bytes=<b> seconds=<s>
// mbps=<MB/s>" (after --out's file is written), "INITFAILED <code>", "SLICEFAILED <slice>". Exit
// status 0 after a complete pull (or a stop signal when serving), 2 on a usage error, 3 when the
// pull failed.
#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "falcrin_net/base/sk_runflag.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/pull/sk_pull.h"
#include "falcrin_net/sliceLayout/sliceLayout.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/time/skc_time.h"
#include "falcrin_net/util/configfile.h"
#include "framework/connection/connection.h"
#include "framework/connection/message.h"
#include "framework/interface/sk_fw_bandwidth.h"
#include "framework/interface/sk_fw_inet.h"
#include "framework/interface/sk_fw_interface.h"
#include "framework/timer/timer.h"

namespace {

struct Options {
    std::string config;
    std::string mode;
    std::string crid;
    std::vector<sk_nodeid_t> servers;
    std::vector<sk_nodeid_t> peers;
    std::string out;
    std::string access;
    bool stay = false;
    bool quiet = false;
};

Options g_opt;
int64_t g_start_usec = 0;
int64_t g_first_usec = 0;
int g_exit = 0;
bool g_finished = false;
std::string g_last_map;
sk_handle_t g_progress_timer = kInvalidHandle;

std::vector<sk_nodeid_t> servers() { return g_opt.servers; }
std::vector<sk_nodeid_t> peers() { return g_opt.peers; }

std::string id_text(const sk_nodeid_t& id) {
    char text[ASCII_NODEID_SIZE + 1] = {};
    if (sk_nodeid_b2a(&id, text) != NODEID_SUCCESS) return "INVALID";
    return text;
}

void line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void line(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool write_content(const PullProgress& p) {
    FILE* f = std::fopen(g_opt.out.c_str(), "wb");
    if (f == nullptr) return false;
    std::vector<uint8_t> buf;
    bool ok = true;
    for (int s = 1; s < p.numSlices && ok; ++s) {
        const int64_t size = sk_storage_getSize(g_opt.crid.c_str(), s);
        buf.resize(static_cast<std::size_t>(size > 0 ? size : 0));
        ok = size >= static_cast<int64_t>(kSliceHeaderSize) &&
             sk_storage_load(g_opt.crid.c_str(), s, 0, static_cast<int>(size), buf.data()) == 0;
        if (!ok) break;
        // The payload follows the header (field 12 its length, field 13 the payload's).
        const uint64_t header = get_uint32_FromHeaderField(buf.data(), kFieldHeaderLength);
        const uint64_t payload = get_uint32_FromHeaderField(buf.data(), kFieldPayloadLength);
        ok = buf.size() >= kSliceHeaderSize && header + payload <= buf.size() &&
             std::fwrite(buf.data() + header, 1, payload, f) == payload;
    }
    return std::fclose(f) == 0 && ok;
}

void finish_pull() {
    g_finished = true;
    const PullProgress p = sk_pull_progress();
    const double seconds = (skcTime_nowUsec() - g_start_usec) / 1e6;
    const int64_t bytes = p.contentSize;
    sk_pull_stats();
    sk_pull_collectStats();
    // The output file is complete before "DONE" is printed: whoever waits for that line may
    // read it at once.
    if (!g_opt.out.empty() && !write_content(p)) {
        line("OUTFAILED %s", g_opt.out.c_str());
        g_exit = 3;
    }
    line("DONE slices=%d bytes=%lld seconds=%.3f mbps=%.1f", p.numSlices,
         static_cast<long long>(bytes), seconds, seconds > 0 ? bytes / seconds / 1e6 : 0.0);
    sk_pull_stopPull();
    sk_pull_finalizePull();
    if (!g_opt.stay) sk_fw_fatalStop();
}

void progress_timer(uint64_t, void*) {
    if (g_finished) return;
    const PullProgress p = sk_pull_progress();
    if (!p.exists) return;
    std::string map(p.sliceMap.begin(), p.sliceMap.end());
    if (!g_opt.quiet && map != g_last_map) {
        const int done = static_cast<int>(std::count(map.begin(), map.end(), 'd'));
        line("PROGRESS %d/%d %s", done, p.numSlices, map.c_str());
        g_last_map = map;
    }
}

void on_slice_done(int slice, int kind, int64_t, int, int, void*) {
    if (kind == kPullSliceWanted && g_first_usec == 0) {
        g_first_usec = skcTime_nowUsec();
        line("FIRST %.1f", (g_first_usec - g_start_usec) / 1000.0);
    }
    (void)slice;
    const PullProgress p = sk_pull_progress();
    const int done = static_cast<int>(std::count(p.sliceMap.begin() + 1, p.sliceMap.end(), 'd'));
    if (done >= p.numSlices - 1 && !g_finished) {
        progress_timer(0, nullptr);
        finish_pull();
    }
}

void on_slice_failed(int slice, void*);

// Like a reader, asks again for the whole content a second after a slice failed.
void restart_timer(uint64_t handle, void*) {
    sk_fw_timer_destroy(handle);
    const PullProgress p = sk_pull_progress();
    if (!g_finished && p.exists)
        sk_pull_startPull(1, 0, p.numSlices, 0, p.numSlices, on_slice_done, on_slice_failed,
                          nullptr);
}

void on_slice_failed(int slice, void*) {
    line("SLICEFAILED %d", slice);
    sk_handle_t t = sk_fw_timer_create(1000, restart_timer, nullptr, 0);
    sk_fw_timer_start(t);
}

void on_init(int result) {
    if (result != 0) {
        line("INITFAILED %d", result);
        g_exit = 3;
        g_finished = true;
        sk_pull_finalizePull();
        sk_fw_fatalStop();
        return;
    }
    const PullProgress p = sk_pull_progress();
    line("INITIALIZED slices=%d bytes=%lld", p.numSlices, static_cast<long long>(p.contentSize));
    if (sk_pull_startPull(1, 0, p.numSlices, 0, p.numSlices, on_slice_done, on_slice_failed,
                          nullptr) != 0) {
        line("STARTFAILED");
        g_exit = 3;
        sk_fw_fatalStop();
    }
}

void start_pull() {
    g_start_usec = skcTime_nowUsec();
    g_progress_timer = sk_fw_timer_create(200, progress_timer, nullptr, 1);
    sk_fw_timer_start(g_progress_timer);
    if (sk_pull_initPull(g_opt.crid.c_str(), on_init) != 0) {
        line("INITFAILED -1");
        g_exit = 3;
        sk_fw_fatalStop();
    }
}

void on_term(int) { sk_runFlag = 0; }

int usage() {
    std::fprintf(stderr, "usage: see the comment at the top of tools/skyrel_pull_main.cc\n");
    return 2;
}

bool parse_id(const char* text, std::vector<sk_nodeid_t>* out) {
    sk_nodeid_t id{};
    if (sk_nodeid_a2b(text, &id) != NODEID_SUCCESS) return false;
    out->push_back(id);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "-c" && has_value) {
            g_opt.config = argv[++i];
        } else if (a == "--crid" && has_value) {
            g_opt.crid = argv[++i];
        } else if (a == "--cs" && has_value) {
            if (!parse_id(argv[++i], &g_opt.servers)) return usage();
        } else if (a == "--peer" && has_value) {
            if (!parse_id(argv[++i], &g_opt.peers)) return usage();
        } else if (a == "--out" && has_value) {
            g_opt.out = argv[++i];
        } else if (a == "--access" && has_value) {
            g_opt.access = argv[++i];
        } else if (a == "--stay") {
            g_opt.stay = true;
        } else if (a == "--quiet") {
            g_opt.quiet = true;
        } else if (a == "serve" || a == "pull") {
            g_opt.mode = a;
        } else {
            return usage();
        }
    }
    if (g_opt.mode.empty() || (g_opt.mode == "pull" && g_opt.crid.empty())) return usage();
    in_addr access{};
    if (!g_opt.access.empty() && inet_pton(AF_INET, g_opt.access.c_str(), &access) != 1)
        return usage();
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    signal(SIGPIPE, SIG_IGN);

    skcTime_init();
    if (!g_opt.config.empty()) configFile_setUserPath(g_opt.config);
    if (configFile_init() != 0) return 3;
    S_log_init();
    bool changed = false;
    if (sk_nodeid_init(&changed, true) != NODEID_SUCCESS) return 4;
    sk_nodeid_t own{};
    sk_nodeid_get_nodeid(&own);
    sk_nodeid_set_global_ip(&own,
                            ntohl(g_opt.access.empty() ? sk_fw_inet_bindAddress() : access.s_addr));
    sk_nodeid_set_nodeid(&own);

    sk_fw_timer_init_function();
    if (sk_fw_connection_init_function() != 0) return 5;
    sk_fw_message_init_function();
    sk_fw_bandwidth_init_function();
    if (sk_storage_init_function() != 0) return 6;
    sk_pull_init_function();
    sk_pull_start_function();
    sk_pull_setDirectory({peers, servers});

    sk_nodeid_get_nodeid(&own);
    line("NODEID %s", id_text(own).c_str());

    if (g_opt.mode == "pull") sk_fw_interface_setStartupCheck(start_pull);
    sk_runFlag = 1;
    workLoop();
    // A finalized pull is freed by a timer that is due now.
    sk_fw_timer_poll();
    sk_pull_stop_function();
    sk_storage_stop_function();
    sk_fw_connection_stop_function();
    sk_fw_message_stop_function();
    sk_fw_bandwidth_stop_function();
    sk_fw_timer_stop_function();
    return g_exit;
}
