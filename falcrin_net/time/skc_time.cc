#include "falcrin_net/time/skc_time.h"

#include <atomic>
#include <cstring>

#include "falcrin_net/log/util_log.h"
#include "portability/pt_time.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Written once at start and by tests; atomics keep the unlocked reads of other threads defined.
std::atomic<SkcTimeTickSource> tick_source{nullptr};
std::atomic<int64_t> offset_usec{0};

// Most significant digit first, exactly `digits` digits of the low 4*digits bits.
void write_hex(char* out, uint64_t value, std::size_t digits) {
    for (std::size_t i = digits; i-- > 0;) {
        out[i] = kHexDigits[value & 0xF];
        value >>= 4;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

void skcTime_init() { offset_usec.store(sk::pt::wall_clock_usec() - skcTime_tickUsec()); }

int64_t skcTime_tickUsec() {
    SkcTimeTickSource source = tick_source.load(std::memory_order_relaxed);
    return (source ? source() : sk::pt::tick_ms()) * 1000;
}

int64_t skcTime_nowUsec() {
    return skcTime_tickUsec() + offset_usec.load(std::memory_order_relaxed);
}

int64_t skcTime_nowSec() { return skcTime_nowUsec() / 1000000; }

void skcTime_b2a(char* out, int64_t value) {
    write_hex(out, static_cast<uint64_t>(value), kSkcTimeAbsoluteChars);
}

void skcTime_b2r(char* out, int64_t value, int64_t base) {
    uint64_t before = 0;
    if (value > base) {
        SK_LOG(sk_util_log(), kLogWarning,
               "Timestamp is in the future! Clamping to reference time");
    } else {
        // Unsigned arithmetic: the distance between extreme values does not fit a signed int.
        before = static_cast<uint64_t>(base) - static_cast<uint64_t>(value);
    }
    out[0] = '-';
    write_hex(out + 1, before, kSkcTimeRelativeChars - 1);
}

std::size_t skcTime_r2b(std::string_view text, int64_t* value, int64_t base) {
    std::size_t pos = 0;
    const bool relative = !text.empty() && text[0] == '-';
    if (relative) ++pos;
    uint64_t number = 0;
    const std::size_t end = pos + kSkcTimeAbsoluteChars;
    for (; pos < text.size() && pos < end; ++pos) {
        int digit = hex_value(text[pos]);
        if (digit < 0) break;
        number = (number << 4) | static_cast<uint64_t>(digit);
    }
    *value = relative ? static_cast<int64_t>(static_cast<uint64_t>(base) - number)
                      : static_cast<int64_t>(number);
    return pos;
}

const char* skcTime_r2b(const char* text, int64_t* value, int64_t base) {
    if (text == nullptr) return nullptr;
    // At most '-' and 10 digits are looked at; the terminator stops the scan before that.
    return text + skcTime_r2b(std::string_view(text, strnlen(text, kSkcTimeAbsoluteChars + 1)),
                              value, base);
}

void skcTime_setTickSource(SkcTimeTickSource source) { tick_source.store(source); }

void skcTime_setOffsetUsec(int64_t offset) { offset_usec.store(offset); }
