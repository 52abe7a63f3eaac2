// Logging: per-module handles, levels, and the outputs the lines go to.
//
// Every log call names its function, source file and line; use the SK_LOG macro, which also tests
// the level before any argument is formatted:
//
//     SK_LOG(&log_handle, kLogErr, "sk_nodeid_get(%s) failed.", name);
//
// Lines: "<UTC time> <module> <LABEL> [<tid>](<file>,<line>)<function>(): <message>\r\n".
// Control characters inside a message (text a peer or a client chose may be quoted in it) are
// written as \xHH, so no message can break its line or forge another; tabs and a message's
// trailing line feeds are kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

// --- Levels (lower is more severe) and level codes
inline constexpr int kLogTrack = 0;
inline constexpr int kLogEmerg = 1;
inline constexpr int kLogFish = 2;
inline constexpr int kLogCrit = 3;
inline constexpr int kLogErr = 4;
inline constexpr int kLogWarning = 5;
inline constexpr int kLogNotice = 6;
inline constexpr int kLogInfo = 7;
inline constexpr int kLogDebug = 8;
inline constexpr int kLogZirka = 9;

// Output kinds; or-ed into a level code they restrict a line to those outputs (0: all).
inline constexpr int kLogOutputDebugger = 0x100;
inline constexpr int kLogOutputFile = 0x200;
inline constexpr int kLogOutputThird = 0x400;

inline constexpr int kLogModuleNameMax = 32;

// One per module, a static record owned by the module. A handle that was never initialised has
// level 0 and an empty name, so only level-0 lines pass it.
struct sk_log_info {
    char name[kLogModuleNameMax + 1] = {};
    int level = 0;
    sk_log_info* next = nullptr;
};

// --- Set-up
// Sets up the outputs and thresholds from the `log` section, registers the "global" handle and
// writes the version line. REQUIRES: configFile_init() succeeded.
void S_log_init();

// Reads `<module>/loglevel` and registers the handle. 0, or -1 on bad arguments or a level label
// that is not TRACK..DEBUG.
int sk_log_initLog(sk_log_info* li, const char* module_name);

// The handle of the framework, sk_main and the work loop.
sk_log_info* sk_log_global();

// The output of the most severe lines (level 1, EMERG) that the local HTTP service registers to
// show them to the user; it receives the message text. It may be called on any thread that
// logs, and must not log at level 1 itself. nullptr removes it.
using sk_log_alert_fn = void (*)(const char* message);
void sk_log_setAlertOutput(sk_log_alert_fn fn);

// --- Writing
// True when a line of `level_code` on `li` would reach at least one output: the three integer
// comparisons made before any formatting.
bool sk_log_wouldLog(const sk_log_info* li, int level_code);

void sk_log(const char* function, const sk_log_info* li, int level_code, const char* source_path,
            int line, const char* format, ...) __attribute__((format(printf, 6, 7)));

#define SK_LOG(li, level_code, ...)                                                \
    do {                                                                           \
        if (sk_log_wouldLog((li), (level_code)))                                   \
            sk_log(__func__, (li), (level_code), __FILE__, __LINE__, __VA_ARGS__); \
    } while (0)

// --- A limit's line
// For the line (at ERR, so that the default levels show it) a limit writes when it is hit: hit() is
// true for the first hit and then again only after the limit went kLogLimitQuietSec without being
// hit, so a flood of refusals is one line per episode. Any thread.
inline constexpr int64_t kLogLimitQuietSec = 3600;
class sk_log_limit {
  public:
    bool hit();

  private:
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
    std::atomic<int64_t> last_{kNever};
};

// --- Helpers
// Level of a configuration label (case-insensitive TRACK..DEBUG), or -1.
int sk_log_parseLevel(const char* label);
const char* sk_log_label(int level);

// Rewrites the control characters of `message` (bytes below 0x20 but tab, and 0x7F) as \xHH in
// place, within `size` bytes (cut before an escape that does not fit whole, `*cut` then true);
// trailing line feeds stay. Returns the new length.
size_t sk_log_escapeControls(char* message, size_t length, size_t size, bool* cut);

// Shifts path.1 .. path.(n-1) up by one and moves path to path.1; nothing when n < 2.
void S_logRotate(const char* path, int n);

// Forgets every output and handle and closes the file output: for tests that set logging up
// more than once in one process.
void sk_log_reset();
