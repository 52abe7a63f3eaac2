/*
 * Tests the dashboard's data layer and its HTTP service against one fixed snapshot built by
 * sample_snapshot. Two local strict readers check the output of sk_dashboard_json and
 * sk_dashboard_metrics: a JSON reader and a Prometheus text-format reader. When promtool is
 * installed, its verdict on the metrics text is checked as well. The DashboardFiles fixture builds
 * a temporary document root containing files and symlinks that point inside and outside it; the
 * path-resolution test and the live-service fixture both use it. DashboardService loads
 * configuration, starts the timer and then runs the server on a thread, waiting for a port. It
 * tears down in reverse order, and get() sends raw HTTP/1.1 requests from a chosen source address
 * and Host header.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "dashboard/dashboard_data.h"
#include "falcrin_net/util/configfile.h"
#include "framework/timer/timer.h"
#include "media_service/media_service.h"

namespace {

namespace fs = std::filesystem;

// --- A strict JSON reader: any deviation from RFC 8259 fails the parse.
struct JsonValue;
using JsonObject = std::map<std::string, JsonValue>;
using JsonArray = std::vector<JsonValue>;
// Every number is held as a double. The accessors use std::get and at(), so a wrong kind or a
// missing key or index throws, and the test ends with an error instead of reading a default.
struct JsonValue {
    std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> v;
    const JsonValue& operator[](const std::string& k) const {
        return std::get<JsonObject>(v).at(k);
    }
    const JsonValue& operator[](std::size_t i) const { return std::get<JsonArray>(v).at(i); }
    double num() const { return std::get<double>(v); }
    const std::string& str() const { return std::get<std::string>(v); }
    const JsonArray& arr() const { return std::get<JsonArray>(v); }
    bool isNull() const { return std::holds_alternative<std::nullptr_t>(v); }
};

// A recursive-descent parser over a string_view it does not own, so the text must outlive the
// reader. All helpers advance the single cursor i_ and return nullopt on failure without rewinding
// it, which is enough because any failure abandons the whole parse.
class JsonReader {
  public:
    explicit JsonReader(std::string_view t) : t_(t) {}
    // A value may be followed only by whitespace: for "{} x" the cursor stops short of the end and
    // the parse fails.
    std::optional<JsonValue> document() {
        auto v = value();
        ws();
        if (!v || i_ != t_.size()) return std::nullopt;
        return v;
    }

  private:
    // Only the four JSON whitespace characters are skipped, not form feed or vertical tab.
    void ws() {
        while (i_ < t_.size() &&
               (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t'))
            ++i_;
    }
    // Skipping whitespace here lets the object and array loops accept spacing around punctuation
    // without extra calls.
    bool eat(char c) {
        ws();
        if (i_ < t_.size() && t_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    // No whitespace is skipped because value() has already done it. substr clamps at the end, so a
    // short tail simply mismatches.
    bool word(std::string_view w) {
        if (t_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    // Raw control bytes below 0x20 are refused, while bytes from 0x80 upward pass through
    // unchanged.
    std::optional<std::string> string() {
        if (!eat('"')) return std::nullopt;
        std::string s;
        while (i_ < t_.size()) {
            const auto c = static_cast<unsigned char>(t_[i_++]);
            if (c == '"') return s;
            if (c < 0x20) return std::nullopt;
            if (c != '\\') {
                s += static_cast<char>(c);
                continue;
            }
            if (i_ >= t_.size()) return std::nullopt;
            const char e = t_[i_++];
            static const std::map<char, char> kEsc = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},
                                                      {'b', '\b'}, {'f', '\f'},  {'n', '\n'},
                                                      {'r', '\r'}, {'t', '\t'}};
            if (auto it = kEsc.find(e); it != kEsc.end()) {
                s += it->second;
            } else if (e == 'u' && i_ + 4 <= t_.size()) {
                const std::string hex(t_.substr(i_, 4));
                if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    return std::nullopt;
                const unsigned cp = std::stoul(hex, nullptr, 16);
                if (cp > 0xff) return std::nullopt;  // the node escapes single bytes only
                s += static_cast<char>(cp);
                i_ += 4;
            } else {
                return std::nullopt;
            }
        }
        // Running out of text before a closing quote is a failure.
        return std::nullopt;
    }
    std::optional<JsonValue> value() {
        ws();
        if (i_ >= t_.size()) return std::nullopt;
        const char c = t_[i_];
        if (c == '{') {
            ++i_;
            JsonObject o;
            if (eat('}')) return JsonValue{o};
            do {
                auto k = string();
                // Repeated keys are refused explicitly, because std::map::emplace would otherwise
                // keep the first value silently.
                if (!k || !eat(':') || o.count(*k)) return std::nullopt;
                auto v = value();
                if (!v) return std::nullopt;
                o.emplace(*k, std::move(*v));
            } while (eat(','));
            if (!eat('}')) return std::nullopt;
            return JsonValue{o};
        }
        if (c == '[') {
            ++i_;
            JsonArray a;
            if (eat(']')) return JsonValue{a};
            do {
                auto v = value();
                if (!v) return std::nullopt;
                a.push_back(std::move(*v));
            } while (eat(','));
            if (!eat(']')) return std::nullopt;
            return JsonValue{a};
        }
        if (c == '"') {
            auto s = string();
            if (!s) return std::nullopt;
            return JsonValue{*s};
        }
        if (word("true")) return JsonValue{true};
        if (word("false")) return JsonValue{false};
        if (word("null")) return JsonValue{nullptr};
        // The leading ^ pins the match to the cursor. The grammar forbids '+', a bare ".5" and
        // leading zeros: for "01", only "0" is taken and the stray "1" then fails the enclosing
        // parse.
        static const std::regex kNumber(R"(^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
        std::cmatch m;
        // Only a 64-character window is matched. For "-12.5e3," the match is "-12.5e3", so the
        // cursor advances by 7.
        const std::string rest(t_.substr(i_, 64));
        if (!std::regex_search(rest.c_str(), m, kNumber)) return std::nullopt;
        i_ += static_cast<std::size_t>(m.length(0));
        return JsonValue{std::stod(m.str(0))};
    }
    std::string_view t_;
    std::size_t i_ = 0;
};

// A failed parse records a non-fatal failure showing the text and returns a null value, whose
// accessors then throw.
JsonValue parse_json(const std::string& text) {
    auto v = JsonReader(text).document();
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(JsonValue{});
}

// --- A strict reader of the Prometheus text exposition format (0.0.4).
struct MetricSample {
    std::string name;
    std::map<std::string, std::string> labels;
    // May hold NaN or an infinity, spelled as the format's special tokens.
    double value;
};

// The samples, or an error text naming the first offending line.
std::variant<std::vector<MetricSample>, std::string> parse_metrics(const std::string& text) {
    // Metric names may contain colons; label names may not.
    static const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
    static const std::regex kLabel("[a-zA-Z_][a-zA-Z0-9_]*");
    static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                 "untyped"};
    // Because every line ends in '\n', the loop's find never returns npos, so nl - at and nl + 1
    // stay well defined.
    if (text.empty() || text.back() != '\n') return std::string("no final line feed");
    std::vector<MetricSample> out;
    // types maps a family to its TYPE and helped records HELP lines. closed holds families left
    // behind when another family started, series holds name-plus-labels keys for duplicate
    // detection, and current is the family of the last sample.
    std::map<std::string, std::string> types;
    std::set<std::string> helped, closed, series;
    std::string current;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        auto bad = [&](const char* why) { return std::string(why) + ": " + line; };
        if (line.empty()) continue;
        if (line[0] == '#') {
            std::smatch m;
            static const std::regex kMeta("^# (HELP|TYPE) ([^ ]+) (.*)$");
            if (!std::regex_match(line, m, kMeta)) {
                // rfind with position 0 is a starts-with test, so a malformed HELP or TYPE line
                // fails instead of passing as a plain comment.
                if (line.rfind("# HELP", 0) == 0 || line.rfind("# TYPE", 0) == 0)
                    return bad("malformed HELP/TYPE");
                continue;  // a plain comment
            }
            const std::string name = m[2];
            if (!std::regex_match(name, kName)) return bad("bad metric name");
            // Metadata for a family that already ended would reopen it, which the format forbids.
            if (closed.count(name)) return bad("family continued after another one");
            if (m[1] == "TYPE") {
                if (types.count(name)) return bad("second TYPE");
                if (!kTypes.count(m[3])) return bad("unknown type");
                if (current == name) return bad("TYPE after samples");
                types[name] = m[3];
            } else {
                if (helped.count(name)) return bad("second HELP");
                helped.insert(name);
            }
            continue;
        }
        // The sample name runs up to the first '{' or space.
        std::size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
        MetricSample s;
        s.name = line.substr(0, i);
        if (!std::regex_match(s.name, kName)) return bad("bad sample name");
        // Families are keyed by the exact sample name, so any suffixed name counts as a family of
        // its own.
        std::string key = s.name;
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                std::size_t eq = line.find('=', i);
                if (eq == std::string::npos) return bad("label without '='");
                const std::string ln = line.substr(i, eq - i);
                // The same label name twice in one sample is refused.
                if (!std::regex_match(ln, kLabel) || s.labels.count(ln))
                    return bad("bad label name");
                i = eq + 1;
                if (i >= line.size() || line[i] != '"') return bad("unquoted label value");
                ++i;
                std::string lv;
                while (i < line.size() && line[i] != '"') {
                    if (line[i] == '\\') {
                        if (i + 1 >= line.size()) return bad("dangling escape");
                        const char e = line[i + 1];
                        if (e == 'n')
                            lv += '\n';
                        else if (e == '\\' || e == '"')
                            lv += e;
                        else
                            return bad("bad escape");
                        i += 2;
                    } else {
                        lv += line[i++];
                    }
                }
                if (i >= line.size()) return bad("unterminated label value");
                ++i;
                s.labels[ln] = lv;
                // A comma or '}' must follow each value. m{a="x",} is accepted, because after the
                // comma the loop sees '}' and stops.
                if (i < line.size() && line[i] == ',')
                    ++i;
                else if (i < line.size() && line[i] != '}')
                    return bad("junk after label");
            }
            if (i >= line.size()) return bad("unterminated label set");
            ++i;
        }
        // s.labels is a sorted map, so {b="1",a="2"} and {a="2",b="1"} both give the key
        // m|a=2|b=1, and duplicates are found regardless of label order.
        for (const auto& [k, v] : s.labels) key += "|" + k + "=" + v;
        if (!series.insert(key).second) return bad("duplicate series");
        // Exactly one space separates the labels or name from the value.
        if (i >= line.size() || line[i] != ' ') return bad("no value");
        std::string rest = line.substr(i + 1);
        // An optional timestamp follows a single space and must be an integer.
        const std::size_t sp = rest.find(' ');
        std::string value = rest.substr(0, sp);
        if (sp != std::string::npos) {
            const std::string ts = rest.substr(sp + 1);
            if (!std::regex_match(ts, std::regex("-?[0-9]+"))) return bad("bad timestamp");
        }
        if (value == "NaN")
            s.value = NAN;
        else if (value == "+Inf")
            s.value = INFINITY;
        else if (value == "-Inf")
            s.value = -INFINITY;
        else {
            std::size_t used = 0;
            try {
                s.value = std::stod(value, &used);
            } catch (...) {
                return bad("bad value");
            }
            // stod stops at the first character it cannot use. For "1x", used is 1 against a size
            // of 2, so the value is refused.
            if (used != value.size()) return bad("bad value");
        }
        // When the name changes, the previous family is closed. For "a 1\nb 1\na 2\n", reaching b
        // closes a, and the second a then fails as a family split.
        if (s.name != current) {
            if (closed.count(s.name)) return bad("family split");
            if (!current.empty()) closed.insert(current);
            current = s.name;
        }
        if (types[s.name] == "counter" && s.value < 0) return bad("negative counter");
        out.push_back(std::move(s));
    }
    return out;
}

// What the exposition format's reference checker says of a text: nullopt when the checker is
// not installed (scripts/setup.sh puts it on the PATH), otherwise its exit status and output.
struct CheckerVerdict {
    // Stays -1 when the pipe cannot be opened or the checker does not exit normally.
    int status;
    std::string output;
};
// Both directories are probed in order, so if each holds the tool the later one is used. The text
// goes into a file named after the process id and is fed on stdin, with stderr merged into the
// captured output.
std::optional<CheckerVerdict> promtool_check(const std::string& text) {
    std::string tool;
    for (const char* dir : {"/usr/local/bin/", "/usr/bin/"})
        if (::access((std::string(dir) + "promtool").c_str(), X_OK) == 0) tool = dir;
    if (tool.empty()) return std::nullopt;
    const fs::path input =
        fs::temp_directory_path() / ("sk_metrics_" + std::to_string(::getpid()) + ".txt");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(input, std::ios::binary) << text;
    const std::string command = tool + "promtool check metrics < '" + input.string() + "' 2>&1";
    CheckerVerdict verdict{-1, {}};
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) verdict.output.append(buf, n);
        const int raw = ::pclose(pipe);
        verdict.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    // The input file is removed whatever the checker's outcome.
    fs::remove(input);
    return verdict;
}

// Each figure here is asserted by the tests below. nodeId mixes a quote, a backslash, a control
// byte and a high byte to exercise escaping. totalReceived exceeds 32 bits but stays below 2^53,
// so it survives a double exactly.
DashboardSnapshot sample_snapshot() {
    DashboardSnapshot s;
    s.seq = 7;
    s.takenMs = 1700000000123;
    s.status = 6;
    s.nodeId = "01=ab\"cd\\ef\x01\xff";
    s.role = "RN";
    s.trustLevel = 12;
    s.accessAddress = "127.0.21.3";
    s.accessTcpPort = 42042;
    s.discoveryDone = true;
    s.natFlags = 0;
    s.portMapping = "disabled";
    s.version = 4066;
    s.uptimeSeconds = 3725;
    // One SS and two RN peers give the metrics test its role counts of 1, 2 and 0 for BS. A ping
    // of -1 marks the unmeasured peer.
    s.peers = {{.nodeId = "a", .address = "127.0.21.1:42042", .role = "SS", .ping = -1},
               {.nodeId = "b",
                .address = "127.0.21.4:42042",
                .role = "RN",
                .ping = 3,
                .closeness = 2,
                .goodEnough = true},
               {.nodeId = "c",
                .address = "127.0.21.5:42042",
                .role = "RN",
                .ping = 5000,
                .closeness = 3500}};
    s.goodEnough = 1;
    s.sweetSpot = 1;
    s.upLimit = 3;
    s.pullExists = true;
    s.crid = "c-000000778-b000124-e2etest";
    s.runState = 1;
    s.initStatus = 2;
    s.numSlices = 6;
    // The metrics and JSON tests expect this six-character map to yield 2 done, 2 in progress, 1
    // waiting and 1 failed.
    s.sliceMap = "ddgi.e";
    s.firstWanted = 1;
    s.endSlice = 3;
    s.aheadSlice = 5;
    s.bytesFed = 4000;
    // The two pull nodes fed 3000 and 1000 bytes, matching bytesFed 4000, so the first node's
    // share is 3000 / 4000 = 75.
    s.pullNodes = {{.nodeId = "b",
                    .address = "127.0.21.2:42042",
                    .role = "CS",
                    .status = "ALIVE",
                    .requestMap = "rr..",
                    .bytesFed = 3000},
                   {.nodeId = "c",
                    .address = "",
                    .role = "RN",
                    .status = "ERROR",
                    .requestMap = "",
                    .bytesFed = 1000}};
    s.minutes = {{.received = 10.5, .sent = 1}};
    s.totalReceived = 123456789012ULL;
    s.totalSent = 42;
    s.pushSpace = 100;
    s.pushUsed = 40;
    s.pullSpace = 200;
    s.contents = {
        {.crid = "c-1", .size = 1000, .slices = 4, .pushSlices = {1, 2}, .pullSlices = {0}}};
    // Two jobs in state 5 and one in state 6 are what the metrics test counts as 2
    // SLICE_DOWNLOADING and 1 DL_DONE.
    s.pushJobs = {{.crid = "c-2", .publisher = "", .state = 5, .slicesDone = 3},
                  {.crid = "c-3", .publisher = "", .state = 5},
                  {.crid = "c-4", .publisher = "", .state = 6}};
    s.publishJobs = {{.crid = "c-5", .state = 4, .allocations = 10, .delivered = 4}};
    s.blacklist = {{.crid = "c-6", .since = 1700000000}};
    return s;
}

TEST(DashboardJson, EveryPageIsStrictJsonWithTheSnapshotsFigures) {
    const DashboardSnapshot s = sample_snapshot();
    // Every page must parse strictly and carry the same seq and taken figures.
    for (const char* page : {"node", "overlay", "stream", "storage", "replication"}) {
        const auto text = sk_dashboard_json(s, page);
        ASSERT_TRUE(text.has_value()) << page;
        const JsonValue j = parse_json(*text);
        EXPECT_EQ(j["seq"].num(), 7) << page;
        EXPECT_EQ(j["taken"].num(), 1700000000123.0) << page;
        for (char c : *text) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << page;
    }
    // Page names outside the fixed set, including a traversal-like name and the empty one, yield
    // no text.
    EXPECT_FALSE(sk_dashboard_json(s, "../node").has_value());
    EXPECT_FALSE(sk_dashboard_json(s, "").has_value());

    const JsonValue node = parse_json(*sk_dashboard_json(s, "node"));
    EXPECT_EQ(node["nodeId"].str(), s.nodeId);  // quotes, backslashes and odd bytes survive
    EXPECT_EQ(node["statusName"].str(), "OK");
    EXPECT_EQ(node["nat"]["state"].str(), "reachable");
    EXPECT_EQ(node["access"]["tcpPort"].num(), 42042);

    const JsonValue overlay = parse_json(*sk_dashboard_json(s, "overlay"));
    EXPECT_EQ(overlay["peers"].arr().size(), 3u);
    // 3 ms falls in the "<= 5" bucket, 5000 ms in the last one, the unmeasured peer in neither.
    const JsonValue& h = overlay["pingHistogram"];
    // counts has one slot more than bounds, and the last slot collects pings above every bound.
    ASSERT_EQ(h["counts"].arr().size(), h["bounds"].arr().size() + 1);
    EXPECT_EQ(h["counts"][2].num(), 1);
    EXPECT_EQ(h["counts"][h["bounds"].arr().size()].num(), 1);
    EXPECT_EQ(h["unmeasured"].num(), 1);

    const JsonValue stream = parse_json(*sk_dashboard_json(s, "stream"));
    const JsonValue& pull = stream["pull"];
    EXPECT_EQ(pull["map"].str(), "ddgi.e");
    EXPECT_EQ(pull["counts"]["done"].num(), 2);
    EXPECT_EQ(pull["counts"]["inProgress"].num(), 2);
    EXPECT_EQ(pull["counts"]["waiting"].num(), 1);
    EXPECT_EQ(pull["counts"]["failed"].num(), 1);
    EXPECT_EQ(pull["wanted"]["end"].num(), 3);
    EXPECT_EQ(pull["aheadEnd"].num(), 5);
    EXPECT_EQ(pull["nodes"][0]["share"].num(), 75);
    EXPECT_EQ(stream["bandwidth"]["totalReceived"].num(), 123456789012.0);
    EXPECT_EQ(stream["bandwidth"]["minutes"][0]["received"].num(), 10.5);

    // The copy differs only in pullExists, so the null pull object comes from that flag alone.
    DashboardSnapshot idle = s;
    idle.pullExists = false;
    EXPECT_TRUE(parse_json(*sk_dashboard_json(idle, "stream"))["pull"].isNull());

    const JsonValue storage = parse_json(*sk_dashboard_json(s, "storage"));
    EXPECT_EQ(storage["contents"][0]["pushSlices"][1].num(), 2);
    const JsonValue repl = parse_json(*sk_dashboard_json(s, "replication"));
    EXPECT_EQ(repl["pushJobs"][0]["stateName"].str(), "SLICE_DOWNLOADING");
    EXPECT_EQ(repl["publishJobs"][0]["stateName"].str(), "SLICE_PUSH_IN_PROGRESS");
    EXPECT_EQ(repl["blacklist"][0]["since"].num(), 1700000000);
}

TEST(DashboardMetrics, TextParsesStrictlyAndCarriesTheFigures) {
    const auto parsed = parse_metrics(sk_dashboard_metrics(sample_snapshot()));
    ASSERT_TRUE(std::holds_alternative<std::vector<MetricSample>>(parsed))
        << std::get<std::string>(parsed);
    std::map<std::string, double> v;
    for (const MetricSample& m : std::get<std::vector<MetricSample>>(parsed)) {
        std::string key = m.name;
        // Labels are appended in map order as {k=v} pairs, giving keys such as
        // skyrel_peers{role=RN}.
        for (const auto& [k, l] : m.labels) key += "{" + k + "=" + l + "}";
        v[key] = m.value;
    }
    EXPECT_EQ(v["skyrel_node_status"], 6);
    EXPECT_EQ(v["skyrel_peers{role=RN}"], 2);
    EXPECT_EQ(v["skyrel_peers{role=SS}"], 1);
    EXPECT_EQ(v["skyrel_peers{role=BS}"], 0);
    EXPECT_EQ(v["skyrel_received_bytes_total"], 123456789012.0);  // exact, no rounding
    EXPECT_EQ(v["skyrel_pull_slices{state=done}"], 2);
    EXPECT_EQ(v["skyrel_pull_slices{state=failed}"], 1);
    EXPECT_EQ(v["skyrel_store_used_bytes{space=push}"], 40);
    EXPECT_EQ(v["skyrel_push_jobs{state=SLICE_DOWNLOADING}"], 2);
    EXPECT_EQ(v["skyrel_push_jobs{state=DL_DONE}"], 1);
    EXPECT_EQ(v["skyrel_push_jobs{state=CREATED}"], 0);
    EXPECT_EQ(v["skyrel_blacklist_entries"], 1);

    // The reader itself refuses what the format forbids.
    const char* rejected[] = {
        "m 1",                                    // no final line feed
        "m{a=\"x\"} 1\nm{a=\"x\"} 2\n",           // duplicate series
        "a 1\nb 1\na 2\n",                        // family split
        "# TYPE m gauge\n# TYPE m gauge\nm 1\n",  // second TYPE
        "m{a=\"\\x\"} 1\n",                       // bad escape
        "m 1x\n",                                 // bad value
        "# TYPE m counter\nm -1\n",               // negative counter
        "9m 1\n",                                 // bad name
    };
    // Each text must come back as an error string, not as samples.
    for (const char* r : rejected)
        EXPECT_TRUE(std::holds_alternative<std::string>(parse_metrics(r))) << r;

    // The reference checker agrees, lint rules included, and refuses a broken text too.
    if (const auto verdict = promtool_check(sk_dashboard_metrics(sample_snapshot()))) {
        EXPECT_EQ(verdict->status, 0) << verdict->output;
        // rejected[1] is the duplicate-series text. The checker was found just above, so the
        // second call also yields a verdict.
        EXPECT_NE(promtool_check(rejected[1])->status, 0);
    }
}

// Each run gets a root named after the process id. It holds www with index.html and sub/a.css,
// plus secret.txt outside www, and three links: out.txt to the outside file, in.html to
// index.html, and up to the root itself.
class DashboardFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("sk_dash_" + std::to_string(::getpid()));
        // Clears anything left by an earlier run that had the same process id.
        fs::remove_all(root_);
        fs::create_directories(root_ / "www" / "sub");
        std::ofstream(root_ / "www" / "index.html") << "<html>index</html>";
        std::ofstream(root_ / "www" / "sub" / "a.css") << "body{}";
        std::ofstream(root_ / "secret.txt") << "secret";
        fs::create_symlink(root_ / "secret.txt", root_ / "www" / "out.txt");
        fs::create_symlink(root_ / "www" / "index.html", root_ / "www" / "in.html");
        fs::create_symlink(root_, root_ / "www" / "up");
        // The canonical form is used so that expected paths match what the resolver returns even
        // if the temp directory is reached through a link.
        www_ = fs::canonical(root_ / "www").string();
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
    std::string www_;
};

TEST_F(DashboardFiles, PathsStayInsideTheDocumentRoot) {
    struct Case {
        const char* path;
        const char* file;  // relative to the root, or nullptr when refused
    } cases[] = {
        {.path = "/", .file = "index.html"},
        {.path = "/index.html", .file = "index.html"},
        {.path = "/sub/a.css", .file = "sub/a.css"},
        {.path = "/in.html", .file = "index.html"},  // a link that stays inside
        {.path = "/out.txt", .file = nullptr},       // a link that leads out
        {.path = "/up/secret.txt", .file = nullptr},
        {.path = "/../secret.txt", .file = nullptr},
        {.path = "/sub/../index.html", .file = nullptr},
        {.path = "/./index.html", .file = nullptr},
        {.path = "/%2e%2e/secret.txt", .file = nullptr},
        {.path = "//index.html", .file = nullptr},
        {.path = "/sub", .file = nullptr},  // a directory
        {.path = "/sub/", .file = nullptr},
        {.path = "/missing.html", .file = nullptr},
        {.path = "/sub\\..\\index.html", .file = nullptr},
        {.path = "index.html", .file = nullptr},
    };
    for (const Case& c : cases) {
        const auto got = sk_dashboard_resolveFile(www_, c.path);
        if (c.file == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.path << " -> " << got.value_or("");
        } else {
            // A served file is given as an absolute path under the canonical root, and a link that
            // stays inside resolves to its target, so /in.html yields index.html.
            EXPECT_EQ(got.value_or("(refused)"), www_ + "/" + c.file) << c.path;
        }
    }
    // The view spans 13 bytes: the 11 of "/index.html", an embedded NUL and 'x'. The NUL must not
    // cut the path short.
    EXPECT_FALSE(sk_dashboard_resolveFile(www_, std::string_view("/index.html\0x", 13)));
    // An empty document root refuses every path.
    EXPECT_FALSE(sk_dashboard_resolveFile("", "/index.html"));
}

TEST(DashboardHost, OnlyAddressesAndLocalhost) {
    for (const char* ok :
         {"127.0.0.1", "127.0.0.1:50726", "localhost", "localhost:8080", "127.0.21.3:50726"})
        EXPECT_TRUE(sk_dashboard_hostAllowed(ok)) << ok;
    // Refused forms include an empty port, a non-numeric port, a port above 65535 and names that
    // merely begin with an allowed host.
    for (const char* no :
         {"evil.example", "evil.example:50726", "127.0.0.1.evil.example", "localhost.evil.example",
          "127.0.0.1:", "127.0.0.1:abc", "", "127.0.0.1:123456"})
        EXPECT_FALSE(sk_dashboard_hostAllowed(no)) << no;
}

// --- The running service

struct Reply {
    // connected is false when connect fails. code stays 0 when no complete header block arrives.
    bool connected = false;
    int code = 0;
    std::string head;
    std::string body;
};

// Binding the socket to source makes the server see that peer address. Any address in 127/8
// reaches the loopback interface on Linux.
Reply get(int port, const std::string& request_line, const std::string& source = "127.0.0.1",
          const std::string& host = "127.0.0.1") {
    Reply r;
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // A ten-second receive timeout makes a stalled server fail the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return r;
    }
    r.connected = true;
    const std::string req =
        request_line + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
    ::close(s);
    const std::size_t end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
        // head keeps the CRLF after the last header line, so has() can match any header, including
        // the final one.
        r.head = raw.substr(0, end + 2);
        r.body = raw.substr(end + 4);
        // If the status line does not match this pattern, code stays 0.
        std::sscanf(r.head.c_str(), "HTTP/1.1 %d", &r.code);
    }
    return r;
}

class DashboardService : public DashboardFiles {
  protected:
    void SetUp() override {
        DashboardFiles::SetUp();
        ASSERT_EQ(
            configFile_initFromStrings(configFile_builtinDocument(),
                                       "<config><sk_http><port>0</port><documentRoot>" + www_ +
                                           "</documentRoot></sk_http><sk_storage><root>" +
                                           root_.string() + "/</root></sk_storage></config>"),
            0);
        sk_fw_timer_init_function();
        thread_ = std::thread([this] { sk_http_run(&stop_); });
        // Polls up to 500 times at 10 ms, about five seconds, for the server thread to report its
        // port.
        for (int i = 0; i < 500 && sk_http_port() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port_ = sk_http_port();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        // notify_all wakes any thread blocked waiting on the flag; the join then waits for the
        // server loop to return.
        stop_ = true;
        stop_.notify_all();
        if (thread_.joinable()) thread_.join();
        // The timer is stopped and the configuration reset only after the server thread has
        // finished, reversing the order of SetUp.
        sk_fw_timer_stop_function();
        configFile_reset();
        DashboardFiles::TearDown();
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
    int port_ = 0;
};

// Requiring the trailing CRLF stops a header whose value merely begins with the expected text from
// matching.
bool has(const Reply& r, const std::string& line) {
    return r.head.find(line + "\r\n") != std::string::npos;
}

TEST_F(DashboardService, ServesPagesDataAndMetricsToTheLocalUserOnly) {
    // Before the loop has published anything the data is not there yet.
    EXPECT_EQ(get(port_, "GET /api/node.json").code, 503);
    sk_dashboard_publish(sample_snapshot());

    const Reply page = get(port_, "GET /");
    EXPECT_EQ(page.code, 200);
    EXPECT_EQ(page.body, "<html>index</html>");
    EXPECT_TRUE(has(page, "Content-Type: text/html; charset=utf-8")) << page.head;
    // Only the start of the policy is checked, so further directives may follow it.
    EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'self'"), std::string::npos);

    const Reply node = get(port_, "GET /api/node.json");
    EXPECT_EQ(node.code, 200);
    EXPECT_TRUE(has(node, "Content-Type: application/json"));
    EXPECT_EQ(parse_json(node.body)["version"].num(), 4066);
    const Reply metrics = get(port_, "GET /metrics");
    EXPECT_EQ(metrics.code, 200);
    EXPECT_TRUE(has(metrics, "Content-Type: text/plain; version=0.0.4; charset=utf-8"));
    EXPECT_TRUE(std::holds_alternative<std::vector<MetricSample>>(parse_metrics(metrics.body)));
    if (const auto verdict = promtool_check(metrics.body)) {
        EXPECT_EQ(verdict->status, 0) << verdict->output;
    }
    const Reply head = get(port_, "HEAD /api/stream.json");
    EXPECT_EQ(head.code, 200);
    // HEAD returns the same status as GET but no body.
    EXPECT_TRUE(head.body.empty());

    struct Refusal {
        const char* request;
        int code;
        const char* host;
    } refusals[] = {
        {"GET /api/unknown.json", 404, "127.0.0.1"},
        {"GET /api/node", 404, "127.0.0.1"},
        {"GET /nothing.html", 404, "127.0.0.1"},
        {"GET /../secret.txt", 404, "127.0.0.1"},
        {"GET /%2e%2e/secret.txt", 404, "127.0.0.1"},
        {"GET /%2E%2E/%2e%2e/etc/passwd", 404, "127.0.0.1"},
        {"GET /sub/%2e%2e/%2e%2e/secret.txt", 404, "127.0.0.1"},
        {"GET /out.txt", 404, "127.0.0.1"},
        {"GET /up/secret.txt", 404, "127.0.0.1"},
        {"POST /api/node.json", 405, "127.0.0.1"},
        {"GET /api/node.json", 403, "evil.example:50726"},
        {"GET /index.html", 403, "evil.example"},
    };
    for (const Refusal& r : refusals) {
        const Reply a = get(port_, r.request, "127.0.0.1", r.host);
        EXPECT_EQ(a.code, r.code) << r.request << " Host " << r.host << "\n" << a.head;
        // No refused request may leak the outside file's content or a system account file.
        EXPECT_EQ(a.body.find("secret"), std::string::npos) << r.request;
        EXPECT_EQ(a.body.find("root:"), std::string::npos) << r.request;
    }
    // Another address of this machine is not on the access list: no answer at all.
    const Reply other = get(port_, "GET /api/node.json", "127.0.0.9");
    // With no reply parsed, code stays 0.
    EXPECT_EQ(other.code, 0) << other.head;
    EXPECT_TRUE(other.body.empty());
}

}  // namespace
