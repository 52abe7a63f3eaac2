// skyrel-pack: cuts a media file into the slice files of one content item and stores them, with
// their info slice, in a content store.
//
// The files go in through the content store's own operations, so their rows, classes and names
// are exactly what a node expects to find at start. See --help and docs/formats.md.
#include <fcntl.h>
#include <getopt.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "falcrin_net/sliceLayout/slice_writer.h"
#include "falcrin_net/storage/sk_storage_rn.h"
#include "falcrin_net/util/configfile.h"
#include "falcrin_net/util/crid_util.h"
#include "falcrin_net/util/wire_field.h"
#include "falcrin_net/util/xml_text.h"
#include "portability/pt_fd.h"
#include "portability/pt_file.h"

namespace {

// Payload bytes per slice when --slice-size is not given: 1 MiB (1048576 bytes).
constexpr uint32_t kDefaultPayload = 1 << 20;
// A slice file must stay below 16 MiB: the size field of a file-check entry has 24 bits.
constexpr uint64_t kMaxSliceFile = (1u << 24) - 1;
// The numbered slices a store keeps: 1 .. kStorageMaxSlice (slice 0 is the info slice).
constexpr uint32_t kMaxSlices = kStorageMaxSlice;
// AES block size; only whole blocks of a unit are encrypted.
constexpr size_t kAesBlock = 16;
// Bytes per sk_storage_store call. For example, a 1024-byte header plus a 1 MiB payload gives
// 1049600 bytes, which go in as 20 chunks of 51200 bytes and one last chunk of 25600.
constexpr int kStoreChunk = 51200;

// Printed to standard output for --help; usage errors print only a one-line reason and point back
// to this text.
const char kUsage[] =
    "Usage: skyrel-pack [options] --crid CRID --store DIR MEDIA-FILE\n"
    "\n"
    "Cuts MEDIA-FILE into slice files of the content item CRID and stores them, with their\n"
    "info slice (slice 0), in the content store under DIR (slice files in DIR/sk_storage/, the\n"
    "\"files\" table in DBROOT/sk_sdb/files).\n"
    "\n"
    "Options:\n"
    "  --crid CRID         the content item's CRID (its numeric fields at offsets 2 and 13 name\n"
    "                      the files); required\n"
    "  --store DIR         storage root of the node (its `sk_storage/root`); required\n"
    "  --dbroot DIR        database root of the node (its `sk_storage/dbroot`); default: DIR\n"
    "  --slice-size BYTES  payload bytes per slice, default 1048576; a slice file (1024-byte\n"
    "                      header + payload) must stay below 16 MiB\n"
    "  --ratio PERCENT     content-allowed ratio written into the info section (20..100),\n"
    "                      default 100\n"
    "  --pull              store the slices as pull files (evictable); default: push files\n"
    "  --replace           remove the content's files from the store first\n"
    "  --key-file FILE     encrypt the content with the 32-byte movie key in FILE (64 hex\n"
    "                      digits); preferred over --key, which shows the key to other users\n"
    "                      of the machine\n"
    "  --key HEX           the movie key as 64 hex digits\n"
    "  --help              this text\n"
    "\n"
    "Encryption: the content is cut into 1600-byte units counted from content offset 0; each\n"
    "unit is encrypted on its own with AES-256-CBC and an all-zero IV, without padding. A short\n"
    "last unit has its whole 16-byte blocks encrypted the same way and its last (length mod 16)\n"
    "bytes left in the clear. Slice headers and the info slice are never encrypted.\n"
    "\n"
    "Exit status: 0 when every slice was stored and verifies, 1 on a usage error, 2 otherwise.\n";

// The defaults are 1 MiB payload, ratio 100 and push files; an empty key means the content is
// stored in the clear.
struct Options {
    std::string crid, store, dbroot, input;
    uint32_t payload = kDefaultPayload;
    uint32_t ratio = 100;
    int file_class = SK_STORAGE_CLASS_PUSH;
    bool replace = false;
    std::optional<std::vector<uint8_t>> key;
};

// Trailing newlines, carriage returns and spaces are stripped so that a key file ending in a
// newline still works; the rest is decoded by wireField_unhex into a 32-byte buffer, and a
// decoding failure gives no key.
std::optional<std::vector<uint8_t>> parse_key(std::string hex) {
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' '))
        hex.pop_back();
    std::vector<uint8_t> key(32);
    if (!wireField_unhex(hex, key)) return std::nullopt;
    return key;
}

