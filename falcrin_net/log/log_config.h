// Where the log reads its settings: the `log` section (console and file levels, the log file), each
// module's `loglevel` and the store's `dbroot`. The log sits below the configuration module, so
// the configuration installs its look-ups here when it is first used; until then every key reads
// as missing.
#pragma once

#include <cstdint>
#include <string>

// Both return 0 and fill `out` when the key has a value, else non-zero (configFile_getString and
// configFile_getInt have these shapes).
using sk_log_config_string_fn = int (*)(const char* module, const char* key, std::string* out);
using sk_log_config_int_fn = int (*)(const char* module, const char* key, int32_t* out);

// Any thread; the functions must stay valid for the rest of the process.
void sk_log_setConfigSource(sk_log_config_string_fn get_string, sk_log_config_int_fn get_int);
