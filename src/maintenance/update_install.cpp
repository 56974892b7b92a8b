/*
 * Carries out a self-update on disk and starts the result. A release is downloaded to the name
 * from download_target, replace_executable moves it into the program's place, and start_detached
 * launches it. The names are built in the executable's own folder, which keeps the renames on one
 * file system. remove_update_leftovers deletes pending downloads as well as old copies, so it must
 * not run between a download and its installation.
 */
#include "maintenance/update_install.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/fsutil.h"
#include "app/platform.h"
#include "app/traced_error.h"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
// POSIX leaves the declaration of this variable to the program.
extern char** environ;
#else
#include <windows.h>
#endif

namespace kestrel::maintenance {

namespace fs = std::filesystem;

namespace {

// Outside Windows the whole file name is kept, because stem() would cut a name such as app-1.2 to
// app-1.
std::string stem_of(const fs::path& executable) {
    return app::is_windows() ? executable.stem().string() : executable.filename().string();
}

std::string failure(std::string_view what, const std::error_code& error) {
    return fmt::format("{}: {}", what, error.message());
}

}  // namespace

// The ".new" part must stay in step with the prefix that remove_update_leftovers looks for.
fs::path download_target(const fs::path& executable) {
    if (app::is_windows()) return executable.parent_path() / (executable.stem().string() + ".new.exe");
    return executable.parent_path() / (executable.filename().string() + ".new");
}

void remove_update_leftovers(const fs::path& executable) {
    const std::string stem = stem_of(executable);
    std::error_code error;
    // The error_code forms end the loop quietly when the folder cannot be read.
    for (auto it = fs::directory_iterator(executable.parent_path(), error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        std::string name = it->path().filename().string();
        // Covers both names that replace_executable may give the old copy: with stem Kestrel,
        // Kestrel.old.exe and Kestrel.old-1700000000.exe.
        bool old_copy = name.starts_with(stem + ".old") && name.ends_with(".exe");
        bool download = name.starts_with(stem + ".new");
        // Kept apart from the loop's error, so a file that cannot be deleted does not end the
        // scan.
        std::error_code ignored;
        if (old_copy || download) fs::remove(it->path(), ignored);
    }
}

void replace_executable(const fs::path& download, const fs::path& executable) {
    std::error_code error;
    if (!app::is_windows()) {
        // Set before the rename, so the program's name never points to a file that cannot be
        // executed.
        fs::permissions(download, fs::perms(0755), fs::perm_options::replace, error);
        if (error) throw app::TracedError(failure(app::path_text(download), error));
        fs::rename(download, executable, error);  // rename(2): one atomic replace
        if (error) throw app::TracedError(failure(app::path_text(executable), error));
        return;
    }
    fs::path old = executable.parent_path() / (executable.stem().string() + ".old.exe");
    std::error_code removing;
    // Removing a file that does not exist is no error, so the plain name is normally used. If an
    // earlier copy cannot be deleted, perhaps because it still runs, the time in seconds gives a
    // different name.
    fs::remove(old, removing);
    if (removing) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        old = executable.parent_path() / fmt::format("{}.old-{}.exe", executable.stem().string(), seconds);
    }
    // Windows lets a running program be renamed but not overwritten, hence the two steps. The old
    // copy stays on disk for a later clean-up.
    fs::rename(executable, old, error);
    if (error) throw app::TracedError(failure(app::path_text(executable), error));
    fs::rename(download, executable, error);
    if (error) {
        // A separate variable, so the exception still reports why the second rename failed and not
        // how the way back went.
        std::error_code back;
        fs::rename(old, executable, back);
        throw app::TracedError(failure(app::path_text(executable), error));
    }
}

#ifndef _WIN32
void start_detached(const fs::path& executable, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& drop_environment) {
    // Filters a copy, leaving this process's own environment unchanged. Whole names are compared:
    // dropping "PATH" keeps "PATH_X".
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool dropped = false;
        for (const auto& drop : drop_environment) dropped = dropped || name == drop;
        if (!dropped) env.emplace_back(entry);
    }
    // Both arrays point into the strings of env and args, so they are filled only once those
    // vectors are complete; later growth would leave the pointers dangling. Each ends with the
    // null pointer that posix_spawn requires.
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = executable.string();
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Every descriptor above stderr closes in the child: the sockets and the lock file stay with us.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    long max_fd = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < std::min(max_fd, 4096L); ++fd)
        if (fcntl(fd, F_GETFD) != -1) posix_spawn_file_actions_addclose(&actions, fd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A new session detaches the child from the controlling terminal, so closing that terminal
    // does not hang it up.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, so rc is what strerror
    // receives.
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw app::TracedError(fmt::format("{}: {}", program, std::strerror(rc)));
}
#else
void start_detached(const fs::path& executable, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& drop_environment) {
    // The child inherits this process's environment, so the variables are removed here and stay
    // removed afterwards.
    for (const auto& name : drop_environment) SetEnvironmentVariableA(name.c_str(), nullptr);
    std::wstring line = L"\"" + executable.wstring() + L"\"";
    for (const auto& a : arguments) line += L" " + fs::path(a).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may modify the command line, so it needs the writable buffer. FALSE keeps
    // inheritable handles out of the child.
    if (!CreateProcessW(executable.wstring().c_str(), line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process))
        throw app::TracedError(fmt::format("{}: грешка {}", app::path_text(executable), GetLastError()));
    // Closing these handles only gives up our references; the new process keeps running.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}
#endif

}  // namespace kestrel::maintenance
