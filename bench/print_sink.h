#pragma once
// A loopback port-9100 stand-in for the benchmarks that print: it reads and drops everything.
#include <atomic>
#include <thread>

namespace kestrel::bench {

class Sink {
  public:
    Sink();
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kestrel::bench
