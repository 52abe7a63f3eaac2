// RAII owner of a file descriptor, and the loops that survive short reads and writes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <span>
#include <utility>

namespace sk::pt {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Writes every byte, retrying on EINTR and short writes. False on any other error.
bool write_all(int fd, std::span<const uint8_t> data);
// Reads exactly data.size() bytes unless end of file comes first; returns the count read, or -1.
long read_full(int fd, std::span<uint8_t> data);

}  // namespace sk::pt
