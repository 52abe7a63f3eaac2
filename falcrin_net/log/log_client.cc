/*
 * Implements the logging client. Modules register sk_log_info handles whose levels come from
 * configuration look-ups installed through sk_log_setConfigSource; until that happens every
 * look-up fails and the defaults apply. S_log_init adds the debugger output and, when configured,
 * a rotating file output, and it raises a threshold per output mask for each one. sk_log checks
 * the handle, mask and overall thresholds. It then builds one line: UTC time, module name, level
 * label, thread, file, line and function, and the message with control characters escaped. It
 * writes the line to every output whose mask and threshold admit it, and it also passes
 * emergencies to the alert callback. sk_log_reset empties the shared state for tests.
 */
#include "falcrin_net/log/log_client.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "falcrin_net/log/log_config.h"
#include "falcrin_net/log/log_outputs.h"
#include "falcrin_net/log/util_log.h"
#include "portability/pt_thread.h"

namespace {

constexpr int kVersion = 4066;
// A whole line is at most 1229 characters plus the terminator; the message alone is at most 1023.
constexpr size_t kLineMax = 1230;
constexpr size_t kLocationMax = 100;
constexpr size_t kMessageMax = 1023;
constexpr size_t kPathMax = 255;
// A level code holds the level in bits 0..3 and an output mask in bits 8..10.
constexpr int kOutputMaskShift = 8;
constexpr int kMaskCount = 8;

// Indexed by level number, so the order must match the kLog level constants.
constexpr std::array<const char*, 10> kLabels = {"TRACK",   "EMERG",  "FISH", "CRIT",  "ERR",
                                                 "WARNING", "NOTICE", "INFO", "DEBUG", "ZIRKA"};

// Set up once by S_log_init, then only read; the file output serialises its own writes. Modules
// register their handles from any thread (the HTTP service from its own), so the list of
// handles has a lock of its own.
struct LogState {
    std::vector<std::unique_ptr<sk::log::Output>> outputs;
    // Threshold per output mask (index = mask bits >> 8; 0 stands for "all outputs").
    std::array<int, kMaskCount> mask_threshold;
    // The highest threshold over all outputs; it stays -1 until an output is added, and then no
    // level passes.
    int overall = -1;
    // The alert output: registered and removed while other threads log.
    std::atomic<sk_log_alert_fn> alert{nullptr};
    sk::pt::Mutex handles_mutex;
    sk_log_info* handles GUARDED_BY(handles_mutex) = nullptr;
    sk_log_info global;

