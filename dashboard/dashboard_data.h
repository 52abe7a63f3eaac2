// The node dashboard: what the node is doing, for pages of the local HTTP service.
//
// Once a second a timer on the work loop takes a snapshot of the node (status and identity,
// alive list, pull, bandwidth rings, content store, push tables) under each owner's lock and
// publishes it; HTTP threads only ever read the last published snapshot, so no number of
// clients, fast or slow, reaches into the modules or holds up the loop. The snapshot is rendered
// as JSON per page and as metrics text; the pages themselves are static files of the document
// root (`sk_http/documentRoot`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// --- Constants
inline constexpr int kDashboardPeriodMs = 1000;
// The push tables are read this often: releasing a table that its owner has changed saves it.
inline constexpr int kDashboardReplicationPeriodMs = 10000;
inline constexpr int kDashboardMinutes = 60;  // bandwidth history shown
inline constexpr int kDashboardRecentSeconds = 120;
inline constexpr int kDashboardMaxContents = 500;
inline constexpr int kDashboardMaxRows = 2000;  // per replication list
// Upper bounds (ms) of the ping-time histogram's buckets; a last bucket takes the rest.
inline constexpr int kDashboardPingBuckets[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};

// --- The snapshot
struct DashboardPeer {
    std::string nodeId;   // text form
    std::string address;  // "a.b.c.d:tcp"
    std::string role;     // "RN", "BS", "SS"
    int ping = -1;        // ms, -1 unmeasured
    int closeness = -1;   // -1 unknown
    bool goodEnough = false;
};

struct DashboardPullNode {
    std::string nodeId;
    std::string address;
    std::string role;  // "RN", "BS", "SS"; "CS" for a content-server fallback
    std::string status;
    std::string requestMap;
    bool feeding = false;
    int slicesFed = 0;
    int64_t bytesFed = 0;
    int misses = 0;
    int errors = 0;
};

struct DashboardMinute {
    double received = 0;  // bytes per second, averaged over the minute
    double sent = 0;
};

struct DashboardContent {
    std::string crid;
    int64_t size = -1;
    int64_t usage = 0;
    int slices = 0;
    std::vector<int> pushSlices;
    std::vector<int> pullSlices;
    int incomplete = 0;
    int64_t reservation = 0;
};

struct DashboardPushJob {
    std::string crid;
    std::string publisher;  // text node id of the publish manager
    int slices = 0;
    int reservedMb = 0;
    int state = 0;
    int errors = 0;
    int slicesDone = 0;
    int slicesFailed = 0;
    int slicesKnown = 0;  // slice rows
    int64_t bytesDone = 0;
    int64_t bytesTotal = 0;
};

struct DashboardPublishJob {
    std::string crid;
    int state = 0;
    bool remote = false;
    int nodesPercent = 0;
    int allocations = 0;  // node-slice rows
    int delivered = 0;    // of them downloaded
};

struct DashboardBlacklisted {
    std::string crid;
    int64_t since = 0;  // seconds of the node clock
};

struct DashboardSnapshot {
    uint64_t seq = 0;
    int64_t takenMs = 0;  // wall clock

    // Node
    int status = 0;
    std::string nodeId;
    std::string boxId;
    std::string role;
    int trustLevel = -1;
    int netId = 0;
    std::string accessAddress;  // public address as discovery learnt it
    int accessTcpPort = 0;
    int accessUdpPort = 0;
    std::string mediatorAddress;
    std::string bindAddress;
    int httpPort = 0;
    int natFlags = -1;  // 0 reachable, 1 not reached back, -1 unknown
    bool discoveryDone = false;
    std::string portMapping;
    int version = 0;
    int64_t uptimeSeconds = 0;

    // Overlay
    std::vector<DashboardPeer> peers;
    int goodEnough = 0;
    int sweetSpot = -1;
    int upLimit = -1;
    int closenessThreshold = -1;

