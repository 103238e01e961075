#pragma once
// The operating system's credential store, as the secret commands use it: one entry per secret,
// written, read and removed whole. The entry's shape is the same on every platform; each
// implementation maps it onto its own store.
//
// Linux (credential_store_linux.cpp): the Secret Service over D-Bus through libsecret. One item
// of the schema "com.quenlor.kavrel.Secret" in the default collection, with the attributes
// service = entry.service and account = entry.user, labelled entry.target. The value is kept as
// its UTF-8 bytes, content type "text/plain".
//
// Windows (credential_store_windows.cpp): the Credential Manager. One generic credential
// (type 1) with target name entry.target, user name entry.user, an empty target alias, a comment
// naming the storing component, persistence enterprise (3), no flags or attributes, and as its
// blob the value's UTF-16 code units, little-endian, without terminator or byte-order mark.
// CredWriteW writes, CredReadW + CredFree read, CredDeleteW deletes; reading and deleting look
// the entry up by target name and the generic type alone. A failed call's last error
// ERROR_NOT_FOUND means no entry (read: none, remove: done), ERROR_NO_SUCH_LOGON_SESSION means
// the store cannot be reached, any other code is a store failure. A blob of odd length or
// invalid UTF-16 fails to read as wrongly encoded.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <shell/result.hpp>

namespace kavrel::platform {

using shell::result;

// Where one secret lives: the service word and the user name identify it; the target is the
// store's display name for it ("<user>.<service>").
struct CredentialEntry {
  std::string service;
  std::string user;
  std::string target;
};

// Every store keeps values as UTF-16 (Windows natively; the others are held to the same limit
// so that a secret fits wherever the program runs): at most 2560 bytes, 1280 code units.
inline constexpr std::size_t max_value_utf16_units = 1280;

// The number of UTF-16 code units of a UTF-8 text; a character outside the Basic Multilingual
// Plane counts two. Bytes that are not valid UTF-8 count one each.
std::size_t utf16_units(std::string_view utf8);

// Fails with the store's own text when the value is too long for it; checked before anything
// is written, so a refused value leaves the earlier one in place.
result<void> check_value_size(std::string_view value);

// Texts of the store layer that do not depend on the platform.
inline constexpr std::string_view value_too_long_text =
    "credential store: the value is too long (at most 2560 bytes as UTF-16)";
inline constexpr std::string_view not_utf8_text =
    "credential store: the stored value is not valid UTF-8 text";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Stores the value under the entry, replacing any value stored before.
  virtual result<void> write(const CredentialEntry& entry, std::string_view value) = 0;
  // The stored value, or nothing when the store holds no such entry.
  virtual result<std::optional<std::string>> read(const CredentialEntry& entry) = 0;
  // Removes the entry; an entry that does not exist counts as removed.
  virtual result<void> remove(const CredentialEntry& entry) = 0;
};

// How long one store operation may take before it is given up: the calls block the main
// thread, and a hung store must not freeze the program.
inline constexpr std::chrono::milliseconds default_store_timeout{5000};

// The store of the platform the program runs on.
std::unique_ptr<CredentialStore> make_credential_store(
    std::chrono::milliseconds timeout = default_store_timeout);

}  // namespace kavrel::platform
