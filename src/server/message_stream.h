#pragma once
// Taking a large message apart as it arrives: the text of the top-level `data` and `raw_base64` strings
// of a JSON object is checked and base64-decoded piece by piece into a file of its own
// (InlineDocument), and everything else is kept as the message's "skeleton": the message's own text
// with a short placeholder string in place of each such field. The skeleton is then parsed as any
// message is (parse_message), so the request, its order of keys, its depth limit and every judgement of
// what is valid JSON stay those of the whole text; only the moved strings are checked here, by the same
// rules (RFC 8259 section 7: escapes, surrogate pairs, no control characters; well-formed UTF-8).
//
// A string shorter than `spool_from` stays in the skeleton as it was. A message whose moved string is
// not a valid JSON string comes out invalid, its documents dropped.
//
// Threads: one thread at a time (the read of one message hands it between the loop and the pool).
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/base64.h"
#include "server/inline_document.h"

namespace kestrel::server {

// A message as the handler receives it: its text (for a streamed one, the skeleton) and the documents
// decoded out of it.
struct IncomingMessage {
    std::string text;
    std::vector<InlineDocumentPtr> documents;
};

class MessageStream {
  public:
    MessageStream(fs::path folder, std::size_t spool_from);
    // The next piece of the message, in order.
    void feed(std::string_view piece);
    // The message is complete. An invalid one gives an empty text (not JSON) and no documents.
    IncomingMessage finish();

  private:
    enum class Mode { Outside, InString, InDocument, Invalid };
    enum class Slot { None, Key, AfterKey, Value, AfterValue };

    void scan(std::string_view text);
    std::size_t outside(std::string_view text, std::size_t i);
    std::size_t in_string(std::string_view text, std::size_t i);
    std::size_t in_document(std::string_view text, std::size_t i);
    // One escape or UTF-8 sequence at text[i]: its length, 0 when incomplete, -1 when invalid; an
    // escaped ASCII character goes to `ascii` (else 0).
    static int special(std::string_view text, std::size_t i, char& ascii);
    void decode(std::string_view single);
    void end_document();
    void flush();
    void flush_or_grow();
    void invalid();

    fs::path folder_;
    std::size_t spool_from_;
    std::string skeleton_;
    Mode mode_ = Mode::Outside;
    // Where the scan is in the top-level object.
    std::size_t depth_ = 0;
    bool top_object_ = false, top_seen_ = false;
    Slot slot_ = Slot::None;
    // The string being copied: a top-level key (its raw text up to a few characters) or any other.
    bool is_key_ = false, escaped_ = false;
    std::string key_;
    // The string being moved out: its raw text while it may still stay, what it decoded to so far, and
    // an escape or UTF-8 sequence a piece cut in two.
    std::string value_key_, held_, decoded_, partial_;
    std::size_t filled_ = 0;  // bytes of decoded_ in use
    Base64Decoder decoder_;
    InlineDocumentPtr document_;
    std::vector<InlineDocumentPtr> documents_;
};

}  // namespace kestrel::server
