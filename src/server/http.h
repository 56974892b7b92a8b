#pragma once
// The HTTP side of the local port: the status document and the page files. Pure functions of the
// request; the sessions in listener.cpp put the answers on the wire.
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::server {

struct PageAnswer {
    unsigned status = 200;
    std::string content_type;
    std::string body;
};

// {"app": ..., "version": ..., "running": true}, non-ASCII escaped.
std::string status_json();

// Whether the request's Upgrade header asks for a WebSocket.
bool asks_for_websocket(std::string_view upgrade_header);

// Nothing when the request asks for a WebSocket upgrade (the handshake goes on, on any path); otherwise
// the answer for the target. Never throws for a missing page file. A page is read from the disk
// (blocking: not on the loop).
std::optional<PageAnswer> process_request(std::string_view target, std::string_view upgrade_header);

PageAnswer not_found();

}  // namespace kestrel::server
