/*
 * Spools decoded bytes into a uniquely named file and later pairs the spooled documents with the
 * fields of the parsed request. The first problem recorded closes and removes the file, and from
 * then on write() and finish() do nothing. Callers therefore learn of a failure from problem(),
 * not from an exception.
 */
#include "server/inline_document.h"

#include <fmt/format.h>

#include <random>

#include "app/fsutil.h"

namespace kestrel::server {

namespace {

// Two 32-bit draws fill the halves of one number: 1 and 2 give "0000000100000002.inline".
std::string unique_name() {
    std::random_device random;
    const std::uint64_t n = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    return fmt::format("{:016x}.inline", n);
}

}  // namespace

std::string inline_placeholder(std::size_t index) {
    // The NUL is passed as an argument because a literal starting with it would look empty to code
    // that measures up to the terminator.
    return fmt::format("{}inline document {}", '\0', index);
}

InlineDocument::InlineDocument(std::string key, std::size_t index, const fs::path& folder)
    : key_(std::move(key)), index_(index), file_(folder / unique_name()) {
    out_.open(file_, std::ios::binary | std::ios::trunc);
    if (!out_) fail(fmt::format("Файлът не се записа: {}", app::path_text(file_)));
}

InlineDocument::~InlineDocument() {
    // Closed first, as Windows may refuse to remove an open file.
    if (out_.is_open()) out_.close();
    if (taken_) return;
    std::error_code ec;
    fs::remove(file_, ec);
}

void InlineDocument::fail(std::string problem) {
    if (!problem_.empty()) return;
    problem_ = std::move(problem);
    if (out_.is_open()) out_.close();
    std::error_code ec;
    fs::remove(file_, ec);
}

void InlineDocument::write(std::string_view bytes) {
    if (!problem_.empty() || bytes.empty()) return;
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out_) return fail(fmt::format("Файлът не се записа: {}", app::path_text(file_)));
    // Counted only once the stream has accepted the bytes.
    size_ += bytes.size();
}

void InlineDocument::finish(std::string problem) {
    if (!problem_.empty()) return;
    if (!problem.empty()) return fail(std::move(problem));
    out_.close();
    // The stream buffers, so a full disk may show only when close() flushes the rest.
    if (!out_) fail(fmt::format("Файлът не се записа: {}", app::path_text(file_)));
}

InlineDocuments InlineDocuments::attach(const app::Json& request, std::vector<InlineDocumentPtr> spooled) {
    InlineDocuments kept;
    if (!request.is_object()) return kept;
    for (auto& document : spooled) {
        auto it = request.find(document->key());
        // The type is checked before get_ref, which throws on a value that is not a string.
        if (it != request.end() && it->is_string() &&
            it->get_ref<const std::string&>() == inline_placeholder(document->index()))
            kept.list_.push_back(std::move(document));
    }
    return kept;
}

InlineDocumentPtr InlineDocuments::find(std::string_view key) const {
    for (const auto& document : list_)
        if (document->key() == key) return document;
    return nullptr;
}

}  // namespace kestrel::server
