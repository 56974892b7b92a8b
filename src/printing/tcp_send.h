#pragma once
// A plain TCP sender for printers that take a raw stream (port 9100): connect, send, close, nothing
// read back. Blocking; thread-safe (each call owns its socket).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::printing {

// Asked now and then while connecting and sending: true stops the send (a cancelled job).
using SendStop = std::function<bool()>;

// A send stopped on request before the printer had all of it. Whatever was handed to the system may
// have reached the printer, which may then print part of the job.
class SendStopped : public std::runtime_error {
  public:
    SendStopped(const std::string& text, std::uint64_t handed, std::uint64_t reached, std::uint64_t total)
        : std::runtime_error(text), handed(handed), reached(reached), total(total) {}
    // Bytes given to the system: 0 means nothing can have reached the printer.
    std::uint64_t handed;
    // The most that can have reached the printer: all of `handed`, since the system goes on sending
    // what it holds until the reset.
    std::uint64_t reached;
    std::uint64_t total;  // bytes of the whole job
};

// One part of what is sent: bytes in memory, or the whole content of a file (`file`, a UTF-8 path, not
// empty), read a piece of SEND_PIECE_BYTES at a time as the send reaches it, so a job of tens of
// megabytes is never held.
struct SendPart {
    std::string_view bytes;
    std::string file;
};
inline constexpr std::size_t SEND_PIECE_BYTES = 1024 * 1024;

// Connects to host:port (a name is looked up the system's way) within `timeout`, sends the parts in
// order with `timeout` without progress, and closes. A file that cannot be read throws
// std::runtime_error "Файлът {path} не може да се прочете", before connecting when it is missing. Throws
// std::runtime_error with the user's text: "Няма връзка с {host}:{port} ({reason})" or "Изпращането към
// {host}:{port} прекъсна ({reason})". When `stop` turns true (asked every STOP_POLL at the latest) before the
// printer acknowledged every byte, the connection is reset at once, so what the system still held never
// leaves, and SendStopped is thrown.
void tcp_send(const std::string& host, int port, const std::vector<SendPart>& parts,
              std::chrono::milliseconds timeout, const SendStop& stop = {});
// The same for pieces in memory.
void tcp_send(const std::string& host, int port, const std::vector<std::string_view>& pieces,
              std::chrono::milliseconds timeout, const SendStop& stop = {});

inline constexpr std::chrono::milliseconds STOP_POLL{100};

}  // namespace kestrel::printing
