// libFuzzer target of the frame decoder: bytes from a peer, cut into reads of varying sizes.
//
// The first input byte chooses the read size; the rest is the stream. Every frame the decoder
// completes must respect the payload bound, and a fault must end the stream. As a second
// property, the stream's bytes taken as a payload must survive encode -> decode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/connection/frame.h"
#include "framework/connection/session_crypto.h"

namespace {

using sk::fw::BlockCipher;
using sk::fw::FrameDecoder;

const sk::fw::FrameMask kMask =
    *sk::fw::parse_frame_mask("5a3c0f96e1d2b4877e11c3a9405f6d2b98e7c6a5b4139d2f");

BlockCipher& cipher() {
    static BlockCipher c = [] {
        sk::fw::X25519Key key{};
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
        return *BlockCipher::create(key);
    }();
    return c;
}

void decode_stream(const uint8_t* data, size_t size, size_t chunk) {
    FrameDecoder d(kMask, &cipher());
    size_t pos = 0;
    while (pos < size) {
        const size_t n = std::min(chunk, size - pos);
        size_t used = 0;
        const auto st = d.feed({data + pos, n}, &used);
        pos += used;
        if (st == FrameDecoder::Status::kMalformed) {
            if (!d.want().empty()) std::abort();
            return;
        }
        if (st == FrameDecoder::Status::kComplete) {
            if (d.payload_size() > sk::fw::kMaxPayloadSize) std::abort();
            auto payload = d.take_payload();
            if (payload[d.payload_size()] != 0) std::abort();
            d.next();
        }
    }
}

void round_trip(const uint8_t* data, size_t size, size_t chunk) {
    size = std::min(size, sk::fw::kMaxPayloadSize);
    std::vector<uint8_t> frame;
    if (!sk::fw::frame_encode(kMask, cipher(), {'8', '8'}, 42, {data, size}, &frame)) std::abort();
    FrameDecoder d(kMask, &cipher());
    size_t pos = 0;
    FrameDecoder::Status st = FrameDecoder::Status::kNeedMore;
    while (pos < frame.size() && st == FrameDecoder::Status::kNeedMore) {
        size_t used = 0;
        st = d.feed({frame.data() + pos, std::min(chunk, frame.size() - pos)}, &used);
        pos += used;
    }
    if (st != FrameDecoder::Status::kComplete || pos != frame.size()) std::abort();
    if (d.payload_size() != size || d.sender_handle() != 42 || d.type()[0] != '8') std::abort();
    if (size > 0 && std::memcmp(d.payload().data(), data, size) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = static_cast<size_t>(data[0]) + 1;
    decode_stream(data + 1, size - 1, chunk);
    round_trip(data + 1, size - 1, chunk);
    return 0;
}
