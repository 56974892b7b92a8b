/*
 * Runs one document conversion, either directly in this process or through a helper process that
 * can be killed. convert_in_bounds picks the way: HTML with a known helper goes to
 * convert_in_helper, which writes the content to a scratch file, starts the helper and polls it
 * for cancellation and the deadline. run_converter is the other end of that pipe: it reads the
 * same arguments in the same order and reports through exit status and standard output. A change
 * to the argument list or the exit codes has to be made on both sides.
 */
#include "server/convert_process.h"

#include <fmt/format.h>

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <cstdio>
#include <stdexcept>

#include "app/fsutil.h"

namespace kestrel::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double DEFAULT_LIMIT_SECONDS = 60;
constexpr int POLL_MS = 20;

QString qtext(const fs::path& path) {
    return QString::fromStdString(app::path_text(path));
}

// The match is a case-sensitive substring search, so "text/html; charset=utf-8" counts as HTML
// while "TEXT/HTML" does not. An empty converter path keeps HTML in this process as well.
bool in_helper(const ConvertJob& job) {
    return !job.converter.empty() && job.content_type.find("html") != std::string::npos;
}

// Removes a file when it goes out of scope.
struct Scratch {
    fs::path path;
    ~Scratch() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

// Waits after the kill so that the process has normally ended before the caller's scratch file is
// removed; the wait itself ends after 5 seconds.
void stop(QProcess& helper) {
    helper.kill();
    helper.waitForFinished(5000);
}

void convert_in_helper(const ConvertJob& job) {
    // concat appends to the name without a separator: output "7.pdf" gives input "7.pdf.in" in the
    // same folder. Declared before the QProcess, so it is destroyed after it and the file outlives
    // the helper's use of it.
    Scratch input{fs::path(job.output).concat(".in")};
    try {
        app::write_file_atomic(input.path, job.content);
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("Файлът не се записа: {}", e.what()));
    }
    QStringList args{QString::fromStdString(job.content_type), qtext(input.path), qtext(job.output)};
    // Four paths or none, in the order run_converter reads argv[4] to argv[7]. at() throws when a
    // style is missing, so a font map given here must hold all four keys.
    if (job.fonts)
        for (const char* style : {"", "B", "I", "BI"}) args << qtext(job.fonts->at(style));

    QProcess helper;
    helper.setProgram(qtext(job.converter));
    helper.setArguments(args);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));  // it draws on no screen
    helper.setProcessEnvironment(env);
    // Its failure comes on standard output; standard error carries Qt's own warnings.
    helper.setStandardErrorFile(QProcess::nullDevice());
    helper.start();
    if (!helper.waitForStarted(10'000))
        throw std::runtime_error(fmt::format("Програмата за превръщане в PDF не стартира: {}",
                                             helper.errorString().toStdString()));
    // The limit counts from the moment the helper has started; the wait for the start has its own
    // 10 seconds.
    const auto deadline = Clock::now() + job.time_limit;
    // waitForFinished also returns false for a process that is no longer running, so the state is
    // checked too; otherwise the loop could go on polling a helper that had already ended. A
    // cancel or the deadline is noticed about 20 ms late at most.
    while (!helper.waitForFinished(POLL_MS) && helper.state() != QProcess::NotRunning) {
        if (job.canceled && job.canceled()) {
            stop(helper);
            throw std::runtime_error("Превръщането в PDF е прекъснато");
        }
        if (Clock::now() >= deadline) {
            stop(helper);
            throw std::runtime_error(fmt::format(
                "Превръщането в PDF не завърши за {:g} с и беше спряно (настройката convert_timeout)",
                job.time_limit.count() / 1000.0));
        }
    }
    if (helper.exitStatus() == QProcess::NormalExit && helper.exitCode() == 0) return;
    std::string why = QString::fromUtf8(helper.readAllStandardOutput()).trimmed().toStdString();
    // The helper's own text is used only after a normal exit, since output from a crash may be cut
    // short. Exit code 2 with nothing on standard output, for example, ends in "(код 2)", and a
    // crash in "(срив)".
    if (helper.exitStatus() != QProcess::NormalExit || why.empty())
        why =
            fmt::format("Превръщането в PDF не успя: програмата за превръщане спря ({})",
                        helper.exitStatus() == QProcess::NormalExit ? fmt::format("код {}", helper.exitCode())
                                                                    : std::string("срив"));
    throw std::runtime_error(why);
}

}  // namespace

// Only a positive number is taken: 90 gives 90000 ms, while 0, -5 or a string gives the default 60
// seconds. The cap of 86400 seconds, one day, keeps the conversion to an integer in range.
std::chrono::milliseconds convert_time_limit(const app::Json& config) {
    const app::Json value = config.is_object() ? config.value("convert_timeout", app::Json()) : app::Json();
    double seconds =
        value.is_number() && value.get<double>() > 0 ? value.get<double>() : DEFAULT_LIMIT_SECONDS;
    return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 86400.0) * 1000));
}

fs::path converter_program() {
    // applicationDirPath needs an application object; without one the result is empty, which
    // in_helper takes as "no helper".
    if (!QCoreApplication::instance()) return {};
    QString name = QStringLiteral("velmo-kestrel-convert");
#ifdef _WIN32
    name += QStringLiteral(".exe");
#endif
    fs::path path = app::u8path(QDir(QCoreApplication::applicationDirPath()).filePath(name).toStdString());
    std::error_code ec;
    return fs::is_regular_file(path, ec) ? path : fs::path();
}

// On the direct path time_limit and job.canceled are not consulted; what bounds the conversion
// there is job.limits, with its own canceled function.
void convert_in_bounds(const ConvertJob& job) {
    if (in_helper(job)) return convert_in_helper(job);
    convert_to_pdf(job.content, job.content_type, job.output, job.fonts, job.limits);
}

int run_converter(int argc, char** argv) {
    if (argc != 4 && argc != 8) {
        std::fputs("velmo-kestrel-convert CONTENT_TYPE INPUT OUTPUT [REGULAR BOLD ITALIC BOLD_ITALIC]\n",
                   stderr);
        return 2;
    }
    // Has to happen before QGuiApplication is constructed, because that is when Qt picks its
    // platform plugin. A value already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication gui(argc, argv);
    try {
        // Passed on even when empty: leaving the argument out would make convert_to_pdf look up
        // the system's fonts itself.
        std::optional<Fonts> fonts;
        if (argc == 8)
            fonts = Fonts{{"", app::u8path(argv[4])},
                          {"B", app::u8path(argv[5])},
                          {"I", app::u8path(argv[6])},
                          {"BI", app::u8path(argv[7])}};
        std::optional<std::string> content = app::read_file(app::u8path(argv[2]));
        if (!content) throw std::runtime_error("Документът за превръщане не се прочете");
        convert_to_pdf(*content, argv[1], app::u8path(argv[3]), fonts);
        return 0;
    } catch (const std::exception& e) {
        // Standard output is the channel convert_in_helper reads the reason from; it sends
        // standard error to the null device.
        std::fputs(e.what(), stdout);
        return 1;
    }
}

}  // namespace kestrel::server
