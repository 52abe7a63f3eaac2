// A loopback HTTP server that answers the node's /test/* calls from a script, for the tests of
// the test window.
#pragma once

#include <civetweb.h>

#include <QString>
#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace skyrel::manager::test {

// A scripted node: /test/status answers `status`, /test/start `startAnswer`, /test/poll the
// next of `polls` (the last one repeats), /test/stop "OK". Every path asked is recorded.
class ScriptedNode {
  public:
    // Port 0 lets the system pick a free loopback port, which is read back below. If civetweb
    // fails to start, ctx_ stays null and url() names port 0.
    ScriptedNode() {
        const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "2", nullptr};
        mg_callbacks callbacks{};
        ctx_ = mg_start(&callbacks, this, options);
        if (ctx_ == nullptr) return;
        // Every path under /test/ reaches handle(), including unknown ones, which get an empty
        // body.
        mg_set_request_handler(ctx_, "/test/", &ScriptedNode::handle, this);
        mg_server_port ports[1]{};
        if (mg_get_server_ports(ctx_, 1, ports) == 1) port_ = ports[0].port;
    }
    // Stops the server before the fields that handle() reads are destroyed.
    ~ScriptedNode() {
        if (ctx_ != nullptr) mg_stop(ctx_);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

    // This also clears the recorded paths, so asked() and count() cover only the requests made
    // after this call.
    void script(std::string status, std::string start, std::deque<std::string> polls) {
        std::lock_guard lock(mu_);
        asked_.clear();
        status_ = std::move(status);
        start_ = std::move(start);
        polls_ = std::move(polls);
    }
    void setStatus(std::string status) {
        std::lock_guard lock(mu_);
        status_ = std::move(status);
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(mu_);
        return asked_;
    }
    int count(const std::string& path) {
        std::lock_guard lock(mu_);
        return static_cast<int>(std::count(asked_.begin(), asked_.end(), path));
    }

  private:
    // civetweb calls this on its worker threads (two of them) while the test thread scripts and
    // reads the node, hence the lock in answer(). The non-zero return tells civetweb that the
    // request was handled.
    static int handle(mg_connection* conn, void* self) {
        auto* node = static_cast<ScriptedNode*>(self);
        std::string body = node->answer(mg_get_request_info(conn)->local_uri);
        mg_printf(conn,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                  "Connection: close\r\n\r\n%s",
                  body.size(), body.c_str());
        return 200;
    }
    // Example: polls {"70", "OK"} answers "70", then "OK" for every later poll. An empty queue
    // answers "NOT_STARTED".
    std::string answer(const std::string& path) {
        std::lock_guard lock(mu_);
        asked_.push_back(path);
        if (path == "/test/status") return status_;
        if (path == "/test/start") return start_;
        if (path == "/test/stop") return "OK";
        if (path == "/test/poll") {
            std::string p = polls_.empty() ? "NOT_STARTED" : polls_.front();
            if (polls_.size() > 1) polls_.pop_front();
            return p;
        }
        return "";
    }

    // Guards status_, start_, polls_ and asked_, which the server threads and the test thread both
    // use.
    std::mutex mu_;
    std::string status_ = "6";
    std::string start_ = "OK";
    std::deque<std::string> polls_;
    std::vector<std::string> asked_;
    mg_context* ctx_ = nullptr;
    int port_ = 0;
};

}  // namespace skyrel::manager::test
