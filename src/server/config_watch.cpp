#include "server/config_watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "app/logging.h"
#include "server/printer_server.h"

namespace kestrel::server {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    std::error_code ec;
    FileStamp stamp;
    stamp.time = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    stamp.size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    return stamp;
}

namespace {

app::Logger& log() {
    return app::logger("kestrel");
}

struct Loaded {
    std::filesystem::path path;
    std::optional<FileStamp> stamp;
    std::optional<app::Config> config;  // none when the file did not change
};

}  // namespace

net::awaitable<void> watch_config(PrinterServer& server, std::shared_ptr<const bool> stop) {
    auto ex = co_await net::this_coro::executor;
    net::steady_timer timer(ex);
    std::optional<std::filesystem::path> path;
    std::optional<FileStamp> seen;
    bool first = true;
    while (!*stop) {
        auto look = [known = path, seen, first]() {
            Loaded out;
            out.path = known ? *known : app::config_path();
            out.stamp = file_stamp(out.path);
            if (!first && out.stamp != seen) out.config = app::load_config();
            return out;
        };
        Loaded loaded;
        try {
            loaded = co_await server.in_pool(Lane::quick, look);
        } catch (...) {
            log().exception("Настройките не се прочетоха");
        }
        if (*stop) break;
        if (!loaded.path.empty()) {
            path = loaded.path;
            seen = loaded.stamp;
        }
        first = false;
        if (loaded.config) {
            const app::Config& fresh = *loaded.config;
            if (fresh.value("host", std::string()) != server.config().value("host", std::string()) ||
                fresh.value("port", 0) != server.config().value("port", 0))
                log().warning("Новият адрес {}:{} от {} важи след рестарт на програмата",
                              fresh.value("host", std::string()), fresh.value("port", 0),
                              app::path_text(*path));
            server.replace_config(fresh);
            log().info("Настройките са прочетени наново от {}", app::path_text(*path));
        }
        timer.expires_after(server.config_poll);
        auto [error] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
        (void)error;
    }
}

}  // namespace kestrel::server
