/*
 * Renders a dashboard snapshot as one JSON object per page and supplies the names shown for status
 * and state numbers. A small streaming writer, Json, appends text and inserts the commas itself;
 * the page functions call it in key-value order and nest objects and arrays with matched open and
 * close calls. sk_dashboard_json picks a page function by name, wraps its output in an object that
 * starts with the snapshot's seq and time, and returns the text. Tallies such as slice counts,
 * ping buckets and feed shares are computed here from the snapshot rather than stored in it.
 */
#include <cmath>
#include <cstdio>

#include "dashboard/dashboard_data.h"
#include "falcrin_net/base/sk_api_status.h"
#include "falcrin_net/pull/sk_pull.h"

namespace {

// Builds one JSON document; the caller writes keys and values in order, the writer places the
// commas.
class Json {
  public:
    // Written like a value, so it gets a comma when it follows a sibling; the first item inside it
    // then gets none.
    Json& open(char bracket) {
        comma();
        out_ += bracket;
        first_ = true;
        return *this;
    }
    // After a close, the container counts as a finished value, so the next sibling is preceded by
    // a comma.
    Json& close(char bracket) {
        out_ += bracket;
        first_ = false;
        return *this;
    }
    // Example: open('{'), key("a"), num(1), key("b"), num(2), close('}') gives {"a":1,"b":2}.
    Json& key(std::string_view k) {
        comma();
        out_ += sk_dashboard_jsonString(k);
        out_ += ':';
        first_ = true;  // the value follows without a comma
        return *this;
    }
    Json& str(std::string_view v) {
        comma();
        out_ += sk_dashboard_jsonString(v);
        return *this;
    }
    Json& num(int64_t v) {
        comma();
        out_ += std::to_string(v);
        return *this;
    }
    // One decimal place; NaN and infinities are written as 0.0 because JSON has no literal for
    // them.
    Json& real(double v) {
        comma();
        char b[32];
        std::snprintf(b, sizeof b, "%.1f", std::isfinite(v) ? v : 0.0);
        out_ += b;
        return *this;
    }
    Json& boolean(bool v) {
        comma();
        out_ += v ? "true" : "false";
        return *this;
    }
    Json& null() {
        comma();
        out_ += "null";
        return *this;
    }
    // Shorthands for members.
    Json& field(std::string_view k, std::string_view v) { return key(k).str(v); }
    // Without this overload a string literal would choose the bool field, since converting a
    // pointer to bool is preferred over building a string_view.
    Json& field(std::string_view k, const char* v) { return key(k).str(v); }
    Json& field(std::string_view k, int64_t v) { return key(k).num(v); }
    Json& field(std::string_view k, int v) { return key(k).num(v); }
    // The value is printed as a signed 64-bit number.
    Json& field(std::string_view k, uint64_t v) { return key(k).num(static_cast<int64_t>(v)); }
    Json& field(std::string_view k, bool v) { return key(k).boolean(v); }
    Json& field(std::string_view k, double v) { return key(k).real(v); }
    Json& ints(std::string_view k, const std::vector<int>& v) {
        key(k).open('[');
        for (int i : v) num(i);
        return close(']');
    }

    // Moves the text out, so it is called once, after the outermost close.
    std::string take() { return std::move(out_); }

