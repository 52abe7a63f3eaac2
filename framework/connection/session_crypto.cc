/*
 * Implements the X25519 key pair and the AES-256-ECB block cipher on OpenSSL's EVP interface, with
 * a second path that runs the rounds on expanded round keys from the aes namespace. KeyPair clamps
 * a private key, loads it as an EVP key and reads back its public half. agree looks in a cache of
 * derived secrets before deriving a new one. BlockCipher::create picks the path once, either round
 * keys or a pair of EVP contexts, and every encrypt and decrypt call then dispatches on whether
 * keys_ is set.
 */
#include "framework/connection/session_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

#include "framework/connection/aes_ecb_internal.h"
#include "portability/pt_random.h"

namespace sk::fw {

void EvpCipherCtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }
void EvpPkeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }
void AesRoundKeysFree::operator()(aes::RoundKeys* keys) const {
    OPENSSL_cleanse(keys, sizeof *keys);
    delete keys;
}

namespace {

// Clears the low three bits, clears the top bit and sets the bit below it. For example, a first
// byte of 0xFF becomes 0xF8 and a last byte of 0x00 becomes 0x40.
void clamp(X25519Key& k) {
    k[0] &= 0xF8;
    k[31] &= 0x7F;
    k[31] |= 0x40;
}

// The cipher, looked up once: a lookup by name per connection costs more than its key set-up.
const EVP_CIPHER* aes_256_ecb() {
    static const std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
        EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr), &EVP_CIPHER_free);
    // Falls back to the built-in cipher object when the fetch fails, so a failed lookup does not
    // make every context set-up fail.
    return cipher ? cipher.get() : EVP_aes_256_ecb();
}

std::unique_ptr<evp_cipher_ctx_st, EvpCipherCtxFree> make_ctx(const X25519Key& key, int enc) {
    std::unique_ptr<evp_cipher_ctx_st, EvpCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    // ECB takes no IV, so null is passed; both directions are made from the same 32-byte key.
    if (EVP_CipherInit_ex(ctx.get(), aes_256_ecb(), nullptr, key.data(), nullptr, enc) != 1)
        return nullptr;
    // The codec always hands whole blocks; padding would add a block to every call.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return ctx;
}

// OpenSSL takes int lengths; frames are far below INT_MAX, but benchmarks may pass more.
bool run(evp_cipher_ctx_st* ctx, const uint8_t* in, uint8_t* out, size_t size, bool enc) {
    // With padding off, a trailing partial block would be held inside the context rather than
    // written, so such sizes are refused before any call.
    if (size % kAesBlockSize != 0) return false;
    size_t done = 0;
    while (done < size) {
        // Chunks of 2^30 bytes keep each count within int. That is a multiple of 16, so every
        // chunk stays whole blocks; 3 GiB runs as three calls.
        const size_t chunk = std::min<size_t>(size - done, size_t{1} << 30);
        int out_len = 0;
        const int n = static_cast<int>(chunk);
        const int ok = enc ? EVP_EncryptUpdate(ctx, out + done, &out_len, in + done, n)
                           : EVP_DecryptUpdate(ctx, out + done, &out_len, in + done, n);
        // Without padding, each call must emit exactly its input. A shortfall counts as failure,
        // and `out` may then be partly written.
        if (ok != 1 || static_cast<size_t>(out_len) != chunk) return false;
        done += chunk;
    }
    return true;
}

}  // namespace

std::optional<KeyPair> KeyPair::generate() {
    X25519Key priv{};
    if (!sk::pt::random_bytes(priv)) return std::nullopt;
    return from_private(priv);
}

std::optional<KeyPair> KeyPair::from_private(const X25519Key& private_key) {
    X25519Key clamped = private_key;
    clamp(clamped);
    KeyPair kp;
    kp.key_.reset(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, clamped.data(), clamped.size()));
    if (!kp.key_) return std::nullopt;
    // len is in-out: the buffer size goes in and the written size comes out. Any size other than
    // 32 is treated as failure.
    size_t len = kp.public_.size();
    if (EVP_PKEY_get_raw_public_key(kp.key_.get(), kp.public_.data(), &len) != 1 ||
        len != kp.public_.size())
        return std::nullopt;
    return kp;
}

