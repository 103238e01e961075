// The credential store on Windows: generic credentials of the Credential Manager.
//
// Values travel as UTF-16LE blobs. The conversions are done here rather than with
// MultiByteToWideChar so that a NUL inside a value survives, a lone surrogate that another
// program stored is reported instead of being replaced on the way out, and Wine and Windows
// agree byte for byte.
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

#include <cstdint>
#include <cwchar>

#include <shell/utf8.hpp>

#include "platform/credential_store.hpp"
#include "platform/credential_store_windows.hpp"

#ifndef KAVREL_VERSION
#define KAVREL_VERSION "unknown"
#endif

namespace kavrel::platform {

std::optional<std::wstring> utf8_to_utf16(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const shell::Utf8Char c = shell::decode_utf8(utf8.substr(i));
    if (!c.valid) return std::nullopt;
    i += c.length;
    if (c.code_point >= 0x10000) {
      const char32_t offset = c.code_point - 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (offset >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c.code_point));
    }
  }
  return out;
}

std::optional<std::string> utf16le_blob_to_utf8(std::span<const std::uint8_t> blob) {
  if (blob.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(blob.size());
  const std::size_t n = blob.size() / 2;
  auto unit = [&](std::size_t i) -> char32_t { return blob[2 * i] | (blob[2 * i + 1] << 8); };
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = unit(i);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= n) return std::nullopt;
      const char32_t low = unit(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    shell::append_utf8(out, cp);
  }
  return out;
}

namespace {

std::string store_error(DWORD code) {
  if (code == ERROR_NO_SUCH_LOGON_SESSION) return std::string(credential_manager::unreachable_text);
  std::string text(credential_manager::failure_prefix);
  text += "Windows error " + std::to_string(code);
  return text;
}

struct CredFreer {
  void operator()(CREDENTIALW* c) const { CredFree(c); }
};

class CredentialManagerStore final : public CredentialStore {
 public:
  result<void> write(const CredentialEntry& entry, std::string_view value) override {
    if (auto size = check_value_size(value); !size) return size;
    auto target = utf8_to_utf16(entry.target);
    auto user = utf8_to_utf16(entry.user);
    auto blob = utf8_to_utf16(value);
    if (!target || !user) return shell::fail(std::string(credential_manager::bad_entry_text));
    if (!blob) return shell::fail(std::string(credential_manager::value_not_utf8_text));
    static const std::wstring comment = *utf8_to_utf16("kavrel host " KAVREL_VERSION);
    // wchar_t is a UTF-16 code unit, little-endian, on every Windows target: the string's
    // memory is the blob.
    std::wstring blob_units = std::move(*blob);
    CREDENTIALW c{};
    c.Flags = 0;
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = target->data();
    c.Comment = const_cast<wchar_t*>(comment.c_str());
    c.CredentialBlobSize = static_cast<DWORD>(blob_units.size() * sizeof(wchar_t));
    c.CredentialBlob = reinterpret_cast<BYTE*>(blob_units.data());
    c.Persist = CRED_PERSIST_ENTERPRISE;
    c.AttributeCount = 0;
    c.Attributes = nullptr;
    c.TargetAlias = nullptr;
    c.UserName = user->data();
    const BOOL ok = CredWriteW(&c, 0);
    const DWORD err = ok ? 0 : GetLastError();
    // The value leaves no copy behind in this process's memory.
    SecureZeroMemory(blob_units.data(), blob_units.size() * sizeof(wchar_t));
    if (!ok) return shell::fail(store_error(err));
    return {};
  }

  result<std::optional<std::string>> read(const CredentialEntry& entry) override {
    auto target = utf8_to_utf16(entry.target);
    if (!target) return shell::fail(std::string(credential_manager::bad_entry_text));
    CREDENTIALW* raw = nullptr;
    if (!CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
      const DWORD err = GetLastError();
      if (err == ERROR_NOT_FOUND) return std::optional<std::string>{};
      return shell::fail(store_error(err));
    }
    std::unique_ptr<CREDENTIALW, CredFreer> cred(raw);
    auto value = utf16le_blob_to_utf8(
        {cred->CredentialBlob, cred->CredentialBlob ? cred->CredentialBlobSize : 0});
    if (cred->CredentialBlob) SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
    if (!value) return shell::fail(std::string(credential_manager::not_utf16_text));
    return std::optional<std::string>(std::move(*value));
  }

  result<void> remove(const CredentialEntry& entry) override {
    auto target = utf8_to_utf16(entry.target);
    if (!target) return shell::fail(std::string(credential_manager::bad_entry_text));
    if (CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) return {};
    const DWORD err = GetLastError();
    if (err == ERROR_NOT_FOUND) return {};
    return shell::fail(store_error(err));
  }
};

}  // namespace

// The Credential Manager answers from the local security service and does not hang the way a
// message bus can, so the calls run without a watchdog and the time limit is not needed.
std::unique_ptr<CredentialStore> make_credential_store(std::chrono::milliseconds) {
  return std::make_unique<CredentialManagerStore>();
}

}  // namespace kavrel::platform