    LogState() { mask_threshold.fill(-1); }
};

LogState& state() {
    // Built on first use and kept for the life of the process; sk_log_reset clears it instead of
    // replacing it.
    static LogState s;
    return s;
}

// The configuration's look-ups, installed by the configuration module.
constinit std::atomic<sk_log_config_string_fn> g_config_string{nullptr};
constinit std::atomic<sk_log_config_int_fn> g_config_int{nullptr};

// Returns -1 while no configuration source is installed.
int config_string(const char* module, const char* key, std::string* out) {
    sk_log_config_string_fn fn = g_config_string.load();
    return fn != nullptr ? fn(module, key, out) : -1;
}

int config_int(const char* module, const char* key, int32_t* out) {
    sk_log_config_int_fn fn = g_config_int.load();
    return fn != nullptr ? fn(module, key, out) : -1;
}

// For example, code 0x305 gives mask 3.
int mask_of(int kind) { return (kind >> kOutputMaskShift) & (kMaskCount - 1); }

// Raises mask 0 and every mask that shares a bit with the output's kind; thresholds only ever
// rise. An output with mask bits 2 at level 7 raises masks 0, 2, 3, 6 and 7 to at least 7.
void recompute_thresholds(LogState& s, int kind, int level) {
    for (int mask = 0; mask < kMaskCount; ++mask) {
        if (mask == 0 || (mask & mask_of(kind)) != 0) {
            s.mask_threshold[mask] = std::max(s.mask_threshold[mask], level);
        }
    }
    s.overall = std::max(s.overall, level);
}

void add_output(LogState& s, std::unique_ptr<sk::log::Output> out, int level) {
    recompute_thresholds(s, out->kind(), level);
    s.outputs.push_back(std::move(out));
}

// Only bits 0..3 and 8..10 may be set, and the level must not exceed ZIRKA. 0x204 passes; 0x80
// fails.
bool valid_code(int code) { return (code & ~0x70F) == 0 && (code & 0xF) <= kLogZirka; }

// Level of a `log` section key; `fallback` when the key has no value.
int configured_level(const char* key, int fallback) {
    // A missing or empty key gives `fallback`; text that matches no label gives -1, which raises
    // no threshold.
    std::string text;
    if (config_string("log", key, &text) != 0 || text.empty()) return fallback;
    return sk_log_parseLevel(text.c_str());
}

std::string dbroot_dir() {
    std::string dir;
    config_string("sk_storage", "dbroot", &dir);
    // Makes sure a relative log path is joined under the database root with a slash between them.
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    return dir;
}

void open_file_output(LogState& s) {
    std::string path;
    std::string level_text;
    // A file output needs both a path and a level that parses; otherwise only the debugger output
    // exists.
    if (config_string("log", "filepath", &path) != 0 || path.empty()) return;
    if (config_string("log", "filelevel", &level_text) != 0 || level_text.empty()) return;
    int level = sk_log_parseLevel(level_text.c_str());
    if (level < 0) return;
    int32_t files = 0;
    // maxfiles defaults to 0 and maxfilesize to 1024 KiB. A negative size counts as 0, and the
    // size is passed in bytes: 1024 becomes 1048576.
    config_int("log", "maxfiles", &files);
    int32_t max_kib = 1024;
    config_int("log", "maxfilesize", &max_kib);
    // An absolute path stands as it is; any other lands in the database directory.
    if (path.front() != '/') path = dbroot_dir() + path;
    // A full path of 255 characters or more gets no file output, matching the buffers S_logRotate
    // uses.
    if (path.size() >= kPathMax) return;
    auto out =
        sk::log::FileOutput::open(path, files, static_cast<uint64_t>(std::max(max_kib, 0)) * 1024);
    if (out) add_output(s, std::move(out), level);
}

// Adds `li` to the registered handles unless it is there already.
void register_handle(LogState& s, sk_log_info* li) {
    // A second registration of the same handle is a no-op, so the intrusive list never links a
    // handle to itself. New handles go to the head.
    sk::pt::MutexLock lock(s.handles_mutex);
    for (const sk_log_info* h = s.handles; h != nullptr; h = h->next) {
        if (h == li) return;
    }
    li->next = s.handles;
    s.handles = li;
}

// snprintf that reports how much it wrote, never more than the room left.
size_t append(char* buf, size_t size, size_t used, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// vsnprintf reports the length it wanted, so the result is clamped to size-1. With size 64, used
// 60 and 10 characters to write, the text is cut and 63 is returned.
size_t append(char* buf, size_t size, size_t used, const char* fmt, ...) {
    if (used >= size) return used;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf + used, size - used, fmt, ap);
    va_end(ap);
    if (n < 0) return used;
    return std::min(used + static_cast<size_t>(n), size - 1);
}

}  // namespace

// Case-insensitive. Only TRACK through DEBUG are accepted, so ZIRKA can never be set from
// configuration.
int sk_log_parseLevel(const char* label) {
    if (label == nullptr) return -1;
    for (int level = kLogTrack; level <= kLogDebug; ++level) {
        if (strcasecmp(label, kLabels[level]) == 0) return level;
    }
    return -1;
}

const char* sk_log_label(int level) {
    return level >= 0 && level <= kLogZirka ? kLabels[level] : "?";
}

void sk_log_setConfigSource(sk_log_config_string_fn get_string, sk_log_config_int_fn get_int) {
    g_config_string.store(get_string);
    g_config_int.store(get_int);
}

sk_log_info* sk_log_global() { return &state().global; }

// Outputs come first: the version line at FISH passes only once the thresholds have been raised.
// consolelevel and globallevel default to WARNING when their keys are missing or empty.
void S_log_init() {
    LogState& s = state();
    int console = configured_level("consolelevel", kLogWarning);
    add_output(s, std::make_unique<sk::log::DebuggerOutput>(), console);
    open_file_output(s);

    int global_level = configured_level("globallevel", kLogWarning);
    std::strncpy(s.global.name, "global", kLogModuleNameMax);
    s.global.level = global_level;
    register_handle(s, &s.global);
    SK_LOG(&s.global, kLogFish, "Skyrel Version %d", kVersion);
    sk_log_initLog(sk_util_log(), "sk_util");
}

