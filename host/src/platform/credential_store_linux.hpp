#pragma once
// Names and texts of the Secret Service store (Linux) that its tests check.
#include <string_view>

namespace kavrel::platform::secret_service {

inline constexpr std::string_view schema_name = "com.quenlor.kavrel.Secret";

inline constexpr std::string_view locked_text = "credential store: the default keyring is locked";
inline constexpr std::string_view no_default_collection_text =
    "credential store: there is no default keyring";
// Followed by the D-Bus or connection error's message.
inline constexpr std::string_view unreachable_prefix = "credential store unreachable: ";
// Followed by the time limit, e.g. "5000 ms".
inline constexpr std::string_view timeout_prefix = "credential store did not answer within ";
// Followed by the store's message, for every other failure.
inline constexpr std::string_view failure_prefix = "credential store: ";

}  // namespace kavrel::platform::secret_service
