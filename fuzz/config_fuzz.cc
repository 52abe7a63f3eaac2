// The configuration documents: the deployment document that replaces the built-in one (-D FILE)
// and the user's config.xml. Both are outside bytes to the node; whatever they hold, a key the
// deployment document marks final is never overridden by the user document, a key it does not
// declare is never found, and every reader of a structured value takes what it is given without
// reading past it.
//
// Input: with the first byte odd, the rest is a user document read against the built-in
// document; otherwise the rest is a deployment document, then a NUL, then a user document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "falcrin_net/balance/sk_balance_internal.h"
#include "falcrin_net/cc/sk_cc_levels.h"
#include "falcrin_net/log/log_client.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/util/configfile.h"
#include "framework/connection/frame.h"
#include "framework/connection/server_proof.h"

namespace {

// Every key the documents hold: the typed lookups of each, and the two rules of the documents.
void check_keys(const pugi::xml_document& deployment, const pugi::xml_document& user) {
    const pugi::xml_node root = deployment.child("config");
    for (pugi::xml_node section : root.children()) {
        // Lookups find the first section and key of a name; later namesakes are never read.
        if (section.type() != pugi::node_element || root.child(section.name()) != section) continue;
        for (pugi::xml_node key : section.children()) {
            if (key.type() != pugi::node_element || section.child(key.name()) != key) continue;
            std::string value;
            const int rc = configFile_getString(section.name(), key.name(), &value);
            const std::string_view declared = key.text().get();
            const pugi::xml_attribute final_attr = key.attribute("final");
            const bool fixed = final_attr && std::string_view(final_attr.value()) != "0";
            if (declared.empty() ? rc == 0 : rc != 0 || (fixed && value != declared)) std::abort();
            int32_t i32 = 0;
            int64_t i64 = 0;
            double d = 0;
            configFile_getInt(section.name(), key.name(), &i32);
            configFile_getInt64(section.name(), key.name(), &i64);
            configFile_getDouble(section.name(), key.name(), &d);
        }
    }
    for (pugi::xml_node section : user.child("config").children())
        for (pugi::xml_node key : section.children()) {
            if (key.type() != pugi::node_element || root.child(section.name()).child(key.name()))
                continue;
            std::string value;
            if (configFile_getString(section.name(), key.name(), &value) == 0) std::abort();
        }
}

// The readers of structured values, as the modules use them at start.
void read_values() {
    sk_cc_readSettings();
    for (int level = 0; level <= 17; ++level) {
        (void)sk_cc_getClusterSizeThreshold(level);
        (void)sk_cc_getClusterSizeUpLimit(level);
        (void)sk_cc_getMaxAliveListExchangeNumber(level);
        (void)sk_cc_getClosenessThreshold(level);
    }
    (void)sk::balance::readSettings();
    std::string text, other;
    if (configFile_getString("sk_conn", "frame_mask", &text) == 0)
        (void)sk::fw::parse_frame_mask(text);
    text.clear();
    configFile_getString("sk_conn", "operator_keys", &text);
    configFile_getString("sk_conn", "revoked_certificates", &other);
    (void)sk::fw::trust_parse(text, other, nullptr);
    sk_nodeid_t ss{};
    if (configFile_getString("sk_cc", "superServer", &text) == 0)
        (void)sk_nodeid_a2b(text.c_str(), &ss);
    for (const char* key : {"globallevel", "consolelevel", "filelevel"})
        if (configFile_getString("log", key, &text) == 0) (void)sk_log_parseLevel(text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string deployment_text = configFile_builtinDocument();
    std::string user_text = rest;
    if (data[0] % 2 == 0) {
        const size_t nul = rest.find('\0');
        deployment_text = rest.substr(0, nul);
        user_text = nul == std::string::npos ? "" : rest.substr(nul + 1);
    }
    // Read as the node reads them: up to the first NUL.
    user_text = user_text.c_str();
    if (configFile_initFromStrings(deployment_text, user_text) != 0) return 0;
    pugi::xml_document deployment;
    pugi::xml_document user;
    deployment.load_string(deployment_text.c_str());
    if (!user.load_string(user_text.c_str())) user.reset();
    check_keys(deployment, user);
    read_values();
    configFile_reset();
    return 0;
}
