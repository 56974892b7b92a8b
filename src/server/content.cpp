#include "server/content.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include "app/clock.h"
#include "app/fsutil.h"
#include "app/jobs.h"
#include "app/logging.h"
#include "server/codepages.h"
#include "server/convert_process.h"
#include "server/pool.h"
#include "server/printer_server.h"

namespace kestrel::server {

namespace {

// A request field as text: strings as they are, other values in their JSON form.
std::string as_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Whether a request field counts as given: not absent, null, false, zero or empty.
bool given(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return true;
}

const Json& field(const Json& request, const char* key) {
    static const Json none;
    if (!request.is_object()) return none;
    auto it = request.find(key);
    return it == request.end() ? none : *it;
}

std::string text_field(const Json& request, const char* key) {
    const Json& value = field(request, key);
    return given(value) ? as_text(value) : std::string();
}

std::string base64_field(const Json& value) {
    if (!value.is_string()) throw std::runtime_error("Невалидни Base64 данни: очаква се текст");
    return base64_decode(value.get_ref<const std::string&>());
}

bool has_raw_extension(std::string_view url) {
    std::string path = app::lower_ascii(url.substr(0, url.find('?')));
    return std::any_of(RAW_EXTENSIONS.begin(), RAW_EXTENSIONS.end(),
                       [&](std::string_view ext) { return path.ends_with(ext); });
}

bool is_raw_type(std::string_view kind) {
    return std::find(RAW_TYPES.begin(), RAW_TYPES.end(), kind) != RAW_TYPES.end();
}

bool starts_zpl(std::string_view content) {
    if (content.size() < 3) return false;
    return content[0] == '^' && std::toupper(static_cast<unsigned char>(content[1])) == 'X' &&
           std::toupper(static_cast<unsigned char>(content[2])) == 'A';
}

void write_prepared(const fs::path& path, std::string_view content) {
    try {
        app::write_file_atomic(path, content);
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("Файлът не се записа: {}", e.what()));
    }
}

bool keep_downloads(const Config& config) {
    return config.is_object() && config.contains("keep_downloads") && given(config["keep_downloads"]);
}

// A dated copy of a prepared PDF in the kept-copies folder.
void keep_copy(const fs::path& pdf, std::int64_t job_id) {
    fs::path copy;
    try {
        copy = app::downloads_dir() / kept_copy_name(job_id, std::time(nullptr));
        fs::copy_file(pdf, copy, fs::copy_options::overwrite_existing);
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("Копието на документа не се запази: {}", e.what()));
    }
}

}  // namespace

std::string kept_copy_name(std::int64_t job_id, std::time_t when) {
    const std::tm local = app::local_time(when);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return fmt::format("{}_{}.pdf", stamp, job_id);
}

fs::path cache_folder(const PrepareContext& ctx) {
    if (!ctx.cache_dir.empty()) return ctx.cache_dir;
    return ctx.find_cache_dir ? ctx.find_cache_dir() : app::JobStore::cache_dir();
}

PrepareContext prepare_context(PrinterServer& server, std::int64_t job_id) {
    PrepareContext ctx;
    ctx.job_id = job_id;
    ctx.config = server.config();
    ctx.pool = server.pool.get();
    ctx.update = [&server](std::int64_t id, const Json& fields) { server.update(id, fields); };
    ctx.stopping = &server.stopping;
    // The job's cancellation mark as a flag pool threads may read.
    ctx.canceled = [flag = server.jobs->cancel_flag(job_id)] { return flag->load(); };
    ctx.backoff_unit = server.backoff_unit;
    ctx.ca_file = server.download_ca_file;
    ctx.find_cache_dir = server.cache_folder;
    ctx.fonts = server.fonts;
    ctx.soon_update = [&server](std::int64_t id, const Json& fields) { server.soon_update(id, fields); };
    ctx.converter = server.converter;
    ctx.turns = &server.jobs->download_turns;
    // The site whose share of the downloads the job takes: its origin ("" for the local programs).
    if (auto live = server.jobs->live.find(job_id); live != server.jobs->live.end())
        ctx.site = live->second.job.origin;
    return ctx;
}