// The derivation runs outside the lock. Two threads meeting a new peer at once may both derive,
// and emplace then keeps the first entry; both get the same secret.
std::optional<X25519Key> KeyPair::agree(const X25519Key& peer_public) const {
    {
        sk::pt::MutexLock lock(secrets_->mutex);
        auto it = secrets_->byPeer.find(peer_public);
        if (it != secrets_->byPeer.end()) return it->second;
    }
    auto secret = derive(peer_public);
    if (!secret) return std::nullopt;
    sk::pt::MutexLock lock(secrets_->mutex);
    // The entry dropped is the one with the smallest peer key in map order, not the oldest.
    if (secrets_->byPeer.size() >= Secrets::kMax) secrets_->byPeer.erase(secrets_->byPeer.begin());
    secrets_->byPeer.emplace(peer_public, *secret);
    return secret;
}

std::optional<X25519Key> KeyPair::derive(const X25519Key& peer_public) const {
    std::unique_ptr<evp_pkey_st, EvpPkeyFree> peer(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
    if (!peer) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key_.get(), nullptr), &EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return std::nullopt;
    X25519Key secret{};
    size_t len = secret.size();
    // OpenSSL refuses a derivation whose result is all zeros (low-order peer key).
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size())
        return std::nullopt;
    return secret;
}

std::optional<BlockCipher> BlockCipher::create(const X25519Key& key, Engine engine) {
    BlockCipher c;
    // The round-key path needs no OpenSSL context and has no failure return here.
    if (engine == Engine::kFastest && aes::wide_aes_available()) {
        c.keys_.reset(new aes::RoundKeys);
        aes::expand_key(key.data(), c.keys_.get());
        return c;
    }
    c.enc_ = make_ctx(key, 1);
    c.dec_ = make_ctx(key, 0);
    // If either context is missing, the whole cipher fails; the one that was made is freed along
    // with c.
    if (!c.enc_ || !c.dec_) return std::nullopt;
    return c;
}

bool BlockCipher::encrypt(std::span<uint8_t> data) {
    // run checks the block multiple itself.
    if (!keys_) return run(enc_.get(), data.data(), data.data(), data.size(), true);
    if (data.size() % kAesBlockSize != 0) return false;
    aes::encrypt_blocks(*keys_, data.data(), data.data(), data.size() / kAesBlockSize);
    return true;
}
bool BlockCipher::decrypt(std::span<uint8_t> data) { return decrypt(data, data.data()); }
bool BlockCipher::decrypt(std::span<const uint8_t> in, uint8_t* out) {
    if (!keys_) return run(dec_.get(), in.data(), out, in.size(), false);
    if (in.size() % kAesBlockSize != 0) return false;
    aes::decrypt_blocks(*keys_, in.data(), out, in.size() / kAesBlockSize);
    return true;
}

bool BlockCipher::encrypt_chained(std::span<const uint8_t, kAesBlockSize> lead,
                                  std::span<const uint8_t> in, uint8_t* out) {
    // On the OpenSSL path, callers get false and must do the chaining around encrypt.
    if (!keys_) return false;
    aes::encrypt_chained(*keys_, lead.data(), in.data(), in.size(), out);
    return true;
}
bool BlockCipher::decrypt_chained(std::span<const uint8_t> in, uint8_t* out,
                                  std::span<uint8_t, kAesBlockSize> chain) {
    if (!keys_ || in.size() % kAesBlockSize != 0) return false;
    aes::decrypt_chained(*keys_, in.data(), out, in.size() / kAesBlockSize, chain.data());
    return true;
}

}  // namespace sk::fw
