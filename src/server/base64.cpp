#include "server/base64.h"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

namespace kestrel::server {

namespace {

// Each character's value in the alphabet, -1 outside it.
const std::array<signed char, 256>& alphabet_values() {
    static const auto table = [] {
        std::array<signed char, 256> t{};
        t.fill(-1);
        constexpr std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i)
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    return table;
}

}  // namespace

std::size_t Base64Decoder::feed(std::string_view piece, char* out) {
    const auto& table = alphabet_values();
    const char* p = piece.data();
    const char* const end = p + piece.size();
    char* o = out;
    while (p < end && !ended_) {
        // Whole groups of four alphabet characters: the bulk of any document.
        if (quad_ == 0) {
            while (end - p >= 4) {
                const int a = table[static_cast<unsigned char>(p[0])],
                          b = table[static_cast<unsigned char>(p[1])],
                          c = table[static_cast<unsigned char>(p[2])],
                          d = table[static_cast<unsigned char>(p[3])];
                if ((a | b | c | d) < 0) break;
                const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) |
                                        (static_cast<std::uint32_t>(b) << 12) |
                                        (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
                o[0] = static_cast<char>(v >> 16);
                o[1] = static_cast<char>((v >> 8) & 0xFF);
                o[2] = static_cast<char>(v & 0xFF);
                o += 3;
                p += 4;
                data_ += 4;
                pads_ = 0;
            }
            if (p == end) break;
        }
        const char ch = *p++;
        if (ch == '=') {
            // Enough padding to complete the group ends the data; padding elsewhere is skipped.
            if (quad_ >= 2 && quad_ + ++pads_ >= 4) ended_ = true;
            continue;
        }
        const int v = table[static_cast<unsigned char>(ch)];
        if (v < 0) continue;  // line breaks, blanks and other characters outside the alphabet
        pads_ = 0;
        ++data_;
        bits_ = (bits_ << 6) | static_cast<std::uint32_t>(v);
        // Each character after the first of a group completes one more byte.
        if (quad_ > 0) *o++ = static_cast<char>((bits_ >> (2 * (3 - quad_))) & 0xFF);
        quad_ = (quad_ + 1) % 4;
        if (quad_ == 0) bits_ = 0;
    }
    return static_cast<std::size_t>(o - out);
}

void Base64Decoder::feed(std::string_view piece, std::string& out) {
    const std::size_t before = out.size();
    out.resize(before + max_output(piece.size()));
    out.resize(before + feed(piece, out.data() + before));
}

std::string Base64Decoder::problem() const {
    if (ended_) return {};
    if (quad_ == 1)
        return fmt::format(
            "Невалидни Base64 данни: броят на знаците ({}) не може да е с 1 повече от кратно на 4", data_);
    if (quad_ != 0) return "Невалидни Base64 данни: липсва допълване със „=“";
    return {};
}

std::string base64_decode(std::string_view text) {
    Base64Decoder decoder;
    std::string out;
    decoder.feed(text, out);
    if (std::string problem = decoder.problem(); !problem.empty()) throw std::runtime_error(problem);
    return out;
}

}  // namespace kestrel::server