// A missing loglevel key means ERR, with a warning. An unparsable one returns -1 and leaves the
// handle unregistered with its old level.
int sk_log_initLog(sk_log_info* li, const char* module_name) {
    LogState& s = state();
    if (li == nullptr) {
        SK_LOG(&s.global, kLogErr, "NULL 'li' parameter module for %s",
               module_name != nullptr ? module_name : "(null)");
        return -1;
    }
    if (module_name == nullptr || module_name[0] == '\0') {
        SK_LOG(&s.global, kLogErr, "NULL or empty 'moduleName' parameter");
        return -1;
    }
    std::string level_text;
    if (config_string(module_name, "loglevel", &level_text) != 0) {
        SK_LOG(&s.global, kLogWarning, "didn't find loglevel for %s in configfile", module_name);
        level_text = "ERR";
    }
    int level = sk_log_parseLevel(level_text.c_str());
    if (level < 0) return -1;
    // Clears the whole name first so that every byte after the copied text is zero.
    std::memset(li->name, 0, sizeof li->name);
    std::strncpy(li->name, module_name, kLogModuleNameMax);
    li->level = level;
    register_handle(s, li);
    return 0;
}

bool sk_log_wouldLog(const sk_log_info* li, int level_code) {
    // An invalid code is let through so that sk_log can print its error for it.
    if (!valid_code(level_code)) return true;  // sk_log reports the bad code
    const LogState& s = state();
    int level = level_code & 0xF;
    int mask = mask_of(level_code);
    // Three gates, all needed: the threshold of the code's mask, the overall threshold and the
    // handle's own level. A null handle never logs.
    return li != nullptr && level <= s.mask_threshold[mask] && level <= s.overall &&
           level <= li->level;
}

void sk_log(const char* function, const sk_log_info* li, int level_code, const char* source_path,
            int line, const char* format, ...) {
    if (!valid_code(level_code)) {
        std::printf("error in input: lvlCode=%04x\n", static_cast<unsigned>(level_code));
        return;
    }
    if (!sk_log_wouldLog(li, level_code)) return;
    LogState& s = state();
    int level = level_code & 0xF;
    // Keeps the mask bits in place (0x100..0x700) to test them against the output kinds, while
    // mask_of shifts them down to index the thresholds.
    int mask = level_code & 0x700;

    char prefix[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (::gmtime_r(&now, &tm) == nullptr) {
        std::perror("gmtime");
        return;
    }
    size_t used = std::strftime(prefix, sizeof prefix, "%Y-%m-%dT%H:%M:%S", &tm);
    if (used == 0) {
        std::perror("strftime");
        return;
    }
    // The module name is cut at 32 characters in the prefix.
    append(prefix, sizeof prefix, used, " %.32s", li->name);

    char location[kLocationMax + 1] = "";
    size_t loc = 0;
    if (source_path != nullptr && source_path[0] != '\0') {
        const char* base = std::strrchr(source_path, '/');
        base = base != nullptr ? base + 1 : source_path;
        // The location reads "[thread id in hex](file,line)" with the file's name after the last
        // slash, followed by "function()" when a function name is given; both are cut to fit 100
        // characters.
        loc = append(location, sizeof location, loc, "[%04lX](%s,%d)", sk::pt::current_thread_id(),
                     base, line);
    }
    if (function != nullptr && function[0] != '\0') {
        append(location, sizeof location, loc, "%s()", function);
    }

    char message[kMessageMax + 1];
    va_list ap;
    va_start(ap, format);
    // A message longer than 1023 characters is cut here; escaping may expand it and cut it again,
    // and either cut marks the line.
    int n = std::vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    if (n < 0) message[0] = '\0';
    bool message_cut = n >= static_cast<int>(sizeof message);
    bool escape_cut = false;
    sk_log_escapeControls(message, std::strlen(message), sizeof message, &escape_cut);
    message_cut = message_cut || escape_cut;

    char out[kLineMax];
    int len = std::snprintf(out, sizeof out, "%s %s %s: %s\r\n", prefix, kLabels[level], location,
                            message);
    if (len < 0) return;
    // At most 1229 characters are written, so a long line never overruns `out`.
    size_t length = std::min(static_cast<size_t>(len), sizeof out - 1);
    // A cut line keeps its length but ends with "...\n" in place of its last four characters; the
    // fifth byte copied is the terminator at out[length], which still fits.
    if (message_cut || static_cast<size_t>(len) >= sizeof out) {
        // Cut, never split: the line keeps its start and says it was cut.
        std::memcpy(out + length - 4, "...\n", 5);
    }
    for (auto& output : s.outputs) {
        // An output is skipped when the call names a mask that shares no bit with its kind, or
        // when the level exceeds the threshold kept for that output's mask.
        if (mask != 0 && (output->kind() & mask) == 0) continue;
        if (level > s.mask_threshold[mask_of(output->kind())]) continue;
        // Each write at WARNING or more severe is flushed at once.
        if (output->write({out, length}) && level <= kLogWarning) output->flush();
    }
    // An emergency also reaches the alert callback, unless its mask excludes the third output; the
    // callback gets the escaped message without the prefix.
    if (level == kLogEmerg && (mask == 0 || (mask & kLogOutputThird) != 0)) {
        if (sk_log_alert_fn fn = s.alert.load()) fn(message);
    }
}

void sk_log_setAlertOutput(sk_log_alert_fn fn) { state().alert.store(fn); }

// Turns every control character except tab into "\xNN" in place and keeps trailing newlines raw.
// It returns the new length and sets `cut` when the expansion did not fit in size-1. For example,
// "a", 0x01, "b" becomes "a\x01b", which is 6 characters.
size_t sk_log_escapeControls(char* message, size_t length, size_t size, bool* cut) {
    *cut = false;
    // A tab cannot break a line; some texts use it as a column separator.
    auto is_control = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7F;
    };
    size_t body = length;
    while (body > 0 && message[body - 1] == '\n') --body;
    size_t controls = 0;
    for (size_t i = 0; i < body; ++i) controls += is_control(message[i]) ? 1 : 0;
    // Without control characters the message is left as it is.
    if (controls == 0) return length;
    const std::string tail(message + body, length - body);
    std::string out;
    out.reserve(length + 3 * controls);
    for (size_t i = 0; i < body; ++i) {
        if (!is_control(message[i])) {
            out += message[i];
            continue;
        }
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned char>(message[i]));
        out += esc;
    }
    out += tail;
    size_t n = std::min(out.size(), size - 1);
    // Never leave half an escape at a cut.
    if (n < out.size()) {
        *cut = true;
        // When the cut lands inside a four-character escape, the cut moves back to that escape's
        // backslash. For example, with n=7 and an escape starting at 4, 4+4>7, so n becomes 4.
        const size_t slash = out.rfind('\\', n);
        if (slash != std::string::npos && slash + 4 > n && slash + 4 <= out.size() &&
            out.compare(slash, 2, "\\x") == 0)
            n = slash;
    }
    std::memcpy(message, out.data(), n);
    message[n] = '\0';
    return n;
}

