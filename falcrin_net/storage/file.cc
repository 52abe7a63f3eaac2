/*
 * Directory services for the store. The free-space query goes through `storage_io`, and recursive
 * creation goes through `make_dirs`. `sk_dir_createFromConfigFile` resolves a directory from
 * config or a fallback, trims and length-checks it, creates it, and returns it ending in '/'.
 */
#include "falcrin_net/storage/file.h"

#include "falcrin_net/log/log_client.h"
#include "falcrin_net/storage/storage_io.h"
#include "falcrin_net/util/configfile.h"
#include "portability/pt_file.h"

namespace {
sk_log_info log_handle;
constexpr size_t kMaxDirLength = 256;
}  // namespace

int64_t sk_dir_getFreeDiskSpace(const char* path) {
    std::optional<uint64_t> free = storage_io().free_space(path);
    // An unknown free space becomes -1.
    return free ? static_cast<int64_t>(*free) : -1;
}

int sk_dir_createRecursive(const char* path) { return sk::pt::make_dirs(path) ? 0 : -1; }

int sk_dir_createFromConfigFile(const char* module, const char* key, const char* fallback,
                                std::string* out) {
    // The log handle is registered on the first call, while its name is still empty.
    if (log_handle.name[0] == '\0') sk_log_initLog(&log_handle, "sk_storage");
    std::string value;
    bool from_config = configFile_getString(module, key, &value) == 0;
    if (!from_config) value = fallback;
    // Only one separator is dropped, so "dir//" becomes "dir/".
    if (!value.empty() && (value.back() == '/' || value.back() == '\\')) value.pop_back();
    // The limit applies after trimming: 256 characters pass and 257 fail.
    if (value.size() > kMaxDirLength) {
        SK_LOG(&log_handle, kLogEmerg, "%s is longer than the max %d chars", key,
               static_cast<int>(kMaxDirLength));
        return -1;
    }
    SK_LOG(&log_handle, kLogDebug, "setting %s to %s %s", key, value.c_str(),
           from_config ? "via config file" : "by default");
    // An empty value, for example from "/" after trimming, becomes ".", so `out` gets "./".
    const std::string dir = value.empty() ? std::string(1, '.') : value;
    if (sk_dir_createRecursive(dir.c_str()) != 0) return -1;
    *out = dir + "/";
    return 0;
}
