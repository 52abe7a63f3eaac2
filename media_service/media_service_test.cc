/*
 * Tests the local HTTP service's pure parts through their public functions: Range parsing, answer
 * header blocks, content decryption checked against a reference encryption, key parsing, the media
 * center's UDP packet and its delivery on the loopback, the users file with its per-install key
 * and migration, the request guard, and the network-test verdict. Most tests are tables of cases
 * run in a loop, with the case attached to each failure message so a failing row can be found. The
 * users-file tests share a fixture that makes a per-process temporary directory and removes it
 * afterwards. The UDP test binds the media center's port itself and skips when that port is taken.
 */
#include "media_service/media_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portability/pt_file.h"

namespace {

// Accepted headers with the start each must yield; the last row checks the largest value that
// still fits in int64_t.
TEST(HttpRange, ParsesTheStartOfAByteRange) {
    struct Case {
        const char* header;
        int64_t start;
    } cases[] = {
        {.header = "bytes=0-", .start = 0},
        {.header = "bytes=1000-", .start = 1000},
        {.header = "bytes=1000-4999", .start = 1000},
        {.header = " bytes= 77 - 80 ", .start = 77},
        {.header = "Bytes=5-", .start = 5},
        {.header = "bytes=9223372036854775807-", .start = INT64_MAX},
    };
    for (const Case& c : cases) {
        const auto r = sk_http_parseRangeStart(c.header);
        ASSERT_TRUE(r.has_value()) << c.header;
        EXPECT_EQ(*r, c.start) << c.header;
    }
    // Rejected forms: no number, suffix ranges, a missing dash, other units, an end before the
    // start, several ranges, signs, overflow, trailing characters after either number, and a blank
    // instead of '='.
    const char* rejected[] = {
        "",
        "bytes=",
        "bytes=-500",
        "bytes=abc-",
        "bytes=5",
        "items=0-",
        "bytes=10-5",
        "bytes=0-1,5-6",
        "bytes=+5-",
        "bytes=-5-",
        "bytes=99999999999999999999-",
        "bytes=1x-",
        "bytes=1-x",
        "bytes 0-100",
    };
    for (const char* h : rejected) EXPECT_FALSE(sk_http_parseRangeStart(h).has_value()) << h;
}

// Three shapes of header block: 206 adds Content-Range with an inclusive end (1000 + 4000 - 1 =
// 4999), 200 has no Content-Range, and 404 has neither Content-Range nor Cache-Control.
TEST(HttpResponse, HeaderBlocksCarryTheFixedFields) {
    EXPECT_EQ(sk_http_responseHeader(206, "application/octet-stream", 1000, 4000, 5000),
              "HTTP/1.1 206 Partial content\r\n"
              "Content-Range: bytes 1000-4999/5000\r\n"
              "Content-Type: application/octet-stream\r\n"
              "Content-Length: 4000\r\n"
              "Accept-Ranges: bytes\r\n"
              "Connection: close\r\n"
              "Cache-Control: no-cache\r\n\r\n");
    EXPECT_EQ(sk_http_responseHeader(200, "text/plain", 0, 2, 2),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
              "Accept-Ranges: bytes\r\nConnection: close\r\nCache-Control: no-cache\r\n\r\n");
    EXPECT_EQ(sk_http_responseHeader(404, "video/x-ms-asf", 0, 0, 0),
              "HTTP/1.1 404 File not found\r\nContent-Type: video/x-ms-asf\r\n"
              "Content-Length: 0\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n");
}

// Encrypts content the way packed content is: 1600-byte units, each AES-256-CBC from a zero IV,
// the tail of a short last unit beyond its whole blocks in the clear.
std::vector<uint8_t> encrypt_content(const std::vector<uint8_t>& plain,
                                     const std::vector<uint8_t>& key) {
    // The output starts as a copy of the plain bytes, so the bytes past the whole blocks of a
    // short last unit stay in the clear.
    std::vector<uint8_t> out = plain;
    for (std::size_t at = 0; at < out.size(); at += 1600) {
        // Only whole 16-byte blocks are encrypted: for 165007 bytes, the last unit starts at
        // 164800 and holds 207 bytes, of which 207 / 16 * 16 = 192 are encrypted and 15 stay
        // clear.
        const std::size_t whole = std::min<std::size_t>(1600, out.size() - at) / 16 * 16;
        // A unit shorter than one block has nothing to encrypt and is left as it is.
        if (whole == 0) continue;
        // A fresh context for each unit restarts the CBC chain from the zero IV, so each unit
        // decrypts without the unit before it.
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
        const uint8_t iv[16] = {};
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv);
        // With padding off, the encrypted unit is exactly as long as its plain bytes, and no final
        // step is called.
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        int len = 0;
        // Reads from the plain copy and writes to the same offset of the output, so unit positions
        // match in both buffers.
        EVP_EncryptUpdate(ctx.get(), out.data() + at, &len, plain.data() + at,
                          static_cast<int>(whole));
    }
    return out;
}

