// Trust levels, the per-level tables and the settings of cluster control.
#include "falcrin_net/cc/sk_cc_levels.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "falcrin_net/log/log_client.h"
#include "falcrin_net/util/configfile.h"

namespace {

sk_log_info log_handle;

constexpr const char* kSection = "sk_cc";

using LevelTable = std::array<int, kTrustLevelCount>;

// Built-in defaults for level t = 1..16.
constexpr LevelTable make_table(int base, int step) {
    // Entry i belongs to level i+1, so level t gets base + step·t. The threshold table therefore
    // runs from 340-20=320 at level 1 down to 340-320=20 at level 16.
    LevelTable t{};
    for (int i = 0; i < kTrustLevelCount; ++i) t[i] = base + step * (i + 1);
    return t;
}
constexpr LevelTable kDefaultThreshold = make_table(340, -20);
constexpr LevelTable kDefaultUpLimit = make_table(1360, -80);
constexpr LevelTable kDefaultExchangeNumber = make_table(680, -40);
// Unlike the size tables, closeness grows with the level: 100 at level 1 and 250 at level 16.
constexpr LevelTable kDefaultCloseness = make_table(90, 10);

// Not configurable. Level 12, the default of a regular node, exchanges every 20 minutes.
constexpr LevelTable kExchangeBasePeriodMs = {600000, 540000, 480000, 420000, 360000, 300000,
                                              240000, 180000, 120000, 60000,  60000,  1200000,
                                              60000,  60000,  60000,  60000};

// The four per-level tables, indexed by level-1; sk_cc_resetSettings puts the defaults back.
struct Tables {
    LevelTable threshold = kDefaultThreshold;
    LevelTable up_limit = kDefaultUpLimit;
    LevelTable exchange_number = kDefaultExchangeNumber;
    LevelTable closeness = kDefaultCloseness;
};

Tables g_tables;
CcSettings g_settings;

bool valid_level(int level) { return level >= 1 && level <= kTrustLevelCount; }

// Exactly 16 comma-separated integers, or the default stays.
void read_table(const char* key, LevelTable* table) {
    std::string text;
    if (configFile_getString(kSection, key, &text) != 0) return;
    LevelTable v{};
    char tail = 0;
    // The trailing " %c" catches anything after the 16th number, which makes n 17. Fewer numbers,
    // or a non-number, make n smaller than 16.
    int n = std::sscanf(text.c_str(), "%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d %c", &v[0],
                        &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10],
                        &v[11], &v[12], &v[13], &v[14], &v[15], &tail);
    // The numbers go into a separate array first, so a row that fails to parse leaves the whole
    // current row untouched.
    if (n == kTrustLevelCount) *table = v;
}

// 0 and the value; 1 when the key is missing; 2 when it does not parse.
int read_int(const char* key, int* out) {
    std::string text;
    if (configFile_getString(kSection, key, &text) != 0) return 1;
    const char* begin = text.c_str();
    const char* end = begin + text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
    int v = 0;
    auto [ptr, ec] = std::from_chars(begin, end, v);
    // Rejects an empty value, a non-number, a number outside int range and trailing text such as
    // "12x"; `out` is written only on success.
    if (ec != std::errc() || ptr != end || begin == end) return 2;
    *out = v;
    return 0;
}

int read_weight(const char* key, int fallback) {
    int v = fallback;
    switch (read_int(key, &v)) {
        case 1:
            SK_LOG(&log_handle, kLogWarning,
                   "%s config info is not available. use the default values!", key);
            return fallback;
        case 2:
            SK_LOG(&log_handle, kLogWarning,
                   "reading %s config info fails. use the default values!", key);
            return fallback;
        default:
            SK_LOG(&log_handle, kLogDebug, "%s in config.xml is %d", key, v);
            return v;
    }
}

void read_weights() {
    const CcSettings defaults;
    int p = read_weight("closenessWeightPingTime", defaults.weightPingTime);
    int i = read_weight("closenessWeightISP", defaults.weightIsp);
    int c = read_weight("closenessWeightCountry", defaults.weightCountry);
    // A weight that was missing or did not parse enters the sum with its default: "x", 25, 5 gives
    // 70+25+5=100 and is accepted. Any other sum, such as 50+30+30=110, brings back all three
    // defaults.
    if (p + i + c != 100) {
        SK_LOG(&log_handle, kLogWarning,
               "sum of weights does not equal to 100. use the default values!");
        p = defaults.weightPingTime;
        i = defaults.weightIsp;
        c = defaults.weightCountry;
    }
    g_settings.weightPingTime = p;
    g_settings.weightIsp = i;
    g_settings.weightCountry = c;
}

void read_min_ping_span() {
    const char* key = "minPingRequestTimeSpan";
    int v = CcSettings{}.minPingRequestTimeSpan;
    // A missing value, one that does not parse and any value below 1 all end at the default of 30.
    if (read_int(key, &v) != 0) {
        SK_LOG(&log_handle, kLogWarning, "%s config info is not available. use the default values!",
               key);
        v = CcSettings{}.minPingRequestTimeSpan;
    } else if (v < 1) {
        SK_LOG(&log_handle, kLogWarning,
               "%s in config.xml is %d, not in valid range! use the default value.", key, v);
        v = CcSettings{}.minPingRequestTimeSpan;
    }
    // Values from 1 to 5 are raised to 15; 6 is kept.
    if (v <= kMinPingSpanFloor) {
        SK_LOG(&log_handle, kLogWarning,
               "time span %d (s) is less than update timer interval %d (s), increase the span.", v,
               kCcPingListTimerMs / 1000);
        v = kMinPingSpanRaised;
    }
    g_settings.minPingRequestTimeSpan = v;
}

}  // namespace

