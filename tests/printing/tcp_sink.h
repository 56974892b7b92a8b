#pragma once
// A loopback TCP sink standing in for a printer's port 9100: it accepts connections one after another,
// reads each until the peer closes and keeps exactly the bytes received.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace kestrel::printing::test {

class TcpSink {
  public:
    // How the sink behaves like a real printer: one that writes a status line as a job starts, reads
    // slowly, or resets the connection after some bytes.
    struct Behaviour {
        std::string greeting;
        std::chrono::microseconds pause_per_read{0};
        std::size_t reset_after = 0;  // 0: never
        bool holds_open = false;      // keeps its side open after the job's end, until the sink goes
    };
    TcpSink() : TcpSink(Behaviour{}) {}
    explicit TcpSink(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
        auto listening = kestrel::test::listen_tcp();
        listen_fd_ = listening.fd;
        port_ = listening.port;
        thread_ = std::thread([this] { serve(); });
    }
    ~TcpSink() {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }
    TcpSink(const TcpSink&) = delete;
    TcpSink& operator=(const TcpSink&) = delete;

    int port() const { return port_; }
    // The bytes of each finished connection, in order.
    std::vector<std::string> received() const {
        std::lock_guard lock(mutex_);
        return done_;
    }
    // Bytes read so far from the connection being read now (0 between connections).
    std::size_t receiving() const { return receiving_; }
    // Waits until `count` connections have finished.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done_.size() >= count; });
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (!behaviour_.greeting.empty())
                (void)::send(fd, behaviour_.greeting.data(), behaviour_.greeting.size(), MSG_NOSIGNAL);
            std::string bytes;
            char buffer[65536];
            while (true) {
                pollfd c{fd, POLLIN, 0};
                if (::poll(&c, 1, 50) == 0) {
                    if (stop_) break;
                    continue;
                }
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n == 0 && behaviour_.holds_open) {
                    finish(std::move(bytes));
                    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    ::close(fd);
                    return;
                }
                if (n <= 0) break;
                bytes.append(buffer, static_cast<std::size_t>(n));
                receiving_ = bytes.size();
                if (behaviour_.reset_after && bytes.size() >= behaviour_.reset_after) {
                    linger hard{1, 0};  // closing now sends a reset
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    break;
                }
                if (behaviour_.pause_per_read.count()) std::this_thread::sleep_for(behaviour_.pause_per_read);
            }
            ::close(fd);
            finish(std::move(bytes));
        }
    }

    void finish(std::string bytes) {
        receiving_ = 0;
        std::lock_guard lock(mutex_);
        done_.push_back(std::move(bytes));
        changed_.notify_all();
    }

    Behaviour behaviour_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> receiving_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> done_;
    std::thread thread_;
};

}  // namespace kestrel::printing::test
