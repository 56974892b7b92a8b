#pragma once
// Limits and time-outs of the local server, one reason each.
#include <chrono>
#include <cstddef>

namespace kestrel::server::limits {

using namespace std::chrono_literals;

// Documents travel inline as base64 inside one message; 64 MiB holds a 48 MiB file.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 67'108'864;
// A browser's request head is a few hundred bytes; anything far larger is not a browser.
inline constexpr std::uint32_t HTTP_HEADER_LIMIT = 16 * 1024;
// Page requests carry no body worth reading.
inline constexpr std::uint64_t HTTP_BODY_LIMIT = 64 * 1024;
// A client that connects and sends nothing (or half a request) is dropped after this long.
inline constexpr auto HTTP_READ_TIMEOUT = 15s;
// Writing a page file to a client that does not read.
inline constexpr auto HTTP_WRITE_TIMEOUT = 30s;
// Requests served on one kept-alive connection before it is closed.
inline constexpr int HTTP_MAX_KEEPALIVE_REQUESTS = 1000;
// The opening and closing handshakes of a WebSocket.
inline constexpr auto WS_HANDSHAKE_TIMEOUT = 30s;
// An idle WebSocket gets a ping after half of this; no answer within the other half drops it.
inline constexpr auto WS_IDLE_TIMEOUT = 60s;
// Messages of one client read while its request is still handled (reading goes on so its answers to
// keep-alive pings are seen); beyond either bound reading pauses until the handler takes one.
inline constexpr std::size_t WS_READ_AHEAD_MESSAGES = 64;
inline constexpr std::size_t WS_READ_AHEAD_BYTES = 1024 * 1024;
// One read of a message takes at most this much: a large message comes in many short steps of the loop.
inline constexpr std::size_t WS_READ_PIECE_BYTES = 256 * 1024;
// A message longer than this is taken apart as it arrives: its inline documents are decoded into the
// cache instead of being held, and so is the base64 text of a document of more than
// INLINE_DOCUMENT_FROM_BYTES in it.
inline constexpr std::size_t WS_STREAM_FROM_BYTES = 1024 * 1024;
inline constexpr std::size_t INLINE_DOCUMENT_FROM_BYTES = 64 * 1024;
// Messages waiting to be sent to one client that stopped reading; beyond this it is dropped.
inline constexpr std::size_t WS_SEND_QUEUE_LIMIT = 4096;
// accept() failed for lack of descriptors: wait this long before trying again.
inline constexpr auto ACCEPT_RETRY_DELAY = 100ms;
// On stop, open connections get this long to finish their closing handshake.
inline constexpr auto STOP_GRACE = 1s;
// Blocking work runs in lanes of the worker pool, each with threads of its own (worker_pool.h). Short
// calls: printer lists, status queries, parsing, decoding, page counts, page files, configuration.
inline constexpr std::size_t QUICK_THREADS = 8;
// Calls that wait on a printer or its spooler: one print per printer at a time (its worker), spool polls.
inline constexpr std::size_t PRINTER_THREADS = 16;
// Conversions into PDF: CPU and memory bound (images share their own ceiling besides).
inline constexpr std::size_t CONVERT_THREADS = 8;
// Downloads at the network's pace, and how many of them one site may have under way at once: a site
// that asks for more waits its turn and leaves the others room (download_turns.h).
inline constexpr std::size_t DOWNLOAD_THREADS = 16;
inline constexpr std::size_t SITE_DOWNLOADS = 4;
// A pool thread with nothing to do ends after this long (the quick lane keeps one).
inline constexpr auto WORKER_IDLE_EXIT = 30s;
// Tries of one history write while another program holds jobs.sqlite, each waiting the store's 5 s busy
// time-out: a minute of a backup or a forgotten sqlite3 shell costs no record.
inline constexpr int STORE_WRITE_TRIES = 12;

}  // namespace kestrel::server::limits
