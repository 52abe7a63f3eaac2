// Directory services of the content store.
#pragma once

#include <cstdint>
#include <string>

// Bytes free to this process on the disk that holds `path`; negative on failure.
int64_t sk_dir_getFreeDiskSpace(const char* path);
// Creates the directory and its missing parents. 0, or -1.
int sk_dir_createRecursive(const char* path);
// Reads directory key `key` of `module` (or takes `fallback`), drops one trailing '/', checks its
// length (at most 256), creates it and returns it with a '/' appended in `out`. 0, or -1.
int sk_dir_createFromConfigFile(const char* module, const char* key, const char* fallback,
                                std::string* out);
