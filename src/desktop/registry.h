#pragma once
// The current user's registry hive (HKEY_CURRENT_USER), as far as autostart uses it: string and binary
// values read, written and deleted. The Win32 binding lives in registry_win32.cpp; tests use a fake.
//
// Reads answer nullopt for a missing key or value; writes and deletes throw std::runtime_error with the
// system's text. Deleting a value that is not there is not an error. Not thread-safe; GUI thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::desktop {

class Registry {
  public:
    virtual ~Registry() = default;
    // Keys are paths below HKEY_CURRENT_USER with "\" separators; texts are UTF-8.
    virtual std::optional<std::string> read_string(const std::string& key, const std::string& name) = 0;
    virtual std::optional<std::vector<std::uint8_t>> read_binary(const std::string& key,
                                                                 const std::string& name) = 0;
    virtual void write_string(const std::string& key, const std::string& name, const std::string& value) = 0;
    virtual void write_binary(const std::string& key, const std::string& name,
                              const std::vector<std::uint8_t>& value) = 0;
    virtual void delete_value(const std::string& key, const std::string& name) = 0;
};

// The system's registry on Windows; null elsewhere.
std::shared_ptr<Registry> system_registry();

}  // namespace kestrel::desktop
