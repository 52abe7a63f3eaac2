// UPnP port mapping with miniupnpc.
#include "framework/nat/upnp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "falcrin_net/log/log_client.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/util/configfile.h"
#include "framework/timer/timer.h"
#include "portability/pt_fd.h"

namespace {

sk_log_info log_handle;

constexpr const char* kSection = "sk_upnp";
constexpr int kDefaultDiscoveryDelayMs = 2000;
// Highest mapping index walked, a guard against a gateway that never reports the end.
constexpr int kMaxMappingIndex = 1024;

struct DevlistDeleter {
    void operator()(UPNPDev* d) const { freeUPNPDevlist(d); }
};

// Owns the gateway's URLs for one call of upnp_port_forward.
struct Gateway {
    UPNPUrls urls{};
    IGDdatas data{};
    char lan_addr[64] = {};
    bool valid = false;
    Gateway() = default;
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;
    ~Gateway() {
        if (valid) FreeUPNPUrls(&urls);
    }
};

std::string setting(const char* key, const char* fallback) {
    std::string v;
    if (configFile_getString(kSection, key, &v) != 0) return fallback;
    return v;
}

int setting_int(const char* key, int fallback) {
    int32_t v = fallback;
    if (configFile_getInt(kSection, key, &v) != 0) return fallback;
    return v;
}

// The address the routing table prefers for reaching the outside; a UDP connect sends nothing.
std::string preferred_source_address() {
    sk::pt::UniqueFd s(::socket(AF_INET, SOCK_DGRAM, 0));
    if (s.get() < 0) return {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1, a documentation address
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return {};
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
    if (local.sin_addr.s_addr == htonl(INADDR_ANY)) return {};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return text;
}

std::string first_interface_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
        return text;
    }
    return {};
}

// The description address of the gateway the add reached; the removal at stop goes straight to
// it instead of discovering again. Only the loop's thread touches it.
std::string g_gateway_url;

// An add running on its own thread. The loop may abandon it at stop (device discovery cannot be
// interrupted); the thread then touches nothing outside this record, which it shares.
struct AddJob {
    std::atomic<bool> finished{false};
    std::atomic<bool> abandoned{false};
    std::string gateway_url;  // written by the thread before `finished`
};
std::shared_ptr<AddJob> g_add_job;
std::thread g_add_thread;
// Whether an add was started in this run (loop's thread only).
bool g_add_tried = false;

bool find_gateway(Gateway* gw, const std::string& known_url, std::string* found_url) {
    std::string root_url = known_url.empty() ? setting("rootDescUrl", "") : known_url;
    if (!root_url.empty()) {
        gw->valid = UPNP_GetIGDFromUrl(root_url.c_str(), &gw->urls, &gw->data, gw->lan_addr,
                                       sizeof gw->lan_addr) == 1;
        if (!gw->valid)
            SK_LOG(&log_handle, kLogDebug, "No valid UPnP Internet Gateway Device Found");
        return gw->valid;
    }
    std::string multicast_if = setting("multicastIf", "");
    int error = 0;
    std::unique_ptr<UPNPDev, DevlistDeleter> devices(
        upnpDiscover(setting_int("discoveryDelayMs", kDefaultDiscoveryDelayMs),
                     multicast_if.empty() ? nullptr : multicast_if.c_str(), nullptr,
                     UPNP_LOCAL_PORT_ANY, 0, 2, &error));
    if (!devices) {
        SK_LOG(&log_handle, kLogDebug, "Empty device list received from UPnP discovery");
        return false;
    }
    int rc =
        UPNP_GetValidIGD(devices.get(), &gw->urls, &gw->data, gw->lan_addr, sizeof gw->lan_addr);
    // 0: nothing usable; any other result filled the URLs, which must then be freed.
    gw->valid = rc != 0;
    if (rc != 1 && rc != 2) {
        SK_LOG(&log_handle, kLogDebug, "No valid UPnP Internet Gateway Device Found");
        return false;
    }
    if (devices->descURL != nullptr) *found_url = devices->descURL;
    return true;
}

std::string internal_ip(const Gateway& gw) {
    std::string ip = gw.lan_addr;
    SK_LOG(&log_handle, kLogDebug, "internalIp = %s\n", ip.c_str());
    if (ip != "0.0.0.0" && !ip.empty()) return ip;
    ip = preferred_source_address();
    if (ip.empty()) ip = first_interface_address();
    if (ip.empty()) {
        std::printf("Could not acquire IP address ... \n");
        return {};
    }
    SK_LOG(&log_handle, kLogDebug, "internalIp(2) = %s\n", ip.c_str());
    return ip;
}

void delete_existing(const Gateway& gw, const std::string& name) {
    const char* control = gw.urls.controlURL;
    const char* service = gw.data.first.servicetype;
    for (int i = 0; i < kMaxMappingIndex;) {
        char ext[6] = {}, client[16] = {}, in_port[6] = {}, proto[4] = {}, desc[80] = {},
             enabled[4] = {}, rhost[64] = {}, duration[16] = {};
        const std::string index = std::to_string(i);
        if (UPNP_GetGenericPortMappingEntry(control, service, index.c_str(), ext, client, in_port,
                                            proto, desc, enabled, rhost,
                                            duration) != UPNPCOMMAND_SUCCESS)
            break;
        if (name != desc) {
            ++i;
            continue;
        }
        SK_LOG(&log_handle, kLogDebug, "delete existing forward to %s\n", ext);
        int tcp = UPNP_DeletePortMapping(control, service, ext, "TCP", nullptr);
        int udp = UPNP_DeletePortMapping(control, service, ext, "UDP", nullptr);
        // A deleted entry moves the later ones down one index; otherwise go on past it.
        if (tcp != UPNPCOMMAND_SUCCESS && udp != UPNPCOMMAND_SUCCESS) ++i;
    }
}

