#include "app/instance_lock.h"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "app/fsutil.h"

namespace kestrel::app {

namespace {

[[noreturn]] void fail(const fs::path& file, const std::string& reason) {
    throw std::runtime_error(
        fmt::format("Файлът за заключване {} не се отваря: {}", path_text(file), reason));
}

}  // namespace

#ifdef _WIN32

std::optional<DataFolderLock> DataFolderLock::try_acquire(const fs::path& folder) {
    fs::create_directories(folder);
    fs::path file = folder / LOCK_FILE;
    // No sharing at all: while this handle is open no other process can open the file.
    HANDLE handle = CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return std::nullopt;
        fail(file, std::system_category().message(static_cast<int>(error)));
    }
    std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
    DWORD written = 0;
    SetEndOfFile(handle);
    WriteFile(handle, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    return DataFolderLock(std::move(file), handle);
}

void DataFolderLock::release() {
    if (handle_ != NO_HANDLE) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = NO_HANDLE;
}

#else

std::optional<DataFolderLock> DataFolderLock::try_acquire(const fs::path& folder) {
    fs::create_directories(folder);
    fs::path file = folder / LOCK_FILE;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail(file, std::strerror(errno));
    // flock belongs to the open file description: a second open, in this process or another, is refused.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::nullopt;
        fail(file, std::strerror(error));
    }
    // The holder's process number, for a person who wonders which copy holds the folder.
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0 && ::write(fd, pid.data(), pid.size()) < 0) {
        // only informative; the lock itself is what counts
    }
    return DataFolderLock(std::move(file), fd);
}

void DataFolderLock::release() {
    if (handle_ != NO_HANDLE) ::close(handle_);
    handle_ = NO_HANDLE;
}

#endif

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = NO_HANDLE;
}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = NO_HANDLE;
    }
    return *this;
}

DataFolderLock::~DataFolderLock() {
    release();
}

}  // namespace kestrel::app
