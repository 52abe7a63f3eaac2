/*
 * Provides file-system helpers over POSIX calls, centred on the crash-safe replacement of a file.
 * write_file_atomic writes a sibling temporary file, fsyncs it and closes it. It then renames it
 * over the target through replace_file, which fsyncs the holding directory through
 * sync_parent_dir. A reader therefore sees either the whole old file or the whole new one. The
 * remaining helpers stand alone.
 */
#include "portability/pt_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

#include "portability/pt_fd.h"

namespace sk::pt {

bool make_dirs(const std::string& path) {
    if (path.empty()) return false;
    std::string partial;
    partial.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        partial.push_back(path[i]);
        bool at_end = i + 1 == path.size();
        // The partial path includes the slash just pushed, so "/a/b" creates "/a/" and then
        // "/a/b"; the root slash alone is skipped.
        if ((path[i] == '/' && i > 0) || at_end) {
            if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    // EEXIST is accepted above even for a file that is not a directory, so this check decides the
    // result.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<uint64_t> free_disk_space(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    // f_bavail counts blocks free to unprivileged users, in units of f_frsize.
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

bool sync_fd(int fd) { return ::fsync(fd) == 0; }

bool sync_parent_dir(const std::string& path) {
    auto slash = path.rfind('/');
    // "log.txt" syncs ".", "/log.txt" syncs "/", and "a/b/log.txt" syncs "a/b".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    return ::fsync(fd.get()) == 0;
}

bool replace_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    return sync_parent_dir(to);
}

bool write_file_atomic(const std::string& path, std::span<const uint8_t> data,
                       std::string_view tmp_suffix, unsigned mode) {
    std::string tmp = path + std::string(tmp_suffix);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return false;
    // O_CREAT honours the umask; the mode asked for is the mode wanted.
    ::fchmod(fd.get(), mode);
    bool ok = write_all(fd.get(), data) && sync_fd(fd.get());
    // The descriptor is closed before the rename or the unlink of the temporary file.
    fd.reset();
    if (ok) ok = replace_file(tmp, path);
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

bool write_file_atomic(const std::string& path, std::string_view text, std::string_view tmp_suffix,
                       unsigned mode) {
    return write_file_atomic(path,
                             std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                             tmp_suffix, mode);
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

std::string executable_dir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // Falls back to the current directory when the link cannot be read.
    if (n <= 0) return "./";
    std::string path(buf, static_cast<size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

}  // namespace sk::pt
