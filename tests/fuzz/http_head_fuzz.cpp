// The HTTP request head as the listener reads it from a socket: Beast's request parser with the
// listener's limits, fed the bytes in pieces (the first input byte picks their size, as a slow or
// fragmenting client would send them), requests one after another on the same connection as kept-alive
// clients send them, and the page answer (process_request) for every request that parsed.
#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/http.h"
#include "server/limits.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using kestrel::server::limits::HTTP_BODY_LIMIT;
using kestrel::server::limits::HTTP_HEADER_LIMIT;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64 * (data[0] >= 128 ? 64 : 1);
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t offset = 0;
    beast::flat_buffer buffer;
    for (int served = 0; served < kestrel::server::limits::HTTP_MAX_KEEPALIVE_REQUESTS; ++served) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(HTTP_HEADER_LIMIT);
        parser.body_limit(HTTP_BODY_LIMIT);
        beast::error_code ec;
        for (;;) {
            if (buffer.size() > 0) {
                std::size_t used = parser.put(buffer.data(), ec);
                buffer.consume(used);
                if (ec && ec != http::error::need_more) break;
                if (parser.is_done()) break;
                if (!ec && used > 0) continue;  // the parser takes the rest once more arrives
                ec = {};
            }
            if (offset == input.size()) {
                // The peer closed: the end of a message that needs it, or a connection that ends.
                if (parser.got_some())
                    parser.put_eof(ec);
                else
                    ec = http::error::end_of_stream;
                break;
            }
            std::size_t n = std::min(piece, input.size() - offset);
            auto space = buffer.prepare(n);
            std::copy_n(input.data() + offset, n, static_cast<char*>(space.data()));
            buffer.commit(n);
            offset += n;
        }
        if (ec || !parser.is_done()) return 0;  // the listener answers 400 and closes
        auto request = parser.release();
        auto upgrade = request[http::field::upgrade];
        auto answer =
            kestrel::server::process_request(std::string_view(request.target()), std::string_view(upgrade));
        if (!answer || !request.keep_alive()) return 0;  // a WebSocket handshake, or the last request
        if (answer->status != 200 && answer->status != 404) __builtin_trap();
    }
    return 0;
}
