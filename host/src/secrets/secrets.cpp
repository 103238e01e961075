/*
 * Turns secret names into credential-store entries and runs the four secret commands over one
 * store. Every operation first passes the name through secret_entry, which checks the name rule
 * and builds the entry. It then hands the entry to the store's read, write or remove. The command
 * closures each capture the same shared_ptr, so all four act on one store. secret_status reads at
 * most secret_status_max_names names and returns those with a stored value.
 */
#include "secrets/secrets.hpp"

#include <algorithm>
#include <utility>

namespace kavrel {
namespace {

// Compares ASCII ranges directly; a byte of a multi-byte character falls outside every range and
// fails.
bool allowed_in_name(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

result<platform::CredentialEntry> secret_entry(std::string_view name) {
  // Every allowed character is one ASCII byte, so the byte length is the character count and
  // any byte of a multi-byte character fails the check below.
  if (name.empty() || name.size() > secret_name_max ||
      !std::all_of(name.begin(), name.end(), allowed_in_name))
    return shell::fail(std::string(secret_name_rule_text));
  platform::CredentialEntry entry;
  entry.service = std::string(secret_service_word);
  entry.user = std::string(name);
  // The target is the name, a dot and the service word; for example, the name "token" gives the
  // target "token.kavrel".
  entry.target = std::string(name) + "." + std::string(secret_service_word);
  return entry;
}

result<std::optional<std::string>> read_secret(platform::CredentialStore& store,
                                               std::string_view name) {
  auto entry = secret_entry(name);
  // The error text is moved into a new unexpected because the two result types differ.
  if (!entry) return tl::unexpected(std::move(entry.error()));
  // The store answers nullopt when no entry exists, which callers treat as "not set" rather than
  // as a failure.
  return store.read(*entry);
}

result<void> secret_set(platform::CredentialStore& store, std::string_view name,
                        std::string_view value) {
  auto entry = secret_entry(name);
  if (!entry) return tl::unexpected(std::move(entry.error()));
  return store.write(*entry, value);
}

result<std::optional<std::string>> secret_get(platform::CredentialStore& store,
                                              std::string_view name) {
  // The command body is exactly read_secret; it exists so the command set has a matching name.
  return read_secret(store, name);
}

result<void> secret_delete(platform::CredentialStore& store, std::string_view name) {
  auto entry = secret_entry(name);
  if (!entry) return tl::unexpected(std::move(entry.error()));
  return store.remove(*entry);
}

result<std::vector<std::string>> secret_status(platform::CredentialStore& store,
                                               const std::vector<std::string>& names) {
  std::vector<std::string> present;
  // Example: with 70 names, only the first 64 are read, and names 65 to 70 never appear in the
  // answer even if they are stored.
  const std::size_t count = std::min(names.size(), secret_status_max_names);
  for (std::size_t i = 0; i < count; ++i) {
    auto value = read_secret(store, names[i]);
    // One store failure ends the whole call with that error, and no partial list is returned.
    if (!value) return tl::unexpected(std::move(value.error()));
    // The answer keeps the given order, so a name that is given twice and is present appears
    // twice.
    if (value->has_value()) present.push_back(names[i]);
  }
  return present;
}

std::vector<Command> secret_commands() {
  // The platform store is made once here and then shared by every command closure.
  return secret_commands(
      std::shared_ptr<platform::CredentialStore>(platform::make_credential_store()));
}

std::vector<Command> secret_commands(std::shared_ptr<platform::CredentialStore> store) {
  // Builds a required argument spec whose fourth field is false.
  auto required = [](std::string key, ArgCheck check) {
    return ArgSpec{std::move(key), true, std::move(check), false};
  };
  std::vector<Command> commands;
  commands.push_back(Command{"secret_set",
                             {required("name", arg::string()), required("value", arg::string())},
                             SyncBody([store](Ctx& ctx) -> result<json> {
                               auto done =
                                   secret_set(*store, ctx.args.str("name"), ctx.args.str("value"));
                               if (!done) return tl::unexpected(std::move(done.error()));
                               return json(nullptr);
                             })});
  commands.push_back(Command{
      "secret_get", {required("name", arg::string())}, SyncBody([store](Ctx& ctx) -> result<json> {
        auto value = secret_get(*store, ctx.args.str("name"));
        if (!value) return tl::unexpected(std::move(value.error()));
        // A missing entry answers JSON null, while a stored empty string answers "".
        if (!value->has_value()) return json(nullptr);
        return json(std::move(**value));
      })});
  commands.push_back(Command{"secret_delete",
                             {required("name", arg::string())},
                             SyncBody([store](Ctx& ctx) -> result<json> {
                               auto done = secret_delete(*store, ctx.args.str("name"));
                               if (!done) return tl::unexpected(std::move(done.error()));
                               return json(nullptr);
                             })});
  commands.push_back(Command{"secret_status",
                             {required("names", arg::string_array())},
                             SyncBody([store](Ctx& ctx) -> result<json> {
                               // Only the names that can be looked at are copied out of the
                               // arguments.
                               const json& given = ctx.args.value("names");
                               std::vector<std::string> names;
                               // Capping here keeps names past the limit from being copied at all;
                               // secret_status caps again on its own.
                               const std::size_t count =
                                   std::min(given.size(), secret_status_max_names);
                               names.reserve(count);
                               for (std::size_t i = 0; i < count; ++i)
                                 names.push_back(given[i].get<std::string>());
                               auto present = secret_status(*store, names);
                               if (!present) return tl::unexpected(std::move(present.error()));
                               return json(std::move(*present));
                             })});
  return commands;
}

}  // namespace kavrel