// Accepts decimal only and the whole text must be consumed; errno catches overflow, and a leading
// '-' is refused because strtoull would wrap "-1" into a huge value.
std::optional<uint64_t> parse_number(const char* s) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || s[0] == '-') return std::nullopt;
    return v;
}

// Returns 1, the usage-error exit status given in the help text.
int usage_error(const char* what) {
    std::fprintf(stderr, "skyrel-pack: %s\n(see skyrel-pack --help)\n", what);
    return 1;
}

// Lets unique_ptr free the cipher context on every return path of encrypt_units, including its
// early failures.
struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Encrypts `data` in place, unit by unit. REQUIRES: `data` starts at a unit boundary.
bool encrypt_units(std::vector<uint8_t>& data, const std::vector<uint8_t>& key) {
    // The context is created once and re-initialised for every unit, so each unit restarts CBC
    // with the all-zero IV.
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    const uint8_t iv[kAesBlock] = {};
    for (size_t at = 0; at < data.size(); at += kContentCipherUnit) {
        // The length is rounded down to whole blocks. For 3300 bytes with 1600-byte units, the
        // units at 0 and 1600 are fully encrypted, and the one at 3200 has 96 of its 100 bytes
        // encrypted and 4 left in the clear; a last unit shorter than 16 bytes gives 0 and ends
        // the loop.
        size_t len = std::min(kContentCipherUnit, data.size() - at) / kAesBlock * kAesBlock;
        if (len == 0) break;
        int out = 0;
        // Padding is off and the input is whole blocks, so the output fills exactly the input
        // bytes in place and EncryptFinal adds nothing.
        if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
            EVP_EncryptUpdate(ctx.get(), data.data() + at, &out, data.data() + at,
                              static_cast<int>(len)) != 1 ||
            EVP_EncryptFinal_ex(ctx.get(), data.data() + at + out, &out) != 1)
            return false;
    }
    return true;
}

// Reads the content in order and encrypts it in units counted from content offset 0, whatever
// the slice size: bytes of a unit that runs past a slice are carried to the next one.
class ContentReader {
  public:
    // key_ refers to the optional held by the caller's Options, which must outlive the reader.
    ContentReader(int fd, uint64_t size, const std::optional<std::vector<uint8_t>>& key)
        : fd_(fd), size_(size), key_(key) {}

    bool next(size_t len, std::vector<uint8_t>* out) {
        // More is read only when the carried bytes cannot cover the request; without a key,
        // exactly the shortfall is read.
        if (carried_.size() < len) {
            uint64_t end = read_pos_ + (len - carried_.size());
            // With a key, the read end is rounded up to a unit boundary and capped at the file
            // size, so every read starts and ends on units, as encrypt_units requires.
            if (key_)
                end = std::min<uint64_t>(
                    (end + kContentCipherUnit - 1) / kContentCipherUnit * kContentCipherUnit,
                    size_);
            std::vector<uint8_t> raw(static_cast<size_t>(end - read_pos_));
            // A short read, for example from a file that shrank after its size was taken, fails
            // the whole pack.
            if (sk::pt::read_full(fd_, raw) != static_cast<long>(raw.size())) return false;
            if (key_ && !encrypt_units(raw, *key_)) return false;
            read_pos_ = end;
            carried_.insert(carried_.end(), raw.begin(), raw.end());
        }
        // Hands out the first len bytes and keeps the rest. With 1000-byte slices and 1600-byte
        // units: the first call reads 1600 and carries 600; the second reads up to 3200, holds
        // 2200 and carries 1200; the third needs no read.
        out->assign(carried_.begin(), carried_.begin() + static_cast<long>(len));
        carried_.erase(carried_.begin(), carried_.begin() + static_cast<long>(len));
        return true;
    }

  private:
    int fd_;
    uint64_t size_;
    const std::optional<std::vector<uint8_t>>& key_;
    uint64_t read_pos_ = 0;  // always a unit boundary or the end when encrypting
    // Bytes already read (and encrypted, when there is a key) that are not yet handed out.
    std::vector<uint8_t> carried_;
};

