// Feeds arbitrary bytes to the index file parser, then produces the text of what was accepted
// and parses that again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "falcrin_net/balance/indexfile.h"

namespace {
int no_closeness(const sk_nodeid_t*) { return -1; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    balance_setClosenessSource(no_closeness);
    const std::string text(reinterpret_cast<const char*>(data), size);
    IndexFilePtr f(indexfile_parse(text.data(), static_cast<int>(text.size()),
                                   "c-000000001-b000001-fuzz", 1700000000));
    if (!f) return 0;
    int length = 0;
    const char* again = indexfile_getAsciiAbsolute(f.get(), &length);
    IndexFilePtr g(indexfile_parse(again, length, "c-000000001-b000001-fuzz", 1700000000));
    if (!g || indexfile_countPresent(g.get()) != std::min(indexfile_countPresent(f.get()), 42))
        __builtin_trap();
    return 0;
}
