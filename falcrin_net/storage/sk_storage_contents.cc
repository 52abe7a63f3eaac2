/*
 * Reads and trims the store's content table under its lock. `sk_storage_listContents` copies a
 * summary of each content under the lock, then sorts by key outside it.
 * `sk_storage_removePushPart` moves a content's push files out of push space, keeping the info
 * slice and kept slices as pull files. It deletes the rest and then saves the file records.
 */
#include "falcrin_net/storage/sk_storage_contents.h"

#include <algorithm>
#include <utility>

#include "falcrin_net/storage/sk_storage_internal.h"
#include "falcrin_net/storage/storage_format.h"

using namespace sk::storage;

std::vector<StoredContent> sk_storage_listContents() {
    require_initialised(__FILE__, __LINE__, __func__);
    // Each summary is paired with its key so sorting can wait until after `locked_call` returns.
    std::vector<std::pair<uint64_t, StoredContent>> keyed;
    locked_call([&]() REQUIRES(store().lock) {
        for (const auto& [key, c] : store().contents) {
            // Contents with an empty CRID are left out of the list.
            if (c.crid.empty()) continue;
            StoredContent sc{c.crid, 0, 0, c.last_use, static_cast<int>(c.files.size())};
            for (const auto& [slice, f] : c.files) {
                if (f.file_class == SK_STORAGE_CLASS_PUSH) ++sc.pushFiles;
                // Negative slice numbers count as special files. The push count covers every push
                // file, special ones included.
                if (slice < 0) ++sc.specialFiles;
            }
            keyed.emplace_back(key, std::move(sc));
        }
        return SK_STORAGE_OK;
    });
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<StoredContent> out;
    out.reserve(keyed.size());
    for (auto& entry : keyed) out.push_back(std::move(entry.second));
    return out;
}

int sk_storage_removePushPart(const char* crid) {
    require_initialised(__FILE__, __LINE__, __func__);
    const auto key = crid_key(crid);
    // A CRID that yields no key is refused before the lock is taken.
    if (!key) return SK_STORAGE_ERROR_BADARG;
    return locked_call([&]() REQUIRES(store().lock) {
        Content* c = store().find(*key);
        if (c == nullptr) return SK_STORAGE_ERROR_NOTFOUND;
        bool reclassed = false;
        for (auto& [slice, f] : c->files) {
            // Special files and files already outside push space are left as they are.
            if (slice < 0 || f.file_class != SK_STORAGE_CLASS_PUSH) continue;
            if (slice == 0 || c->kept(slice)) {
                // The pull slices of the content still need the info slice; a slice being
                // played stays too. Both leave push space as pull files.
                count_file(*c, f, -1);
                f.file_class = SK_STORAGE_CLASS_PULL;
                f.in_reservation = false;
                count_file(*c, f, +1);
                // The new class is also written to the file's row in the files table, keyed by
                // content and slice.
                table_updatePrimaryColumn(store().files, kFilesColClass, 1,
                                          static_cast<long long>(*key), slice,
                                          SK_STORAGE_CLASS_PULL);
                reclassed = true;
            } else {
                // Other push slices are only marked here; the deletion call after the loop removes
                // them.
                S_markFileToDelete(*key, slice);
            }
        }
        const int rc = S_deleteMarkedFiles(false, ~0ULL);
        // The records are saved when a class changed or the deletion returned 0, and the
        // deletion's result is returned either way.
        if (reclassed || rc == 0) save_files();
        return rc;
    });
}