// Stores the current second on every call and returns true on the first call, or when at least
// kLogLimitQuietSec seconds have passed since the previous call. Since a false call also stores
// its time, calls that keep coming inside the quiet period keep getting false.
bool sk_log_limit::hit() {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const int64_t last = last_.exchange(now);
    return last == kNever || now - last >= kLogLimitQuietSec;
}

// Shifts older files up by one, then moves `path` to ".1". With n=4, ".2" becomes ".3", ".1"
// becomes ".2" and `path` becomes ".1"; an existing ".3" is replaced. Failed renames are ignored,
// and n below 2 does nothing.
void S_logRotate(const char* path, int n) {
    if (path == nullptr || n < 2) return;
    char from[kPathMax + 16];
    char to[kPathMax + 16];
    for (int i = n - 2; i >= 1; --i) {
        std::snprintf(from, sizeof from, "%s.%d", path, i);
        std::snprintf(to, sizeof to, "%s.%d", path, i + 1);
        std::rename(from, to);
    }
    std::snprintf(to, sizeof to, "%s.%d", path, 1);
    std::rename(path, to);
}

void sk_log_reset() {
    LogState& s = state();
    {
        sk::pt::MutexLock lock(s.handles_mutex);
        // Unlinks each handle so that a later registration starts a fresh list.
        for (sk_log_info* h = s.handles; h != nullptr;) {
            sk_log_info* next = h->next;
            h->next = nullptr;
            h = next;
        }
        s.handles = nullptr;
    }
    // With the outputs gone and the thresholds back at -1, nothing logs until S_log_init runs
    // again; the installed configuration source is kept.
    s.outputs.clear();
    s.mask_threshold.fill(-1);
    s.overall = -1;
    s.alert.store(nullptr);
    s.global = sk_log_info{};
}
