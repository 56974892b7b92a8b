#pragma once
// The command-line options that answer and exit before any mode starts: --help, --version,
// --allow-site and --block-site.
#include <optional>
#include <string>
#include <vector>

namespace kestrel::app {

// The usage text --help prints.
std::string help_text();
// "Velmo Kestrel 2.1.0".
std::string version_text();

// Runs the first of --help, -h, --version, --allow-site URL and --block-site URL among the arguments
// (a URL also as --allow-site=URL) and returns the exit status; none when there is none of them. Output
// and errors go to the given streams.
std::optional<int> run_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace kestrel::app