TEST(HttpDecrypt, WindowsOnUnitBoundariesDecryptToThePlainContent) {
    const auto key =
        sk_http_parseKey("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    ASSERT_TRUE(key.has_value());
    struct Case {
        int64_t size;  // of the content
        int64_t start, length;
    } cases[] = {
        {.size = 165007, .start = 0, .length = kHttpWindowSize},
        {.size = 165007, .start = 1600, .length = 3200},
        {.size = 165007, .start = 3200, .length = 1600 * 3},
        // The last, short unit: whole blocks decrypted, the tail as stored.
        {.size = 165007, .start = 1600 * 103, .length = 165007 - 1600 * 103},
        {.size = 165007, .start = 0, .length = 165007},
        // A last unit shorter than a block is stored in the clear.
        {.size = 1600 * 3 + 10, .start = 1600, .length = 1600 * 2 + 10},
        {.size = 1600 * 3 + 10, .start = 1600 * 3, .length = 10},
        {.size = 16, .start = 0, .length = 16},
    };
    // Each case builds patterned content, where i * 7 + i / 300 varies from unit to unit. It
    // encrypts the content, cuts the window out of the encrypted bytes, and decrypts the window
    // knowing only its start.
    for (const Case& c : cases) {
        std::vector<uint8_t> plain(static_cast<std::size_t>(c.size));
        for (std::size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<uint8_t>(i * 7 + i / 300);
        const std::vector<uint8_t> sealed = encrypt_content(plain, *key);
        // Guards against encryption that changed nothing, which would let the comparison below
        // pass without any decryption.
        ASSERT_NE(sealed, plain);
        std::vector<uint8_t> w(sealed.begin() + c.start, sealed.begin() + c.start + c.length);
        ASSERT_TRUE(sk_http_decryptWindow(*key, c.start, w)) << c.size << " " << c.start;
        EXPECT_TRUE(std::equal(w.begin(), w.end(), plain.begin() + c.start))
            << c.size << " " << c.start;
    }
    // The two refusals: a start of 100 is not on a 1600-byte boundary, and a 16-byte key is not
    // the 32 bytes required.
    std::vector<uint8_t> w(16);
    EXPECT_FALSE(sk_http_decryptWindow(*key, 100, w));
    EXPECT_FALSE(sk_http_decryptWindow(std::vector<uint8_t>(16), 0, w));
}

// Exactly 64 hex digits: 63 digits is too short, 'g' and '+' are not hex digits, and the empty
// string is refused.
TEST(HttpKey, SixtyFourHexDigitsOnly) {
    EXPECT_TRUE(sk_http_parseKey(std::string(64, 'a')).has_value());
    EXPECT_FALSE(sk_http_parseKey(std::string(63, 'a')).has_value());
    EXPECT_FALSE(sk_http_parseKey(std::string(62, 'a') + "g0").has_value());
    EXPECT_FALSE(sk_http_parseKey(std::string(62, 'a') + "+1").has_value());
    EXPECT_FALSE(sk_http_parseKey("").has_value());
}

// The expected datagram: "XBMC", then 2, 0, 0x00, 0x0A, zeros up to byte 16, then 0 and 21 at
// offsets 16 and 17, zeros up to byte 32, then the payload. The 21 is the payload's length: the
// leading 1, the 19 command characters and the trailing zero.
TEST(HttpXbmc, ActionPacketLayout) {
    const std::vector<uint8_t> p = sk_http_xbmcPacket("ActivateWindow(545)");
    std::vector<uint8_t> expected = {'X', 'B', 'M', 'C', 2, 0, 0x00, 0x0A};
    expected.resize(16, 0);
    expected.push_back(0);
    expected.push_back(19 + 2);
    expected.resize(32, 0);
    expected.push_back(1);
    for (char ch : std::string("ActivateWindow(545)")) expected.push_back(static_cast<uint8_t>(ch));
    expected.push_back(0);
    EXPECT_EQ(p, expected);
}

// Listens on the loopback at the media center's port to catch what the service sends there; skips
// rather than fails when another process holds the port.
TEST(HttpXbmc, CommandArrivesAsOneDatagramOnTheLoopback) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kHttpXbmcPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        GTEST_SKIP() << "port 9777 is in use";
    }
    // Waits at most 5 s for one datagram; a timeout or a failed recv gives an empty vector, so the
    // comparison fails instead of the test hanging.
    auto next = [&] {
        pollfd pf{s, POLLIN, 0};
        uint8_t buf[256];
        if (poll(&pf, 1, 5000) != 1) return std::vector<uint8_t>{};
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        return std::vector<uint8_t>(buf, buf + std::max<ssize_t>(n, 0));
    };
    ASSERT_EQ(sk_http_sendXbmc("ReplaceWindow(667)"), 0);
    EXPECT_EQ(next(), sk_http_xbmcPacket("ReplaceWindow(667)"));
    // A level-1 log line reaches the user as the error pop-up.
    sk_http_showErrorPopup("any message");
    // The pop-up carries the fixed error text, whatever message the log line had.
    EXPECT_EQ(next(), sk_http_xbmcPacket("RunScript(special://home/scripts/errorpopup.py,Falcrin "
                                         "Error. Problem with connection to Falcrin network.)"));
    close(s);
}

