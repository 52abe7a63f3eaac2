/*
 * Renders a DashboardSnapshot as Prometheus-style text and returns it as one string. The Metrics
 * builder appends to a single buffer. family() writes a metric's HELP and TYPE lines and remembers
 * its name, so each sample() call that follows writes a line under that name until the next
 * family() call. label() builds the escaped key="value" text that sample() puts inside braces.
 * sk_dashboard_metrics calls these in a fixed order, one family after another, then moves the
 * buffer out with take().
 */
#include <cstdio>
#include <map>

#include "dashboard/dashboard_data.h"

namespace {

// Writes metric families: each one's HELP and TYPE lines, then all of its samples together.
class Metrics {
  public:
    void family(const char* name, const char* type, const char* help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
        // Every later sample() writes under this name, so a sample must come after its own
        // family() and before the next one.
        name_ = name;
    }
    // One sample of the current family; `labels` is "" or `key="value"` pairs, already escaped.
    void sample(double value, const std::string& labels = {}) {
        out_ += name_;
        if (!labels.empty()) out_ += "{" + labels + "}";
        char b[40];
        // %.17g keeps enough digits to read the same double back. For example, 3 prints " 3" and
        // 0.1 prints " 0.10000000000000001". At most about 24 characters plus the space and
        // newline, which fits in 40.
        std::snprintf(b, sizeof b, " %.17g\n", value);
        out_ += b;
    }
    void gauge(const char* name, const char* help, double value) {
        family(name, "gauge", help);
        sample(value);
    }
    // out_ is moved from, so a second take() is not guaranteed to return the text again.
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
    std::string name_;
};

// A label value: backslash, double quote and line feed escaped.
std::string label(const char* key, std::string_view value) {
    std::string out = key;
    out += "=\"";
    // A value such as a"b becomes key="a\"b", so a value cannot end the quoted string early.
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::string sk_dashboard_metrics(const DashboardSnapshot& s) {
    Metrics m;
    m.gauge("skyrel_node_status",
            "Node status: 6 is OK, 0 to 5 are start-up steps, negative "
            "values are errors.",
            s.status);
    m.gauge("skyrel_uptime_seconds", "Seconds since the node process started.",
            static_cast<double>(s.uptimeSeconds));

    // Seeding the three roles with 0 makes their series appear even with no peers. A peer with any
    // other role adds a series of its own. The map writes the roles in sorted order: BS, RN, SS.
    std::map<std::string, int> roles = {{"RN", 0}, {"BS", 0}, {"SS", 0}};
    for (const DashboardPeer& p : s.peers) ++roles[p.role];
    m.family("skyrel_peers", "gauge", "Nodes in the alive list, by role.");
    for (const auto& [role, n] : roles) m.sample(n, label("role", role));
    m.gauge("skyrel_peers_good_enough", "Regular nodes of the alive list that are good enough.",
            s.goodEnough);
    m.gauge("skyrel_peers_sweet_spot", "Good-enough nodes the node aims for.", s.sweetSpot);
    m.gauge("skyrel_peers_up_limit", "Good-enough nodes at which the cluster is full.", s.upLimit);

    // Byte totals are counters, with one unlabelled sample each.
    m.family("skyrel_received_bytes_total", "counter", "Bytes received on node connections.");
    m.sample(static_cast<double>(s.totalReceived));
    m.family("skyrel_sent_bytes_total", "counter", "Bytes sent on node connections.");
    m.sample(static_cast<double>(s.totalSent));

    m.gauge("skyrel_pull_active", "1 while a pull exists.", s.pullExists ? 1 : 0);
    int done = 0, progress = 0, waiting = 0, failed = 0;
    // For example, "ddge." gives done 2, in_progress 1, failed 1 and waiting 1. Any character not
    // listed counts as waiting, so the four samples always add up to the length of sliceMap.
    for (char c : s.sliceMap) {
        if (c == 'd')
            ++done;
        else if (c == 'g' || c == 'i')
            ++progress;
        else if (c == 'e')
            ++failed;
        else
            ++waiting;
    }
    m.family("skyrel_pull_slices", "gauge", "Slices of the current pull, by state.");
    m.sample(done, label("state", "done"));
    m.sample(progress, label("state", "in_progress"));
    m.sample(waiting, label("state", "waiting"));
    m.sample(failed, label("state", "failed"));
    // Shows 0 while no pull exists, even if contentSize holds an older value.
    m.gauge("skyrel_pull_content_bytes", "Size of the content being pulled.",
            static_cast<double>(s.pullExists ? s.contentSize : 0));
    m.gauge("skyrel_pull_fed_bytes", "Bytes the current pull received from other nodes.",
            static_cast<double>(s.bytesFed));

    // Each store family carries one sample per space, labelled push and pull.
    m.family("skyrel_store_space_bytes", "gauge", "Configured space of the content store.");
    m.sample(static_cast<double>(s.pushSpace), label("space", "push"));
    m.sample(static_cast<double>(s.pullSpace), label("space", "pull"));
    m.family("skyrel_store_used_bytes", "gauge", "Bytes used in the content store.");
    m.sample(static_cast<double>(s.pushUsed), label("space", "push"));
    m.sample(static_cast<double>(s.pullUsed), label("space", "pull"));
    m.family("skyrel_store_free_bytes", "gauge", "Bytes still available in the content store.");
    m.sample(static_cast<double>(s.pushFree), label("space", "push"));
    m.sample(static_cast<double>(s.pullFree), label("space", "pull"));
    m.gauge("skyrel_store_reserved_bytes", "Bytes reserved for push jobs.",
            static_cast<double>(s.reserved));
    m.gauge("skyrel_store_contents", "Content items in the store.",
            static_cast<double>(s.contents.size()));

    // Every state is always present, so that a job moving on shows as one series dropping.
    std::map<std::string, int> jobs;
    // The names of these six states are always written, even at 0. A job in any other state still
    // adds a series under the name sk_dashboard_pushStateName gives it. Samples come out sorted by
    // state name.
    for (int state : {0, 2, 3, 4, 5, 6}) jobs[sk_dashboard_pushStateName(state)] = 0;
    for (const DashboardPushJob& j : s.pushJobs) ++jobs[sk_dashboard_pushStateName(j.state)];
    m.family("skyrel_push_jobs", "gauge", "Push jobs this node takes part in, by state.");
    for (const auto& [state, n] : jobs) m.sample(n, label("state", state));
    m.gauge("skyrel_publish_jobs", "Pushes this node publishes.",
            static_cast<double>(s.publishJobs.size()));
    m.gauge("skyrel_blacklist_entries", "Content items on the blacklist.",
            static_cast<double>(s.blacklist.size()));
    return m.take();
}
