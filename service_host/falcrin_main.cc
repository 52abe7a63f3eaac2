// The node program `falcrin`.
#include "falcrin_net/api/sk_backend_internal.h"
#include "service_host/service_host.h"

int main(int argc, char** argv) {
    // Before any other thread runs (a missing library is logged by the first request).
    sk_backend_loadLibrary();
    return falcrin_main(argc, argv);
}
