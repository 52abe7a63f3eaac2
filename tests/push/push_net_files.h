// Files for the replication tests on a local network: reading a node's file whole, and making
// content bytes that compress to nothing and are the same in every run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace sk_push_test {

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// `bytes` of a fixed pseudo-random sequence started from `seed`.
inline void write_filler(const std::filesystem::path& p, int64_t bytes, uint32_t seed) {
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 16, '\0');
    for (int64_t done = 0; done < bytes; done += static_cast<int64_t>(block.size())) {
        for (char& c : block) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            c = static_cast<char>(seed);
        }
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min<int64_t>(bytes - done, block.size())));
    }
}

}  // namespace sk_push_test
