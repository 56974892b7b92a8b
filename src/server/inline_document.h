#pragma once
// A document sent inline (a large `data` or `raw_base64` string of a print request) that was decoded
// into a file of the cache while its message arrived, so neither its base64 text nor its bytes are ever
// held in memory. The request keeps a short placeholder in the field's place (`inline_placeholder`);
// preparation takes the file over as it takes over a download.
//
// The file is the document's until it is taken: a document dropped untaken (a request refused, a field
// another one overrides, a connection gone) removes it. A bad base64 text or a failed write leaves no
// file and keeps the error the preparation reports, in the words base64_decode would have used.
//
// Threads: written by one thread at a time (the pool thread taking the message apart), then read on
// the loop; handed between them by posting.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/appconfig.h"

namespace kestrel::server {

namespace fs = std::filesystem;

// The text a request holds in place of the n-th document of its message; it begins with a NUL
// character, which no base64 text has.
std::string inline_placeholder(std::size_t index);

class InlineDocument {
  public:
    // Creates the file in `folder` (a name of its own ending in ".inline"); a folder that cannot be
    // written is the document's error.
    InlineDocument(std::string key, std::size_t index, const fs::path& folder);
    ~InlineDocument();
    InlineDocument(const InlineDocument&) = delete;
    InlineDocument& operator=(const InlineDocument&) = delete;

    // Appends decoded bytes; after an error they are dropped.
    void write(std::string_view bytes);
    // The text is over: closes the file; `problem` (a base64 error, "" for none) removes it.
    void finish(std::string problem);

    // The request field it came in (`data`, `raw_base64`) and its place among the message's documents.
    const std::string& key() const { return key_; }
    std::size_t index() const { return index_; }
    const fs::path& file() const { return file_; }
    // Decoded bytes written.
    std::uint64_t size() const { return size_; }
    // Why there is no usable file: "" when there is one.
    const std::string& problem() const { return problem_; }
    // The caller has moved or removed the file: it is no longer removed here.
    void taken() { taken_ = true; }

  private:
    void fail(std::string problem);

    std::string key_;
    std::size_t index_;
    fs::path file_;
    std::ofstream out_;
    std::uint64_t size_ = 0;
    std::string problem_;
    bool taken_ = false;
};

using InlineDocumentPtr = std::shared_ptr<InlineDocument>;

// The documents a parsed request refers to, by field.
class InlineDocuments {
  public:
    InlineDocuments() = default;
    // Keeps those of `spooled` whose placeholder is still their field's value in the request (a later
    // field of the same name replaces an earlier one); the others go, and their files with them.
    static InlineDocuments attach(const app::Json& request, std::vector<InlineDocumentPtr> spooled);
    // The document the request's field `key` stands for; null when the field holds its own text.
    InlineDocumentPtr find(std::string_view key) const;
    bool empty() const { return list_.empty(); }

  private:
    std::vector<InlineDocumentPtr> list_;
};

}  // namespace kestrel::server
