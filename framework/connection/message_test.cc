/*
 * Exercises the message module through its public calls: size limits and payload copying on
 * create, handle numbering, the request–response pairing seen inside a response handler, and
 * replacement of request handlers. The tests share the module's global table. Only the first test
 * loads the configuration and runs sk_fw_message_init_function, and the later tests create
 * messages in that same state. Each test destroys the messages it creates.
 */
#include "framework/connection/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "falcrin_net/util/configfile.h"

namespace {

TEST(MessageTest, CreateCopiesPayloadAndChecksSize) {
    configFile_initFromStrings(configFile_builtinDocument(), "");
    sk_fw_message_init_function();
    struct Case {
        int size;
        bool ok;
    };
    // The cases bracket both limits: -1 and 65536 must be refused, while 0, a small size and
    // exactly kMessageMaxPayload must succeed.
    const Case cases[] = {{-1, false}, {0, true}, {5, true}, {65535, true}, {65536, false}};
    // The buffer holds 65536 bytes, so even the refused 65536 case points at enough readable data.
    std::vector<uint8_t> data(65536, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const sk_handle_t h = sk_fw_message_create("6T", data.data(), c.size, nullptr, nullptr);
        ASSERT_EQ(h != kInvalidHandle, c.ok);
        if (!c.ok) continue;
        EXPECT_STREQ(sk_fw_message_getType(h), "6T");
        EXPECT_EQ(sk_fw_message_getPayloadSize(h), c.size);
        // Index c.size is one past the payload, which is the zero byte the header promises. For
        // size 0 it is the only byte.
        EXPECT_EQ(sk_fw_message_getPayload(h)[c.size], 0);  // terminator outside the payload
        sk_fw_message_destroy(h);
        EXPECT_EQ(sk_fw_message_isValid(h), 0);
    }
    // Unknown handles: getters fail, destroy changes nothing.
    EXPECT_EQ(sk_fw_message_getType(kInvalidHandle), nullptr);
    // Handle 0 is used as a handle no live message has.
    EXPECT_EQ(sk_fw_message_getPayload(0), nullptr);
    EXPECT_EQ(sk_fw_message_getPayloadSize(0), -1);
    sk_fw_message_destroy(0);
}

TEST(MessageTest, HandlesIncreaseAndAreNotReused) {
    const sk_handle_t a = sk_fw_message_create("01", nullptr, 0, nullptr, nullptr);
    sk_fw_message_destroy(a);
    const sk_handle_t b = sk_fw_message_create("01", nullptr, 0, nullptr, nullptr);
    // b is created after a is destroyed, so a larger b shows that a's number was not handed out
    // again.
    EXPECT_GT(b, a);
    sk_fw_message_destroy(b);
}

sk_handle_t g_seen_request = kInvalidHandle;
std::string g_request_payload;

void on_response(sk_handle_t response, sk_handle_t /*conn*/) {
    // The pairing is only visible while the handler runs, so the handler saves it in globals for
    // the test to check afterwards.
    g_seen_request = sk_fw_message_getRequest(response);
    // "crid" has 4 payload bytes followed by the zero byte, so the payload reads as a C string.
    g_request_payload = reinterpret_cast<const char*>(sk_fw_message_getPayload(g_seen_request));
}

TEST(MessageTest, ResponseHandlerSeesItsRequest) {
    const sk_handle_t req = sk_fw_message_create("62", "crid", 4, on_response, nullptr);
    const sk_handle_t resp = sk_fw_message_create("43", "x", 1, nullptr, nullptr);
    // 7 is an arbitrary connection handle that is only passed through to on_response. The call
    // returns 0 because req still exists.
    ASSERT_EQ(sk_fw_message_responseHandler(req, resp, 7), 0);
    EXPECT_EQ(g_seen_request, req);
    EXPECT_EQ(g_request_payload, "crid");
    // Outside the handler the pairing is gone.
    EXPECT_EQ(sk_fw_message_getRequest(resp), kInvalidHandle);
    sk_fw_message_destroy(req);
    // Once the request is destroyed, the same call finds no request and returns -1.
    EXPECT_EQ(sk_fw_message_responseHandler(req, resp, 7), -1);
    sk_fw_message_destroy(resp);
}

void handler_a(sk_handle_t, sk_handle_t) {}
void handler_b(sk_handle_t, sk_handle_t) {}

TEST(MessageTest, RegisteringATypeAgainReplacesItsHandler) {
    EXPECT_EQ(sk_fw_getHandler("Z9", 0), nullptr);
    sk_fw_setRequestHandler("Z9", handler_a);
    EXPECT_EQ(sk_fw_getHandler("Z9", 0), handler_a);
    sk_fw_setRequestHandler("Z9", handler_b);
    EXPECT_EQ(sk_fw_getHandler("Z9", 0), handler_b);
    EXPECT_EQ(sk_fw_getHandler("9Z", 0), nullptr);
}

}  // namespace
