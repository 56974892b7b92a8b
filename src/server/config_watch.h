#pragma once
// The configuration file as a running server follows it: an edit of config.json (by hand, by
// `--allow-site`, by another copy of the program) replaces the server's configuration without a restart.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>

namespace kestrel::server {

class PrinterServer;

// What tells one version of the file from the next: its modification time and size, none while absent.
struct FileStamp {
    std::filesystem::file_time_type time{};
    std::uintmax_t size = 0;
    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Loop coroutine: follows config.json until `*stop` is set; a changed file is loaded in the worker pool
// and replaces the configuration on the loop. On Linux the file's folder is watched (inotify) and the
// watch sleeps until something there changes; elsewhere, and while the folder cannot be watched (it is
// missing), it looks every `server.config_poll`. The address the server listens
// on changes only with a restart, which the log says.
boost::asio::awaitable<void> watch_config(PrinterServer& server, std::shared_ptr<const bool> stop);

}  // namespace kestrel::server
