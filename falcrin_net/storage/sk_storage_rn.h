// The content store: slice files of content items on the local disk, their rows in the "files"
// table, and the push and pull space they may use.
//
// Every stored file has a row in the "files" table (database sk_sdb, layout in
// storage_format.h) and lies in <root>/sk_storage/ under the name made by sk_storage_fileName().
// In memory the store keeps one record per content item: its files, the byte ranges present in
// incomplete files, its space limits, its push reservation and its keep-alive map.
//
// Every operation takes the storage lock; creation takes the creation lock first. The
// "files" table's lock is only ever taken inside the storage lock. sk_storage_load and the
// checksum operations open the files under the storage lock and read them after releasing it.
// Calling an operation before sk_storage_init_function() succeeded ends the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "falcrin_net/util/list.h"

// --- Result codes
inline constexpr int SK_STORAGE_OK = 0;
inline constexpr int SK_STORAGE_ERROR = -2;  // lock failure, memory or file error
inline constexpr int SK_STORAGE_ERROR_COMPLETE = -3;
inline constexpr int SK_STORAGE_ERROR_INCOMPLETE = -4;
inline constexpr int SK_STORAGE_ERROR_NOROOM = -5;
inline constexpr int SK_STORAGE_ERROR_BADARG = -6;
inline constexpr int SK_STORAGE_ERROR_NOTFOUND = -7;
inline constexpr int SK_STORAGE_ERROR_LIMIT = -8;
inline constexpr int SK_STORAGE_ERROR_NORESERVATION = -9;
inline constexpr int SK_STORAGE_ERROR_CLASS = -10;
inline constexpr int SK_STORAGE_ERROR_CHECKSUM = -11;
inline constexpr int SK_STORAGE_ERROR_UNLOCK = -666;

// --- File classes and space constants
inline constexpr int SK_STORAGE_CLASS_PULL = 1;
inline constexpr int SK_STORAGE_CLASS_PUSH = 2;
inline constexpr int64_t kStorageBlock = 4096;
inline constexpr int64_t kStorageMargin = 20480;
inline constexpr int kStorageMaxReservationSlices = 4000;

// Slice numbers a store keeps: the index file (-2), the tracking file (-1), the info slice (0) and
// the numbered slices 1 to 4093. A file name keeps the number's low 12 bits, 0xffe and 0xfff
// naming the two negative ones, so a number outside this range would share a name with another.
inline constexpr int kStorageMinSlice = -2;
inline constexpr int kStorageMaxSlice = 4093;

// Present or missing byte range [start, end) of a file.
struct sFileSpan {
    int64_t start;
    int64_t end;
};

struct sFileStat {
    int64_t size;
    int fileClass;
    int complete;
};

struct sContentStat {
    int64_t contentSize;     // -1 while unknown
    int64_t contentAllowed;  // -1: no limit
    int64_t contentUsage;
    int64_t contentComplete;
    int slices;
    int files;
};

struct sContentInfo {
    std::string crid;
};

struct sFileInfo {
    int slice;
    int64_t size;
    int fileClass;
    int complete;
};

// --- Set-up
// Reads the configuration, opens the "files" table, runs the start-up check, registers the
// slice-check handler and marks the store initialised. 0, or -1.
int sk_storage_init_function();

// --- Files
// Makes an empty file of `size` bytes. 0, or -3/-4 (exists), -5 (no room), -6 (bad class, or a
// slice number outside kStorageMinSlice..kStorageMaxSlice), -8 (content limit or reservation too
// small), -9 (no reservation), -2.
int sk_storage_create(const char* crid, int slice, int fileClass, int size, int withReservation);
// Writes `length` bytes at `offset` into a file made before. 0, -7 (no file), -6 (past the end),
// -2 (file error).
int sk_storage_store(const char* crid, int slice, int offset, int length, const void* data);
// Makes the files completed so far durable at once (their data flushed, their rows saved as
// complete) instead of with the next group commit: for a caller that reports a file as held
// to a peer. 0, or -2 when a file could not be flushed (it is dropped at the next start) or
// opened, or the rows could not be saved (both are tried again by the next commit).
int sk_storage_commit();
// Reads a present range. 0, -7, -6 (outside the file or not present), -2.
int sk_storage_load(const char* crid, int slice, int offset, int length, void* buffer);

