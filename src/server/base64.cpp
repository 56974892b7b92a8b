#include "server/base64.h"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

namespace kestrel::server {

namespace {

constexpr std::uint32_t OUTSIDE = 0x01000000;  // set in every table for a character outside the alphabet

// The value of each character, -1 outside the alphabet; and for whole groups the same value already
// shifted to its place among the group's 24 bits, one table per position.
struct Tables {
    std::array<signed char, 256> value;
    std::array<std::array<std::uint32_t, 256>, 4> shifted;
};

const Tables& tables() {
    static const Tables t = [] {
        Tables t{};
        t.value.fill(-1);
        for (auto& position : t.shifted) position.fill(OUTSIDE);
        constexpr std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i) {
            const auto c = static_cast<unsigned char>(alphabet[i]);
            t.value[c] = static_cast<signed char>(i);
            for (int k = 0; k < 4; ++k)
                t.shifted[static_cast<std::size_t>(k)][c] = static_cast<std::uint32_t>(i) << (18 - 6 * k);
        }
        return t;
    }();
    return t;
}

}  // namespace

std::size_t Base64Decoder::decode_run(std::string_view text, char* out, std::size_t room,
                                      std::size_t& written) {
    const Tables& t = tables();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    char* o = out;
    char* const last = out + room;
    if (ended_) {
        written = 0;
        return 0;
    }
    for (;;) {
        // Whole groups of four: the bulk of any document.
        if (quad_ == 0) {
            while (end - p >= 4 && last - o >= 3) {
                const std::uint32_t v =
                    t.shifted[0][p[0]] | t.shifted[1][p[1]] | t.shifted[2][p[2]] | t.shifted[3][p[3]];
                if (v & OUTSIDE) break;
                o[0] = static_cast<char>(v >> 16);
                o[1] = static_cast<char>((v >> 8) & 0xFF);
                o[2] = static_cast<char>(v & 0xFF);
                o += 3;
                p += 4;
                data_ += 4;
                pads_ = 0;
            }
        }
        if (p == end || last == o) break;
        const int v = t.value[*p];
        if (v < 0) break;
        ++p;
        pads_ = 0;
        ++data_;
        bits_ = (bits_ << 6) | static_cast<std::uint32_t>(v);
        // Each character after the first of a group completes one more byte.
        if (quad_ > 0) *o++ = static_cast<char>((bits_ >> (2 * (3 - quad_))) & 0xFF);
        quad_ = (quad_ + 1) % 4;
        if (quad_ == 0) bits_ = 0;
    }
    written = static_cast<std::size_t>(o - out);
    return static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(text.data()));
}

std::size_t Base64Decoder::feed(std::string_view piece, char* out) {
    std::size_t at = 0, total = 0;
    while (at < piece.size() && !ended_) {
        std::size_t written = 0;
        at += decode_run(piece.substr(at), out + total, max_output(piece.size() - at), written);
        total += written;
        if (at == piece.size()) break;
        // A character that is not part of a run: padding, or one outside the alphabet.
        if (piece[at++] == '=' && quad_ >= 2 && quad_ + ++pads_ >= 4) ended_ = true;
    }
    return total;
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
