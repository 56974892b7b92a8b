#pragma once
// Converting a job's document within its ceilings: HTML, whose layout time a site controls (nested
// tables grow it without bound), is converted by a helper program in a process of its own that is
// killed when it runs past its time limit or the job is cancelled, so no thread of the server stays
// busy with it. Images and plain text convert in this process, bounded by the image limits and by the
// plain-text writer's linear cost.
//
// The helper is velmo-kestrel-convert, installed beside the program; its main is run_converter.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/appconfig.h"
#include "server/convert.h"

namespace kestrel::server {

struct ConvertJob {
    std::string_view content;
    std::string content_type;
    fs::path output;
    std::optional<Fonts> fonts;
    ImageLimits limits;
    fs::path converter;  // the helper program; empty: HTML too converts in this process
    std::chrono::milliseconds time_limit{60'000};
    std::function<bool()> canceled;  // safe from any thread; may be empty
};

// The configuration's `convert_timeout` (seconds, default 60).
std::chrono::milliseconds convert_time_limit(const app::Json& config);

// The helper beside the running program; empty when it is not there.
fs::path converter_program();

// convert_to_pdf within the ceilings. Throws std::runtime_error with the text the job shows: the
// conversion's own failure, or one that says it ran out of time or was cancelled.
void convert_in_bounds(const ConvertJob& job);

// The helper's main: velmo-kestrel-convert CONTENT_TYPE INPUT OUTPUT [REGULAR BOLD ITALIC BOLD_ITALIC]
// converts INPUT into OUTPUT with those font files (none: without Unicode fonts). Exit status 0 on
// success; otherwise 1 with the failure's text on standard output (standard error is Qt's).
int run_converter(int argc, char** argv);

}  // namespace kestrel::server
