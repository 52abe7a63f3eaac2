// Table-file loader: any bytes as the file of a table must load as a clean table (possibly empty)
// or be refused, never read out of bounds.
#include <cstdint>
#include <cstdio>
#include <string>

#include "falcrin_net/storage/table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string root = [] {
        std::string r = "/tmp/sk_table_fuzz_" + std::to_string(::getpid());
        table_initDatabases(r);
        return r;
    }();
    const std::string path = table_databaseDir(sk_db()) + "fz";
    // Half the inputs arrive as a leftover temporary file, which the loader prefers when whole.
    const bool as_tmp = size > 0 && (data[0] & 1) != 0;
    std::FILE* f = std::fopen((as_tmp ? path + ".tmp" : path).c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    Table* t = S_table_create(sk_db(), "fz", "%d:%16s%lld%8b%f", TIMER_SAVE_NEVER, nullptr);
    if (t != nullptr) {
        List<TableRow>* rows = table_selectWhere(t, nullptr, nullptr);
        for (auto* n = rows != nullptr ? rows->head : nullptr; n != nullptr; n = n->next)
            (void)tableRow_int64(n->item, 2);
        if (rows != nullptr) list_destroy(rows);
        table_destroy(t);
    }
    std::remove(path.c_str());
    std::remove((path + ".tmp").c_str());
    return 0;
}
