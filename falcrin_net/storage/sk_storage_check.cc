/*
 * Answers slice-check requests. `sk_storage_checkSlice` parses the CRID field and a five-digit
 * slice number, verifies the stored slice, builds the reply and shreds a slice whose checksum
 * failed. The handler takes the payload from the message, sends the reply as "G4" on the same
 * connection, and sends nothing for a malformed request.
 */
#include "falcrin_net/storage/sk_storage_check.h"

#include <cstring>

#include "falcrin_net/storage/sk_storage_internal.h"
#include "falcrin_net/util/crid_util.h"
#include "falcrin_net/util/wire_field.h"
#include "framework/connection/connection.h"
#include "framework/connection/message.h"

using sk::storage::log;

namespace {
constexpr const char* kCheckRequest = "G3";
constexpr const char* kCheckResponse = "G4";
constexpr int kSliceDigits = 5;
}  // namespace

std::optional<std::string> sk_storage_checkSlice(std::span<const uint8_t> payload) {
    // The 141 bytes cover the CRID field plus the five digits that are read next.
    if (payload.size() < static_cast<size_t>(kCheckSliceRequestMin)) {
        SK_LOG(log(), kLogWarning, "check slice request payload too short");
        return std::nullopt;
    }
    const char* text = reinterpret_cast<const char*>(payload.data());
    const std::string crid(*wireField_getCrid(payload));
    int slice = 0;
    // The digits are read as exact decimal, so "00042" gives 42 and the largest slice is 99999.
    for (int i = 0; i < kSliceDigits; ++i) {
        char ch = text[CRIDSIZE + i];
        if (ch < '0' || ch > '9') {
            SK_LOG(log(), kLogWarning, "check slice request payload too short");
            return std::nullopt;
        }
        slice = slice * 10 + (ch - '0');
    }
    SK_LOG(log(), kLogInfo, "Received a check slice request for crid %s, slice %i", crid.c_str(),
           slice);
    // Without the header digest the payload is still checked against the slice's own digest:
    // "1" vouches for a copy that was checked, never for one that could not be. A slice that is
    // not held is answered "0" and, having nothing to shred, left at that.
    uint8_t digest[16];
    const bool with_header = sk_storage_getHeaderChecksum(crid.c_str(), slice, digest) == 0;
    if (!with_header) SK_LOG(log(), kLogErr, "Failed getting header checksum");
    const int rc = sk_storage_verifyChecksum(crid.c_str(), slice, with_header ? 1 : 0, 1);
    // Only SK_STORAGE_OK counts as good; every other result, including a slice that is not held,
    // answers '0'.
    const char answer = rc == SK_STORAGE_OK ? '1' : '0';
    // The CRID in its whole field, as in every other answer: 142 bytes.
    std::string reply(CRIDSIZE, '\0');
    // The reply starts as CRIDSIZE NUL bytes, so a shorter CRID stays NUL-padded to the full
    // field.
    wireField_putCrid(std::span(reply), crid);
    char tail[16];
    // Slice 42 answered good appends "000421", which is 6 bytes; a 16-byte buffer holds that plus
    // the NUL.
    const int n = std::snprintf(tail, sizeof tail, "%05i%c", slice, answer);
    reply.append(tail, static_cast<size_t>(n));
    // Only a checksum failure shreds the slice. The reply is already built and is returned even
    // when shredding fails.
    if (rc == SK_STORAGE_ERROR_CHECKSUM && sk_storage_shred(crid.c_str(), slice) != SK_STORAGE_OK)
        SK_LOG(log(), kLogErr, "Failed shredding corrupted slice");
    return reply;
}

void sk_storage_handleCheckSliceRequest(sk_handle_t msg, sk_handle_t conn) {
    const uint8_t* payload = sk_fw_message_getPayload(msg);
    if (payload == nullptr) {
        SK_LOG(log(), kLogWarning, "NULL payload in file check request");
        return;
    }
    std::optional<std::string> reply = sk_storage_checkSlice(
        std::span(payload, static_cast<size_t>(sk_fw_message_getPayloadSize(msg))));
    if (!reply) return;
    const std::string& r = *reply;
    // The last 6 bytes are the five slice digits and the answer, and %.*s prints the CRID part up
    // to its first NUL.
    SK_LOG(log(), kLogInfo, "Sending response crid %.*s, slice %.5s answer %c",
           static_cast<int>(r.size() - 6), r.c_str(), r.c_str() + r.size() - 6, r.back());
    sk_handle_t response = sk_fw_message_create(kCheckResponse, r.data(),
                                                static_cast<int>(r.size()), nullptr, nullptr);
    // A failed create or send is only logged; the request gets no other answer.
    if (response == kInvalidHandle || sk_fw_connection_sendMessage(conn, response) != 0)
        SK_LOG(log(), kLogErr, "Error sending message");
}

void sk_storage_registerCheckHandler() {
    sk_fw_setRequestHandler(kCheckRequest, sk_storage_handleCheckSliceRequest);
}
