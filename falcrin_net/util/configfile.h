// Configuration: the built-in document and the user's config.xml.
//
// Both documents have the shape <config><module><key final="0|1">value</key></module></config>.
// The built-in (or deployment) document declares every key; the user file may override the keys
// the built-in document does not mark final="1". Lookups after configFile_init() take no lock.
#pragma once

#include <cstdint>
#include <string>

// --- Set-up (before configFile_init)
// The user file; default: "config.xml" beside the executable.
void configFile_setUserPath(const std::string& path);
// A deployment document that replaces the built-in document as a whole; default: none.
void configFile_setDeploymentPath(const std::string& path);

// 0, or -1 when the built-in (or deployment) document cannot be parsed. A missing or malformed
// user file is reported on standard error and the node goes on with the built-in values.
int configFile_init();

// Test seam: initialise from texts instead of files (an empty user text means no user file).
int configFile_initFromStrings(const std::string& builtin, const std::string& user);
// Back to the uninitialised state.
void configFile_reset();

// The compiled-in document.
const char* configFile_builtinDocument();

// --- Lookups: 0 and the value, or -1 with `out` untouched.
int configFile_getString(const char* module, const char* key, std::string* out);
int configFile_getInt(const char* module, const char* key, int32_t* out);
int configFile_getInt64(const char* module, const char* key, int64_t* out);
int configFile_getDouble(const char* module, const char* key, double* out);
