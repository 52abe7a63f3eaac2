/*
 * Implements the default StorageIo by forwarding each call to its POSIX or portability-layer
 * counterpart, and keeps a file-scope pointer that selects which implementation storage_io()
 * returns. The two helpers go through that pointer, so a test double installed with storage_setIo
 * also sees every partial transfer and retry.
 */
#include "falcrin_net/storage/storage_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "portability/pt_file.h"
#include "portability/pt_time.h"

int StorageIo::open(const char* path, int flags, mode_t mode) {
    // O_CLOEXEC is always added, so descriptors are not inherited across exec.
    return ::open(path, flags | O_CLOEXEC, mode);
}
ssize_t StorageIo::pwrite(int fd, const void* data, size_t size, off_t offset) {
    return ::pwrite(fd, data, size, offset);
}
ssize_t StorageIo::pread(int fd, void* data, size_t size, off_t offset) {
    return ::pread(fd, data, size, offset);
}
int StorageIo::ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }
int StorageIo::fsync(int fd) { return ::fsync(fd); }
void StorageIo::start_writeback(int fd, off_t offset, off_t length) {
    ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}
int StorageIo::close(int fd) { return ::close(fd); }
int StorageIo::rename(const char* from, const char* to) { return ::rename(from, to); }
int StorageIo::unlink(const char* path) { return ::unlink(path); }
DIR* StorageIo::opendir(const char* path) { return ::opendir(path); }
// Turns the portability layer's bool into the POSIX-style 0 or -1.
int StorageIo::sync_dir(const std::string& path) { return sk::pt::sync_parent_dir(path) ? 0 : -1; }
std::optional<uint64_t> StorageIo::free_space(const std::string& path) {
    return sk::pt::free_disk_space(path);
}
int64_t StorageIo::now() { return static_cast<int64_t>(::time(nullptr)); }
int64_t StorageIo::tick_ms() { return sk::pt::tick_ms(); }

namespace {
StorageIo real_io;
// Starts at the real implementation, so storage_io() works before anything is installed.
StorageIo* current_io = &real_io;
}  // namespace

StorageIo& storage_io() { return *current_io; }
void storage_setIo(StorageIo* io) { current_io = io != nullptr ? io : &real_io; }

bool storage_pwriteAll(int fd, std::span<const uint8_t> data, off_t offset) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = storage_io().pwrite(fd, data.data() + done, data.size() - done,
                                        offset + static_cast<off_t>(done));
        // An interrupted call is retried at the same position.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes would loop forever, so it counts as a failure with ENOSPC for
            // the caller to report.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

ssize_t storage_preadFull(int fd, std::span<uint8_t> data, off_t offset) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = storage_io().pread(fd, data.data() + done, data.size() - done,
                                       offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // At end of file the short count is returned: asking for 24 bytes from a 10-byte file
        // yields 10, and the caller must compare it with the size it wanted.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}
