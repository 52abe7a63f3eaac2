/*
 * Checks the frame codec and the session crypto against references built independently with
 * OpenSSL. reference_frame and raw_header assemble frames byte by byte from the layout, so
 * frame_encode is compared with a block-at-a-time chain, and the decoder is given headers that
 * frame_encode would refuse. Decoding tests feed concatenated streams split into pieces of many
 * sizes and check every frame's type, handle, payload and terminating zero. Every test uses the
 * same kMask and kKey, so encoder and decoder agree without any handshake. The last tests cover
 * X25519 agreement, the secrets it keeps for returning peers, and both AES engines.
 */
#include "framework/connection/frame.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "framework/connection/session_crypto.h"

namespace sk::fw {
namespace {

// Reads two hex digits per byte. An odd trailing digit is dropped because the loop needs both
// characters, and std::stoi throws on text that is not hex.
std::vector<uint8_t> from_hex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The hex must decode to at least k.size() bytes, because memcpy copies that many whatever the
// vector holds.
X25519Key key_from_hex(std::string_view hex) {
    X25519Key k{};
    const auto v = from_hex(hex);
    std::memcpy(k.data(), v.data(), k.size());
    return k;
}

// Lower-case digits, high nibble first, so the byte 0xA5 becomes "a5".
std::string to_hex(std::span<const uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// The dereference assumes the text parses: it has to be exactly 48 hex digits, as ParsesMaskText
// checks.
const FrameMask kMask = *parse_frame_mask("5a3c0f96e1d2b4877e11c3a9405f6d2b98e7c6a5b4139d2f");
const X25519Key kKey =
    key_from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// A block-at-a-time reference of the frame cipher, written straight from its definition:
// C_i = AES(P_i ^ P_{i-1}), P_{-1} = 0, over bytes 8.. of the masked frame.
std::vector<uint8_t> reference_frame(MessageType type, uint64_t handle,
                                     std::span<const uint8_t> payload) {
    // The header is filled in plain and masked afterwards: size, type, a zero field, handle,
    // version, then four zero bytes.
    std::vector<uint8_t> f(kFrameHeaderSize, 0);
    const uint32_t size = static_cast<uint32_t>(payload.size());
    // Big-endian size: a 5-byte payload gives 00 00 00 05.
    f[0] = size >> 24, f[1] = size >> 16, f[2] = size >> 8, f[3] = size;
    // The second character goes first because the type number is first + 256 × second, written
    // big-endian.
    f[4] = static_cast<uint8_t>(type[1]), f[5] = static_cast<uint8_t>(type[0]);
    for (int i = 0; i < 8; ++i) f[8 + i] = static_cast<uint8_t>(handle >> (56 - 8 * i));
    // 4066 is 0x0FE2, so bytes 18 and 19 are 0F and E2.
    f[16] = 0, f[17] = 0, f[18] = 4066 >> 8, f[19] = 4066 & 0xFF;
    for (size_t i = 0; i < kFrameHeaderSize; ++i) f[i] ^= kMask[i];
    f.insert(f.end(), payload.begin(), payload.end());
    // The header is 8 + 16 bytes, so with this padding the enciphered part from byte 8 on is
    // always a whole number of 16-byte blocks.
    f.resize(f.size() + frame_padding(payload.size()), 0);

    // ECB with padding turned off returns exactly one output block for each 16-byte update. The
    // return codes are not checked here.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, kKey.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    uint8_t prev[16] = {};
    // prev must take the plaintext of this block before EncryptUpdate overwrites f[off] with
    // ciphertext, or the next block would be chained to ciphertext.
    for (size_t off = 8; off < f.size(); off += 16) {
        uint8_t in[16];
        for (int i = 0; i < 16; ++i) in[i] = f[off + i] ^ prev[i];
        std::memcpy(prev, &f[off], 16);
        int len = 0;
        EVP_EncryptUpdate(ctx, &f[off], &len, in, 16);
    }
    EVP_CIPHER_CTX_free(ctx);
    return f;
}

// A header with chosen size and zero fields, masked and encrypted as a sender would.
std::vector<uint8_t> raw_header(uint32_t size, uint16_t zero_field) {
    // Only size, type and the zero field are set; handle and version stay zero. Only bytes 8..23,
    // the first cipher block, are encrypted, and because its chain value is zero, plain ECB of
    // that block equals the frame cipher.
    std::vector<uint8_t> h(kFrameHeaderSize, 0);
    h[0] = size >> 24, h[1] = size >> 16, h[2] = size >> 8, h[3] = size;
    h[4] = '1', h[5] = '6';
    h[6] = zero_field >> 8, h[7] = zero_field & 0xFF;
    for (size_t i = 0; i < kFrameHeaderSize; ++i) h[i] ^= kMask[i];
    auto c = BlockCipher::create(kKey);
    // A failure is recorded but the header is still returned, so the calling test goes on and
    // reports its own checks.
    EXPECT_TRUE(c->encrypt({h.data() + 8, 16}));
    return h;
}

std::vector<uint8_t> payload_of(size_t n) {
    std::vector<uint8_t> p(n);
    // Byte i is (7i + 3) mod 256, giving 03, 0A, 11, …. The pattern repeats only every 256 bytes
    // because 7 is odd, so a shifted or dropped byte shows.
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
    return p;
}

TEST(FrameTest, SizesPaddingAndReferenceCipher) {
    struct Case {
        size_t payload;
        size_t frame;
    };
    // Each frame is 24 + payload + padding: 1 gives 24 + 1 + 15 = 40, 17 gives 24 + 17 + 15 = 56,
    // 51200 needs no padding, and 65535 gets 1 byte for 65560.
    const Case cases[] = {
        {.payload = 0, .frame = 24},        {.payload = 1, .frame = 40},
        {.payload = 16, .frame = 40},       {.payload = 17, .frame = 56},
        {.payload = 51200, .frame = 51224}, {.payload = 65535, .frame = 65560},
    };
    auto cipher = BlockCipher::create(kKey);
    ASSERT_TRUE(cipher);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const auto p = payload_of(c.payload);
        std::vector<uint8_t> frame;
        // Every byte of the handle differs, so a wrong byte order in the header does not go
        // unnoticed.
        ASSERT_TRUE(frame_encode(kMask, *cipher, {'6', '1'}, 0x0102030405060708ULL, p, &frame));
        EXPECT_EQ(frame.size(), c.frame);
        EXPECT_EQ(frame, reference_frame({'6', '1'}, 0x0102030405060708ULL, p));
    }
    EXPECT_EQ(frame_padding(17), 15u);
    EXPECT_EQ(frame_padding(16), 0u);

    std::vector<uint8_t> frame;
    // 65536 is one byte over kMaxPayloadSize, so frame_encode must refuse it.
    EXPECT_FALSE(frame_encode(kMask, *cipher, {'6', '1'}, 1, payload_of(65536), &frame));
}

// The example frame of docs/protocol.md: type "62", sender handle 1, payload "hello".
TEST(FrameTest, WorkedExampleOfTheProtocolDocument) {
    auto cipher = BlockCipher::create(kKey);
    const std::string_view hello = "hello";
    std::vector<uint8_t> frame;
    ASSERT_TRUE(frame_encode(kMask, *cipher, {'6', '2'}, 1,
                             {reinterpret_cast<const uint8_t*>(hello.data()), hello.size()},
                             &frame));
    // A 5-byte payload pads to 16, giving 40 bytes (80 hex digits). Bytes 0..7 are only masked,
    // and the rest depends on kKey.
    EXPECT_EQ(to_hex(frame),
              "5a3c0f93d3e4b4871c2c5633404e970b2266ce894e22f92d"
              "801e1fde4be0862083e0bed7beed05af");
}

// Five frames are concatenated, and the stream is replayed in chunks of every size from 1 to 40
// and then every 37th size, so header and body boundaries fall at every position within the small
// frames.
TEST(FrameTest, DecodesEveryChunkSplitOfConsecutiveFrames) {
    auto enc = BlockCipher::create(kKey);
    auto dec = BlockCipher::create(kKey);
    std::vector<uint8_t> stream;
    // The last body spans several cipher calls.
    const size_t sizes[] = {0, 17, 16, 100, 20000};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::vector<uint8_t> f;
        // Frame i carries the type 'B', '0'+i and the handle i, so each completed frame can be
        // matched to its place in the stream.
        ASSERT_TRUE(frame_encode(kMask, *enc, {'B', static_cast<char>('0' + i)}, i,
                                 payload_of(sizes[i]), &f));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // The stream is 24 + 56 + 40 + 136 + 20024 = 20280 bytes, so the coarse steps still reach the
    // whole stream as a single chunk.
    for (size_t chunk = 1; chunk <= stream.size(); chunk += (chunk < 40 ? 1 : 37)) {
        SCOPED_TRACE(chunk);
        FrameDecoder d(kMask, &*dec);
        size_t pos = 0;
        size_t frames = 0;
        while (pos < stream.size()) {
            const size_t n = std::min(chunk, stream.size() - pos);
            size_t off = 0;
            // feed stops at the end of a complete frame and may take less than the chunk, so the
            // rest of the chunk is fed again after next().
            while (off < n) {
                size_t used = 0;
                auto st = d.feed({stream.data() + pos + off, n - off}, &used);
                off += used;
                ASSERT_NE(st, FrameDecoder::Status::kMalformed);
                if (st == FrameDecoder::Status::kComplete) {
                    EXPECT_EQ(d.type()[0], 'B');
                    EXPECT_EQ(d.type()[1], '0' + frames);
                    EXPECT_EQ(d.sender_handle(), frames);
                    const auto want = payload_of(sizes[frames]);
                    ASSERT_EQ(d.payload_size(), want.size());
                    EXPECT_TRUE(std::equal(want.begin(), want.end(), d.payload().begin()));
                    // The taken buffer keeps a zero after the payload. Taking it makes next()
                    // start the following frame without the old buffer.
                    auto buf = d.take_payload();
                    EXPECT_EQ(buf[want.size()], 0);
                    d.next();
                    ++frames;
                }
            }
            pos += n;
        }
        EXPECT_EQ(frames, std::size(sizes));
        // True only if the stream ended exactly on a frame boundary and no byte of a further frame
        // was consumed.
        EXPECT_TRUE(d.at_frame_start());
    }
}

// The wide engine chains inside its own pass, OpenSSL around plain ECB calls: both must put
// the same bytes on the wire and read them back, whole or in pieces of any size.
TEST(FrameTest, BothEnginesAgreeOnTheWireAndDecodeAnySplit) {
    // The sizes sit on both sides of a cipher block (15/16/17) and of the 64-byte step of the wide
    // engine (63/64/65), and include a large frame and the largest one.
    const size_t sizes[] = {0, 1, 15, 16, 17, 63, 64, 65, 1024, 51200, 65535};
    constexpr BlockCipher::Engine engines[] = {BlockCipher::Engine::kFastest,
                                               BlockCipher::Engine::kOpenSsl};
    std::vector<uint8_t> stream[2];
    for (size_t e = 0; e < 2; ++e) {
        auto c = BlockCipher::create(kKey, engines[e]);
        ASSERT_TRUE(c);
        for (size_t i = 0; i < std::size(sizes); ++i) {
            std::vector<uint8_t> f;
            ASSERT_TRUE(frame_encode(kMask, *c, {'C', static_cast<char>('a' + i)}, i,
                                     payload_of(sizes[i]), &f));
            stream[e].insert(stream[e].end(), f.begin(), f.end());
        }
    }
    // Both engines must produce identical bytes, and those bytes must match the block-at-a-time
    // reference, not only round-trip.
    ASSERT_EQ(stream[0], stream[1]);
    std::vector<uint8_t> reference;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const auto f = reference_frame({'C', static_cast<char>('a' + i)}, i, payload_of(sizes[i]));
        reference.insert(reference.end(), f.begin(), f.end());
    }
    ASSERT_EQ(stream[0], reference);

