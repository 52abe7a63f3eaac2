// The blacklist: content withdrawn from the network.
//
// A buddy server keeps the withdrawn CRIDs in sk_blacklist_table ("%136s:%lld": CRID, the node
// clock's seconds when it was listed). It learns of a withdrawal through DO_BLACKLIST_REQUEST,
// which only peers that proved a server role may send (the message table's rule), and lists a
// CRID only when it parses. Entries that do not are neither handed out nor applied. Every regular
// node asks the first buddy server of its alive list for the list once a minute and deletes every
// listed content item it holds, together with any push job for it. The module entries are declared
// in sk_push.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "falcrin_net/base/sk_handle.h"

// --- Constants
inline constexpr const char* kBlacklistTable = "sk_blacklist_table";
inline constexpr int kBlacklistTimerMs = 60000;
inline constexpr int kBlacklistRetries = 3;

// --- Handlers (registered by sk_push_startBlacklist)
void blacklist_handleDoRequest(sk_handle_t msg, sk_handle_t conn);
void blacklist_handleGetRequest(sk_handle_t msg, sk_handle_t conn);
// Deletes what a GET_BLACKLIST_RESPONSE lists: whole CRID fields only, the rest ignored.
void blacklist_applyList(std::span<const uint8_t> payload);
// The blacklist timer's work: asks the first buddy server for the list (regular nodes only).
void blacklist_requestList();

// --- Queries
std::vector<std::string> blacklist_crids();

// --- Test seam
// Replaces the removal of a CRID's push job (default: sk_push_removePushJob); nullptr restores.
void blacklist_setRemovePushJobForTest(int (*remove)(const char* crid));
