// The push module: the participant side of pushes (every node), the publish manager (the
// sending side) and the blacklist, wired into the module chain together.
#pragma once

// --- Module entries
// Init: publish manager, participant (tables), blacklist. Start: the same three. Stop: the
// publish manager on a regular node; other nodes only log that they run none.
int sk_push_init_function();
int sk_push_start_function();
int sk_push_stop_function();

// --- Participant (feed_cluster_participant)
int sk_push_initParticipant();
int sk_push_startParticipant();
void sk_push_stopParticipant();
// Ends the push job of `crid`, if there is one (slice rows, reservation, event row). 0 or -1.
int sk_push_removePushJob(const char* crid);

// --- Publish manager (publishManager)
int sk_push_initPublishManager();
int sk_push_startPublishManager();
void sk_push_stopPublishManager();
// The publishing side's entry: a local push of a CRID the node holds (one copy over every buddy
// server, then PUSH_START_REQUEST with `nodesToUse` to each of them). 0, or a negative code.
int sk_push_startLocalPush(const char* crid, int nodesToUse);

// --- Blacklist (blacklist)
int sk_push_initBlacklist();
int sk_push_startBlacklist();
void sk_push_stopBlacklist();
// Sends DO_BLACKLIST_REQUEST for `crid` to every buddy server of the alive list. The number
// of requests sent, or -1.
int sk_push_withdraw(const char* crid);
