#pragma once
// Helpers of the engine tests: stand-in programs on the search path.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "app/fsutil.h"
#include "support/log_capture.h"
#include "support/test_pdf.h"
#include "support/test_support.h"

namespace kestrel::printing::test {

namespace fs = std::filesystem;
using kestrel::test::LogCapture;
using kestrel::test::ScopedEnv;
using kestrel::test::ScopedOs;
using kestrel::test::TempDir;

// A folder of stand-in programs put first on PATH for the scope.
class StandInPath {
  public:
    StandInPath()
        : env_("PATH", app::path_text(dir_.path()) + ":" + app::env("PATH").value_or("/usr/bin:/bin")) {}
    // Writes an executable shell script of that name.
    fs::path add(const std::string& name, const std::string& script) {
        auto path = dir_.path() / name;
        kestrel::test::write_text(path, "#!/bin/sh\n" + script);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    const fs::path& dir() const { return dir_.path(); }

  private:
    TempDir dir_;
    ScopedEnv env_;
};

// A shell line that writes each argument of the script on its own line into `file`.
inline std::string record_args(const fs::path& file) {
    return "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + file.string() + "'\n";
}

}  // namespace kestrel::printing::test
