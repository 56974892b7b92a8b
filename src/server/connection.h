#pragma once
// What the print server knows of one WebSocket client: it can be sent text and it has the request that
// opened it. Implemented by the WebSocket session; tests provide their own.
#include <memory>
#include <string>
#include <string_view>

namespace kestrel::server {

class Connection {
public:
    virtual ~Connection() = default;
    // Queues a text message. Never throws and never blocks: a connection that has gone drops it.
    // Callable from any thread.
    virtual void send(std::string text) = 0;
    // The value of a header of the opening request, "" when absent.
    virtual std::string header(std::string_view name) const = 0;
    // The opening request's target (path and query).
    virtual std::string target() const = 0;
    // Peer address for the log.
    virtual std::string peer() const = 0;
    // False once the connection is known to be closed.
    virtual bool is_open() const { return true; }
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace kestrel::server
