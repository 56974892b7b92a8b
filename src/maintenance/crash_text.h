#pragma once
// Numbers as text for the crash handlers of crash.cpp and crash_win32.cpp, which may not allocate: each
// writes into the caller's buffer and returns where the text starts.
#include <cstdint>

namespace kestrel::maintenance::crash {

using NumberBuffer = char[24];

inline const char* decimal_text(unsigned long long value, NumberBuffer& buf) {
    int i = sizeof buf - 1;
    buf[i] = '\0';
    do {
        buf[--i] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && i > 0);
    return buf + i;
}

// "0x" and lower-case hex digits.
inline const char* hex_text(std::uintptr_t value, NumberBuffer& buf) {
    int i = sizeof buf - 1;
    buf[i] = '\0';
    do {
        buf[--i] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value && i > 2);
    buf[--i] = 'x';
    buf[--i] = '0';
    return buf + i;
}

}  // namespace kestrel::maintenance::crash
