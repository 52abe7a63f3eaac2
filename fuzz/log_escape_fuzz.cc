// The escaping of control characters in log messages, which quote text that peers and clients
// chose. Whatever the message and the room for it, the result stays in the room and holds no
// control character but tabs and trailing line feeds; when nothing was cut, each control
// character became exactly one four-character escape.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "falcrin_net/log/log_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first byte sets the room; the rest, up to a zero byte, is the message.
    const size_t room = 1 + data[0] * 4;
    std::string message(reinterpret_cast<const char*>(data + 1), size - 1);
    message = message.substr(0, message.find('\0'));
    if (message.size() >= room) message.resize(room - 1);
    // A terminated string as the logger hands it over; the rest of the room is filled with a
    // byte the result must not take in.
    std::vector<char> buf(room, '\x7f');
    std::memcpy(buf.data(), message.data(), message.size());
    buf[message.size()] = '\0';
    bool cut = false;
    const size_t n = sk_log_escapeControls(buf.data(), message.size(), room, &cut);
    if (n >= room || buf[n] != '\0' || std::strlen(buf.data()) != n) __builtin_trap();
    size_t body = n;
    while (body > 0 && buf[body - 1] == '\n') --body;
    for (size_t i = 0; i < body; ++i) {
        const auto c = static_cast<unsigned char>(buf[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) __builtin_trap();
    }
    if (!cut) {
        size_t controls = 0;
        size_t text = message.size();
        while (text > 0 && message[text - 1] == '\n') --text;
        for (size_t i = 0; i < text; ++i) {
            const auto c = static_cast<unsigned char>(message[i]);
            controls += (c < 0x20 && c != '\t') || c == 0x7f ? 1 : 0;
        }
        if (n != message.size() + 3 * controls) __builtin_trap();
    }
    return 0;
}
