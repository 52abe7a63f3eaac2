// Host, Origin and Sec-Fetch-Site of a request to the local HTTP service: whatever connects to
// it chose them. The guard must read only the given bytes, never admit a request without a Host
// or one a browser marks cross-site, and never admit to a guarded route what it refuses elsewhere.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media_service/media_service.h"

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Three fields split at zero bytes; a field that starts with '!' is absent. Each is a copy of
    // exactly its bytes, so reading past one is caught by the sanitizer.
    std::vector<std::string> fields(3);
    size_t f = 0;
    for (size_t i = 0; i < size && f < fields.size(); ++i) {
        if (data[i] == 0)
            ++f;
        else
            fields[f] += static_cast<char>(data[i]);
    }
    auto field = [&](size_t i) -> std::optional<std::string_view> {
        if (!fields[i].empty() && fields[i][0] == '!') return std::nullopt;
        return std::string_view(fields[i]);
    };
    const sk_http_requestSource source{field(0), field(1), field(2)};
    auto own = [](std::string_view a) { return a == "192.168.1.5"; };
    const bool guarded = sk_http_requestAllowed(source, "/tvod/order", 50726, own);
    const bool plain = sk_http_requestAllowed(source, "/watch/c-1", 50726, own);
    if (guarded && !plain) __builtin_trap();
    if (plain && !source.host) __builtin_trap();
    if (plain && source.fetchSite && iequals(*source.fetchSite, "cross-site")) __builtin_trap();
    if (plain && source.host && !sk_http_isLocalHost(*source.host, own)) __builtin_trap();
    return 0;
}
