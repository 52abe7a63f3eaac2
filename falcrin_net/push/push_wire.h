// Wire fields and message codes of pushes (publish manager <-> participants) and of the
// blacklist. Every field is fixed-width text; numbers are zero-padded decimal.
#pragma once

#include "falcrin_net/util/crid_util.h"  // CRIDSIZE: the CRID field, NUL-padded

inline constexpr int SLICEIDSIZE = 5;
inline constexpr int OFFSETSIZE = 10;
inline constexpr int DATASIZESIZE = 5;
inline constexpr int SLICESIZESIZE = 10;
inline constexpr int PUSH_NODEID_SIZE = 60;  // binary node id in FEED_CLUSTER_REQUEST

// Bytes of one push data block.
inline constexpr int kPushBlockSize = 52224;

inline constexpr const char kMsgFeedClusterRequest[] = "17";
inline constexpr const char kMsgFeedClusterResponse[] = "81";
inline constexpr const char kMsgClusterDownloadStartRequest[] = "DC";
inline constexpr const char kMsgClusterDownloadStartResponse[] = "M1";
inline constexpr const char kMsgFilePushingCheckRequest[] = "02";
inline constexpr const char kMsgFilePushingCheckResponse[] = "78";
inline constexpr const char kMsgFilePushingFeedRequest[] = "75";
inline constexpr const char kMsgFilePushingFeedResponse[] = "69";
inline constexpr const char kMsgClusterDownloadUpdateRequest[] = "BE";
inline constexpr const char kMsgClusterDownloadUpdateResponse[] = "82";
inline constexpr const char kMsgPushStartRequest[] = "83";
inline constexpr const char kMsgPushStartResponse[] = "91";
inline constexpr const char kMsgDoBlacklistRequest[] = "77";
inline constexpr const char kMsgDoBlacklistResponse[] = "72";
inline constexpr const char kMsgGetBlacklistRequest[] = "74";
inline constexpr const char kMsgGetBlacklistResponse[] = "79";
