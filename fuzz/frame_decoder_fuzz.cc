// libFuzzer target of the frame decoder: bytes from a peer, cut into reads of varying sizes.
//
// The first input byte chooses the read size; the rest is used three ways: as raw bytes off the
// wire; as plaintext headers and bodies that are masked and encrypted as a sender would (so the
// decoder meets every size and zero-field value the input names, and streams cut anywhere); and
// as a payload that must survive encode -> decode unchanged. Every frame the decoder completes
// must respect the payload bound, and a fault must end the stream.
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

// Plaintext frames from the input: 24 header bytes as given (size and zero field included), then
// as many body bytes as the header announces (cut short when the input ends), masked and
// encrypted with the frame chain.
std::vector<uint8_t> craft_stream(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    size_t pos = 0;
    while (pos < size) {
        uint8_t plain[sk::fw::kFrameHeaderSize] = {};
        const size_t h = std::min(sizeof plain, size - pos);
        std::memcpy(plain, data + pos, h);
        pos += h;
        const uint64_t announced = static_cast<uint64_t>(plain[0]) << 24 |
                                   static_cast<uint64_t>(plain[1]) << 16 |
                                   static_cast<uint64_t>(plain[2]) << 8 | plain[3];
        for (size_t i = 0; i < sizeof plain; ++i) plain[i] ^= kMask[i];
        const size_t body =
            std::min<uint64_t>(announced + sk::fw::frame_padding(announced), size - pos);
        std::vector<uint8_t> region(16 + (body + 15) / 16 * 16, 0);
        std::memcpy(region.data(), plain + 8, 16);
        if (body > 0) std::memcpy(region.data() + 16, data + pos, body);
        pos += body;
        for (size_t i = region.size() / 16; i-- > 1;)
            for (size_t k = 0; k < 16; ++k) region[16 * i + k] ^= region[16 * (i - 1) + k];
        cipher().encrypt(region);
        out.insert(out.end(), plain, plain + 8);
        out.insert(out.end(), region.begin(), region.begin() + 16 + body);
    }
    return out;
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
    const auto crafted = craft_stream(data + 1, size - 1);
    decode_stream(crafted.data(), crafted.size(), chunk);
    round_trip(data + 1, size - 1, chunk);
    return 0;
}
