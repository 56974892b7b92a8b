#pragma once
// A plain TCP sender for printers that take a raw stream (port 9100): connect, send, close, nothing
// read back. Blocking; thread-safe (each call owns its socket).
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::printing {

// Connects to host:port (a name is looked up the system's way) within `timeout`, sends the pieces in
// order with `timeout` for each send call, and closes. Throws std::runtime_error with the user's text:
// "Няма връзка с {host}:{port} ({reason})" or "Изпращането към {host}:{port} прекъсна ({reason})".
void tcp_send(const std::string& host, int port, const std::vector<std::string_view>& pieces,
              std::chrono::milliseconds timeout);

}  // namespace kestrel::printing
