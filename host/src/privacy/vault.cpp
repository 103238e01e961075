/*
 * Keeps a few named values in one JSON object file and serves them through the vault_get and
 * vault_set commands. Each command fetches PrivacyState from the app and holds its vault_lock. It
 * then loads the whole file through a VaultPath callback and reads one member, or changes one and
 * writes the whole object back. A write goes to a synced temporary sibling, which then replaces
 * the vault file before the folder is synced. Text that fails to read or parse loads as an empty
 * vault.
 */
#include "privacy/vault.hpp"

#include <array>

#include <shell/json_read.hpp>
#include <shell/utf8.hpp>

#include "privacy/files.hpp"

namespace kavrel {

namespace {

// Only these keys are ever read or written; vault_key_kept compares a key with each of them byte
// for byte.
constexpr std::array<std::string_view, 4> kept_keys = {"seed", "x:spend", "yt:quota",
                                                       "ratelimit:usage"};

VaultPath path_of(shell::App& app) {
  // The lambda holds the app by reference, so the VaultPath must not outlive the app; each call
  // works the path out again.
  return [&app] { return private_vault_path(app); };
}

result<std::shared_ptr<PrivacyState>> privacy_state(shell::App& app) {
  // A missing PrivacyState becomes a failure text, so the commands never dereference an empty
  // state.
  if (auto s = app.state<PrivacyState>()) return s;
  return shell::fail("state not managed: PrivacyState");
}

result<json> vault_get_command(Ctx& ctx) {
  auto state = privacy_state(ctx.app);
  if (!state) return shell::fail(state.error());
  // An unkept key, an absent member and a broken lock all answer JSON null, so the page cannot
  // tell them apart.
  return vault_get(**state, path_of(ctx.app), ctx.args.str("key"));
}

result<json> vault_set_command(Ctx& ctx) {
  auto state = privacy_state(ctx.app);
  if (!state) return shell::fail(state.error());
  if (auto r = vault_set(**state, path_of(ctx.app), ctx.args.str("key"), ctx.args.value("value"));
      !r)
    return shell::fail(r.error());
  return json(nullptr);
}

}  // namespace

bool vault_key_kept(std::string_view key) {
  for (auto k : kept_keys)
    if (k == key) return true;
  return false;
}

std::string not_kept_text(std::string_view key) {
  return std::string(key) + " is not kept for private sessions";
}

std::optional<std::filesystem::path> private_vault_path(shell::App& app) {
  auto folder = app_config_folder(app);
  if (!folder) return std::nullopt;
  return *folder / private_vault_file_name;
}

std::filesystem::path tmp_json_path(const std::filesystem::path& path) {
  // std::filesystem's own extension rule already leaves a leading "." (".profile") to the stem.
  std::filesystem::path tmp = path;
  // Example: "/cfg/private-vault.json" becomes "/cfg/private-vault.json.tmp", and "/cfg/vault"
  // becomes "/cfg/vault.json.tmp"; the temporary file stays in the vault's folder either way.
  if (tmp.has_extension()) {
    tmp.replace_extension(".json.tmp");
  } else {
    tmp += ".json.tmp";
  }
  return tmp;
}

PrivateVault parse_private_vault(std::string_view text) {
  // The JSON reader would skip a byte-order mark; this file must not start with one.
  if (!shell::is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF")) return {};
  auto read = shell::read_json(text);
  if (!read || !read->is_object()) return {};
  json& parsed = *read;
  PrivateVault vault;
  // The reader has already kept the later of two equal keys.
  for (auto& [key, value] : parsed.items()) vault[key] = std::move(value);
  return vault;
}

PrivateVault load_private_vault(const VaultPath& path) {
  const auto file = path();
  if (!file) return {};
  // A file over max_vault_bytes yields no text here and so loads as an empty vault.
  const auto text = files::read_whole(*file, max_vault_bytes);
  if (!text) return {};
  return parse_private_vault(*text);
}

PrivateVault load_private_vault(shell::App& app) {
  return load_private_vault(path_of(app));
}

std::string store_private_vault(const PrivateVault& vault) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : vault) {
    if (!first) out += ',';
    first = false;
    // Dumping the key as a JSON string quotes and escapes it, so a key {x:spend} with value 3
    // gives {"x:spend":3}.
    out += json(key).dump();
    out += ':';
    out += value.dump();
  }
  out += '}';
  return out;
}

json vault_get(PrivacyState& state, const VaultPath& path, std::string_view key) {
  auto guard = state.vault_lock.lock();
  if (guard.broken()) return nullptr;
  if (!vault_key_kept(key)) return nullptr;
  PrivateVault vault = load_private_vault(path);
  auto it = vault.find(std::string(key));
  if (it == vault.end()) return nullptr;
  // The vault is a local copy, so its member can be moved out.
  return std::move(it->second);
}

result<void> vault_set(PrivacyState& state, const VaultPath& path, const std::string& key,
                       const json& value) {
  // An unkept key is refused before locking, so nothing is read.
  if (!vault_key_kept(key)) return shell::fail(not_kept_text(key));
  auto guard = state.vault_lock.lock();
  if (guard.broken()) return shell::fail(std::string(poisoned_lock_text));
  PrivateVault vault = load_private_vault(path);
  // A null value deletes the member, and deleting an absent key changes nothing; null is never
  // stored.
  if (value.is_null()) {
    vault.erase(key);
  } else {
    vault[key] = value;
  }
  const auto file = path();
  if (!file) return shell::fail(std::string(no_config_folder_text));
  const std::string bytes = store_private_vault(vault);
  // The same limit that load_private_vault reads with, so a written vault is never one the next
  // read would drop.
  if (bytes.size() > max_vault_bytes)
    return shell::fail("the private vault would exceed " + std::to_string(max_vault_bytes) +
                       " bytes");
  const auto tmp = tmp_json_path(*file);
  // The temporary file's data must be on disk before the rename makes it the vault, and the
  // rename itself must reach the disk: otherwise a power cut can leave an empty vault behind.
  if (auto w = files::write_whole(tmp, bytes, files::Durability::synced); !w) return w;
  if (auto r = files::replace(tmp, *file); !r) return r;
  // By this point the vault has already been replaced, so the folder sync does not change the
  // answer.
  files::sync_folder(file->parent_path());
  return {};
}

std::vector<Command> vault_commands() {
  std::vector<Command> commands;
  commands.push_back({"vault_get", {{"key", true, arg::string()}}, SyncBody(vault_get_command)});
  commands.push_back({"vault_set",
                      {{"key", true, arg::string()}, {"value", true, arg::any(), true}},
                      SyncBody(vault_set_command)});
  return commands;
}

}  // namespace kavrel
