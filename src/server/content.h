#pragma once
// Content preparation: whatever a site or a local submission sends (inline text, base64, a download)
// becomes one prepared file in the file cache, "{job id}.pdf" or "{job id}.raw", converting images,
// plain text and HTML into PDF on the way, and optionally leaving a dated copy of every prepared PDF in
// the kept-copies folder.
//
// Failures are exceptions with the text the job shows: PrintRequest for downloads (download.h),
// std::runtime_error (or UnknownEncoding) for bad base64, an unknown code page, an image that does not
// decode, text the font cannot draw and files that cannot be written.
//
// Threads: `prepare` runs on the server loop and changes the job through ctx.update; `prepare_content`
// and `convert_to_pdf` block and run in the worker pool, changing the job only through ctx.soon_update.
// Converting needs a QGuiApplication (Qt's font database); different jobs convert in parallel.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/base64.h"
#include "server/convert.h"
#include "server/download.h"
#include "server/inline_document.h"

namespace kestrel::server {

namespace fs = std::filesystem;
class PrinterServer;

// Kind hints that mean raw printer language.
inline constexpr std::array<std::string_view, 6> RAW_TYPES = {"dpl", "epl", "raw", "zpl", "tspl", "escpos"};
// Endings of a downloaded URL's path that make it raw printer language.
inline constexpr std::array<std::string_view, 7> RAW_EXTENSIONS = {".zpl",    ".prn", ".epl", ".tspl",
                                                                   ".escpos", ".raw", ".dpl"};

// A prepared file: the path in the cache, `pdf` or `raw`, and the size of the content as received.
struct Prepared {
    fs::path file;
    std::string kind;
    std::uint64_t size = 0;
};

// What preparing a job's content needs from the print server.
struct PrepareContext : DownloadContext {
    // The cache folder; when empty, `find_cache_dir` finds it (creating it when missing) where the
    // file is written, in the pool: the loop never waits on the disk for it.
    fs::path cache_dir;
    // The server's `cache_folder`; empty for JobStore::cache_dir.
    std::function<fs::path()> find_cache_dir;
    // The print server's fonts (found once at its construction).
    std::optional<Fonts> fonts;
    // Hands a job change to the loop from any thread (the server's soon_update); may be empty.
    JobUpdate soon_update;
    // The helper program that converts HTML in a process of its own (the server's `converter`); empty to
    // convert in this process.
    fs::path converter;
};

// The context of one job of the print server: its configuration now, pool, how to find the cache
// folder, fonts, stop flag, `update` and `soon_update`. On the loop thread; touches no disk.
PrepareContext prepare_context(PrinterServer& server, std::int64_t job_id);

// The context's cache folder, found (and created when missing) unless given: blocking, worker pool.
fs::path cache_folder(const PrepareContext& ctx);

// Decides the kind and writes the prepared file (blocking; worker pool): raw printer language as
// "{id}.raw", PDF as is or converted as "{id}.pdf", and with `keep_downloads` a copy of the PDF in the
// kept-copies folder. `kind` is a lower-case hint: empty, pdf, image, text, html or one of RAW_TYPES.
Prepared prepare_content(const PrepareContext& ctx, std::string_view content, std::string_view content_type,
                         std::string_view kind);

// The same for a downloaded file of `size` bytes: raw printer language and PDF move into place without
// being read, anything else is read and converted (and the download removed).
Prepared prepare_downloaded(const PrepareContext& ctx, const fs::path& download, std::uint64_t size,
                            std::string_view content_type, std::string_view kind);

// The pool lane that prepares content with this kind hint and content type: raw printer language and
// PDF are only written or moved into place (quick), anything else may be converted (convert).
Lane preparing_lane(std::string_view kind, std::string_view content_type);

// Gets a print request's content (`raw` text in its `encoding`, `raw_base64`, `data`, or a download of
// `url` with `headers`) and prepares it. A coroutine on the server loop. A `data` or `raw_base64` that
// its message already decoded into the cache (`documents`) is taken over as a download is.
net::awaitable<Prepared> prepare(PrepareContext ctx, Json request, InlineDocuments documents = {});

// "{YYYYMMDD}_{HHMMSS}_{id}.pdf" for the local time `when`.
std::string kept_copy_name(std::int64_t job_id, std::time_t when);

}  // namespace kestrel::server
