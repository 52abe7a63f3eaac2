/*
 * Keeps two parsed XML documents in one process-wide state created on first use: a built-in (or
 * deployment) document and an optional user document. It answers module/key lookups from them.
 * configFile_init or configFile_initFromStrings fills the documents and sets the initialised flag.
 * Every getter goes through lookup, which refuses to work before that, and then through
 * S_getConfigContent, which takes the user text only where the built-in key exists, has text and
 * is not final. The numeric getters convert the chosen text without ever failing, so a found key
 * always yields 0 and a number.
 */
#include "falcrin_net/util/configfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <pugixml.hpp>

#include "falcrin_net/base/sk_runflag.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/log/log_config.h"
#include "falcrin_net/log/util_log.h"
#include "portability/pt_file.h"

namespace {

// Parsed once at start, read-only afterwards: lookups take no lock.
struct ConfigState {
    // Set by configFile_setUserPath; when empty, configFile_init uses config.xml beside the
    // executable.
    std::string user_path;
    // When non-empty, configFile_init loads the built-in document from this file instead of the
    // compiled-in text.
    std::string deployment_path;
    pugi::xml_document builtin;
    pugi::xml_document user;
    // Set only after the user document parsed; S_getConfigContent looks at the user document only
    // while this is true.
    bool has_user = false;
    // Set only by finish_init once the built-in document parsed; lookup stops the node while it is
    // false.
    bool initialised = false;

    // The log reads its settings through the configuration; it learns how on the first use of
    // either.
    ConfigState() { sk_log_setConfigSource(configFile_getString, configFile_getInt); }
};

// Never destroyed: a UPnP discovery that stop left running still reads its settings while the
// process exits.
ConfigState& state() {
    static auto* s = new ConfigState;
    return *s;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    // A missing path and a directory both fail here, so load_file is never tried on them and they
    // get the missing-file report.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The user document: missing, unparsable or parse error are reported and the built-in values
// stay in force.
void load_user_document(ConfigState& s, const std::string& path, const std::string* text) {
    pugi::xml_parse_result result;
    if (text != nullptr) {
        // An empty text stands for no user file and gets the same message as a missing one.
        if (text->empty()) {
            std::fprintf(stderr, "configFile_init(): ezxml_parse_file() failed for file %s\n",
                         path.c_str());
            return;
        }
        result = s.user.load_string(text->c_str());
    } else {
        if (!is_regular_file(path)) {
            std::fprintf(stderr, "configFile_init(): ezxml_parse_file() failed for file %s\n",
                         path.c_str());
            return;
        }
        result = s.user.load_file(path.c_str());
    }
    if (!result) {
        std::fprintf(stderr, "configFile_init(): Config file parse error:\n%s at offset %td\n",
                     result.description(), result.offset);
        // Drops whatever tree the failed parse left behind, while has_user stays false.
        s.user.reset();
        return;
    }
    s.has_user = true;
}

int finish_init(ConfigState& s, bool builtin_ok) {
    // The user document may already be loaded at this point, but without initialised every later
    // lookup still stops the node.
    if (!builtin_ok) {
        std::fprintf(stderr,
                     "configFile_init(): ezxml_parse_file() failed for system config file\n");
        return -1;
    }
    s.initialised = true;
    return 0;
}

// The effective text of config/module/key, or nothing.
std::optional<std::string> S_getConfigContent(const char* module, const char* key) {
    ConfigState& s = state();
    // child() on a missing node yields an empty node, so a missing root, module or key all end
    // here. A key that only the user document has is never returned: sk_cc/pruneMethod gives -1 in
    // the tests.
    pugi::xml_node builtin_key = s.builtin.child("config").child(module).child(key);
    if (!builtin_key) {
        SK_LOG(sk_util_log(), kLogInfo, "Configname %s in module %s couldn't be found.", key,
               module);
        return std::nullopt;
    }
    std::string builtin_text = builtin_key.text().get();
    // An empty built-in text means no value even when the user file sets one.
    if (builtin_text.empty()) {
        SK_LOG(sk_util_log(), kLogErr, "Empty content of config %s in module %s", key, module);
        return std::nullopt;
    }
    pugi::xml_attribute final_attr = builtin_key.attribute("final");
    // Any final value other than "0", even an empty one, pins the built-in text; a key with no
    // attribute stays overridable. Example: sk_storage/storageSize is final="1", so a user value
    // of 1 still reads 10240.
    if (final_attr && std::string_view(final_attr.value()) != "0") return builtin_text;
    if (s.has_user) {
        pugi::xml_node user_key = s.user.child("config").child(module).child(key);
        std::string user_text = user_key.text().get();
        // An empty user element such as <default_timeout/> falls back to the built-in text. Text
        // is returned untrimmed either way.
        if (user_key && !user_text.empty()) return user_text;
    }
    return builtin_text;
}

std::optional<std::string> lookup(const char* module, const char* key) {
    if (!state().initialised) {
        std::fputs(
            "Trying to call a configfile function without having initialized configfile "
            "functionality! (configFile_init())\n",
            stderr);
        sk_fw_fatalStop();
    }
    // In the test LookupBeforeInitStopsTheNode, control reaches this line after sk_fw_fatalStop();
    // the empty documents then give -1.
    if (module == nullptr || key == nullptr) return std::nullopt;
    return S_getConfigContent(module, key);
}

// Leading white space, optional sign, digits; anything after is ignored and no digits gives 0.
// Values beyond the type's range are clamped.
template <class Int>
Int to_integer(const std::string& text) {
    errno = 0;
    // strtoll already saturates at the long long range, so the checks below only narrow it.
    // "99999999999" gives INT32_MAX as int32_t but stays 99999999999 as int64_t, and "+2.5" stops
    // at the dot and gives 2.
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > std::numeric_limits<Int>::max()) return std::numeric_limits<Int>::max();
    if (v < std::numeric_limits<Int>::min()) return std::numeric_limits<Int>::min();
    return static_cast<Int>(v);
}

}  // namespace