// Each comma of the text becomes a blank, so ", " turns into two blanks. Only the comma after the
// script path remains, as the argument separator.
TEST(HttpXbmc, ErrorPopupArgumentsHaveNoCommas) {
    EXPECT_EQ(sk_http_errorPopupCommand("a,b, c"),
              "RunScript(special://home/scripts/errorpopup.py,a b  c)");
}

// The directory is named by process id so concurrent test processes do not share it. TearDown
// removes it with everything the tests wrote.
class HttpUsersFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("sk_http_users_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
    // A valid 32-byte key for the users-file tests.
    std::vector<uint8_t> key_ = std::vector<uint8_t>(32, 0x5a);
};

// The third user has ':' in its name, so the writer skips it and two users come back.
TEST_F(HttpUsersFile, RoundTripsThroughAPrivateEncryptedFile) {
    const std::vector<sk_http_user> users = {
        {.name = "anna", .id = "17", .password = "s3cret", .saved = true},
        {.name = "bo", .id = "18", .password = "", .saved = false},
        {.name = "bad:name", .id = "19", .password = "x", .saved = true},  // cannot be stored
    };
    const std::string path = (dir_ / "userfile.txt").string();
    ASSERT_TRUE(sk_http_saveUsers(path, users, key_));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The sealed file is a whole number of 16-byte blocks, because the text is zero-padded before
    // sealing.
    EXPECT_EQ(st.st_size % 16, 0);
    // Writing goes through a temporary file, which must be gone once the save succeeds.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    std::string raw(static_cast<std::size_t>(st.st_size), '\0');
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(raw.data(), 1, raw.size(), f), raw.size());
    std::fclose(f);
    // The password must not appear in the file's raw bytes.
    EXPECT_EQ(raw.find("s3cret"), std::string::npos);

    const auto back = sk_http_loadUsers(path, key_);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].name, "anna");
    EXPECT_EQ(back[0].id, "17");
    EXPECT_EQ(back[0].password, "s3cret");
    EXPECT_TRUE(back[0].saved);
    EXPECT_EQ(back[1].name, "bo");
    EXPECT_FALSE(back[1].saved);
    // Another key reads no users; a missing file reads none.
    EXPECT_TRUE(sk_http_loadUsers(path, std::vector<uint8_t>(32, 1)).empty());
    EXPECT_TRUE(sk_http_loadUsers((dir_ / "none").string(), key_).empty());
}

