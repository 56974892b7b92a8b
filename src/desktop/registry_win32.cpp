// The Win32 binding of Registry: HKEY_CURRENT_USER through the wide-character API.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "app/fsutil.h"
#include "desktop/registry.h"

namespace kestrel::desktop {

namespace {

// The registry functions return their error code instead of setting GetLastError, so the code is
// passed in by hand. With no system text for it the number is shown: code 5 would give "Windows
// error 5".
std::string system_text(LSTATUS code) {
    std::string text = app::windows_message(static_cast<unsigned long>(code));
    return text.empty() ? "Windows error " + std::to_string(code) : text;
}

// Owns one key handle and closes it on every way out, exceptions included; a copy would close the
// same handle twice. A refused open does not throw here: get() is null and status() holds the
// code, so query can answer "no value" where set throws.
class Key {
  public:
    // Writing creates the missing parts of the path; reading only opens, so a lookup leaves no
    // empty keys behind.
    Key(const std::string& path, bool write) {
        LSTATUS rc =
            write ? RegCreateKeyExW(HKEY_CURRENT_USER, app::wide_text(path).c_str(), 0, nullptr, 0,
                                    KEY_SET_VALUE, nullptr, &key_, nullptr)
                  : RegOpenKeyExW(HKEY_CURRENT_USER, app::wide_text(path).c_str(), 0, KEY_QUERY_VALUE, &key_);
        if (rc != ERROR_SUCCESS) {
            key_ = nullptr;
            status_ = rc;
        }
    }
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return key_; }
    LSTATUS status() const { return status_; }

  private:
    HKEY key_ = nullptr;
    LSTATUS status_ = ERROR_SUCCESS;
};

std::optional<std::vector<std::uint8_t>> query(const std::string& path, const std::string& name, DWORD want) {
    Key key(path, false);
    if (!key.get()) return std::nullopt;
    DWORD type = 0, size = 0;
    std::wstring value = app::wide_text(name);
    // The null buffer makes this call report only type and size, so a value of another type is
    // turned away before its data is read.
    if (RegQueryValueExW(key.get(), value.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    if (type != want) return std::nullopt;
    std::vector<std::uint8_t> data(size);
    // A value that grew since the first call no longer fits, the call fails and the value counts
    // as absent; one that shrank is cut to its new size below.
    if (RegQueryValueExW(key.get(), value.c_str(), nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    data.resize(size);
    return data;
}

void set(const std::string& path, const std::string& name, DWORD type, const void* data, DWORD size) {
    Key key(path, true);
    if (!key.get()) throw std::runtime_error(system_text(key.status()));
    LSTATUS rc = RegSetValueExW(key.get(), app::wide_text(name).c_str(), 0, type,
                                static_cast<const BYTE*>(data), size);
    if (rc != ERROR_SUCCESS) throw std::runtime_error(system_text(rc));
}

class Win32Registry final : public Registry {
  public:
    std::optional<std::string> read_string(const std::string& key, const std::string& name) override {
        auto data = query(key, name, REG_SZ);
        if (!data) return std::nullopt;
        // Stored strings may or may not end in a terminator, so trailing ones are trimmed: "abc"
        // kept in 8 bytes gives 4 units, then 3 characters.
        std::wstring text(reinterpret_cast<const wchar_t*>(data->data()), data->size() / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        return app::utf8_text(text);
    }
    std::optional<std::vector<std::uint8_t>> read_binary(const std::string& key,
                                                         const std::string& name) override {
        return query(key, name, REG_BINARY);
    }
    void write_string(const std::string& key, const std::string& name, const std::string& value) override {
        // The size is in bytes and includes the terminator: "abc" takes (3 + 1) * 2 = 8.
        std::wstring text = app::wide_text(value);
        set(key, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    void write_binary(const std::string& key, const std::string& name,
                      const std::vector<std::uint8_t>& value) override {
        set(key, name, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
    }
    void delete_value(const std::string& path, const std::string& name) override {
        HKEY key = nullptr;
        // Opened directly because Key in write mode would create a missing path. A missing key or
        // value counts as already deleted.
        LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, app::wide_text(path).c_str(), 0, KEY_SET_VALUE, &key);
        if (rc == ERROR_FILE_NOT_FOUND) return;
        if (rc != ERROR_SUCCESS) throw std::runtime_error(system_text(rc));
        rc = RegDeleteValueW(key, app::wide_text(name).c_str());
        // Closed before the result is checked, so the throw cannot leak the handle.
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) throw std::runtime_error(system_text(rc));
    }
};

}  // namespace

std::shared_ptr<Registry> system_registry() {
    return std::make_shared<Win32Registry>();
}

}  // namespace kestrel::desktop