void sk_cc_resetSettings() {
    g_tables = Tables{};
    g_settings = CcSettings{};
}

void sk_cc_readSettings() {
    sk_log_initLog(&log_handle, kSection);
    // Starts from the defaults so that values from an earlier read never remain.
    sk_cc_resetSettings();
    read_table("clusterSizeThreshold", &g_tables.threshold);
    read_table("clusterSizeUpLimit", &g_tables.up_limit);
    read_table("maxAliveListExchangeNumber", &g_tables.exchange_number);
    read_table("closenessThreshold", &g_tables.closeness);
    // Repairs only by raising, and in this order: the exchange number goes above the threshold,
    // then the up limit goes above the exchange number as it now stands. Threshold 100, exchange
    // 50 and up limit 60 become 100, 101 and 102.
    for (int i = 0; i < kTrustLevelCount; ++i) {
        if (g_tables.threshold[i] >= g_tables.exchange_number[i])
            g_tables.exchange_number[i] = g_tables.threshold[i] + 1;
        if (g_tables.exchange_number[i] >= g_tables.up_limit[i])
            g_tables.up_limit[i] = g_tables.exchange_number[i] + 1;
    }

    int v = 0;
    // Any integer that parses is taken; only a missing or unparsable value is logged.
    if (read_int("maxAlivelistSizeAtExchange", &v) == 0) {
        g_settings.maxAlivelistSizeAtExchange = v;
    } else {
        SK_LOG(&log_handle, kLogWarning,
               "sk_cc -> maxAlivelistSizeAtExchange was not found in config.xml");
    }
    read_weights();
    // `v` is written only when read_int succeeds. A value outside 0..100 is dropped silently and
    // the default of 75 stays.
    if (read_int("percentageFromGoodEnough", &v) == 0 && v >= 0 && v <= 100)
        g_settings.percentageFromGoodEnough = v;
    read_min_ping_span();
    if (read_int("unNATedRNListSize", &v) == 0 && v >= 0) g_settings.unNATedRNListSize = v;
    if (read_int("minExchange", &v) == 0) g_settings.minExchange = v;
}

const CcSettings& sk_cc_settings() { return g_settings; }

int sk_cc_getClusterSizeThreshold(int level) {
    // Level t reads index t-1; any level outside 1..16 gives -1.
    return valid_level(level) ? g_tables.threshold[level - 1] : -1;
}

int sk_cc_getClusterSizeUpLimit(int level) {
    int v = valid_level(level) ? g_tables.up_limit[level - 1] : -1;
    SK_LOG(&log_handle, kLogDebug, "trustlevel: %d, s_cluster_size_up_limit: %d", level, v);
    return v;
}

int sk_cc_getMaxAliveListExchangeNumber(int level) {
    return valid_level(level) ? g_tables.exchange_number[level - 1] : -1;
}

int sk_cc_getClosenessThreshold(int level) {
    return valid_level(level) ? g_tables.closeness[level - 1] : -1;
}

int sk_cc_getExchangeBasePeriod(int level) {
    // A level outside 1..16 reads level 16's row, 60000 ms.
    return kExchangeBasePeriodMs[(valid_level(level) ? level : kTrustLevelCount) - 1];
}

int sk_cc_ownTrustLevel() { return sk_nodeid_get_trustlevel(nullptr); }

int sk_cc_getCloseness(int ping_ms, const sk_nodeid_t* a, const sk_nodeid_t* b) {
    if (ping_ms < 0 || a == nullptr || b == nullptr) {
        SK_LOG(&log_handle, kLogErr, "wrong parameters for calculating closeness.");
        return -1;
    }
    // The same node gives 0 whatever the ping.
    if (*a == *b) return 0;
    namespace L = sk_nodeid_layout;
    // Computed in double and truncated. With weights 70/20/10 and ping 100: 70, then +20 if the
    // ISP numbers differ and +10 if the countries differ, so up to 100.
    int c = static_cast<int>(std::trunc(g_settings.weightPingTime * ping_ms / 100.0));
    if (std::memcmp(a->bytes + L::kProx32, b->bytes + L::kProx32, 4) != 0)
        c += g_settings.weightIsp;
    if (std::memcmp(a->bytes + L::kCountry, b->bytes + L::kCountry, L::kCountrySize) != 0)
        c += g_settings.weightCountry;
    return c;
}

int sk_cc_nextExchangePeriod(int* counter, int level) {
    // The counter stops at 120, so the period stops growing once it reaches the base period.
    if (*counter < kExchangeRampCycles) ++*counter;
    if (!valid_level(level)) {
        SK_LOG(&log_handle, kLogErr, "sk_nodeid_get_trustlevel()=NODEID_TRUST_LEVEL_INVALID\n");
        level = kTrustLevelCount;
    }
    // Level 1 on the first call: 600000·1/120 = 5000. An invalid level on the first call:
    // 60000·1/120 = 500.
    int64_t period =
        static_cast<int64_t>(sk_cc_getExchangeBasePeriod(level)) * *counter / kExchangeRampCycles;
    SK_LOG(&log_handle, kLogDebug, "Next alivelist exchange in %d milliseconds",
           static_cast<int>(period));
    return static_cast<int>(period);
}
