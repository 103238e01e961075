#pragma once
// The private vault: a few values that outlive private sessions (spending counters, the seed
// snapshot), kept in private-vault.json in the configuration folder and served by vault_get
// and vault_set. Nothing of it is held between commands: every command reads the whole file,
// and every write replaces it whole through a temporary sibling.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/commands.hpp"
#include "privacy/privacy.hpp"

namespace kavrel {

// Ordered by the bytes of the keys, which is the file's member order.
using PrivateVault = std::map<std::string, json>;

inline constexpr std::string_view private_vault_file_name = "private-vault.json";
inline constexpr std::string_view poisoned_lock_text = "poisoned lock: another task failed inside";
// The most the vault file may hold. A larger file reads as empty, so a write that would make
// one is refused instead of leaving a vault that the next read would lose.
inline constexpr std::size_t max_vault_bytes = 16 << 20;

// "seed", "x:spend", "yt:quota" and "ratelimit:usage", matched byte for byte.
bool vault_key_kept(std::string_view key);
std::string not_kept_text(std::string_view key);

// Where the vault file lives, asked anew by each step that needs it (asking may create the
// configuration folder). Nothing when the folder cannot be named.
using VaultPath = std::function<std::optional<std::filesystem::path>()>;

std::optional<std::filesystem::path> private_vault_path(shell::App& app);
// The temporary sibling: the file name's extension replaced by "json.tmp".
std::filesystem::path tmp_json_path(const std::filesystem::path& path);

// The vault in the file's text: the whole text one JSON object of bounded depth, else empty.
// Valid UTF-8 is required and a byte-order mark is not skipped.
PrivateVault parse_private_vault(std::string_view text);
PrivateVault load_private_vault(const VaultPath& path);
PrivateVault load_private_vault(shell::App& app);
// Compact JSON, members in byte order; "{}" for an empty vault.
std::string store_private_vault(const PrivateVault& vault);

// The command bodies over a given location.
json vault_get(PrivacyState& state, const VaultPath& path, std::string_view key);
result<void> vault_set(PrivacyState& state, const VaultPath& path, const std::string& key,
                       const json& value);

// vault_get, vault_set.
std::vector<Command> vault_commands();

}  // namespace kavrel
