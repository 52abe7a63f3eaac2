// The node program `falcrin`.
#include "windows_service/service_host.h"

int main(int argc, char** argv) { return falcrin_main(argc, argv); }
