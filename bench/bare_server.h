#pragma once
// The baseline of the server benchmarks: the least a Boost.Beast server on one thread does for the same
// work as the local print server. HTTP and WebSocket on one port, the same parser and message limits;
// GET /status answers the same bytes; every other path is 404; a WebSocket echoes each message, except
// that a message over 64 KiB is answered with its size instead of itself.
#include <string>

namespace kestrel::bench {

// Serves on 127.0.0.1:port until the process ends.
void run_bare_server(unsigned short port, std::string status_body);

}  // namespace kestrel::bench