  private:
    // first_ is true right after an open or a key, so that position takes no separator.
    void comma() {
        if (!first_) out_ += ',';
        first_ = false;
    }
    std::string out_;
    bool first_ = true;
};

void header(Json& j, const DashboardSnapshot& s) {
    j.field("seq", s.seq).field("taken", s.takenMs);
}

// Before discovery finishes, any flags value reads as "unknown".
const char* nat_state(const DashboardSnapshot& s) {
    if (!s.discoveryDone) return "unknown";
    switch (s.natFlags) {
        case 0:
            return "reachable";
        case 1:
            return "not reachable from outside";
        default:
            return "unknown";
    }
}

void node_page(Json& j, const DashboardSnapshot& s) {
    j.field("status", s.status)
        .field("statusName", sk_dashboard_statusName(s.status))
        .field("statusMeaning", sk_dashboard_statusMeaning(s.status))
        .field("nodeId", s.nodeId)
        .field("boxId", s.boxId)
        .field("role", s.role)
        .field("trustLevel", s.trustLevel)
        .field("netId", s.netId);
    j.key("access").open('{');
    j.field("address", s.accessAddress)
        .field("tcpPort", s.accessTcpPort)
        .field("udpPort", s.accessUdpPort);
    j.close('}');
    j.field("mediator", s.mediatorAddress)
        .field("bindAddress", s.bindAddress)
        .field("httpPort", s.httpPort);
    j.key("nat").open('{');
    j.field("flags", s.natFlags)
        .field("discoveryDone", s.discoveryDone)
        .field("state", nat_state(s));
    j.close('}');
    j.field("portMapping", s.portMapping)
        .field("version", s.version)
        .field("uptime", s.uptimeSeconds);
}

void overlay_page(Json& j, const DashboardSnapshot& s) {
    j.key("peers").open('[');
    for (const DashboardPeer& p : s.peers) {
        j.open('{');
        j.field("nodeId", p.nodeId)
            .field("address", p.address)
            .field("role", p.role)
            .field("ping", p.ping)
            .field("closeness", p.closeness)
            .field("goodEnough", p.goodEnough);
        j.close('}');
    }
    j.close(']');
    j.field("goodEnough", s.goodEnough)
        .field("sweetSpot", s.sweetSpot)
        .field("upLimit", s.upLimit)
        .field("closenessThreshold", s.closenessThreshold);
    // One count per bound plus a last bucket for pings above the largest bound. A ping goes to the
    // first bucket whose bound is at least its value: 7 ms passes 1, 2 and 5 and lands at index 3
    // (bound 10), while 1500 ms lands at index 10.
    constexpr int kBuckets = std::size(kDashboardPingBuckets);
    std::vector<int> counts(kBuckets + 1, 0);
    int unmeasured = 0;
    for (const DashboardPeer& p : s.peers) {
        if (p.ping < 0) {
            ++unmeasured;
            continue;
        }
        // Negative pings were counted as unmeasured above, so b starts at a valid value of at
        // least 0.
        int b = 0;
        while (b < kBuckets && p.ping > kDashboardPingBuckets[b]) ++b;
        ++counts[static_cast<std::size_t>(b)];
    }
    j.key("pingHistogram").open('{');
    j.ints("bounds",
           std::vector<int>(std::begin(kDashboardPingBuckets), std::end(kDashboardPingBuckets)));
    j.ints("counts", counts);
    j.field("unmeasured", unmeasured);
    j.close('}');
}

const char* run_state_name(int state) {
    switch (state) {
        case kPullIdle:
            return "IDLE";
        case kPullRunning:
            return "RUNNING";
        case kPullStopping:
            return "STOPPING";
        case kPullStarting:
            return "STARTING";
        case kPullFinalizing:
            return "FINALIZING";
        default:
            return "?";
    }
}

const char* init_status_name(int status) {
    switch (status) {
        case kPullNotInitialized:
            return "NOT_INITIALIZED";
        case kPullInitializing:
            return "INITIALIZING";
        case kPullInitialized:
            return "INITIALIZED";
        default:
            return "?";
    }
}

void rates(Json& j, std::string_view k, const std::vector<DashboardMinute>& v) {
    j.key(k).open('[');
    for (const DashboardMinute& m : v) {
        j.open('{');
        j.field("received", m.received).field("sent", m.sent);
        j.close('}');
    }
    j.close(']');
}

void stream_page(Json& j, const DashboardSnapshot& s) {
    j.key("pull");
    if (!s.pullExists) {
        j.null();
    } else {
        int done = 0, progress = 0, waiting = 0, failed = 0;
        // Each character of the map is tallied: 'd' is done, 'g' and 'i' are in progress, 'e' is
        // failed, and any other character counts as waiting. For "ddgie-" that gives 2, 2, 1 and
        // 1.
        for (char c : s.sliceMap) {
            switch (c) {
                case 'd':
                    ++done;
                    break;
                case 'g':
                case 'i':
                    ++progress;
                    break;
                case 'e':
                    ++failed;
                    break;
                default:
                    ++waiting;
                    break;
            }
        }
        j.open('{');
        j.field("crid", s.crid)
            .field("initStatus", init_status_name(s.initStatus))
            .field("runState", run_state_name(s.runState))
            .field("errorCode", s.errorCode)
            .field("slices", s.numSlices)
            .field("contentSize", s.contentSize)
            .field("map", s.sliceMap);
        j.key("wanted").open('{');
        j.field("first", s.firstWanted).field("end", s.endSlice);
        j.close('}');
        j.field("aheadEnd", s.aheadSlice);
        j.key("counts").open('{');
        j.field("done", done)
            .field("inProgress", progress)
            .field("waiting", waiting)
            .field("failed", failed);
        j.close('}');
        j.field("bytesFed", s.bytesFed);
        j.key("nodes").open('[');
        for (const DashboardPullNode& n : s.pullNodes) {
            j.open('{');
            // share is this node's percentage of all bytes fed to the pull, 0 when nothing has
            // been fed, which avoids a division by zero; for example 300 of 1200 bytes gives 25.0.
            j.field("nodeId", n.nodeId)
                .field("address", n.address)
                .field("role", n.role)
                .field("status", n.status)
                .field("requestMap", n.requestMap)
                .field("feeding", n.feeding)
                .field("slicesFed", n.slicesFed)
                .field("bytesFed", n.bytesFed)
                .field("share", s.bytesFed > 0 ? 100.0 * static_cast<double>(n.bytesFed) /
                                                     static_cast<double>(s.bytesFed)
                                               : 0.0)
                .field("misses", n.misses)
                .field("errors", n.errors);
            j.close('}');
        }
        j.close(']');
        j.close('}');
    }
    // Bandwidth is written whether or not a pull exists; only the "pull" member becomes null.
    j.key("bandwidth").open('{');
    rates(j, "minutes", s.minutes);
    rates(j, "recent", s.recent);
    j.field("receiveRate", s.receiveRate)
        .field("sendRate", s.sendRate)
        .field("totalReceived", s.totalReceived)
        .field("totalSent", s.totalSent);
    j.close('}');
}

void space(Json& j, std::string_view k, int64_t total, int64_t used, int64_t free) {
    j.key(k).open('{');
    j.field("space", total).field("used", used).field("free", free);
    j.close('}');
}

// The push and pull areas each become an object holding space, used and free; contents lists each
// item's push and pull slice numbers as arrays.
void storage_page(Json& j, const DashboardSnapshot& s) {
    space(j, "push", s.pushSpace, s.pushUsed, s.pushFree);
    space(j, "pull", s.pullSpace, s.pullUsed, s.pullFree);
    j.field("diskFree", s.diskFree)
        .field("reserved", s.reserved)
        .field("reservedUsed", s.reservedUsed);
    j.key("contents").open('[');
    for (const DashboardContent& c : s.contents) {
        j.open('{');
        j.field("crid", c.crid)
            .field("size", c.size)
            .field("usage", c.usage)
            .field("slices", c.slices)
            .ints("pushSlices", c.pushSlices)
            .ints("pullSlices", c.pullSlices)
            .field("incomplete", c.incomplete)
            .field("reservation", c.reservation);
        j.close('}');
    }
    j.close(']');
}

// Each job carries both its raw state number and its name, so a value without a name still shows
// as a number.
void replication_page(Json& j, const DashboardSnapshot& s) {
    j.field("replicationTaken", s.replicationTakenMs);
    j.key("pushJobs").open('[');
    for (const DashboardPushJob& p : s.pushJobs) {
        j.open('{');
        j.field("crid", p.crid)
            .field("publisher", p.publisher)
            .field("slices", p.slices)
            .field("reservedMb", p.reservedMb)
            .field("state", p.state)
            .field("stateName", sk_dashboard_pushStateName(p.state))
            .field("errors", p.errors)
            .field("slicesKnown", p.slicesKnown)
            .field("slicesDone", p.slicesDone)
            .field("slicesFailed", p.slicesFailed)
            .field("bytesDone", p.bytesDone)
            .field("bytesTotal", p.bytesTotal);
        j.close('}');
    }
    j.close(']');
    j.key("publishJobs").open('[');
    for (const DashboardPublishJob& p : s.publishJobs) {
        j.open('{');
        j.field("crid", p.crid)
            .field("state", p.state)
            .field("stateName", sk_dashboard_publishStateName(p.state))
            .field("remote", p.remote)
            .field("nodesPercent", p.nodesPercent)
            .field("allocations", p.allocations)
            .field("delivered", p.delivered);
        j.close('}');
    }
    j.close(']');
    j.key("blacklist").open('[');
    for (const DashboardBlacklisted& b : s.blacklist) {
        j.open('{');
        j.field("crid", b.crid).field("since", b.since);
        j.close('}');
    }
    j.close(']');
}

}  // namespace