void add_mapping(const Gateway& gw, const std::string& name, const std::string& client,
                 uint16_t port, const char* proto) {
    char port_text[8];
    std::snprintf(port_text, sizeof port_text, "%u", port);
    int rc = UPNP_AddPortMapping(gw.urls.controlURL, gw.data.first.servicetype, port_text,
                                 port_text, client.c_str(), name.c_str(), proto, nullptr, "0");
    if (rc == UPNPCOMMAND_SUCCESS) {
        SK_LOG(&log_handle, kLogInfo, "%s port mapping added. name=\"%s\", int=%s, ext=%s", proto,
               name.c_str(), port_text, port_text);
    } else {
        SK_LOG(&log_handle, kLogWarning,
               "Error adding %s port mapping. name=\"%s\", int=%s, ext=%s, error=%d", proto,
               name.c_str(), port_text, port_text, rc);
    }
    char external[40] = {};
    UPNP_GetExternalIPAddress(gw.urls.controlURL, gw.data.first.servicetype, external);
    SK_LOG(&log_handle, kLogInfo, "IP: %s", external);
}

}  // namespace

std::string upnp_mappingName() {
    sk_nodeid_t own{};
    if (sk_nodeid_get_nodeid(&own) != NODEID_SUCCESS) return {};
    const uint8_t* b = own.bytes + sk_nodeid_layout::kBoxIdFirst;
    char name[kUpnpNameMax + 1];
    std::snprintf(name, sizeof name, "Falcrin %02x%02x%02x:%02x:%02x%02x%02x%02x", b[0], b[1], b[2],
                  b[3], b[4], b[5], b[6], b[7]);
    return name;
}

namespace {

// One add or removal. `known_url` skips discovery; `found_url` receives the gateway reached;
// `abandoned` is tested before anything is changed on the gateway.
int port_forward(int add, const std::string& known_url, std::string* found_url,
                 const std::atomic<bool>* abandoned) {
    std::string name = upnp_mappingName();
    if (name.empty()) return -1;
    SK_LOG(&log_handle, kLogDebug, "Our port forwarding name is \"%s\"", name.c_str());

    Gateway gw;
    if (!find_gateway(&gw, known_url, found_url)) return -1;
    if (found_url->empty()) *found_url = known_url.empty() ? setting("rootDescUrl", "") : known_url;
    if (abandoned != nullptr && abandoned->load()) return -1;
    std::string client = internal_ip(gw);
    delete_existing(gw, name);
    if (add == 0 || client.empty()) return 0;
    uint16_t tcp = 0, udp = 0;
    sk_nodeid_get_global_tcp_port(nullptr, &tcp);
    sk_nodeid_get_global_udp_port(nullptr, &udp);
    add_mapping(gw, name, client, tcp, "TCP");
    add_mapping(gw, name, client, udp, "UDP");
    return 0;
}

// Takes the result of a finished add; at stop, lets a running one go.
void settle_add(bool at_stop) {
    if (!g_add_thread.joinable()) return;
    if (g_add_job->finished.load() || !at_stop) {
        g_add_thread.join();
        g_gateway_url = g_add_job->gateway_url;
    } else {
        SK_LOG(&log_handle, kLogDebug, "UPnP discovery still running at stop, left behind");
        g_add_job->abandoned = true;
        g_add_thread.detach();
    }
    g_add_job.reset();
}

}  // namespace

int upnp_port_forward(int add) {
    // A running add has the handle in use (and initialised it): it is not written under it.
    if (!g_add_thread.joinable()) sk_log_initLog(&log_handle, kSection);
    if (setting_int("enabled", 1) == 0) return -1;
    if (add != 0) {
        g_add_tried = true;
        return port_forward(1, {}, &g_gateway_url, nullptr);
    }
    settle_add(true);
    // Nothing was mapped when the add reached no gateway: no discovery at stop.
    if (g_gateway_url.empty()) return -1;
    std::string url = g_gateway_url;
    return port_forward(0, url, &g_gateway_url, nullptr);
}

bool upnp_port_forward_async(void (*done)()) {
    // After the previous add has ended: its thread reads the handle.
    settle_add(false);
    sk_log_initLog(&log_handle, kSection);
    if (setting_int("enabled", 1) == 0) return false;
    struct DoneCall {
        static void fire(uint64_t handle, void* arg) {
            sk_fw_timer_destroy(handle);
            settle_add(false);
            reinterpret_cast<void (*)()>(arg)();
        }
    };
    // Created here, on the loop's thread; the add's thread only starts it, which is safe from
    // any thread and wakes the loop.
    sk_handle_t timer = sk_fw_timer_create(0, DoneCall::fire, reinterpret_cast<void*>(done), 0);
    g_add_tried = true;
    g_add_job = std::make_shared<AddJob>();
    g_add_thread = std::thread([timer, job = g_add_job] {
        port_forward(1, {}, &job->gateway_url, &job->abandoned);
        job->finished = true;
        if (!job->abandoned.load()) sk_fw_timer_start(timer);
    });
    return true;
}

const char* upnp_state() {
    if (setting_int("enabled", 1) == 0) return "disabled";
    if (g_add_job && !g_add_job->finished.load()) return "discovering";
    if (!g_add_tried) return "not started";
    const std::string& url = g_add_job ? g_add_job->gateway_url : g_gateway_url;
    return url.empty() ? "no gateway" : "mapped";
}
