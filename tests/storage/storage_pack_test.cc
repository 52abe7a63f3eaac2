// skyrel-pack fills a store that passes its own start-up check; the content read back through
// the store (and decrypted by the documented unit rule when a key was given) is the source.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "falcrin_net/sliceLayout/sliceLayout.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/configfile.h"
#include "tests/storage/store_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace sk::storage_test;

// The packing tool is taken from the build directory.
const std::string kPack = std::string(SK_BINARY_DIR) + "/skyrel-pack";
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Decrypts the 1600-byte units of a content (whole 16-byte blocks; a short tail's last bytes
// are in the clear).
std::vector<uint8_t> decrypt(std::vector<uint8_t> data) {
    // These key bytes must equal the key skyrel-pack read from the key file, or decrypt(enc)
    // cannot match the source.
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    const uint8_t iv[16] = {};
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                   EVP_CIPHER_CTX_free);
    for (size_t at = 0; at < data.size(); at += 1600) {
        // A unit is cut down to whole 16-byte blocks. For the last unit of the 3300007-byte
        // source, 3300007 - 2062*1600 = 807, so 800 bytes are decrypted and 7 stay as stored.
        int len = static_cast<int>(std::min<size_t>(1600, data.size() - at) / 16 * 16), out = 0;
        // A tail shorter than 16 bytes has no whole block and is left alone.
        if (len == 0) break;
        // Re-initialising for each unit restarts CBC from the zero IV, so every unit decrypts
        // independently of the one before.
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv);
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        // Decryption is in place and without padding; the output length is not used.
        EVP_DecryptUpdate(ctx.get(), data.data() + at, &out, data.data() + at, len);
    }
    return data;
}

class PackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("sk_pack_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        // An odd size leaves a short last slice. At 1000000 bytes per slice there are three full
        // slices plus a 300007-byte remainder.
        source_.resize(3300007);
        uint32_t x = 1;
        // The source is pseudo-random bytes from a fixed-seed linear congruential generator,
        // taking its top byte, so every run packs the same data.
        for (auto& b : source_) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
        std::ofstream(media(), std::ios::binary)
            .write(reinterpret_cast<const char*>(source_.data()),
                   static_cast<long>(source_.size()));
        std::ofstream(root_ / "key") << kKeyHex << "\n";
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string media() const { return (root_ / "movie.ts").string(); }
    // The tool is run with the given arguments and waited for, and its output is kept in output_
    // for messages. The result is the exit status, or -1 if the tool did not exit normally.
    int pack(std::vector<std::string> args) {
        args.insert(args.begin(), kPack);
        Child c(args);
        int rc = c.finish();
        output_ = c.text();
        return rc;
    }
    // The content of `crid` read back through the store, slice by slice, by its info slice.
    std::vector<uint8_t> read_back(const std::string& crid) {
        // Slice 0 is the info slice; its layout gives the geometry of every content slice.
        const int64_t info_size = sk_storage_getSize(crid.c_str(), 0);
        std::vector<uint8_t> info_slice = load_all(crid, 0, info_size);
        auto info = sliceLayout_readInfo(info_slice);
        if (!info) return {};
        // Entry 0 of the geometry belongs to the info slice, which is why the loop below starts at
        // 1.
        auto geo = sliceLayout_geometry(
            *info, get_uint64_FromHeaderField(info_slice.data(), kFieldContentSize));
        if (!geo) return {};
        std::vector<uint8_t> content;
        for (size_t s = 1; s < geo->size(); ++s) {
            const SliceGeometry& g = (*geo)[s];
            // Each payload must begin exactly where the content read so far ends, so the slices
            // cover the content without gaps or overlap.
            EXPECT_EQ(g.content_offset, content.size());
            std::vector<uint8_t> part(g.payload_size);
            // Only the payload is loaded: the read starts after the slice header and takes
            // payload_size bytes.
            EXPECT_EQ(
                sk_storage_load(crid.c_str(), static_cast<int>(s), static_cast<int>(g.header_size),
                                static_cast<int>(g.payload_size), part.data()),
                0);
            content.insert(content.end(), part.begin(), part.end());
        }
        return content;
    }

    fs::path root_;
    std::vector<uint8_t> source_;
    std::string output_;
};