std::string sk_dashboard_jsonString(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // DEL (0x7f) and every byte with the high bit set are escaped along with the
                // control bytes left over after the named escapes above.
                if (c < 0x20 || c >= 0x7f) {
                    // Bytes, not characters: the texts here are identifiers, never UTF-8 prose.
                    char b[8];
                    std::snprintf(b, sizeof b, "\\u%04x", c);
                    out += b;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

const char* sk_dashboard_statusName(int status) {
    switch (status) {
        case SKYREL_STATUS_INIT:
            return "INIT";
        case SKYREL_STATUS_NODEID_KNOWN:
            return "NODEID_KNOWN";
        case SKYREL_STATUS_DISCOVERY_STARTED:
            return "DISCOVERY_STARTED";
        case SKYREL_STATUS_DISCOVERY_ANSWERED:
            return "DISCOVERY_ANSWERED";
        case SKYREL_STATUS_SS_CONTACT:
            return "SS_CONTACT";
        case SKYREL_STATUS_SWEET_SPOT:
            return "SWEET_SPOT";
        case SKYREL_STATUS_OK:
            return "OK";
        case SKYREL_STATUS_ERROR_NETWORK:
            return "ERROR_NETWORK";
        case SKYREL_STATUS_ERROR_DISCOVERY:
            return "ERROR_DISCOVERY";
        case SKYREL_STATUS_ERROR_SS_DEAD:
            return "ERROR_SS_DEAD";
        case SKYREL_STATUS_ERROR_FIREWALLED:
            return "ERROR_FIREWALLED";
        default:
            return "UNKNOWN";
    }
}

const char* sk_dashboard_statusMeaning(int status) {
    switch (status) {
        case SKYREL_STATUS_INIT:
            return "Starting up.";
        case SKYREL_STATUS_NODEID_KNOWN:
            return "The node id is known.";
        case SKYREL_STATUS_DISCOVERY_STARTED:
            return "Asking another node for the public address.";
        case SKYREL_STATUS_DISCOVERY_ANSWERED:
            return "The public address and reachability are known.";
        case SKYREL_STATUS_SS_CONTACT:
            return "A super server answered; looking for good-enough nodes.";
        case SKYREL_STATUS_SWEET_SPOT:
            return "Enough good-enough nodes to stream (sweet spot).";
        case SKYREL_STATUS_OK:
            return "The alive list has reached its cluster limit.";
        case SKYREL_STATUS_ERROR_NETWORK:
            return "No network.";
        case SKYREL_STATUS_ERROR_DISCOVERY:
            return "Address discovery failed.";
        case SKYREL_STATUS_ERROR_SS_DEAD:
            return "No super server answers.";
        case SKYREL_STATUS_ERROR_FIREWALLED:
            return "Other nodes cannot reach this node.";
        default:
            return "Unknown status.";
    }
}

// Only the listed numbers have names; any other value, 1 included, yields "UNKNOWN".
const char* sk_dashboard_pushStateName(int state) {
    switch (state) {
        case 0:
            return "CREATED";
        case 2:
            return "STORAGE_RESERVED";
        case 3:
            return "READY_FOR_DL";
        case 4:
            return "ASKED_TO_DL";
        case 5:
            return "SLICE_DOWNLOADING";
        case 6:
            return "DL_DONE";
        default:
            return "UNKNOWN";
    }
}

// 0 and any value outside 1 to 6 both read as "UNKNOWN".
const char* sk_dashboard_publishStateName(int state) {
    switch (state) {
        case 0:
            return "UNKNOWN";
        case 1:
            return "WAITING";
        case 2:
            return "SETUP_FEED_CLUSTER";
        case 3:
            return "SEND_CLUSTER_DOWNLOAD_START_REQUEST";
        case 4:
            return "SLICE_PUSH_IN_PROGRESS";
        case 5:
            return "COMPLETED";
        case 6:
            return "FAILED";
        default:
            return "UNKNOWN";
    }
}

// An unknown name returns nullopt before any text is built; sk_dashboard_serve relies on this to
// tell a missing page from a missing snapshot.
std::optional<std::string> sk_dashboard_json(const DashboardSnapshot& s, std::string_view page) {
    void (*body)(Json&, const DashboardSnapshot&) = nullptr;
    if (page == "node")
        body = node_page;
    else if (page == "overlay")
        body = overlay_page;
    else if (page == "stream")
        body = stream_page;
    else if (page == "storage")
        body = storage_page;
    else if (page == "replication")
        body = replication_page;
    else
        return std::nullopt;
    // Every page shares this outer object, starting with seq and taken, so the page functions
    // write members only and never open their own top level.
    Json j;
    j.open('{');
    header(j, s);
    body(j, s);
    j.close('}');
    return j.take();
}
