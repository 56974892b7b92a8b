#include "server/config_watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#endif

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

// A file descriptor that closes with it.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~OwnedFd() {
#ifdef __linux__
        if (fd_ >= 0) ::close(fd_);
#endif
    }
    bool valid() const {
        return fd_ >= 0;
    }
    int release() {
        return std::exchange(fd_, -1);
    }

  private:
    int fd_ = -1;
};

struct Loaded {
    std::filesystem::path path;
    std::optional<FileStamp> stamp;
    std::optional<app::Config> config;  // none when the file did not change
    OwnedFd watch;                      // the folder's notifications, when asked for and to be had
};

#ifdef __linux__
// Notifications of what happens in the file's folder: a file written and closed, moved or made there,
// removed, its attributes changed; and the folder itself removed or moved. None when the folder cannot be
// watched (it does not exist, or no watch is left).
OwnedFd watch_folder_of(const std::filesystem::path& file) {
    OwnedFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid()) return fd;
    std::filesystem::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    constexpr std::uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    const int fd_number = fd.release();
    if (::inotify_add_watch(fd_number, folder.c_str(), mask) < 0) {
        ::close(fd_number);
        return OwnedFd();
    }
    return OwnedFd(fd_number);
}

enum class Noticed { nothing, file, folder_gone };

// Reads the notifications that are there: whether one names the file (or too many came to tell), or the
// folder itself went.
Noticed read_notifications(int fd, const std::string& name) {
    alignas(inotify_event) char buffer[4096];
    Noticed noticed = Noticed::nothing;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (const char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))
                noticed = Noticed::folder_gone;
            else if (noticed == Noticed::nothing &&
                     ((event->mask & IN_Q_OVERFLOW) || (event->len > 0 && name == event->name)))
                noticed = Noticed::file;
            p += sizeof(inotify_event) + event->len;
        }
    }
    return noticed;
}
#endif

}  // namespace

net::awaitable<void> watch_config(PrinterServer& server, std::shared_ptr<const bool> stop) {
    auto ex = co_await net::this_coro::executor;
    net::steady_timer timer(ex);
    std::optional<std::filesystem::path> path;
    std::optional<FileStamp> seen;
    bool first = true;
#ifdef __linux__
    // While the folder is watched the watch sleeps until something happens there; otherwise (or on other
    // systems) it looks every config_poll.
    std::optional<net::posix::stream_descriptor> notifier;
    const bool want_watch = true;
#else
    const bool want_watch = false;
#endif
    while (!*stop) {
        bool watched = false;
#ifdef __linux__
        watched = notifier.has_value();
#endif
        auto look = [known = path, seen, first, watch = want_watch && !watched]() {
            Loaded out;
            out.path = known ? *known : app::config_path();
#ifdef __linux__
            // The watch first: a change after it wakes the next look, a change before it is in the stamp.
            if (watch) out.watch = watch_folder_of(out.path);
#else
            (void)watch;
#endif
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
#ifdef __linux__
        if (loaded.watch.valid()) notifier.emplace(ex, loaded.watch.release());
#endif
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
#ifdef __linux__
        if (notifier && path) {
            const std::string name = path->filename().string();
            bool look_again = false;
            while (!look_again && !*stop) {
                auto [error] = co_await notifier->async_wait(net::posix::descriptor_base::wait_read,
                                                             net::as_tuple(net::use_awaitable));
                const Noticed noticed =
                    error ? Noticed::folder_gone : read_notifications(notifier->native_handle(), name);
                if (noticed == Noticed::folder_gone) notifier.reset();  // the next look watches anew
                look_again = noticed != Noticed::nothing;
            }
            continue;
        }
#endif
        timer.expires_after(server.config_poll);
        auto [error] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
        (void)error;
    }
}

}  // namespace kestrel::server