    // The fixed seed makes the random piece sizes the same on every run.
    std::mt19937 rng(4066);
    for (const auto engine : engines) {
        auto c = BlockCipher::create(kKey, engine);
        // Piece limits: the whole stream at once, and random pieces up to a few bytes, a
        // header and a half, and a few small frames.
        for (const size_t max_piece : {stream[0].size(), size_t{7}, size_t{40}, size_t{3000}}) {
            SCOPED_TRACE(testing::Message()
                         << "engine " << static_cast<int>(engine) << " pieces up to " << max_piece);
            FrameDecoder d(kMask, &*c);
            size_t pos = 0;
            size_t frames = 0;
            while (pos < stream[0].size()) {
                // Each piece is at least 1 byte, so the loop always advances, and it is cut to
                // what remains of the stream.
                const size_t n =
                    std::min<size_t>(std::uniform_int_distribution<size_t>(1, max_piece)(rng),
                                     stream[0].size() - pos);
                size_t off = 0;
                while (off < n) {
                    size_t used = 0;
                    const auto st = d.feed({stream[0].data() + pos + off, n - off}, &used);
                    off += used;
                    ASSERT_NE(st, FrameDecoder::Status::kMalformed);
                    if (st != FrameDecoder::Status::kComplete) continue;
                    ASSERT_LT(frames, std::size(sizes));
                    EXPECT_EQ(d.type()[1], 'a' + frames);
                    EXPECT_EQ(d.sender_handle(), frames);
                    const auto want = payload_of(sizes[frames]);
                    ASSERT_EQ(d.payload_size(), want.size());
                    EXPECT_TRUE(std::equal(want.begin(), want.end(), d.payload().begin()));
                    // The byte after the payload is read in place, without take_payload, because
                    // the decoder's body buffer holds payload size + 1 bytes.
                    EXPECT_EQ(d.payload().data()[want.size()], 0);
                    d.next();
                    ++frames;
                }
                pos += n;
            }
            EXPECT_EQ(frames, std::size(sizes));
        }
    }
}

// Each forged header must be refused with its own fault from the header alone, and want() must
// then offer no room for more bytes.
TEST(FrameTest, RefusesBadHeadersBeforeReadingThePayload) {
    struct Case {
        const char* name;
        uint32_t size;
        uint16_t zero;
        FrameDecoder::Fault fault;
        size_t body = 0;  // bytes that follow the header in the same input
    };
    // A 10-byte payload pads to 16, so the last case hands over the whole 40-byte frame in one
    // input and must still fail on the zero field.
    const Case cases[] = {
        {"announces 70000", 70000, 0, FrameDecoder::Fault::kTooLarge},
        {"announces 65536", 65536, 0, FrameDecoder::Fault::kTooLarge},
        {"announces 4 GiB", 0xFFFFFFFFu, 0, FrameDecoder::Fault::kTooLarge},
        {"bad zero field", 10, 1, FrameDecoder::Fault::kBadZeroField},
        {"bad zero field, whole frame at hand", 10, 1, FrameDecoder::Fault::kBadZeroField, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dec = BlockCipher::create(kKey);
        FrameDecoder d(kMask, &*dec);
        auto h = raw_header(c.size, c.zero);
        // The appended bytes are zeros. Their content does not matter because the header already
        // fails.
        h.resize(h.size() + c.body);
        size_t used = 0;
        EXPECT_EQ(d.feed(h, &used), FrameDecoder::Status::kMalformed);
        EXPECT_EQ(d.fault(), c.fault);
        EXPECT_TRUE(d.want().empty());
    }
    // The largest legal size is accepted and waits for its body, with nothing reserved for it yet.
    auto dec = BlockCipher::create(kKey);
    FrameDecoder d(kMask, &*dec);
    size_t used = 0;
    // The header announces 65535 bytes, yet nothing is reserved, and want() offers only kBodyStep
    // (16384) bytes instead of the full body.
    EXPECT_EQ(d.feed(raw_header(65535, 0), &used), FrameDecoder::Status::kNeedMore);
    EXPECT_EQ(d.reserved(), 0u);
    EXPECT_EQ(d.want().size(), FrameDecoder::kBodyStep);
}

TEST(FrameTest, BodyBufferGrowsOnlyWithTheBytesThatArrive) {
    auto enc = BlockCipher::create(kKey);
    auto dec = BlockCipher::create(kKey);
    std::vector<uint8_t> frame;
    // The largest payload gives a 65560-byte frame, offered 1000 bytes at a time.
    const auto payload = payload_of(kMaxPayloadSize);
    ASSERT_TRUE(frame_encode(kMask, *enc, {'8', '8'}, 7, payload, &frame));
    // Both ways a reader takes bytes: reads into want() and chunks handed to feed(), each of
    // 1,000 bytes, as a peer that trickles its frame would send them.
    for (const bool by_feed : {false, true}) {
        SCOPED_TRACE(by_feed ? "feed" : "want/commit");
        FrameDecoder d(kMask, &*dec);
        size_t pos = 0;
        FrameDecoder::Status st = FrameDecoder::Status::kNeedMore;
        while (st == FrameDecoder::Status::kNeedMore) {
            ASSERT_LT(pos, frame.size());
            const size_t n = std::min<size_t>(1000, frame.size() - pos);
            // With feed, pos advances by what the decoder used. With want/commit, it advances by
            // the part of the piece that fits the offered room.
            if (by_feed) {
                size_t used = 0;
                st = d.feed({frame.data() + pos, n}, &used);
                pos += used;
            } else {
                std::span<uint8_t> dst = d.want();
                const size_t k = std::min(n, dst.size());
                std::memcpy(dst.data(), frame.data() + pos, k);
                st = d.commit(k);
                pos += k;
            }
            // Never more than twice what arrived, or one step, beyond the terminating zero.
            const size_t arrived = pos > kFrameHeaderSize ? pos - kFrameHeaderSize : 0;
            // The bound is checked after every step. With 976 body bytes arrived it is 16385; with
            // 20000 it is 40001. The +1 is the terminating zero.
            EXPECT_LE(d.reserved(), std::max(2 * arrived, FrameDecoder::kBodyStep) + 1) << pos;
        }
        ASSERT_EQ(st, FrameDecoder::Status::kComplete);
        // The decoder must finish exactly at the frame's end, having taken nothing beyond it.
        EXPECT_EQ(pos, frame.size());
        ASSERT_EQ(d.payload_size(), payload.size());
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), d.payload().begin()));
    }
}

