// The configuration folder and the private-session commands.
#include "privacy/privacy.hpp"

#include <system_error>

namespace kavrel {

namespace {

// Fails with a fixed text when set-up registered no PrivacyState with the app.
result<std::shared_ptr<PrivacyState>> privacy_state(shell::App& app) {
  if (auto s = app.state<PrivacyState>()) return s;
  return shell::fail("state not managed: PrivacyState");
}

// "private" is this process's decision made at set-up, while "always" is read fresh from the file,
// or false when the file cannot be read.
result<json> privacy_status(Ctx& ctx) {
  auto state = privacy_state(ctx.app);
  if (!state) return shell::fail(state.error());
  json reply = json::object();
  reply["private"] = (*state)->private_session;
  reply["always"] = read_privacy_flags(ctx.app).always;
  return reply;
}

// Only "always" changes; "next" is carried over as read, or false when the file cannot be read.
result<json> privacy_set_always(Ctx& ctx) {
  const bool on = ctx.args.boolean("on");
  const Flags flags = read_privacy_flags(ctx.app);
  if (auto w = write_privacy_flags(ctx.app, on, flags.next); !w) return shell::fail(w.error());
  return json(nullptr);
}

result<json> privacy_restart(Ctx& ctx) {
  const bool to_private = ctx.args.boolean("private");
  const Flags flags = read_privacy_flags(ctx.app);
  // Leaving a private session also turns "always" off; entering one marks only the next start.
  if (auto w = write_privacy_flags(ctx.app, flags.always && to_private, to_private); !w)
    return shell::fail(w.error());
  // A failed write has already returned, so the process restarts only once the requested flags are
  // on disk.
  ctx.no_reply = true;
  ctx.app.restart();
  return json(nullptr);
}

}  // namespace

// Errors from creating the folder are ignored, and an existing folder is not an error; later reads
// and writes in the folder report any failure.
std::optional<std::filesystem::path> app_config_folder(shell::App& app) {
  auto folder = app.config_folder();
  if (!folder) return std::nullopt;
  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);
  return folder;
}

std::vector<Command> privacy_commands() {
  std::vector<Command> commands;
  commands.push_back({"privacy_status", {}, SyncBody(privacy_status)});
  commands.push_back(
      {"privacy_set_always", {{"on", true, arg::boolean()}}, SyncBody(privacy_set_always)});
  commands.push_back(
      {"privacy_restart", {{"private", true, arg::boolean()}}, SyncBody(privacy_restart)});
  return commands;
}

}  // namespace kavrel