TEST_F(HttpUsersFile, EachInstallMakesItsKeyOnceAndOldFilesAreRewritten) {
    const std::string key_path = (dir_ / "userfile.key").string();
    const auto key = sk_http_installKey(key_path);
    ASSERT_TRUE(key);
    struct stat st {};
    ASSERT_EQ(stat(key_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second call reads the existing key file instead of making a new key.
    EXPECT_EQ(sk_http_installKey(key_path), key);
    const auto other = sk_http_installKey((dir_ / "other.key").string());
    ASSERT_TRUE(other);
    // Another path gets its own random key.
    EXPECT_NE(*other, *key);
    // A damaged key file is left alone: replacing it would lose the users.
    const std::string damaged = (dir_ / "damaged.key").string();
    ASSERT_TRUE(sk::pt::write_file_atomic(damaged, std::string_view("zz\n")));
    EXPECT_FALSE(sk_http_installKey(damaged));
    EXPECT_EQ(sk::pt::read_file(damaged), "zz\n");

    // A file written under the key all installs shared is read once and rewritten.
    const std::string path = (dir_ / "userfile.txt").string();
    // The fixture's key plays the key every install used to share.
    const std::vector<uint8_t>& legacy = key_;
    ASSERT_TRUE(sk_http_saveUsers(
        path, {{.name = "anna", .id = "17", .password = "pw", .saved = true}}, legacy));
    bool rewritten = false;
    auto users = sk_http_loadUsersMigrating(path, *key, legacy, &rewritten);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].password, "pw");
    EXPECT_TRUE(rewritten);
    // After migration the file no longer opens under the old key, which shows it was rewritten
    // under the install key.
    EXPECT_TRUE(sk_http_loadUsers(path, legacy).empty());
    // The second load opens directly under the install key, so nothing is rewritten.
    users = sk_http_loadUsersMigrating(path, *key, legacy, &rewritten);
    EXPECT_EQ(users.size(), 1u);
    EXPECT_FALSE(rewritten);
    // Under neither key: no users, and the file stays as it is.
    const std::string before = *sk::pt::read_file(path);
    EXPECT_TRUE(sk_http_loadUsersMigrating(path, *other, legacy, &rewritten).empty());
    EXPECT_FALSE(rewritten);
    EXPECT_EQ(sk::pt::read_file(path), before);
}

