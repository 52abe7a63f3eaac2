// A local network with a movie: a generated H.264 clip, skyrel-backend with a user ("viewer",
// password "viewerpw"), the movie (encrypted with kMovieKey) and a menu, and SS + bs1 (or
// buddies_ buddy servers) + three (or regular_) regular nodes whose buddy servers hold the packed
// movie. For end-to-end tests of the node's local HTTP service and of what talks to it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/overlay/localnet.h"

namespace sk_movie_net {

namespace fs = std::filesystem;
using sk_overlay_test::LocalNet;
using sk_overlay_test::read_all;

inline const std::string kBin = SK_BINARY_DIR;
inline const std::string kMovieKey =
    "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

class MovieNetworkTest : public ::testing::Test {
  protected:
    // `base`: the super server's address (the buddy servers are the next ones, then rn1); `tag`
    // names the working directory.
    MovieNetworkTest(std::string base, std::string tag, std::string crid)
        : base_(std::move(base)), tag_(std::move(tag)), crid_(std::move(crid)) {}

    void SetUp() override {
        if (run("command -v ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
        root_ = fs::temp_directory_path() / (tag_ + "_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        clip_ = root_ / "clip.ts";
        if (filler_bytes_ > 0) {
            // Bytes that are not a movie, for tests that only transfer them.
            sk_overlay_test::write_filler(clip_, filler_bytes_, 2463534242u);
        } else {
            // 20 s of a generated picture, H.264 in MPEG-TS, about 5 MB: 20 slices of 256 KiB.
            ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -f lavfi -i "
                                   "testsrc2=duration=20:size=640x360:rate=25 -c:v libx264 "
                                   "-b:v 2M -g 25 -pix_fmt yuv420p -f mpegts '" +
                                   clip_.string() + "'")
                                      .c_str()),
                      0);
        }
        const std::string db = (root_ / "backend.db").string();
        ASSERT_EQ(std::system(("echo viewerpw | " + kBin + "/skyrel-backend --db " + db +
                               " add-user viewer - >/dev/null 2>&1")
                                  .c_str()),
                  0);
        for (const std::string& crid : crids())
            ASSERT_EQ(std::system((kBin + "/skyrel-backend --db " + db + " add-movie " + crid +
                                   " Clip " + kMovieKey + " >/dev/null 2>&1")
                                      .c_str()),
                      0);
        ASSERT_EQ(std::system((kBin + "/skyrel-backend --db " + db +
                               " add-menu All all "
                               ">/dev/null 2>&1")
                                  .c_str()),
                  0);
        const fs::path port_file = root_ / "backend.port";
        backend_ = ::fork();
        if (backend_ == 0) {
            const std::string exe = kBin + "/skyrel-backend";
            const std::string pf = port_file.string();
            ::freopen("/dev/null", "w", stdout);
            ::execl(exe.c_str(), exe.c_str(), "--db", db.c_str(), "serve", "--listen",
                    "127.0.0.1:0", "--port-file", pf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 100 && read_all(port_file).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        backend_port_ = std::atoi(read_all(port_file).c_str());
        ASSERT_GT(backend_port_, 0);
    }
    void TearDown() override {
        net_.reset();
        stop_backend();
        if (std::getenv("SK_KEEP") == nullptr && !root_.empty()) fs::remove_all(root_);
    }
    void stop_backend() {
        if (backend_ <= 0) return;
        ::kill(backend_, SIGTERM);
        ::waitpid(backend_, nullptr, 0);
        backend_ = -1;
    }

    // The network, with the movie loaded into the buddy server's store.
    void start_network() {
        const std::string api = "http://127.0.0.1:" + std::to_string(backend_port_);
        // Logs are read as one file each: no rotation during a test.
        std::vector<std::string> args = {"--log-level", "NOTICE", "--grace",
                                         "5",           "--set",  "log/maxfilesize=1048576"};
        for (const std::string& s :
             {"sk_api/metadataBaseUrl=" + api + "/skyrel2",
              "sk_api/statBaseUrl=" + api + "/skstats/", std::string("sk_api/verifyPeer=0"),
              "sk_api/connectivityTestUrl=" + api + "/skyrel2/index/connectivity-test",
              std::string("sk_api/timeoutMs=5000"), std::string("sk_http/loglevel=NOTICE")}) {
            args.push_back("--set");
            args.push_back(s);
        }
        args.insert(args.end(), net_args_.begin(), net_args_.end());
        net_ = std::make_unique<LocalNet>(root_ / "net", buddies_, regular_, base_, args);
        auto reached = [&](const std::string& node, int value) {
            const auto& s = net_->statuses(node);
            return !s.empty() && s.back() >= value;
        };
        ASSERT_TRUE(net_->wait_until(std::chrono::seconds(60), [&] {
            return reached("bs1", 4) && reached("rn1", 4);
        })) << net_->transcript();
        // Load the movie into each buddy server: killed, packed into its store, started again.
        for (int b = 1; b <= buddies_; ++b)
            ASSERT_NO_FATAL_FAILURE(load_movie("bs" + std::to_string(b)));
    }

    void load_movie(const std::string& bs) {
        net_->command("kill " + bs);
        ASSERT_TRUE(net_->wait_until(std::chrono::seconds(20), [&] {
            return net_->transcript().find("KILLED " + bs) != std::string::npos;
        })) << net_->transcript();
        const fs::path dir = root_ / "net" / bs;
        for (const std::string& crid : crids())
            ASSERT_EQ(std::system((kBin + "/skyrel-pack --crid " + crid + " --key " + kMovieKey +
                                   " --slice-size " + std::to_string(slice_size_) + " --store " +
                                   (dir / "store").string() + " --dbroot " + (dir / "db").string() +
                                   " '" + clip_.string() + "' >/dev/null 2>&1")
                                      .c_str()),
                      0);
        const size_t statuses = net_->statuses(bs).size();
        net_->command("start " + bs);
        ASSERT_TRUE(net_->wait_until(std::chrono::seconds(60), [&] {
            const auto& s = net_->statuses(bs);
            return s.size() > statuses && s.back() >= 4;
        })) << net_->transcript();
    }

    // The movie's CRID and those of its copies: movies 1, 2, ... of the menu.
    std::vector<std::string> crids() const {
        std::vector<std::string> all = {crid_};
        all.insert(all.end(), copies_.begin(), copies_.end());
        return all;
    }

    std::string base_;
    std::string tag_;
    std::string crid_;
    // More movies of the same bytes under other CRIDs.
    std::vector<std::string> copies_;
    // Buddy servers and regular nodes, and more arguments for the launcher.
    int buddies_ = 1;
    int regular_ = 3;
    // Slice size of the packed movie; a movie of filler bytes of this size instead of a clip.
    int slice_size_ = 262144;
    int64_t filler_bytes_ = 0;
    std::vector<std::string> net_args_;
    fs::path root_;
    fs::path clip_;
    pid_t backend_ = -1;
    int backend_port_ = 0;
    std::unique_ptr<LocalNet> net_;
};

}  // namespace sk_movie_net
