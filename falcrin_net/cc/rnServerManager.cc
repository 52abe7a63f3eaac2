// The server manager of a regular node.
#include "falcrin_net/cc/rnServerManager.h"

#include <memory>
#include <new>

#include "falcrin_net/base/sk_runflag.h"
#include "falcrin_net/log/log_client.h"

namespace {

// Log handle of the server manager; own_type initialises it again on each call.
sk_log_info log_handle;

// NODEID_NODE_TYPE_* of the own node, or -1 when the own id cannot be had (fatal stop).
int own_type() {
    // Initialising here, rather than in a start function, lets both entries log before any other
    // code of this module has run.
    sk_log_initLog(&log_handle, "sk_cc");
    sk_nodeid_t own{};
    if (sk_nodeid_get_nodeid(&own) != NODEID_SUCCESS) {
        SK_LOG(&log_handle, kLogEmerg, "sk_nodeid_get_nodeid()=NODEID_FAILURE");
        sk_fw_fatalStop();
        return -1;
    }
    return sk_nodeid_get_nodetype(&own);
}

struct ListDeleter {
    void operator()(AliveList* l) const { list_destroy(l); }
};

}  // namespace

int sk_cc_rn_getCS(List<sk_nodeid_t>** out) {
    if (out == nullptr) return kServerManagerNotRegular;
    *out = nullptr;
    // own_type returns -1 after a fatal stop, which this check reports as "not regular" as well.
    if (own_type() != NODEID_NODE_TYPE_RN) return kServerManagerNotRegular;
    std::unique_ptr<AliveList, ListDeleter> rows(
        aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_BUDDY));
    List<sk_nodeid_t>* list = list_create<sk_nodeid_t>(list_deleteItem<sk_nodeid_t>);
    if (list == nullptr) return kServerManagerNoContentServer;
    if (rows) {
        for (auto* n = rows->head; n != nullptr; n = n->next) {
            auto* copy = new (std::nothrow) sk_nodeid_t(n->item->nodeId);
            // An id that cannot be copied or appended is dropped, so the list may hold fewer ids
            // than there are buddy servers.
            if (copy == nullptr || list_pushBack(list, copy) != 0) delete copy;
        }
    }
    // An empty list is never handed out: it is freed here and *out stays null.
    if (list->count == 0) {
        list_destroy(list);
        return kServerManagerNoContentServer;
    }
    *out = list;
    return kServerManagerOk;
}

int sk_cc_getBS(sk_nodeid_t** out) {
    if (out == nullptr) return kServerManagerNotRegular;
    *out = nullptr;
    int type = own_type();
    if (type < 0) return kServerManagerFatal;
    if (type != NODEID_NODE_TYPE_RN) return kServerManagerNotRegular;
    std::unique_ptr<AliveList, ListDeleter> rows(
        aliveList_getWithOrder(-1, ALIVE_LIST_ORDER_BUDDY));
    // The first buddy server in table order is the one chosen.
    if (!rows || rows->head == nullptr) return kServerManagerNoBuddyServer;
    *out = new (std::nothrow) sk_nodeid_t(rows->head->item->nodeId);
    return *out != nullptr ? kServerManagerOk : kServerManagerNoBuddyServer;
}