namespace {

// What becomes of content, decided from its first bytes, its content type and the kind hint.
struct Treatment {
    enum { Raw, Pdf, Convert } how;
    std::string type;  // the content type to convert as
};

Treatment treatment(std::string_view head, std::string_view content_type, std::string_view kind) {
    if (is_raw_type(kind) || (kind.empty() && starts_zpl(head))) return {Treatment::Raw, {}};
    // The signature wins over a kind hint of image, text or html.
    if (kind == "pdf" || head.starts_with("%PDF-") ||
        (kind.empty() && content_type.find("pdf") != std::string_view::npos))
        return {Treatment::Pdf, {}};
    return {Treatment::Convert, kind == "image"  ? "image/*"
                                : kind == "html" ? "text/html"
                                : kind == "text" ? "text/plain"
                                                 : std::string(content_type)};
}

}  // namespace

Lane preparing_lane(std::string_view kind, std::string_view content_type) {
    const auto how = treatment("", content_type, kind).how;
    return how == Treatment::Convert ? Lane::convert : Lane::quick;
}

namespace {

fs::path prepared_path(const PrepareContext& ctx, const Treatment& t) {
    return cache_folder(ctx) / fmt::format("{}.{}", ctx.job_id, t.how == Treatment::Raw ? "raw" : "pdf");
}

void convert(const PrepareContext& ctx, std::string_view content, const std::string& type,
             const fs::path& pdf) {
    auto& log = app::logger("kestrel");
    log.debug("#{} превръщам {} в PDF", ctx.job_id, type.empty() ? "текст" : type);
    ImageLimits limits = image_limits(ctx.config);
    limits.canceled = ctx.canceled;
    ConvertJob job{content,     type, pdf, ctx.fonts, limits, ctx.converter, convert_time_limit(ctx.config),
                   ctx.canceled};
    convert_in_bounds(job);
    std::error_code ec;
    log.debug("#{} PDF готов: {} байта", ctx.job_id, fs::file_size(pdf, ec));
}

Prepared finish(const PrepareContext& ctx, const Treatment& t, const fs::path& file, std::uint64_t size) {
    if (t.how == Treatment::Raw) return {file, "raw", size};
    if (keep_downloads(ctx.config)) keep_copy(file, ctx.job_id);
    return {file, "pdf", size};
}

void log_as_is(const PrepareContext& ctx, const Treatment& t, std::uint64_t size) {
    if (t.how == Treatment::Raw)
        app::logger("kestrel").debug("#{} RAW данни: {} байта", ctx.job_id, size);
    else
        app::logger("kestrel").debug("#{} файлът е PDF ({} байта)", ctx.job_id, size);
}

}  // namespace

Prepared prepare_content(const PrepareContext& ctx, std::string_view content, std::string_view content_type,
                         std::string_view kind) {
    if (ctx.soon_update) ctx.soon_update(ctx.job_id, Json{{"state", "preparing"}});
    const Treatment t = treatment(content.substr(0, 5), content_type, kind);
    const fs::path file = prepared_path(ctx, t);
    if (t.how == Treatment::Convert) {
        convert(ctx, content, t.type, file);
    } else {
        write_prepared(file, content);
        log_as_is(ctx, t, content.size());
    }
    return finish(ctx, t, file, content.size());
}

Prepared prepare_downloaded(const PrepareContext& ctx, const fs::path& download, std::uint64_t size,
                            std::string_view content_type, std::string_view kind) {
    if (ctx.soon_update) ctx.soon_update(ctx.job_id, Json{{"state", "preparing"}});
    char head[5] = {};
    std::ifstream(download, std::ios::binary).read(head, sizeof head);
    const Treatment t =
        treatment(std::string_view(head, std::min<std::uint64_t>(size, sizeof head)), content_type, kind);
    const fs::path file = prepared_path(ctx, t);
    std::error_code ec;
    if (t.how == Treatment::Convert) {
        std::optional<std::string> content = app::read_file(download);
        fs::remove(download, ec);
        if (!content) throw std::runtime_error("Изтегленият файл не се прочете от кеша");
        convert(ctx, *content, t.type, file);
    } else {
        // As it came: the file moves into place without passing through memory.
        fs::rename(download, file, ec);
        if (ec) {
            fs::remove(download, ec);
            throw std::runtime_error(fmt::format("Файлът не се записа: {}", app::path_text(file)));
        }
        log_as_is(ctx, t, size);
    }
    return finish(ctx, t, file, size);
}

