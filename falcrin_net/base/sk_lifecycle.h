// The node's lifecycle registry: the start functions of its modules.
//
// A module registers its start function from its init function; the node's main function runs the
// list once the node's network identity is settled (at once for a node that needs no discovery,
// else when discovery answers). The list sits below every module so that registering needs no
// knowledge of the code that runs it.
#pragma once

// Start functions: run once the node's network identity is settled, in registration order.
using sk_fw_start_function = int (*)();
// A null function is ignored.
void sk_fw_registerStartFunction(sk_fw_start_function fn);
void sk_fw_runStartFunctions();
// Empties the list: each run of the node's modules (sk_main(), or a test's) starts from none.
void sk_fw_forgetStartFunctions();
