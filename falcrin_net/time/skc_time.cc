#include "falcrin_net/time/skc_time.h"

#include <atomic>
#include <cstring>

#include "falcrin_net/log/util_log.h"
#include "falcrin_net/util/wire_field.h"
#include "portability/pt_time.h"

namespace {

// Written once at start and by tests; atomics keep the unlocked reads of other threads defined.
std::atomic<SkcTimeTickSource> tick_source{nullptr};
std::atomic<int64_t> offset_usec{0};

// Time stamps are written in lower case, and an upper-case letter ends one: a text that reads
// back differently from how it would be written is not taken as a time.
int hex_value(char c) { return c >= 'A' && c <= 'F' ? -1 : wireField_hexDigit(c); }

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
    wireField_putHexNumber(std::span(out, kSkcTimeAbsoluteChars), static_cast<uint64_t>(value));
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
    wireField_putHexNumber(std::span(out + 1, kSkcTimeRelativeChars - 1), before);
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