// --- Queries
// Missing ranges of an incomplete file (empty for a complete one); null when there is no file.
List<sFileSpan>* sk_storage_getGaps(const char* crid, int slice);
// 1 when [offset, offset + length) is present, else 0.
int sk_storage_spanExists(const char* crid, int slice, int offset, int length);
// 1 or 0; -7 without file.
int sk_storage_isComplete(const char* crid, int slice);
int sk_storage_exists(const char* crid, int slice);
// The file size, or -7.
int64_t sk_storage_getSize(const char* crid, int slice);
int sk_storage_stat(const char* crid, int slice, sFileStat* out);
int sk_storage_statContent(const char* crid, sContentStat* out);
List<sContentInfo>* sk_storage_getContents();
List<sFileInfo>* sk_storage_getDir(const char* crid);
// Slice `slice`'s entry of the info slice's header checksum list. 0, -7 (no usable info slice).
int sk_storage_getHeaderChecksum(const char* crid, int slice, uint8_t* target16);
// Checks the header (against the info slice's list) and/or the payload MD5. 0, -11, -7. The store
// is not held up while the slice is hashed; any thread may check.
int sk_storage_verifyChecksum(const char* crid, int slice, int header, int payload);

// --- Space
int sk_storage_setContentAllowed(const char* crid, int64_t contentSize, int64_t allowed);
int64_t sk_storage_getAvailablePushSpace();
int64_t sk_storage_getAvailablePullSpace(const char* crid);
// 0, -4 (incomplete), -5, -6, -7, -8, -9.
int sk_storage_pushify(const char* crid, int slice, int withReservation);
int sk_storage_pullify(const char* crid, int slice);
int sk_storage_reserve(const char* crid, int64_t size, int slices);
// Reserved bytes of the content's valid reservation, or 0.
int64_t sk_storage_reservation_getSize(const char* crid);
int sk_storage_removeReservation(const char* crid);
int sk_storage_keepAlive(const char* crid, int first, int end, int sliceCount, const char* map);
int sk_storage_releaseKeepalive(const char* crid);
void sk_storage_releaseAllKeepalive();

// --- Removal
int sk_storage_remove(const char* crid, int slice, int fileClass);
int sk_storage_shred(const char* crid, int slice);
int sk_storage_removeContent(const char* crid);
int sk_storage_nuke();

// --- Stop
int sk_storage_stop_function();

// --- Names and figures (pure; for tools and tests)
// 13 base-32 digits of the key and the slice number's low 12 bits as 3 hex digits.
std::string sk_storage_fileName(uint64_t key, int slice);
// The key and slice of a slice file name: 0xffe and 0xfff are the slices -2 and -1, every other
// 3-digit value is the slice of that number.
std::optional<std::pair<uint64_t, int>> sk_storage_parseFileName(const std::string& name);

struct StorageSpace {
    int64_t push;
    int64_t pull;
};
// The configured push and pull space, by the rules of `storageSize`/`cacheSize` or
// `size`/`sizePUSH` (each argument absent when its key is).
StorageSpace sk_storage_configuredSpace(std::optional<int64_t> storageSize,
                                        std::optional<int64_t> cacheSize,
                                        std::optional<int64_t> size,
                                        std::optional<double> sizePush);

// The directory of the slice files, with a trailing '/'; empty before init.
std::string sk_storage_dir();

// Store-wide figures for diagnostics and tests.
struct StorageCounters {
    int64_t pushSpace, totalSpace;
    int64_t pullUsage, pushUsage, specialUsage, foreignUsage;
    int pullFiles, pushFiles, specialFiles;
    int64_t reserved, reservedUsed, pendingDelete;
};
StorageCounters sk_storage_counters();
