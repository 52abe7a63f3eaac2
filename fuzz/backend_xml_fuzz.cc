// Feeds arbitrary bytes to every parser of backend answers.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "falcrin_net/api/sk_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    // Results are discarded; only a crash or a sanitizer report shows a fault.
    sk_backend_parseLogin(body);
    sk_backend_parseAuth(body);
    sk_backend_parsePreMovie(body);
    sk_backend_parseOrder(body);
    std::vector<std::string> crids;
    sk_backend_parseContentList(body, &crids);
    // The same bytes are given as all four arguments.
    sk_backend_describeSystem(body, body, body, body);
    return 0;
}
