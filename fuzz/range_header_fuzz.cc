// Range header of a movie request: the text comes from whatever connects to the local HTTP
// service. The parser must read only the given bytes, and any start it returns must be one the
// header wrote, so that the answer's lengths stay consistent.
#include <cstdint>
#include <string>
#include <string_view>

#include "media_service/media_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input: reading past it is caught by the sanitizer.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto start = sk_http_parseRangeStart(std::string_view(text.data(), text.size()));
    if (start) {
        if (*start < 0) __builtin_trap();
        if (text.find(std::to_string(*start)) == std::string::npos) __builtin_trap();
        const int64_t total = *start + 1;
        const std::string header =
            sk_http_responseHeader(206, "application/octet-stream", *start, 1, total);
        if (header.find("Content-Range: bytes ") == std::string::npos) __builtin_trap();
    }
    return 0;
}
