// The operator's control socket of a server node: publishing a content item the node holds and
// withdrawing one from the network, for programs on the same machine only.
//
// The socket is an AF_UNIX stream socket at <dbroot>/control.sock, created with mode 0600 and
// accepted only from a peer running as the node's own user or root. Each connection carries one
// line and gets one line back:
//
//   "publish <CRID> <nodesToUse>"  -> "ok 0"      (a local push has started)
//   "withdraw <CRID>"              -> "ok <n>"    (DO_BLACKLIST_REQUEST sent to n buddy servers)
//   anything refused               -> "error <text>"
//
// Commands run on the work loop (handed over through a zero-delay timer); the socket's own thread
// only reads, checks and answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// --- Commands
struct ControlCommand {
    enum class Kind { kPublish, kWithdraw };
    Kind kind = Kind::kPublish;
    std::string crid;
    int nodesToUse = 0;  // 1..100, publish only
};

// Parses one line (a trailing "\r\n" or "\n" allowed). Nothing, with the reason in *error, for an
// unknown command, a wrong number of words, a CRID that is not one, or a nodes-to-use value that
// is not a whole number from 1 to 100.
std::optional<ControlCommand> pushControl_parse(std::string_view line, std::string* error);

// Runs a command. REQUIRES: the work-loop thread. The answer line, without its line feed.
std::string pushControl_execute(const ControlCommand& command);

// --- Server
std::string pushControl_socketPath(const std::string& dbroot);
// Creates the socket (an old socket file at the path is replaced; any other file is left and the
// start fails) and starts its thread. 0, or -1 with the reason in *error.
int pushControl_startServer(const std::string& path, std::string* error);
// Start function of the node: from now on commands are handed to the work loop. Returns 0.
int pushControl_loopReady();
// Ends the thread and removes the socket file.
void pushControl_stopServer();

// --- Client
// Sends `line` to the socket at `path` and reads the answer line. 0, or -1 with the reason in
// *answer.
int pushControl_request(const std::string& path, const std::string& line, std::string* answer);
