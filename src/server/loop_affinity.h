#pragma once
// The thread rule of the state the server loop owns, in code: such state is reached only through
// `LoopOwned<T>`, which checks (in debug builds) that the caller is the loop thread.
//
// The owner is the thread running the loop (`ServerThread::run` binds it as the loop starts and releases
// it once the loop's leftovers are gone). While no thread owns the state (before the server thread starts,
// after it ended, or a test driving the server with a loop of its own on its own thread) one thread at a
// time may reach it.
#include <atomic>
#include <cassert>
#include <thread>

namespace kestrel::server {

class LoopAffinity {
  public:
    void bind_to_this_thread() { owner_.store(std::this_thread::get_id()); }
    void release() { owner_.store(std::thread::id{}); }
    // True on the owner thread, and on any thread while there is no owner.
    bool here() const {
        auto owner = owner_.load();
        return owner == std::thread::id{} || owner == std::this_thread::get_id();
    }

  private:
    std::atomic<std::thread::id> owner_{};
};

template <class T>
class LoopOwned {
  public:
    explicit LoopOwned(const LoopAffinity& affinity) : affinity_(affinity) {}
    LoopOwned(const LoopOwned&) = delete;
    LoopOwned& operator=(const LoopOwned&) = delete;

    T* operator->() { return &get(); }
    const T* operator->() const { return &get(); }
    T& get() {
        assert(affinity_.here() && "state of the server loop reached from another thread");
        return value_;
    }
    const T& get() const {
        assert(affinity_.here() && "state of the server loop reached from another thread");
        return value_;
    }

  private:
    const LoopAffinity& affinity_;
    T value_;
};

}  // namespace kestrel::server