TEST_F(PackTest, PackedStoreChecksOutAndReadsBack) {
    const std::string plain = crid(41), secret = crid(42), many = crid(43);
    const std::string store = root_.string();
    ASSERT_EQ(pack({"--crid", plain, "--store", store, "--slice-size", "1000000", media()}), 0)
        << output_;
    EXPECT_NE(output_.find("3300007 bytes in 4 slices"), std::string::npos) << output_;
    // Packing the same CRID again, without --replace, exits with 2.
    EXPECT_EQ(pack({"--crid", plain, "--store", store, media()}), 2) << "exists already";
    ASSERT_EQ(pack({"--crid", secret, "--store", store, "--key-file", (root_ / "key").string(),
                    "--pull", media()}),
              0)
        << output_;
    // More slices than 11 bits can number: 2201.
    ASSERT_EQ(pack({"--crid", many, "--store", store, "--slice-size", "1500", media()}), 0)
        << output_;

    for (int start = 0; start < 2; ++start) {  // the second start checks what the first left
        // skyrel-pack took the store root as the database root too: open the store the same way.
        ASSERT_EQ(
            configFile_initFromStrings(
                "<config><sk_storage><root final=\"0\">" + store + "</root><dbroot final=\"0\">" +
                    store + "</dbroot><size final=\"0\">64</size></sk_storage></config>",
                ""),
            0);
        ASSERT_EQ(sk_storage_init_function(), 0);
        // The info slice 0 plus the four content slices.
        for (int s = 0; s <= 4; ++s) {
            EXPECT_EQ(sk_storage_isComplete(plain.c_str(), s), 1) << s;
            EXPECT_EQ(sk_storage_verifyChecksum(plain.c_str(), s, 1, 1), 0) << s;
        }
        // Slice 4 holds the 300007-byte remainder plus 1024 bytes.
        EXPECT_EQ(sk_storage_getSize(plain.c_str(), 4), 1024 + 300007);
        EXPECT_EQ(read_back(plain), source_);
        // The key-file content must differ from the source as stored and match it only after
        // decrypt.
        std::vector<uint8_t> enc = read_back(secret);
        EXPECT_NE(enc, source_);
        EXPECT_EQ(decrypt(enc), source_);
        // The last of the 2201 slices is checked directly.
        EXPECT_EQ(sk_storage_verifyChecksum(many.c_str(), 2201, 1, 1), 0);
        EXPECT_EQ(read_back(many), source_);
        sFileStat st{};
        ASSERT_EQ(sk_storage_stat(secret.c_str(), 1, &st), 0);
        // --pull gives the stored files the pull class.
        EXPECT_EQ(st.fileClass, SK_STORAGE_CLASS_PULL);
        sk_storage_stop_function();
        configFile_reset();
    }
}

TEST_F(PackTest, Arguments) {
    // --help exits with 0, and its text must name each option checked below.
    EXPECT_EQ(pack({"--help"}), 0);
    for (const char* opt :
         {"--slice-size", "--key-file", "--ratio", "--pull", "--replace", "--dbroot"})
        EXPECT_NE(output_.find(opt), std::string::npos) << opt;
    const std::string store = root_.string();
    // Each of these exits with 1: no CRID, no store, a CRID without numbers, slice sizes of 0 and
    // 16776192, ratio 19, an unknown --key option, and no media file.
    const std::vector<std::vector<std::string>> bad = {
        {"--store", store, media()},
        {"--crid", crid(1), media()},
        {"--crid", "no-numbers", "--store", store, media()},
        {"--crid", crid(1), "--store", store, "--slice-size", "0", media()},
        {"--crid", crid(1), "--store", store, "--slice-size", "16776192", media()},
        {"--crid", crid(1), "--store", store, "--ratio", "19", media()},
        {"--crid", crid(1), "--store", store, "--key", "abc", media()},
        {"--crid", crid(1), "--store", store},
    };
    for (const auto& args : bad) EXPECT_EQ(pack(args), 1) << args[0] << " " << args.back();
    // 3300007 / 800 rounds up to 4126 slices. This is refused with 2, not with the usage code 1.
    EXPECT_EQ(pack({"--crid", crid(1), "--store", store, "--slice-size", "800", media()}), 2)
        << "4126 slices: more than a store can number";
}

}  // namespace