// Valid texts are line-shaped and padded to a block: "a:1:p:1\n" is 8 bytes plus 8 zeros, and two
// lines of 11 and 9 bytes plus 12 zeros make 32. Invalid are 24 zeros (a whole block of padding),
// a saved flag of 2, a control byte in place of the line break or inside a field, three fields,
// and 16 bytes with no line break.
TEST(HttpUsersText, ValidTextsAndWhatAnotherKeyMakesOfThem) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {std::string("a:1:p:1\n") + std::string(8, '\0'), true},
        {"ab:12:pw:0\nbo:13::1\n" + std::string(12, '\0'), true},
        {std::string("a:1:p:1\n") + std::string(24, '\0'), false},  // a whole block of padding
        {std::string("a:1:p:2\n") + std::string(8, '\0'), false},
        {std::string("a:1:p:1\x01") + std::string(8, '\0'), false},
        {std::string("a:1\x02:1\n") + std::string(8, '\0'), false},
        {std::string("a:1:1\n") + std::string(10, '\0'), false},
        {std::string(16, 'x'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(sk_http_usersTextValid(c.text), c.valid) << c.text;
}

TEST(HttpGuard, OnlyTheLocalPlayerDrivesTheService) {
    using S = std::optional<std::string_view>;
    struct Case {
        const char* name;
        std::string_view path;
        S host, origin, site;
        bool allowed;
    };
    const S none;
    const Case cases[] = {
        {"media center", "/watch/c-1", "127.0.0.1:50726", none, none, true},
        {"media center on the node's address", "/list/", "127.0.21.3:50726", none, none, true},
        {"manager's test", "/test/start", "127.0.0.1:50726", none, none, true},
        {"dashboard page", "/api/overview.json", "127.0.21.3:50726", none, "same-origin", true},
        {"dashboard on a LAN address of the node", "/", "192.168.1.5:50726", none, "none", true},
        {"localhost without a port", "/falcrin/users", "localhost", none, none, true},
        {"localhost, another case and port", "/stats/", "LocalHost.:8080", none, none, true},
        {"IPv6 loopback", "/watch/c-1", "[::1]:50726", none, none, true},
        {"same-origin login", "/falcrin/login", "127.0.0.1:50726", "http://127.0.0.1:50726",
         "same-origin", true},
        {"a local page on another port reads statistics", "/stats/", "localhost:50726",
         "http://localhost:8080", "same-site", true},
        {"no Host", "/test/status", none, none, none, false},
        {"empty Host", "/test/status", "", none, none, false},
        {"a foreign name", "/tvod/order", "attacker.example", "http://attacker.example", none,
         false},
        {"a rebound name", "/watch/c-1", "attacker.example:50726", none, none, false},
        {"a loopback-looking name", "/watch/c-1", "127.0.0.1.attacker.example", none, none, false},
        {"a short address form", "/watch/c-1", "127.1:50726", none, none, false},
        {"an address of another machine", "/watch/c-1", "10.0.0.9:50726", none, none, false},
        {"a broken port", "/watch/c-1", "127.0.0.1:http", none, none, false},
        {"a foreign origin", "/watch/c-1", "127.0.0.1:50726", "http://attacker.example", none,
         false},
        {"an opaque origin", "/list/", "127.0.0.1:50726", "null", none, false},
        {"cross-site", "/list/", "127.0.0.1:50726", none, "cross-site", false},
        {"login from a local page on another port", "/falcrin/login", "localhost:50726",
         "http://localhost:8080", none, false},
        {"register marked same-site", "/falcrin/register", "127.0.0.1:50726", none, "same-site",
         false},
        {"users over another scheme", "/falcrin/users", "127.0.0.1:50726",
         "https://127.0.0.1:50726", none, false},
        {"order from another local name", "/tvod/order", "127.0.0.1:50726",
         "http://localhost:50726", none, false},
    };
    auto own = [](std::string_view a) { return a == "192.168.1.5"; };
    for (const Case& c : cases) {
        EXPECT_EQ(sk_http_requestAllowed({c.host, c.origin, c.site}, c.path, 50726, own), c.allowed)
            << c.name;
    }
}

// One user gives an 8-byte line padded with 8 zeros to 16. In parsing, lines with fewer than four
// fields or an empty name are dropped; a missing final line break and extra fields are tolerated.
TEST(HttpUsersText, PaddedLinesAndTolerantParse) {
    const std::string t =
        sk_http_usersText({{.name = "a", .id = "1", .password = "p", .saved = true}});
    EXPECT_EQ(t, std::string("a:1:p:1\n") + std::string(8, '\0'));
    struct Case {
        const char* text;
        std::size_t users;
    } cases[] = {{"a:1:p:1\nb:2::0\n", 2}, {"a:1:p\n", 0}, {":1:p:1\n", 0},
                 {"a:1:p:1", 1},           {"\n\n", 0},    {"a:1:p:1:extra\n", 1}};
    for (const Case& c : cases) EXPECT_EQ(sk_http_parseUsers(c.text).size(), c.users) << c.text;
}

// 50 MiB in 100 s is about 4.19 Mbit/s and passes; 40 MiB is about 3.36 Mbit/s and fails. Zero
// bytes in zero seconds fails rather than dividing by zero.
TEST(HttpTestPoll, VerdictAtThreeAndAHalfMegabits) {
    EXPECT_STREQ(sk_http_pollVerdict(50ull << 20, 100), "OK");
    EXPECT_STREQ(sk_http_pollVerdict(40ull << 20, 100), "NOT_OK");
    EXPECT_STREQ(sk_http_pollVerdict(0, 0), "NOT_OK");
}

}  // namespace
