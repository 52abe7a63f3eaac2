// The content rights report: a configured program told that a CRID is now available.
//
// The program runs without a shell: the setting is split on spaces into a program path and fixed
// arguments, and the CRID is one more argument of its own, so no character of a CRID can change
// what runs. A CRID that could pass for an option, or that holds control characters, is not
// handed over at all.
#include <spawn.h>
#include <sys/wait.h>

#include <sstream>
#include <thread>
#include <vector>

#include "falcrin_net/push/publishManager_internal.h"
#include "falcrin_net/util/configfile.h"

extern char** environ;

bool puma_cridSafeForCommand(std::string_view crid) {
    if (crid.empty() || crid.front() == '-') return false;
    return std::all_of(crid.begin(), crid.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

int puma_spawnReport(const std::string& command, const std::string& crid) {
    if (!puma_cridSafeForCommand(crid)) {
        SK_LOG(&puma_log, kLogErr, "CRID not handed to the content rights program: %s",
               crid.c_str());
        return -1;
    }
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return -1;
    words.push_back(crid);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        SK_LOG(&puma_log, kLogErr, "posix_spawn(%s) failed: %d", argv[0], rc);
        return -1;
    }
    return static_cast<int>(pid);
}

int puma_reportContent(const std::string& crid) {
    std::string command;
    if (configFile_getString("sk_push", "contentRightsCommand", &command) != 0 ||
        command.find_first_not_of(' ') == std::string::npos) {
        SK_LOG(&puma_log, kLogNotice,
               "No content rights program configured - crid %s is not reported", crid.c_str());
    } else {
        const int pid = puma_spawnReport(command, crid);
        if (pid < 0) return -1;
        // The program's result is not examined; the child is only reaped.
        std::thread([pid] {
            int status = 0;
            waitpid(pid, &status, 0);
        }).detach();
    }
    SK_LOG(&puma_log, kLogNotice, "Push succeeded for crid %s", crid.c_str());
    SK_LOG(&puma_log, kLogNotice, "The content is now available");
    return 0;
}
