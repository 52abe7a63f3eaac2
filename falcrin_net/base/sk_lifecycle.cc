/*
 * Keeps the registered start functions in a function-local static vector, runs them in order, and
 * clears it between runs.
 */
#include "falcrin_net/base/sk_lifecycle.h"

#include <vector>

namespace {

std::vector<sk_fw_start_function>& start_functions() {
    static std::vector<sk_fw_start_function> list;
    return list;
}

}  // namespace

void sk_fw_registerStartFunction(sk_fw_start_function fn) {
    if (fn != nullptr) start_functions().push_back(fn);
}

void sk_fw_runStartFunctions() {
    for (sk_fw_start_function fn : start_functions()) fn();
}

void sk_fw_forgetStartFunctions() { start_functions().clear(); }
