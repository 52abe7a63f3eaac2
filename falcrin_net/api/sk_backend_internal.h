// Backend web client: parts shared with the uptime reporter and the tests.
#pragma once

#include <string>

// Registers the client's log handle (module `sk_api`); called by the uptime reporter's init.
void sk_backend_initLog();

// Loads libcurl if that has not happened yet; false when it cannot be loaded. Every request
// loads it on first use; a program calls this at start, before it runs other threads, because
// the load briefly changes the process environment.
bool sk_backend_loadLibrary();

// The request routine with its options: a POST of `*body`, or a GET when `body` is null; the
// answer goes to `response` unless `discard` is set. Returns libcurl's result code.
int sk_backend_request_opts(const std::string& url, const std::string* body, std::string* response,
                            long timeout_ms, bool discard);