// Stores one slice file through the content store, in the chunks a node's pull would use.
bool store_slice(const Options& o, int slice, const std::vector<uint8_t>& file) {
    // The entry is created with the whole file size before any bytes are stored; creation fails
    // for a slice that is already there, and for complete or incomplete slices the message points
    // to --replace.
    int rc =
        sk_storage_create(o.crid.c_str(), slice, o.file_class, static_cast<int>(file.size()), 0);
    if (rc != SK_STORAGE_OK) {
        std::fprintf(stderr, "skyrel-pack: creating slice %d failed (%d)%s\n", slice, rc,
                     rc == SK_STORAGE_ERROR_COMPLETE || rc == SK_STORAGE_ERROR_INCOMPLETE
                         ? ": it exists, use --replace"
                         : "");
        return false;
    }
    // Stores the file at increasing offsets; the int casts hold because a slice file stays below
    // 16 MiB.
    for (size_t at = 0; at < file.size(); at += kStoreChunk) {
        int n = static_cast<int>(std::min<size_t>(kStoreChunk, file.size() - at));
        rc = sk_storage_store(o.crid.c_str(), slice, static_cast<int>(at), n, file.data() + at);
        if (rc != SK_STORAGE_OK) {
            std::fprintf(stderr, "skyrel-pack: storing slice %d failed (%d)\n", slice, rc);
            return false;
        }
    }
    return true;
}

