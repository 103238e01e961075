#pragma once
// The page's secrets in the operating system's credential store: the name rule, the store entry
// of a name, and the four commands secret_set, secret_get, secret_delete and secret_status.
// Values pass through: nothing of them is kept, logged or written anywhere but the store.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/commands.hpp"
#include "platform/credential_store.hpp"

namespace kavrel {

inline constexpr std::string_view secret_name_rule_text =
    "secret names are 1-64 characters: letters, digits, '.', '_' or '-'";
// The service word under which every secret of the program is stored.
inline constexpr std::string_view secret_service_word = "kavrel";
inline constexpr std::size_t secret_name_max = 64;
// secret_status looks at this many names at most; later ones are neither read nor checked.
inline constexpr std::size_t secret_status_max_names = 64;

// The store entry of a secret name, or the name rule's text.
result<platform::CredentialEntry> secret_entry(std::string_view name);
// The value stored under the name, nothing when no entry exists, or the failure text.
result<std::optional<std::string>> read_secret(platform::CredentialStore& store,
                                               std::string_view name);

// The command bodies, over a given store.
result<void> secret_set(platform::CredentialStore& store, std::string_view name,
                        std::string_view value);
result<std::optional<std::string>> secret_get(platform::CredentialStore& store,
                                              std::string_view name);
result<void> secret_delete(platform::CredentialStore& store, std::string_view name);
// The names, among the first 64, under which an entry exists, in the order given.
result<std::vector<std::string>> secret_status(platform::CredentialStore& store,
                                               const std::vector<std::string>& names);

// The four commands over the platform's credential store.
std::vector<Command> secret_commands();
// The same over another store (tests use an in-memory one).
std::vector<Command> secret_commands(std::shared_ptr<platform::CredentialStore> store);

}  // namespace kavrel
