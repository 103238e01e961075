#pragma once
// Texts and encodings of the Credential Manager store (Windows) that its tests check.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavrel::platform {

// UTF-8 text as UTF-16 code units; nothing when the text is not well-formed UTF-8. NUL is a
// character like any other.
std::optional<std::wstring> utf8_to_utf16(std::string_view utf8);
// A credential blob of UTF-16LE code units as UTF-8; nothing for an odd length or a lone
// surrogate.
std::optional<std::string> utf16le_blob_to_utf8(std::span<const std::uint8_t> blob);

namespace credential_manager {

inline constexpr std::string_view not_utf16_text =
    "credential store: the stored value is not valid UTF-16 text";
inline constexpr std::string_view value_not_utf8_text =
    "credential store: the value is not valid UTF-8 text";
inline constexpr std::string_view bad_entry_text =
    "credential store: the entry's name is not valid UTF-8 text";
inline constexpr std::string_view unreachable_text =
    "credential store unreachable: there is no logon session";
// Followed by "Windows error <code>" for every other failure.
inline constexpr std::string_view failure_prefix = "credential store: ";

}  // namespace credential_manager
}  // namespace kavrel::platform
