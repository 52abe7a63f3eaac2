// Compiled with the storage layer's include tree: the store may include its own headers and
// those of the layers below it.
#include "falcrin_net/storage/sk_storage_rn.h"
#include "framework/connection/connection.h"
#include "portability/pt_file.h"