TEST(FrameTest, ParsesMaskText) {
    // Upper case is accepted. Empty text, 47 digits and a non-hex digit are refused.
    EXPECT_TRUE(parse_frame_mask("5A3C0F96E1D2B4877E11C3A9405F6D2B98E7C6A5B4139D2F"));
    EXPECT_FALSE(parse_frame_mask(""));
    EXPECT_FALSE(parse_frame_mask("5a3c0f96e1d2b4877e11c3a9405f6d2b98e7c6a5b4139d2"));
    EXPECT_FALSE(parse_frame_mask("5a3c0f96e1d2b4877e11c3a9405f6d2b98e7c6a5b4139d2g"));
}

TEST(SessionCryptoTest, KnownVectorAndAgreementBetweenTwoPairs) {
    // RFC 7748 section 6.1.
    auto alice = KeyPair::from_private(
        key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    auto bob = KeyPair::from_private(
        key_from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    ASSERT_TRUE(alice && bob);
    EXPECT_EQ(to_hex(alice->public_key()),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    auto s1 = alice->agree(bob->public_key());
    auto s2 = bob->agree(alice->public_key());
    ASSERT_TRUE(s1 && s2);
    // Each side derives the same secret from its private key and the other side's public key.
    EXPECT_EQ(*s1, *s2);
    EXPECT_EQ(to_hex(*s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

    auto a = KeyPair::generate();
    auto b = KeyPair::generate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->public_key(), b->public_key());
    EXPECT_EQ(*a->agree(b->public_key()), *b->agree(a->public_key()));

    // A low-order point would give an all-zero key: refused, also when asked again.
    EXPECT_FALSE(a->agree(X25519Key{}));
    EXPECT_FALSE(a->agree(X25519Key{}));
}

TEST(SessionCryptoTest, KeptSecretsStayRightForReturningAndManyPeers) {
    auto own = KeyPair::generate();
    ASSERT_TRUE(own);
    // More peers than secrets are kept: every answer, first or repeated, equals the peer's own
    // derivation, and different peers never get each other's secret.
    std::vector<KeyPair> peers;
    // 300 peers, more than the secrets the key pair keeps, so earlier entries must be replaced.
    for (int i = 0; i < 300; ++i) peers.push_back(*KeyPair::generate());
    // The second round asks again for peers whose secrets were kept or replaced in the first, and
    // each answer must still match.
    for (int round = 0; round < 2; ++round) {
        std::optional<X25519Key> previous;
        for (const KeyPair& p : peers) {
            auto s = own->agree(p.public_key());
            ASSERT_TRUE(s);
            ASSERT_EQ(*s, *p.agree(own->public_key()));
            // The first comparison is against nullopt. Later ones check that consecutive peers
            // never get the same secret.
            ASSERT_NE(s, previous);
            previous = s;
        }
    }
}

// Both engines on this machine: the wide one where the CPU has it, and OpenSSL forced.
constexpr BlockCipher::Engine kEngines[] = {BlockCipher::Engine::kFastest,
                                            BlockCipher::Engine::kOpenSsl};

TEST(SessionCryptoTest, BlockCipherKnownAnswerOnBothEngines) {
    // wide() is expected only for kFastest on a CPU with both VAES and AVX-512F. The forced
    // OpenSSL engine never reports it.
    const bool wide_cpu = __builtin_cpu_supports("vaes") && __builtin_cpu_supports("avx512f");
    for (const auto engine : kEngines) {
        SCOPED_TRACE(static_cast<int>(engine));
        auto c = BlockCipher::create(kKey, engine);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->wide(), engine == BlockCipher::Engine::kFastest && wide_cpu);
        // The AES-256 example vector of the standard.
        auto block = from_hex("00112233445566778899aabbccddeeff");
        ASSERT_TRUE(c->encrypt(block));
        EXPECT_EQ(to_hex(block), "8ea2b7ca516745bfeafc49904b496089");
        ASSERT_TRUE(c->decrypt(block));
        EXPECT_EQ(to_hex(block), "00112233445566778899aabbccddeeff");

        // Spans of 15 and 17 bytes are not whole blocks and are refused. An empty span succeeds.
        std::vector<uint8_t> partial(17);
        EXPECT_FALSE(c->encrypt({partial.data(), 15}));
        EXPECT_FALSE(c->decrypt(partial));
        EXPECT_TRUE(c->encrypt({partial.data(), 0}));
    }
}

TEST(SessionCryptoTest, BlockCipherMatchesOpenSslForEverySizeAndPlacement) {
    std::mt19937_64 rng(20261213);
    auto fill = [&](std::span<uint8_t> out) {
        for (auto& b : out) b = static_cast<uint8_t>(rng());
    };
    // Sizes around the wide loop's 256-byte turn and 64-byte step, and frame-sized buffers.
    for (const size_t size : {16, 32, 48, 64, 240, 256, 1024, 1040, 51200, 65552}) {
        X25519Key key{};
        fill(key);
        std::vector<uint8_t> plain(size);
        fill(plain);
        std::vector<uint8_t> cipher(size);
        // One OpenSSL ECB pass without padding gives the expected ciphertext for this size and
        // random key.
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr), 1);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, cipher.data(), &len, plain.data(), static_cast<int>(size)),
                  1);
        EVP_CIPHER_CTX_free(ctx);

        for (const auto engine : kEngines) {
            auto c = BlockCipher::create(key, engine);
            ASSERT_TRUE(c);
            // Offsets 0..3 put the buffers at every alignment the wide loads can meet.
            for (size_t offset = 0; offset < 4; ++offset) {
                SCOPED_TRACE(testing::Message()
                             << "size " << size << " engine " << static_cast<int>(engine)
                             << " offset " << offset);
                std::vector<uint8_t> buf(size + offset);
                const std::span<uint8_t> in(buf.data() + offset, size);
                std::memcpy(in.data(), plain.data(), size);
                ASSERT_TRUE(c->encrypt(in));
                ASSERT_TRUE(std::equal(in.begin(), in.end(), cipher.begin()));

                // The output sits at 3 − offset, so the destination's alignment moves opposite to
                // the source's: offset 0 writes at 3, and offset 3 writes at 0. Decryption into a
                // separate buffer is checked, then in place.
                std::vector<uint8_t> out(size + 3 - offset);
                ASSERT_TRUE(c->decrypt(std::span<const uint8_t>(in), out.data() + 3 - offset));
                ASSERT_TRUE(std::equal(plain.begin(), plain.end(), out.begin() + 3 - offset));
                ASSERT_TRUE(c->decrypt(in));
                ASSERT_TRUE(std::equal(in.begin(), in.end(), plain.begin()));
            }
        }
    }
}

}  // namespace
}  // namespace sk::fw
