#pragma once
// Where the program's own errors arose. C++ keeps no trace of a thrown exception, so the program's error
// types record it themselves when they are made: the place of the throw (file, line, function), the
// call stack at that moment (raw return addresses, turned into text only when the error is described)
// and the error that was being handled when this one arose (the chain of earlier errors).
//
//     class IppError : public app::TracedError { public: using TracedError::TracedError; };
//     throw IppError("Принтерът не отговаря");   // records this line and the stack
//
// A type that must derive from another standard exception adds Traced as a second base:
//     class BadValue : public std::invalid_argument, public app::Traced { ... };
//
// Capturing costs one walk of the stack; nothing is allocated. Thread-safe.
#include <array>
#include <exception>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>

namespace kestrel::app {

class Traced {
  public:
    static constexpr int MAX_FRAMES = 64;

    explicit Traced(std::source_location where = std::source_location::current()) noexcept;
    Traced(const Traced&) = default;
    Traced& operator=(const Traced&) = default;
    virtual ~Traced() = default;

    // The place that made the error (the throw site when it is made in the throw expression).
    const std::source_location& where() const noexcept { return where_; }
    // Return addresses at the moment the error was made, innermost first.
    std::span<void* const> frames() const noexcept { return {frames_.data(), static_cast<size_t>(count_)}; }
    // The error that was being handled when this one was made, or null.
    const std::exception_ptr& context() const noexcept { return context_; }

  private:
    std::source_location where_;
    std::array<void*, MAX_FRAMES> frames_{};
    int count_ = 0;
    std::exception_ptr context_;
};

// A runtime error with its origin: the base of the program's exceptions that carry a text for the user.
class TracedError : public std::runtime_error, public Traced {
  public:
    explicit TracedError(const std::string& what,
                         std::source_location where = std::source_location::current())
        : std::runtime_error(what), Traced(where) {}
};

}  // namespace kestrel::app
