// Shared pieces of the storage black-box tests: configuration, CRIDs and deterministic slice
// files whose bytes a checker can recompute.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "falcrin_net/sliceLayout/slice_writer.h"

namespace sk::storage_test {

// The database root is put in root/db. size_mb fills the size element, and sizePUSH is fixed at
// 0.5.
inline std::string config(const std::string& root, int size_mb) {
    return "<config><sk_storage><root final=\"0\">" + root + "</root><dbroot final=\"0\">" + root +
           "/db</dbroot><size final=\"0\">" + std::to_string(size_mb) +
           "</size><sizePUSH final=\"0\">0.5</sizePUSH></sk_storage></config>";
}

// For example, crid(41) gives "c-000000041-b000041-crash"; n % 1000000 keeps the second field at
// six digits.
inline std::string crid(int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "c-%09d-b%06d-crash", n, n % 1000000);
    return buf;
}

// Slice `slice` of content `n`: a slice file of 60..260 KB with a proper header and MD5.
inline std::vector<uint8_t> slice_file(int n, int slice) {
    // The payload is one of 60000, 110000, 160000, 210000 or 260000 bytes. For n=7, slice 1:
    // (49+13)%5 = 2, giving 160000; for slice 2: (49+26)%5 = 0, giving 60000.
    std::vector<uint8_t> payload(60000 + static_cast<size_t>((n * 7 + slice * 13) % 5) * 50000);
    // The seed mixes n and slice, so each (content, slice) pair gets its own bytes, and the same
    // pair always reproduces them for the checkers.
    uint32_t x = static_cast<uint32_t>(n * 2654435761u + static_cast<uint32_t>(slice));
    for (auto& b : payload) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return sliceWriter_makeSlice(payload);
}

}  // namespace sk::storage_test

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/list.h"

namespace sk::storage_test {

// A child process with its standard output on a pipe.
class Child {
  public:
    // The pipe is close-on-exec, and dup2 makes its write end the child's standard output. The
    // parent closes its copy of the write end so that reads see end-of-file once the child exits.
    // posix_spawn takes argv[0] as a path without a PATH search, and a failed spawn leaves pid_ at
    // -1.
    explicit Child(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_ = fds[0];
    }
    // A child still running when the object goes away is killed and reaped.
    ~Child() {
        if (pid_ > 0) kill_now();
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    // Reads output lines until `lines` have come or the deadline passes; the count read.
    int wait_lines(int lines, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (seen_ < lines && std::chrono::steady_clock::now() < deadline) {
            char buf[4096];
            // A read of 0 or less ends the wait early, so the count can fall short; the deadline
            // is only checked between reads.
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            // seen_ is kept across calls, so the count returned is cumulative.
            for (ssize_t i = 0; i < n; ++i) seen_ += buf[i] == '\n';
            text_.append(buf, static_cast<size_t>(n));
        }
        return seen_;
    }
    // Reads everything and waits for the exit; the exit status.
    int finish() {
        char buf[4096];
        for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;)
            text_.append(buf, static_cast<size_t>(n));
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A child ended by a signal gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The child is reaped after SIGKILL, and pid_ is cleared so the destructor does not signal it
    // again.
    void kill_now() {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    const std::string& text() const { return text_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int seen_ = 0;
    std::string text_;
};

struct StoredFile {
    std::string crid;
    sFileInfo info;
};

// Every file the open store holds.
inline std::vector<StoredFile> all_files() {
    std::vector<StoredFile> out;
    // Every content's directory list is walked, and each file's info is copied out before the
    // lists are destroyed.
    List<sContentInfo>* contents = sk_storage_getContents();
    for (auto* c = contents->head; c != nullptr; c = c->next) {
        List<sFileInfo>* dir = sk_storage_getDir(c->item->crid.c_str());
        for (auto* f = dir != nullptr ? dir->head : nullptr; f != nullptr; f = f->next)
            out.push_back({c->item->crid, *f->item});
        // A content without a directory list adds nothing.
        if (dir != nullptr) list_destroy(dir);
    }
    list_destroy(contents);
    return out;
}

inline std::vector<uint8_t> load_all(const std::string& crid, int slice, int64_t size) {
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    // On a failed load the result is empty, so any comparison with expected bytes fails.
    if (sk_storage_load(crid.c_str(), slice, 0, static_cast<int>(size), buf.data()) != 0) return {};
    return buf;
}

}  // namespace sk::storage_test