net::awaitable<Prepared> prepare(PrepareContext ctx, Json request, InlineDocuments documents) {
    std::string kind = app::lower_ascii(text_field(request, "type"));
    std::string content_type = app::lower_ascii(text_field(request, "content_type"));
    std::string content;
    const char* encoded = nullptr;  // the Base64 field the content comes in

    const Json& raw = field(request, "raw");
    if (!raw.is_null() && !(raw.is_string() && raw.get_ref<const std::string&>().empty())) {
        std::string encoding = text_field(request, "encoding");
        content = encode_text(as_text(raw), encoding.empty() ? "utf-8" : encoding);
        kind = "raw";
    } else if (given(field(request, "raw_base64"))) {
        encoded = "raw_base64";
        kind = "raw";
    } else if (given(field(request, "data"))) {
        encoded = "data";
    } else {
        std::string url = text_field(request, "url");
        Headers headers;
        if (const Json& given_headers = field(request, "headers"); given_headers.is_object())
            for (const auto& [key, value] : given_headers.items()) headers.emplace_back(key, as_text(value));
        if (ctx.download_file.empty()) {
            // Finding the folder may create it: in the pool, and once for the download and the file.
            auto find = [&ctx] { return cache_folder(ctx); };
            ctx.cache_dir = co_await in_pool(*ctx.pool, Lane::quick, find);
            ctx.download_file = ctx.cache_dir / fmt::format("{}.download", ctx.job_id);
        }
        // Named first: g++ 12 mishandles temporaries with destructors inside a co_await expression.
        DownloadContext download_ctx = ctx;
        auto fetch = download(std::move(download_ctx), url, std::move(headers));
        Downloaded got = co_await std::move(fetch);
        if (content_type.empty()) content_type = std::move(got.content_type);
        if (kind.empty() && has_raw_extension(url)) kind = "raw";
        auto from_file = [&ctx, &got, &content_type, &kind] {
            return prepare_downloaded(ctx, got.file, got.size, content_type, kind);
        };
        co_return co_await in_pool(*ctx.pool, preparing_lane(kind, content_type), from_file);
    }

    if (InlineDocumentPtr document = encoded ? documents.find(encoded) : nullptr) {
        // Decoded while its message arrived: the file moves into place as a download's does.
        if (!document->problem().empty()) throw std::runtime_error(document->problem());
        auto from_file = [&ctx, &document, &content_type, &kind] {
            Prepared prepared =
                prepare_downloaded(ctx, document->file(), document->size(), content_type, kind);
            document->taken();  // moved into place, or read and removed
            return prepared;
        };
        co_return co_await in_pool(*ctx.pool, preparing_lane(kind, content_type), from_file);
    }

    // Decoding a large inline document takes a while: in the pool, not on the loop.
    auto work = [&ctx, &content, &content_type, &kind, &request, encoded] {
        // The document is let go here, once prepared or failed, not when the loop ends this frame: a
        // large one is not held longer than it is used, and it is freed by the thread that read it.
        struct Release {
            std::string& text;
            ~Release() { std::string().swap(text); }
        } release{content};
        if (encoded) {
            content = base64_field(field(request, encoded));
            request.erase(encoded);  // the encoded copy is a third larger than the content: let it go
        }
        return prepare_content(ctx, content, content_type, kind);
    };
    co_return co_await in_pool(*ctx.pool, preparing_lane(kind, content_type), work);
}

}  // namespace kestrel::server
