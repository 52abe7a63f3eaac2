// What balancing needs of the content store beyond its file operations: the stored contents with
// their push files and age, and taking one content's push part away.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "falcrin_net/storage/sk_storage_rn.h"

// Push space a slice needs beyond its file's disk usage (its row and directory entry).
inline constexpr int64_t kStorageSliceOverhead = kStorageBlock;

struct StoredContent {
    std::string crid;
    int pushFiles;     // class 2 files, the special files (index, tracking) included
    int specialFiles;  // special files present (negative slice numbers)
    int64_t lastUse;   // seconds; the content's last store or load
    int files;         // all its files
};

// The stored contents with a CRID, ordered by content key (a stable order between calls).
std::vector<StoredContent> sk_storage_listContents();

// Takes the content's push slices (slice 0 and up) out of push space under one storage lock:
// each is deleted, except the info slice and slices kept alive for playback, which become pull
// files. The special files stay. 0, -6 (bad CRID), -7 (unknown content), or the first deletion
// error.
int sk_storage_removePushPart(const char* crid);
