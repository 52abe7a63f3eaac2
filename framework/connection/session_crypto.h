// Key agreement and the block cipher of a connection.
//
// Every node holds one X25519 key pair for the life of the process; on each connection both sides
// exchange their 32-byte public keys and derive the same 32-byte secret, which is the AES-256 key
// of both directions. The frame codec (frame.h) needs only whole-buffer AES in ECB mode: the
// chaining of frames depends on plaintext alone and is done by the codec around these calls, or,
// on the wide path, by the cipher in the same pass as the rounds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "portability/pt_thread.h"

// OpenSSL types, kept out of the includers.
struct evp_cipher_ctx_st;
struct evp_pkey_st;

namespace sk::fw {

namespace aes {
struct RoundKeys;
}

inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kAesBlockSize = 16;
using X25519Key = std::array<uint8_t, kX25519KeySize>;

struct EvpCipherCtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
};
struct EvpPkeyFree {
    void operator()(evp_pkey_st* key) const;
};
// Wipes the round keys before their memory is released.
struct AesRoundKeysFree {
    void operator()(aes::RoundKeys* keys) const;
};

// The node's key pair. The private key is 32 bytes from the CSPRNG, clamped as X25519 requires.
class KeyPair {
  public:
    // nullopt when the random source or the key set-up fails.
    static std::optional<KeyPair> generate();
    // From a given private key (clamped here); for tests and fixed vectors.
    static std::optional<KeyPair> from_private(const X25519Key& private_key);

    const X25519Key& public_key() const { return public_; }

    // X25519(own private key, peer's public key). nullopt when the peer's key is unusable (for
    // example a low-order point, which would give an all-zero secret). Peers keep their key pair
    // for the life of their process and connect again and again: the secrets of up to 256 peers
    // are kept (thread-safe; when full, one is dropped for the newcomer), so a returning peer
    // costs no new derivation.
    std::optional<X25519Key> agree(const X25519Key& peer_public) const;

  private:
    KeyPair() = default;
    std::optional<X25519Key> derive(const X25519Key& peer_public) const;

    struct Secrets {
        static constexpr std::size_t kMax = 256;
        sk::pt::Mutex mutex;
        std::map<X25519Key, X25519Key> byPeer GUARDED_BY(mutex);
    };

    std::unique_ptr<evp_pkey_st, EvpPkeyFree> key_;
    X25519Key public_{};
    std::shared_ptr<Secrets> secrets_ = std::make_shared<Secrets>();
};

// AES-256 in ECB mode under one session key, one schedule per direction. The round keys are
// wiped when the cipher is destroyed or assigned a new one.
class BlockCipher {
  public:
    // Who runs the rounds. kFastest: the CPU's AES instructions on 512-bit registers where the
    // CPU has them (VAES and AVX-512), OpenSSL otherwise. kOpenSsl: OpenSSL always (lets tests
    // check both paths on one machine).
    enum class Engine { kFastest, kOpenSsl };

    // nullopt when OpenSSL refuses the key set-up.
    static std::optional<BlockCipher> create(const X25519Key& key,
                                             Engine engine = Engine::kFastest);

    // Encrypt or decrypt `data` in place; its size must be a whole number of blocks.
    // False when the size is not a whole number of blocks or OpenSSL reports an error.
    bool encrypt(std::span<uint8_t> data);
    bool decrypt(std::span<uint8_t> data);
    // Decrypts `in` into `out` (in.size() bytes; the ranges must not overlap): a copy for free.
    bool decrypt(std::span<const uint8_t> in, uint8_t* out);

    // True when the rounds run on the CPU's wide AES instructions rather than OpenSSL.
    bool wide() const { return keys_ != nullptr; }

    // The frame chaining in the same pass as the rounds, on the wide path only (false
    // elsewhere, and for sizes that are not whole blocks where blocks are asked for).
    // Encrypts the block `lead` as it is, then `in` (its last block zero-padded), each block
    // XORed with the plaintext block before it, `lead` before the first; `out` receives
    // 16 + 16 * ceil(in.size() / 16) bytes and does not overlap `in`.
    bool encrypt_chained(std::span<const uint8_t, kAesBlockSize> lead, std::span<const uint8_t> in,
                         uint8_t* out);
    // Decrypts `in` into `out` (the same address or no overlap) and XORs each block with the
    // plaintext block before it, `chain` before the first; `chain` receives the last one.
    bool decrypt_chained(std::span<const uint8_t> in, uint8_t* out,
                         std::span<uint8_t, kAesBlockSize> chain);

  private:
    BlockCipher() = default;

    // Set on the wide path; the two OpenSSL contexts otherwise.
    std::unique_ptr<aes::RoundKeys, AesRoundKeysFree> keys_;
    std::unique_ptr<evp_cipher_ctx_st, EvpCipherCtxFree> enc_;
    std::unique_ptr<evp_cipher_ctx_st, EvpCipherCtxFree> dec_;
};

}  // namespace sk::fw
