#include "server/message_stream.h"

#include <fmt/format.h>

#include <array>

namespace kestrel::server {

namespace {

// Decoded bytes gathered before they are written to the document's file.
constexpr std::size_t WRITE_FROM = 256 * 1024;
// Enough of a key's raw text to tell the two moved fields from any other key.
constexpr std::size_t KEY_CHARS = 16;

bool moved_key(std::string_view key) {
    return key == "data" || key == "raw_base64";
}

bool json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes a JSON string may hold as they are: printable ASCII but the quote and the backslash.
const std::array<bool, 256>& plain_bytes() {
    static const auto table = [] {
        std::array<bool, 256> t{};
        for (int c = 0x20; c <= 0x7F; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
        return t;
    }();
    return table;
}

int hex4(std::string_view text) {
    int value = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace

MessageStream::MessageStream(fs::path folder, std::size_t spool_from)
    : folder_(std::move(folder)), spool_from_(spool_from) {}

void MessageStream::feed(std::string_view piece) {
    if (mode_ == Mode::Invalid) return;
    if (partial_.empty()) {
        scan(piece);
    } else {
        // A sequence the last piece cut in two: it is read again whole, with this piece behind it.
        std::string joined = std::move(partial_);
        partial_.clear();
        joined.append(piece);
        scan(joined);
    }
    flush();
}

IncomingMessage MessageStream::finish() {
    // A message that ends inside a moved string is not JSON (one inside any other string the parser
    // of the skeleton sees for itself).
    if (mode_ == Mode::InDocument) invalid();
    if (mode_ == Mode::Invalid) return {};
    return {std::move(skeleton_), std::move(documents_)};
}

void MessageStream::scan(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        switch (mode_) {
            case Mode::Outside:
                i = outside(text, i);
                break;
            case Mode::InString:
                i = in_string(text, i);
                break;
            case Mode::InDocument:
                i = in_document(text, i);
                break;
            case Mode::Invalid:
                return;
        }
    }
}

// Between strings: copied as it is, following the structure far enough to know when a string is the
// value of a top-level key.
std::size_t MessageStream::outside(std::string_view text, std::size_t i) {
    const std::size_t start = i;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        const bool top = depth_ == 1 && top_object_;
        switch (c) {
            case '"':
                if (top && slot_ == Slot::Value && moved_key(key_)) {
                    skeleton_.append(text.substr(start, i - start));
                    value_key_ = key_;
                    mode_ = Mode::InDocument;
                    return i + 1;
                }
                is_key_ = top && slot_ == Slot::Key;
                if (is_key_) key_.clear();
                if (top && slot_ == Slot::Value) slot_ = Slot::AfterValue;
                escaped_ = false;
                mode_ = Mode::InString;
                skeleton_.append(text.substr(start, i + 1 - start));
                return i + 1;
            case '{':
            case '[':
                if (top) slot_ = Slot::AfterValue;
                if (++depth_ == 1) {
                    top_object_ = !top_seen_ && c == '{';
                    top_seen_ = true;
                    slot_ = Slot::Key;
                }
                break;
            case '}':
            case ']':
                if (depth_ > 0) --depth_;
                break;
            case ':':
                if (top && slot_ == Slot::AfterKey) slot_ = Slot::Value;
                break;
            case ',':
                if (top) slot_ = Slot::Key;
                break;
            default:
                if (top && slot_ == Slot::Value && !json_space(c)) slot_ = Slot::AfterValue;
        }
    }
    skeleton_.append(text.substr(start));
    return i;
}

// Inside a string that stays: copied as it is; a top-level key's first characters are kept.
std::size_t MessageStream::in_string(std::string_view text, std::size_t i) {
    const std::size_t start = i;
    bool closed = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (escaped_) {
            escaped_ = false;
        } else if (c == '\\') {
            escaped_ = true;
        } else if (c == '"') {
            closed = true;
            break;
        }
    }
    if (is_key_ && key_.size() <= KEY_CHARS)
        key_.append(text.substr(start, std::min(i - start, KEY_CHARS + 1 - key_.size())));
    if (!closed) {
        skeleton_.append(text.substr(start));
        return i;
    }
    skeleton_.append(text.substr(start, i + 1 - start));
    if (is_key_) slot_ = Slot::AfterKey;
    mode_ = Mode::Outside;
    return i + 1;
}

// Inside a moved string: runs of alphabet characters are decoded as they are checked (the bulk, in one
// pass); any other plain character goes to the decoder alone, and escapes and UTF-8 sequences are
// checked, an escaped ASCII character decoded too.
std::size_t MessageStream::in_document(std::string_view text, std::size_t i) {
    const auto& plain = plain_bytes();
    auto keep = [this](std::string_view raw) {
        if (document_) return;
        held_.append(raw);
        if (held_.size() < spool_from_) return;
        // Long enough to leave the message: from here on it goes to its file.
        document_ = std::make_shared<InlineDocument>(value_key_, documents_.size(), folder_);
        std::string().swap(held_);
    };
    if (decoded_.empty()) decoded_.resize(WRITE_FROM);
    while (i < text.size()) {
        std::size_t taken = 0;
        if (decoder_.ended()) {
            // Past the padding nothing is decoded: only checked.
            while (i + taken < text.size() && plain[static_cast<unsigned char>(text[i + taken])]) ++taken;
        } else {
            std::size_t written = 0;
            taken = decoder_.decode_run(text.substr(i), decoded_.data() + filled_, decoded_.size() - filled_,
                                        written);
            filled_ += written;
            if (decoded_.size() - filled_ < 3) flush_or_grow();
        }
        if (taken > 0) {
            keep(text.substr(i, taken));
            i += taken;
            continue;
        }
        const char c = text[i];
        if (c == '"') {
            end_document();
            return i + 1;
        }
        if (plain[static_cast<unsigned char>(c)]) {
            decode(std::string_view(&c, 1));
            keep(text.substr(i, 1));
            ++i;
            continue;
        }
        char ascii = 0;
        const int n = special(text, i, ascii);
        if (n < 0) {
            invalid();
            return text.size();
        }
        if (n == 0) {
            partial_.assign(text.substr(i));
            return text.size();
        }
        if (ascii) decode(std::string_view(&ascii, 1));
        keep(text.substr(i, static_cast<std::size_t>(n)));
        i += static_cast<std::size_t>(n);
    }
    return i;
}

int MessageStream::special(std::string_view text, std::size_t i, char& ascii) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t left = text.size() - i;
    if (c == '\\') {
        if (left < 2) return 0;
        switch (text[i + 1]) {
            case '"':
                ascii = '"';
                return 2;
            case '\\':
                ascii = '\\';
                return 2;
            case '/':
                ascii = '/';
                return 2;
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                return 2;
            case 'u': {
                if (left < 6) return 0;
                const int unit = hex4(text.substr(i + 2, 4));
                if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return -1;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // A high surrogate is only whole with the low one escaped right after it.
                    if (left < 12) return 0;
                    if (text[i + 6] != '\\' || text[i + 7] != 'u') return -1;
                    const int low = hex4(text.substr(i + 8, 4));
                    return low >= 0xDC00 && low <= 0xDFFF ? 12 : -1;
                }
                if (unit < 0x80) ascii = static_cast<char>(unit);
                return 6;
            }
            default:
                return -1;
        }
    }
    if (c < 0x20) return -1;
    // Well-formed UTF-8 (RFC 3629 section 4): the second byte's range depends on the first.
    int more = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        more = 1;
    else if (c == 0xE0)
        more = 2, low = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        more = 2;
    else if (c == 0xED)
        more = 2, high = 0x9F;
    else if (c == 0xF0)
        more = 3, low = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
        more = 3;
    else if (c == 0xF4)
        more = 3, high = 0x8F;
    else
        return -1;
    for (int k = 1; k <= more; ++k) {
        if (static_cast<std::size_t>(k) >= left) return 0;
        const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return -1;
    }
    return more + 1;
}

