/*
 * Throws known exceptions and checks what the trace functions recover from a std::exception_ptr:
 * type name, message, origin, stack frames and the error that came before. Each test captures its
 * exception first, then compares the structured view of inspect_error and earlier_error with the
 * text of trace_entries or format_trace. Errors derived from TracedError carry an origin and a
 * stack, while the standard exceptions and plain values thrown here come out as a single line. The
 * first test relies on g_throw_line, which the throwing function sets just before it throws.
 */
#include "maintenance/error_trace.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/traced_error.h"

namespace kestrel::test {
namespace {

using maintenance::earlier_error;
using maintenance::format_trace;
using maintenance::inspect_error;
using maintenance::trace_entries;

class PaperError : public app::TracedError {
  public:
    using TracedError::TracedError;
};

// Two levels of calls, so the recorded stack has them in order.
int g_throw_line = 0;
// Kept out of line so that it has a stack frame of its own; inlined into its caller, its name
// could be missing from the recorded stack.
[[gnu::noinline]] void inner_step() {
    // The throw must stay directly below this statement, or the recorded number no longer matches
    // the origin.
    g_throw_line = __LINE__ + 1;
    throw PaperError("Няма хартия в #12");
}
[[gnu::noinline]] void outer_step() {
    inner_step();
}

// The returned pointer keeps the exception alive after the handler has ended; a function that
// returns normally gives null.
std::exception_ptr caught(void (*fn)()) {
    try {
        fn();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(ErrorTrace, TracedErrorKnowsWhereItWasThrown) {
    auto error = caught(outer_step);
    auto info = inspect_error(error);
    EXPECT_EQ(info.type, "kestrel::test::(anonymous namespace)::PaperError");
    EXPECT_EQ(info.message, "Няма хартия в #12");
    ASSERT_TRUE(info.origin);
    EXPECT_TRUE(info.origin->file.ends_with("error_trace_test.cpp")) << info.origin->file;
    EXPECT_EQ(info.origin->line, g_throw_line);
    ASSERT_FALSE(info.frames.empty());
    EXPECT_EQ(info.frames.back().line, g_throw_line);  // the throw site is the innermost entry

    auto entries = trace_entries(error);
    // The least that can be right: the heading, one frame and the closing line with type and
    // message.
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries.front(), "Стек (последното извикване е най-отдолу):");
    EXPECT_EQ(entries.back(), "kestrel::test::(anonymous namespace)::PaperError: Няма хартия в #12");
    // Outermost first: the caller comes before the throwing function.
    auto position = [&](const std::string& needle) {
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].find(needle) != std::string::npos) return static_cast<long>(i);
        // Not found is -1, which is below every index, so both positions are asserted to be
        // non-negative before their order is compared.
        return -1L;
    };
    long outer = position("outer_step"), inner = position("inner_step");
    ASSERT_GE(outer, 0);
    ASSERT_GE(inner, 0);
    EXPECT_LT(outer, inner);
    // The last entry is the message, so the one before it is the innermost frame.
    EXPECT_NE(entries[entries.size() - 2].find(":" + std::to_string(g_throw_line) + " в "),
              std::string::npos);
    EXPECT_EQ(entries[entries.size() - 2].find("TracedError::TracedError"), std::string::npos);
}

TEST(ErrorTrace, OtherErrorsAreTheirOwnLine) {
    struct Case {
        std::exception_ptr error;
        std::string trace;
    } cases[] = {
        {std::make_exception_ptr(std::runtime_error("boom")), "std::runtime_error: boom"},
        {std::make_exception_ptr(std::out_of_range("")), "std::out_of_range"},
        {std::make_exception_ptr(42), "int"},
        {std::make_exception_ptr(std::string("text")),
         "std::__cxx11::basic_string<char, std::char_traits<char>, "
         "std::allocator<char> >: text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_trace(c.error), c.trace);
        EXPECT_FALSE(inspect_error(c.error).origin);
        EXPECT_EQ(earlier_error(c.error), nullptr);
    }
}

TEST(ErrorTrace, ChainShowsEarlierErrorsFirst) {
    std::exception_ptr handled, nested;
    try {
        try {
            throw std::runtime_error("the disk is full");
        } catch (...) {
            throw PaperError("could not save");  // arises while the first is handled
        }
    } catch (...) {
        handled = std::current_exception();
    }
    try {
        try {
            throw PaperError("tray empty");
        } catch (...) {
            // The thrown object derives from both runtime_error and nested_exception and carries
            // the PaperError, so this link is explicit; the first chain has only a throw inside a
            // handler.
            std::throw_with_nested(std::runtime_error("print failed"));
        }
    } catch (...) {
        nested = std::current_exception();
    }

    EXPECT_EQ(inspect_error(earlier_error(handled)).message, "the disk is full");
    auto entries = trace_entries(handled);
    EXPECT_EQ(entries.front(), "std::runtime_error: the disk is full");
    EXPECT_EQ(entries[1], "Докато се обработваше горната грешка, възникна друга:");
    EXPECT_EQ(entries.back(), "kestrel::test::(anonymous namespace)::PaperError: could not save");

    // An explicit cause; the wrapper's type is the one the program threw.
    EXPECT_EQ(inspect_error(nested).type, "std::runtime_error");
    EXPECT_EQ(inspect_error(earlier_error(nested)).message, "tray empty");
    std::string text = format_trace(nested);
    EXPECT_LT(text.find("PaperError: tray empty"),
              text.find("Горната грешка е пряката причина за следващата:"));
    EXPECT_TRUE(text.ends_with("\nstd::runtime_error: print failed"));
}

}  // namespace
}  // namespace kestrel::test
