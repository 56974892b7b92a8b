#pragma once
// One copy of the program per data folder: an exclusive lock on the file `kestrel.lock` in the folder,
// held for as long as the owning object lives and released by the system when the process ends, also
// after a crash (a stale file locks nothing).
//
// Linux: flock on the open file, so a second acquisition fails even inside the same process. Windows:
// the file opened without sharing. Only the process's main thread takes it, before anything else of the
// data folder is touched (log, job store, configuration writes).
#include <filesystem>
#include <optional>
#include <string>

namespace kestrel::app {

namespace fs = std::filesystem;

class DataFolderLock {
  public:
    // The lock on `folder` (created when missing), or nothing when another copy holds it. Throws
    // std::runtime_error with the reason when the lock file cannot be opened at all.
    static std::optional<DataFolderLock> try_acquire(const fs::path& folder);

    DataFolderLock(DataFolderLock&& other) noexcept;
    DataFolderLock& operator=(DataFolderLock&& other) noexcept;
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;
    ~DataFolderLock();

    const fs::path& path() const { return path_; }

  private:
#ifdef _WIN32
    using Handle = void*;
    static constexpr Handle NO_HANDLE = nullptr;
#else
    using Handle = int;
    static constexpr Handle NO_HANDLE = -1;
#endif
    DataFolderLock(fs::path path, Handle handle) : path_(std::move(path)), handle_(handle) {}
    void release();

    fs::path path_;
    Handle handle_ = NO_HANDLE;
};

// The name of the lock file inside the data folder.
inline constexpr const char* LOCK_FILE = "kestrel.lock";

}  // namespace kestrel::app
