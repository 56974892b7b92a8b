#pragma once
// Small helpers of the engine tests: log capture, a chosen operating system, stand-in programs on
// the search path, and PDF files made with Qt.
#include <sys/stat.h>

#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QString>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/fsutil.h"
#include "app/logging.h"
#include "app/platform.h"
#include "support/test_support.h"

namespace kestrel::printing::test {

namespace fs = std::filesystem;
using kestrel::test::ScopedEnv;
using kestrel::test::TempDir;

// Collects the records of the program logger (at DEBUG) for the scope.
class LogCapture {
  public:
    LogCapture() : handler_(std::make_shared<ListHandler>()) {
        old_level_ = app::logger("kestrel").level();
        app::logger("kestrel").set_level(app::Level::DEBUG);
        app::logger("kestrel").add_handler(handler_);
    }
    ~LogCapture() {
        app::logger("kestrel").remove_handler(handler_);
        app::logger("kestrel").set_level(old_level_);
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(handler_->mutex);
        std::vector<std::string> out;
        for (const auto& r : handler_->records) out.push_back(r.message);
        return out;
    }
    bool has(const std::string& message) const {
        for (const auto& m : messages())
            if (m == message) return true;
        return false;
    }
    std::vector<app::LogRecord> records() const {
        std::lock_guard lock(handler_->mutex);
        return handler_->records;
    }

  private:
    struct ListHandler : app::Handler {
        mutable std::mutex mutex;
        std::vector<app::LogRecord> records;
        void emit(const app::LogRecord& r) override {
            std::lock_guard lock(mutex);
            records.push_back(r);
        }
    };
    std::shared_ptr<ListHandler> handler_;
    app::Level old_level_;
};

// Runs the scope as if on that operating system.
class ScopedOs {
  public:
    explicit ScopedOs(app::Os os) : old_(app::current_os()) { app::set_current_os(os); }
    ~ScopedOs() { app::set_current_os(old_); }

  private:
    app::Os old_;
};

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

// A PDF with one page per size (in points), each page carrying its number as text.
inline void write_pdf(const fs::path& path, const std::vector<std::pair<double, double>>& pages) {
    QPdfWriter writer(QString::fromStdString(app::path_text(path)));
    writer.setResolution(72);
    auto size_of = [](std::pair<double, double> p) {
        return QPageSize(QSizeF(p.first, p.second), QPageSize::Point, QString(), QPageSize::ExactMatch);
    };
    writer.setPageSize(size_of(pages.front()));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i > 0) {
            writer.setPageSize(size_of(pages[i]));
            writer.newPage();
        }
        painter.drawText(QPointF(20, 40), QString("Страница %1").arg(i + 1));
    }
    painter.end();
}

inline std::string read_bytes(const fs::path& path) {
    return app::read_file(path).value_or("");
}

}  // namespace kestrel::printing::test