std::optional<Options> parse_args(int argc, char** argv, int* exit_code) {
    Options o;
    // Option ids start at 1, so none of them equals the '?' that getopt_long returns for an
    // unknown option; that case reaches default.
    enum { kCrid = 1, kStore, kDbroot, kSliceSize, kRatio, kPull, kReplace, kKey, kKeyFile, kHelp };
    static const option longopts[] = {
        {"crid", required_argument, nullptr, kCrid},
        {"store", required_argument, nullptr, kStore},
        {"dbroot", required_argument, nullptr, kDbroot},
        {"slice-size", required_argument, nullptr, kSliceSize},
        {"ratio", required_argument, nullptr, kRatio},
        {"pull", no_argument, nullptr, kPull},
        {"replace", no_argument, nullptr, kReplace},
        {"key", required_argument, nullptr, kKey},
        {"key-file", required_argument, nullptr, kKeyFile},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    *exit_code = 1;
    // The empty short-option string means only the long options are recognised.
    for (int c; (c = getopt_long(argc, argv, "", longopts, nullptr)) != -1;) {
        switch (c) {
            case kCrid:
                o.crid = optarg;
                break;
            case kStore:
                o.store = optarg;
                break;
            case kDbroot:
                o.dbroot = optarg;
                break;
            case kSliceSize: {
                auto v = parse_number(optarg);
                // The header and payload together must fit kMaxSliceFile: 16777215 − 1024 =
                // 16776191, the bound named in the message.
                if (!v || *v == 0 || *v + kSliceHeaderSize > kMaxSliceFile) {
                    usage_error("--slice-size must be 1 .. 16776191");
                    return std::nullopt;
                }
                o.payload = static_cast<uint32_t>(*v);
                break;
            }
            case kRatio: {
                auto v = parse_number(optarg);
                if (!v || *v < 20 || *v > 100) {
                    usage_error("--ratio must be 20 .. 100");
                    return std::nullopt;
                }
                o.ratio = static_cast<uint32_t>(*v);
                break;
            }
            case kPull:
                o.file_class = SK_STORAGE_CLASS_PULL;
                break;
            case kReplace:
                o.replace = true;
                break;
            case kKey:
            // Both forms share one check, so an unreadable key file and bad hex give the same
            // error; when several are given, the last key wins.
            case kKeyFile: {
                std::optional<std::string> text =
                    c == kKey ? std::optional<std::string>(optarg) : sk::pt::read_file(optarg);
                if (text) o.key = parse_key(*text);
                if (!o.key) {
                    usage_error("the key must be 64 hex digits");
                    return std::nullopt;
                }
                break;
            }
            // Sets exit code 0 and returns no options, so main exits after the help without
            // packing anything.
            case kHelp:
                std::fputs(kUsage, stdout);
                *exit_code = 0;
                return std::nullopt;
            default:
                usage_error("unknown option");
                return std::nullopt;
        }
    }
    // After the options, exactly one argument, the media file, must remain.
    if (optind + 1 != argc) {
        usage_error("exactly one media file is needed");
        return std::nullopt;
    }
    o.input = argv[optind];
    if (o.crid.empty() || o.store.empty()) {
        usage_error("--crid and --store are required");
        return std::nullopt;
    }
    if (!crid_isValid(o.crid)) {
        usage_error(
            "the CRID needs a 9-digit number at offset 2 and a 6-digit one at 13, at most 136 "
            "printable characters and no blank");
        return std::nullopt;
    }
    // The database root defaults to the storage root.
    if (o.dbroot.empty()) o.dbroot = o.store;
    return o;
}

int run(const Options& o) {
    sk::pt::UniqueFd in(::open(o.input.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // Only regular files are accepted, since the slice count is computed from st_size.
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "skyrel-pack: cannot read %s: %s\n", o.input.c_str(),
                     std::strerror(errno));
        return 2;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Ceiling division: a 2.5 MiB file with 1 MiB slices gives 3 slices, the last holding 0.5 MiB;
    // an empty file gives 0 slices and is refused.
    const uint64_t slices = (size + o.payload - 1) / o.payload;
    if (size == 0 || slices > kMaxSlices) {
        std::fprintf(stderr,
                     "skyrel-pack: %s gives %llu slices; 1 .. %u are possible (choose a larger "
                     "--slice-size)\n",
                     o.input.c_str(), static_cast<unsigned long long>(slices), kMaxSlices);
        return 2;
    }
    // The store is opened with room for this content: push space as large as the disk allows.
    const std::string doc =
        "<config><sk_storage><root final=\"0\">" + xml_escape(o.store) +
        "</root><dbroot final=\"0\">" + xml_escape(o.dbroot) +
        "</dbroot><storageSize final=\"0\">1048576</storageSize><cacheSize "
        "final=\"0\">1</cacheSize><loglevel final=\"0\">EMERG</loglevel></sk_storage></config>";
    // The store is opened from the generated document instead of a config file, so only root,
    // dbroot and the sizes above apply.
    if (configFile_initFromStrings(doc, "") != 0 || sk_storage_init_function() != 0) {
        std::fprintf(stderr, "skyrel-pack: cannot open the store under %s\n", o.store.c_str());
        return 2;
    }
    // Without --replace, an existing slice of this CRID makes sk_storage_create fail in
    // store_slice.
    if (o.replace) sk_storage_removeContent(o.crid.c_str());

    ContentReader reader(in.get(), size, o.key);
    InfoSliceInput info;
    info.ratio = o.ratio;
    std::vector<uint8_t> payload;
    bool ok = true;
    // Slices are numbered from 1, and the loop stops at the first failure; only the last slice can
    // be shorter than o.payload.
    for (uint64_t s = 1; s <= slices && ok; ++s) {
        const uint64_t offset = (s - 1) * o.payload;
        const size_t len = static_cast<size_t>(std::min<uint64_t>(o.payload, size - offset));
        if (!reader.next(len, &payload)) {
            std::fprintf(stderr, "skyrel-pack: cannot read or encrypt %s\n", o.input.c_str());
            ok = false;
            break;
        }
        // The MD5 of each slice's header and its payload size are collected in slice order for the
        // info slice.
        std::vector<uint8_t> file = sliceWriter_makeSlice(payload);
        info.header_digests.push_back(sliceLayout_md5(std::span(file).first(kSliceHeaderSize)));
        info.payload_sizes.push_back(static_cast<uint32_t>(payload.size()));
        ok = store_slice(o, static_cast<int>(s), file);
        if (ok)
            std::printf("slice %llu: %zu bytes, content offset %llu\n",
                        static_cast<unsigned long long>(s), file.size(),
                        static_cast<unsigned long long>(offset));
    }
    // The info slice (slice 0) is written only after every numbered slice is stored, because it is
    // built from their digests and sizes.
    if (ok) {
        std::vector<uint8_t> info_slice = sliceWriter_makeInfoSlice(info);
        ok = store_slice(o, 0, info_slice);
        if (ok) std::printf("slice 0 (info): %zu bytes\n", info_slice.size());
    }
    int bad = 0;
    // Slices 0 through slices are checked only when all were stored, and each failed check is
    // counted.
    for (uint64_t s = 0; ok && s <= slices; ++s)
        if (sk_storage_verifyChecksum(o.crid.c_str(), static_cast<int>(s), 1, 1) != SK_STORAGE_OK)
            ++bad;
    // The store is stopped on the failure path as well as on success, before the exit status is
    // chosen.
    sk_storage_stop_function();
    if (!ok || bad != 0) {
        std::fprintf(stderr, "skyrel-pack: failed (%d slices do not verify)\n", bad);
        return 2;
    }
    // Summary line printed only when every slice was stored and verified.
    std::printf("%s: %llu bytes in %llu slices + info slice, %s files%s, layout %llu\n",
                o.crid.c_str(), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(slices),
                o.file_class == SK_STORAGE_CLASS_PUSH ? "push" : "pull", o.key ? ", encrypted" : "",
                static_cast<unsigned long long>(kWriterLayoutNumber));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // parse_args sets 0 for --help and 1 for usage errors; run returns 0 or 2.
    int exit_code = 1;
    std::optional<Options> o = parse_args(argc, argv, &exit_code);
    if (!o) return exit_code;
    return run(*o);
}