    // Stream
    bool pullExists = false;
    std::string crid;
    int initStatus = 0;
    int runState = 0;
    int errorCode = 0;
    int numSlices = 0;
    int64_t contentSize = 0;
    std::string sliceMap;  // one mark per slice, as the pull logs it
    int firstWanted = 0;
    int endSlice = 0;
    int aheadSlice = 0;
    int64_t bytesFed = 0;
    std::vector<DashboardPullNode> pullNodes;
    std::vector<DashboardMinute> minutes;  // oldest first, the current minute not included
    uint64_t totalReceived = 0;
    uint64_t totalSent = 0;
    double receiveRate = 0;  // bytes per second since the previous snapshot
    double sendRate = 0;
    std::vector<DashboardMinute> recent;  // per-second rates of the last two minutes, oldest first

    // Storage
    int64_t pushSpace = 0;
    int64_t pushUsed = 0;
    int64_t pushFree = 0;
    int64_t pullSpace = 0;
    int64_t pullUsed = 0;
    int64_t pullFree = 0;
    int64_t diskFree = -1;
    int64_t reserved = 0;
    int64_t reservedUsed = 0;
    std::vector<DashboardContent> contents;

    // Replication
    std::vector<DashboardPushJob> pushJobs;
    std::vector<DashboardPublishJob> publishJobs;
    std::vector<DashboardBlacklisted> blacklist;
    int64_t replicationTakenMs = 0;
};

struct mg_connection;

// --- Life cycle
// Finds the document root and creates and starts the snapshot timer; `httpPort` is the port of
// the media service that serves the dashboard, shown in the snapshot. REQUIRES: the timer module
// runs. 0, or -1.
int sk_dashboard_start(int httpPort);
// Destroys the timer and forgets the published snapshot.
void sk_dashboard_stop();

// --- The work loop's side
// Takes a snapshot of the running node. `previous` (may be null) gives the rates and the
// replication lists when these are not due. REQUIRES: the work loop's thread.
DashboardSnapshot sk_dashboard_collect(const DashboardSnapshot* previous, bool withReplication);
// Makes `snapshot` the one readers get (its seq is set here).
void sk_dashboard_publish(DashboardSnapshot snapshot);

// --- Readers (any thread)
// The last published snapshot; null before the first.
std::shared_ptr<const DashboardSnapshot> sk_dashboard_current();

// --- Rendering (pure)
// The meaning of a node status value, and its name.
const char* sk_dashboard_statusName(int status);
const char* sk_dashboard_statusMeaning(int status);
// Names of the push participant's event and slice states and of the publish states.
const char* sk_dashboard_pushStateName(int state);
const char* sk_dashboard_publishStateName(int state);
// The JSON document of one page: "node", "overlay", "stream", "storage", "replication";
// nullopt for any other name.
std::optional<std::string> sk_dashboard_json(const DashboardSnapshot& s, std::string_view page);
// The metrics text (Prometheus text exposition format 0.0.4).
std::string sk_dashboard_metrics(const DashboardSnapshot& s);
// A JSON string literal of `text`, quotes included; bytes that are not printable ASCII are
// escaped, so the result is ASCII whatever the input.
std::string sk_dashboard_jsonString(std::string_view text);

// --- Static files
// The file of the document root that `uriPath` (decoded, as the HTTP engine gives it) names:
// "/" is "/index.html". nullopt when the path has a segment "." or "..", a backslash, a control
// byte or a NUL, when it names no regular file, or when the file resolves (symbolic links
// followed) outside the document root.
std::optional<std::string> sk_dashboard_resolveFile(const std::string& root,
                                                    std::string_view uriPath);
// Content type by file name extension ("application/octet-stream" for unknown ones).
const char* sk_dashboard_contentType(std::string_view path);
// The document root: `sk_http/documentRoot`; a relative one is looked for beside the program,
// in ../share/skyrel beside it, then in the source tree. Empty when none is a directory.
std::string sk_dashboard_documentRoot();

// --- HTTP (the service's request threads)
// Answers "/api/<page>.json", "/metrics" and the files of the document root, GET and HEAD only
// (405 otherwise), for a Host header that names an IPv4 address or "localhost" (403 otherwise:
// a page of another site must not read the node through a name that points here). 503 before
// the first snapshot. false, with nothing written, when `path` is none of these (the caller
// answers 404).
bool sk_dashboard_serve(mg_connection* c, std::string_view path);
// Whether a Host header value names this machine by address or as "localhost".
bool sk_dashboard_hostAllowed(std::string_view host);