// One character outside a run (padding, a blank, an escaped letter).
void MessageStream::decode(std::string_view single) {
    if (decoder_.ended()) return;
    if (decoded_.size() - filled_ < 3) flush_or_grow();
    filled_ += decoder_.feed(single, decoded_.data() + filled_);
}

void MessageStream::flush_or_grow() {
    // Before the text has a file of its own its bytes stay here (they are fewer than spool_from).
    if (document_)
        flush();
    else
        decoded_.resize(decoded_.size() * 2);
}

void MessageStream::flush() {
    if (!document_ || filled_ == 0) return;
    document_->write(std::string_view(decoded_.data(), filled_));
    filled_ = 0;
}

void MessageStream::end_document() {
    if (!document_) {
        // Short: it stays in the message as it came.
        skeleton_ += '"';
        skeleton_ += held_;
        skeleton_ += '"';
    } else {
        flush();
        document_->finish(decoder_.problem());
        skeleton_ += fmt::format("\"\\u0000inline document {}\"", document_->index());
        documents_.push_back(std::move(document_));
    }
    held_.clear();
    std::string().swap(decoded_);
    filled_ = 0;
    decoder_ = Base64Decoder();
    mode_ = Mode::Outside;
    slot_ = Slot::AfterValue;
}

void MessageStream::invalid() {
    mode_ = Mode::Invalid;
    document_.reset();
    documents_.clear();
    std::string().swap(skeleton_);
    std::string().swap(held_);
    std::string().swap(decoded_);
    filled_ = 0;
    std::string().swap(partial_);
}

}  // namespace kestrel::server
