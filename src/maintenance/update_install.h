#pragma once
// update_install: the file side of the self-updater, without Qt. Where a release is downloaded next to
// the program, how it replaces the program, how the new program is started, and the clean-up of what
// earlier updates left behind.
//
// The replacement never leaves the program's name without a working program: elsewhere than Windows the
// download is moved over the executable in one rename (atomic on the same file system), so a process
// killed at any moment leaves either the old or the new file; on Windows the running file is renamed
// aside first and gets its name back when the second rename fails.
#include <filesystem>
#include <string>
#include <vector>

namespace kestrel::maintenance {

// Kestrel.exe -> Kestrel.new.exe on Windows; kestrel -> kestrel.new elsewhere.
std::filesystem::path download_target(const std::filesystem::path& executable);

// Deletes "{stem}.old*.exe" and "{stem}.new*" next to the executable; failures are ignored.
void remove_update_leftovers(const std::filesystem::path& executable);

// Puts the download in the executable's place; throws app::TracedError and leaves the executable as it
// was when that fails.
void replace_executable(const std::filesystem::path& download, const std::filesystem::path& executable);

// Starts the executable with the arguments, detached, without this process's open files, with the
// variables named in drop_environment removed. Throws app::TracedError when it cannot be started.
void start_detached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& drop_environment);

}  // namespace kestrel::maintenance
