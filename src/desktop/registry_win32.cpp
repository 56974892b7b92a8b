// The Win32 binding of Registry: HKEY_CURRENT_USER through the wide-character API.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "desktop/registry.h"

namespace kestrel::desktop {

namespace {

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::string system_text(LSTATUS code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : L"";
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    return text.empty() ? "Windows error " + std::to_string(code) : narrow(text);
}

class Key {
  public:
    Key(const std::string& path, bool write) {
        LSTATUS rc = write ? RegCreateKeyExW(HKEY_CURRENT_USER, wide(path).c_str(), 0, nullptr, 0,
                                             KEY_SET_VALUE, nullptr, &key_, nullptr)
                           : RegOpenKeyExW(HKEY_CURRENT_USER, wide(path).c_str(), 0, KEY_QUERY_VALUE, &key_);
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
    std::wstring value = wide(name);
    if (RegQueryValueExW(key.get(), value.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    if (type != want) return std::nullopt;
    std::vector<std::uint8_t> data(size);
    if (RegQueryValueExW(key.get(), value.c_str(), nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    data.resize(size);
    return data;
}

void set(const std::string& path, const std::string& name, DWORD type, const void* data, DWORD size) {
    Key key(path, true);
    if (!key.get()) throw std::runtime_error(system_text(key.status()));
    LSTATUS rc = RegSetValueExW(key.get(), wide(name).c_str(), 0, type, static_cast<const BYTE*>(data), size);
    if (rc != ERROR_SUCCESS) throw std::runtime_error(system_text(rc));
}

class Win32Registry final : public Registry {
  public:
    std::optional<std::string> read_string(const std::string& key, const std::string& name) override {
        auto data = query(key, name, REG_SZ);
        if (!data) return std::nullopt;
        std::wstring text(reinterpret_cast<const wchar_t*>(data->data()), data->size() / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        return narrow(text);
    }
    std::optional<std::vector<std::uint8_t>> read_binary(const std::string& key,
                                                         const std::string& name) override {
        return query(key, name, REG_BINARY);
    }
    void write_string(const std::string& key, const std::string& name, const std::string& value) override {
        std::wstring text = wide(value);
        set(key, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    void write_binary(const std::string& key, const std::string& name,
                      const std::vector<std::uint8_t>& value) override {
        set(key, name, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
    }
    void delete_value(const std::string& path, const std::string& name) override {
        HKEY key = nullptr;
        LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, wide(path).c_str(), 0, KEY_SET_VALUE, &key);
        if (rc == ERROR_FILE_NOT_FOUND) return;
        if (rc != ERROR_SUCCESS) throw std::runtime_error(system_text(rc));
        rc = RegDeleteValueW(key, wide(name).c_str());
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) throw std::runtime_error(system_text(rc));
    }
};

}  // namespace

std::shared_ptr<Registry> system_registry() {
    return std::make_shared<Win32Registry>();
}

}  // namespace kestrel::desktop
