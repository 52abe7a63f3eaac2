// Alive-list payloads from peers: any bytes, any length. Whole 71-byte items are taken, the rest
// ignored; every named node goes through the alive list's update (own id, address 0, servers on a
// super server and all other refusals included), then through removal, the orders and the wire
// form, which must give back whole items only.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "falcrin_net/cc/alivelist.h"
#include "falcrin_net/cc/sk_cc_levels.h"
#include "falcrin_net/nodeid/nodeid.h"
#include "falcrin_net/storage/table.h"
#include "falcrin_net/util/configfile.h"
#include "framework/timer/timer.h"

namespace {

bool set_up() {
    sk_nodeid_t ss{};
    sk_nodeid_create(&ss, NODEID_NODE_TYPE_SS, 17);
    sk_nodeid_set_global_ip(&ss, 0x7f000001);
    sk_boxid_t box{};
    box.bytes[0] = 1;
    box.bytes[15] = 3;
    sk_nodeid_set_boxid(&ss, &box);
    char text[ASCII_NODEID_SIZE + 1] = {};
    sk_nodeid_b2a(&ss, text);
    configFile_initFromStrings(std::string("<config><sk_cc><maxSize>40</maxSize><superServer>") +
                                   text + "</superServer></sk_cc></config>",
                               "<config/>");
    sk_fw_timer_init_function();
    table_initDatabases("/tmp/sk_alivelist_fuzz_" + std::to_string(::getpid()));
    sk_cc_readSettings();
    sk_nodeid_t own{};
    sk_nodeid_create(&own, NODEID_NODE_TYPE_RN, 17);
    sk_nodeid_set_global_ip(&own, 0x7f000002);
    box.bytes[0] = 2;
    sk_nodeid_set_boxid(&own, &box);
    sk_nodeid_set_nodeid(&own);
    return aliveList_init() == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = set_up();
    if (!ready || size < 1) return 0;
    // The first byte picks the measured ping time (or none) for the whole payload.
    const int ping = data[0] == 0xff ? -1 : data[0] * 4;
    std::span<const uint8_t> payload(data + 1, size - 1);
    std::vector<sk_nodeid_t> ids = aliveList_parsePayload(payload);
    if (ids.size() != payload.size() / ALIVE_LIST_ITEM_LENGTH) std::abort();
    for (const sk_nodeid_t& id : ids) aliveList_update(&id, ping);
    for (size_t i = 0; i < ids.size(); i += 2) aliveList_removeNodeId(&ids[i]);
    for (int order = 0; order <= 12; ++order) {
        AliveList* list = aliveList_getWithOrder(data[0] % 5 - 1, order);
        if (list != nullptr) list_destroy(list);
    }
    std::vector<uint8_t> out;
    int n = aliveList_serialize(&out);
    if (n < 0 || n % ALIVE_LIST_ITEM_LENGTH != 0) std::abort();
    std::string text;
    aliveList_serialize_ascii(&text);
    if (aliveList_getGoodEnoughCount() < 0) std::abort();
    return 0;
}
