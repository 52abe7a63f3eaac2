// A process that keeps writing into a content store until it is killed: the victim of the
// crash-safety test. Each content item gets slice files with real headers and MD5s, stored in
// 51,200-byte chunks; now and then a file is removed or all pull files are nuked, so that the
// "files" table is saved at every kind of change. One line on standard output per step.
//
// Usage: sk_store_writer STORE-DIR FIRST-CONTENT
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "falcrin_net/sliceLayout/slice_writer.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/storage/table.h"
#include "falcrin_net/util/configfile.h"
#include "tests/storage/store_fixture.h"

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    const std::string dir = argv[1];
    const int first = std::atoi(argv[2]);
    if (configFile_initFromStrings(sk::storage_test::config(dir, 64), "") != 0 ||
        sk_storage_init_function() != 0)
        return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int n = first;; ++n) {
        const std::string crid = sk::storage_test::crid(n);
        const int cls = n % 3 == 0 ? SK_STORAGE_CLASS_PULL : SK_STORAGE_CLASS_PUSH;
        for (int slice = 1; slice <= 4; ++slice) {
            std::vector<uint8_t> file = sk::storage_test::slice_file(n, slice);
            if (sk_storage_create(crid.c_str(), slice, cls, static_cast<int>(file.size()), 0) != 0)
                continue;
            for (size_t at = 0; at < file.size(); at += 51200) {
                int len = static_cast<int>(std::min<size_t>(51200, file.size() - at));
                sk_storage_store(crid.c_str(), slice, static_cast<int>(at), len, file.data() + at);
                std::printf("stored %d %d %zu\n", n, slice, at);
            }
        }
        if (n % 4 == 1) {
            sk_storage_remove(crid.c_str(), 2, 0);
            std::printf("removed %d 2\n", n);
        }
        if (n % 7 == 6) {
            sk_storage_nuke();
            std::printf("nuked\n");
        }
    }
}
