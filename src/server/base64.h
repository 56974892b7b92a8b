#pragma once
// RFC 4648 base64 (standard alphabet, section 4), decoded in one pass or piece by piece as the text
// arrives. Characters outside the alphabet (line breaks, blanks) are skipped; enough "=" to complete a
// group ends the data, and what follows is ignored; "=" elsewhere is skipped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel::server {

// Decodes the text whole. Throws std::runtime_error when the data does not come out in whole groups.
std::string base64_decode(std::string_view text);

// The same decoding fed in pieces of any size: the pieces may split a group anywhere. One decoder per
// text; not shared between threads.
class Base64Decoder {
  public:
    // The bytes a piece of `size` characters can add at most.
    static std::size_t max_output(std::size_t size) { return size / 4 * 3 + 3; }
    // Decodes the piece into `out` (room for max_output(piece.size()) bytes); the number written.
    std::size_t feed(std::string_view piece, char* out);
    // Appends the piece's bytes to `out`.
    void feed(std::string_view piece, std::string& out);
    // Decodes the run of alphabet characters that `text` begins with, as far as `room` bytes of output
    // allow: the characters taken; `written` gets the bytes put in `out`. What comes after the run
    // (padding, anything outside the alphabet) is for feed.
    std::size_t decode_run(std::string_view text, char* out, std::size_t room, std::size_t& written);
    // Whether the padding has ended the data: later pieces add nothing.
    bool ended() const { return ended_; }
    // Once the text is over: "" when it decoded, otherwise the reason (the text of the exception
    // base64_decode throws).
    std::string problem() const;

  private:
    int quad_ = 0;  // characters of the current group seen so far
    int pads_ = 0;  // "=" seen since the group's last character
    std::uint32_t bits_ = 0;
    std::size_t data_ = 0;  // alphabet characters seen
    bool ended_ = false;
};

}  // namespace kestrel::server
