/*
 * Collects the host's commands from each feature area into one table, built on first use and then
 * shared, and routes each page call through it by name. dispatch_command returns whatever the
 * table's dispatch reports for that call.
 */
#include "app/command_table.hpp"

#include "ais/ais.hpp"
#include "app/context.hpp"
#include "collab/collab.hpp"
#include "files/files.hpp"
#include "library/library.hpp"
#include "privacy/privacy.hpp"
#include "privacy/vault.hpp"
#include "secrets/secrets.hpp"
#include "tray/tray.hpp"

namespace kavrel {

namespace {

// The one command of the app itself, answering with the build's version and the platform name.
std::vector<Command> app_commands() {
  return {{"app_info", {}, SyncBody([](Ctx&) -> result<json> {
             json j = json::object();
             j["version"] = kVersion;
             j["platform"] = platform_name();
             return j;
           })}};
}

void add_all(CommandTable& t, std::vector<Command> cs) {
  for (auto& c : cs) t.add(std::move(c));
}

CommandTable build_table() {
  CommandTable t;
  // In the order of the table the page is written against.
  add_all(t, app_commands());
  add_all(t, secret_commands());
  add_all(t, privacy_commands());
  add_all(t, vault_commands());
  add_all(t, tray_commands());
  add_all(t, library_commands());
  add_all(t, ais_commands());
  add_all(t, collab_commands());
  add_all(t, file_commands());
  return t;
}

}  // namespace

const CommandTable& command_table() {
  // A function-local static is initialised exactly once, even when the first calls race, so every
  // caller sees the same table.
  static const CommandTable table = build_table();
  return table;
}

bool dispatch_command(shell::App& app, shell::Call& call) {
  return command_table().dispatch(app, call);
}

}  // namespace kavrel
