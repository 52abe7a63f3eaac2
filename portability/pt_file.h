// File-system services: directories, free space, and the safe replacement of a file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sk::pt {

// Creates the directory and any missing parents (mode 0755). True when it exists afterwards.
bool make_dirs(const std::string& path);

// Bytes available to an unprivileged writer on the file system holding `path`.
std::optional<uint64_t> free_disk_space(const std::string& path);

// fsync of an open descriptor and of the directory that holds `path`.
bool sync_fd(int fd);
bool sync_parent_dir(const std::string& path);

// Moves `from` over `to` (replacing it), then syncs the directory. `from` must already have been
// written and synced by the caller.
bool replace_file(const std::string& from, const std::string& to);

// Writes `data` to `path` + `tmp_suffix`, syncs it, renames it over `path` and syncs the
// directory. On any failure the temporary file is removed and `path` is untouched.
// `mode` is the permission of the new file.
bool write_file_atomic(const std::string& path, std::span<const uint8_t> data,
                       std::string_view tmp_suffix = ".tmp", unsigned mode = 0644);
bool write_file_atomic(const std::string& path, std::string_view text,
                       std::string_view tmp_suffix = ".tmp", unsigned mode = 0644);

// Whole file into memory; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

// Directory of the running executable, with a trailing '/'.
std::string executable_dir();

}  // namespace sk::pt