// Read only by the next configFile_init; setting it after init changes nothing until then.
void configFile_setUserPath(const std::string& path) { state().user_path = path; }
void configFile_setDeploymentPath(const std::string& path) { state().deployment_path = path; }

int configFile_init() {
    ConfigState& s = state();
    std::string user_path =
        s.user_path.empty() ? sk::pt::executable_dir() + "config.xml" : s.user_path;
    // The user document is loaded first and its failures only print: the return value depends on
    // the built-in document alone.
    load_user_document(s, user_path, nullptr);
    bool builtin_ok = s.deployment_path.empty()
                          ? static_cast<bool>(s.builtin.load_string(configFile_builtinDocument()))
                          : static_cast<bool>(s.builtin.load_file(s.deployment_path.c_str()));
    return finish_init(s, builtin_ok);
}

int configFile_initFromStrings(const std::string& builtin, const std::string& user) {
    // Clears the earlier documents and has_user, so a user document from a previous call cannot
    // survive a failed load here.
    configFile_reset();
    ConfigState& s = state();
    // The label appears only in the error messages.
    load_user_document(s, "(test user document)", &user);
    return finish_init(s, static_cast<bool>(s.builtin.load_string(builtin.c_str())));
}

void configFile_reset() {
    ConfigState& s = state();
    // user_path and deployment_path are kept, so a later configFile_init reads the same files.
    s.builtin.reset();
    s.user.reset();
    s.has_user = false;
    s.initialised = false;
}

int configFile_getString(const char* module, const char* key, std::string* out) {
    auto v = lookup(module, key);
    // The lookup, and its fatal stop before init, happen even when out is null.
    if (!v || out == nullptr) return -1;
    *out = std::move(*v);
    return 0;
}

int configFile_getInt(const char* module, const char* key, int32_t* out) {
    auto v = lookup(module, key);
    if (!v || out == nullptr) return -1;
    *out = to_integer<int32_t>(*v);
    return 0;
}

int configFile_getInt64(const char* module, const char* key, int64_t* out) {
    auto v = lookup(module, key);
    if (!v || out == nullptr) return -1;
    *out = to_integer<int64_t>(*v);
    return 0;
}

int configFile_getDouble(const char* module, const char* key, double* out) {
    auto v = lookup(module, key);
    if (!v || out == nullptr) return -1;
    *out = std::strtod(v->c_str(), nullptr);
    return 0;
}
