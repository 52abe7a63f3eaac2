/*
 * Implements the two outputs. The debugger output hands each line whole to write_all on standard
 * error. The file output appends under a mutex and calls S_logRotate when the next line would pass
 * the size limit. FileOutput::open starts the byte count at the file's current size.
 */
#include "falcrin_net/log/log_outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "falcrin_net/log/log_client.h"
#include "portability/pt_fd.h"

namespace sk::log {

namespace {

bool write_line(int fd, std::string_view line) {
    return pt::write_all(fd, {reinterpret_cast<const uint8_t*>(line.data()), line.size()});
}

}  // namespace

DebuggerOutput::DebuggerOutput() : Output(kLogOutputDebugger) {}

bool DebuggerOutput::write(std::string_view line) { return write_line(STDERR_FILENO, line); }

std::unique_ptr<FileOutput> FileOutput::open(const std::string& path, int files,
                                             uint64_t max_bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror("open");
        return nullptr;
    }
    struct stat st {};
    // A failed fstat counts the file as empty.
    uint64_t written = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return std::make_unique<FileOutput>(path, fd, files, max_bytes, written);
}

FileOutput::FileOutput(std::string path, int fd, int files, uint64_t max_bytes, uint64_t written)
    : Output(kLogOutputFile),
      path_(std::move(path)),
      fd_(fd),
      files_(files),
      max_bytes_(max_bytes),
      written_(written) {}

FileOutput::~FileOutput() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileOutput::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return false;
    // With max_bytes_ 1024 and 1000 written, a 60-byte line makes 1060 and rotates first, so no
    // line is split between files.
    if (written_ + line.size() > max_bytes_) {
        // With nothing to rotate into, the file simply stops growing.
        if (files_ < 2) return true;
        ::close(fd_);
        S_logRotate(path_.c_str(), files_);
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        written_ = 0;
        // A failed reopen leaves fd_ negative, so this write and every later one return false.
        if (fd_ < 0) return false;
    }
    if (!write_line(fd_, line)) return false;
    written_ += line.size();
    return true;
}

}  // namespace sk::log
