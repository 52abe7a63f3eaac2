// The storage modules' window on the file system and the clock.
//
// Table files and the content store do all their file operations and read the time through the
// current StorageIo, so tests can put a failing, short-writing or full disk, or a fixed clock, in
// place of the real ones. The calls mirror their POSIX namesakes (results and errno included).
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

class StorageIo {
  public:
    virtual ~StorageIo() = default;

    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t pwrite(int fd, const void* data, size_t size, off_t offset);
    virtual ssize_t pread(int fd, void* data, size_t size, off_t offset);
    virtual int ftruncate(int fd, off_t size);
    virtual int fsync(int fd);
    // Asks the kernel to start writing the range back (no waiting); a hint only.
    virtual void start_writeback(int fd, off_t offset, off_t length);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
    // The directory stream of `path` (closed with closedir), or null with errno set.
    virtual DIR* opendir(const char* path);
    // fsync of the directory that holds `path`; 0 or -1.
    virtual int sync_dir(const std::string& path);
    virtual std::optional<uint64_t> free_space(const std::string& path);
    // Seconds since 1970.
    virtual int64_t now();
    // A monotonic clock in milliseconds (group commits are timed by it).
    virtual int64_t tick_ms();
};

// --- The current seam
StorageIo& storage_io();
// Installs `io` (not owned; it must outlive its use), or the real one again for nullptr.
void storage_setIo(StorageIo* io);

// --- Helpers over the seam
// Writes every byte at `offset`, retrying short writes and EINTR. False on error (errno set).
bool storage_pwriteAll(int fd, std::span<const uint8_t> data, off_t offset);
// Reads up to data.size() bytes at `offset`, retrying short reads; the count read or -1.
ssize_t storage_preadFull(int fd, std::span<uint8_t> data, off_t offset);

// Owns a descriptor opened through the seam and closes it through the seam.
class IoFd {
  public:
    IoFd() = default;
    explicit IoFd(int fd) : fd_(fd) {}
    ~IoFd() { reset(); }
    IoFd(IoFd&& o) noexcept : fd_(o.release()) {}
    IoFd& operator=(IoFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    IoFd(const IoFd&) = delete;
    IoFd& operator=(const IoFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes through the seam; the close result (0 or -1).
    int reset(int fd = -1) {
        int rc = 0;
        if (fd_ >= 0) rc = storage_io().close(fd_);
        fd_ = fd;
        return rc;
    }

  private:
    int fd_ = -1;
};
