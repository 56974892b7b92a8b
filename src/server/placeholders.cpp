// Server operations whose subsystems are not part of this build yet. Each moves to its own unit.
#include "server/listener.h"
#include "server/printer_server.h"

namespace kestrel::server {

// No printer queues yet: idle when no request waits and no job is followed.
bool PrinterServer::is_idle() const { return waiters.empty() && spools.empty(); }

// No message protocol yet: hold the connection open until the client leaves.
net::awaitable<void> PrinterServer::handle_connection(std::shared_ptr<WsSession> connection) {
    for (;;) {
        auto message = co_await connection->receive();
        if (!message) break;
    }
}

}  // namespace kestrel::server
