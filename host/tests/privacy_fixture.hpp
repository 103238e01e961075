#pragma once
// The host app as the privacy, vault and tray tests need it: the headless backend, set-up, the
// main-window handler and the commands of those modules, over a configuration root of its own.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <shell/headless.hpp>
#include <string>
#include <vector>

#include "../../shell/tests/support/temp_dir.hpp"
#include "app/setup.hpp"
#include "lib/commands.hpp"
#include "privacy/privacy.hpp"
#include "privacy/vault.hpp"
#include "tray/tray.hpp"

namespace privacy_test {

namespace fs = std::filesystem;
using kavrel::json;
using shell::headless::Harness;

inline constexpr const char* app_identifier = "com.quenlor.kavrel";

using test_support::TempDir;

inline std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline shell::Context test_context(bool with_main = true, std::optional<shell::Icon> icon = {}) {
  shell::Context c;
  c.identity.product_name = "KAVREL";
  c.identity.version = "0.2.7";
  c.identity.identifier = app_identifier;
  if (with_main) {
    shell::WindowConfig w;
    w.label = "main";
    w.title = "KAVREL";
    w.width = 1600;
    w.height = 960;
    // Set-up creates the main window itself, so the shell must not.
    w.create = false;
    c.windows.push_back(w);
  }
  c.default_icon = std::move(icon);
  return c;
}

struct Options {
  // The configuration root; nothing leaves the program without a configuration folder.
  explicit Options(std::optional<fs::path> root) : config_root(std::move(root)) {}
  Options& with_args(std::vector<std::string> a) {
    args = std::move(a);
    return *this;
  }
  Options& without_main_window() {
    main_window = false;
    return *this;
  }
  Options& with_icon(std::optional<shell::Icon> i) {
    icon = std::move(i);
    return *this;
  }
  // A command of the test's own beside the real ones.
  Options& with_command(kavrel::Command c) {
    extra_commands.push_back(std::move(c));
    return *this;
  }
  // A PrivacyState registered before set-up runs.
  Options& with_privacy_state(std::shared_ptr<kavrel::PrivacyState> s) {
    preset_privacy = std::move(s);
    return *this;
  }

  std::optional<fs::path> config_root;
  std::vector<std::string> args = {"kavrel"};
  bool main_window = true;
  std::optional<shell::Icon> icon;
  std::shared_ptr<kavrel::PrivacyState> preset_privacy;
  std::vector<kavrel::Command> extra_commands;
};

inline std::shared_ptr<kavrel::CommandTable> command_table(
    std::vector<kavrel::Command> extra = {}) {
  auto table = std::make_shared<kavrel::CommandTable>();
  for (auto& c : extra) table->add(std::move(c));
  for (auto list : {kavrel::privacy_commands(), kavrel::vault_commands(), kavrel::tray_commands()})
    for (auto& c : list) table->add(std::move(c));
  return table;
}

inline std::unique_ptr<Harness> start_app(Options o) {
  shell::Builder b;
  auto table = command_table(std::move(o.extra_commands));
  b.manage(std::make_shared<kavrel::TrayState>());
  if (o.preset_privacy) b.manage(o.preset_privacy);
  b.setup(kavrel::setup_app)
      .on_window_event(kavrel::on_main_window_event)
      .invoke_handler(
          [table](shell::App& app, shell::Call& call) { return table->dispatch(app, call); });
  auto h = Harness::start(std::move(b), test_context(o.main_window, o.icon), o.args, o.config_root);
  if (!h) return nullptr;
  return std::move(*h);
}

// The reply of one call as the page sees it: its compact JSON, with "err:" in front of a
// failure; "none" when no reply came.
inline std::string reply_of(Harness& h, const std::string& name, json args = json::object(),
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto r = h.call("main", name, std::move(args), timeout);
  if (!r) return "none";
  if (r->ok) return r->value.dump();
  return "err:" + (r->value.is_string() ? r->value.get<std::string>() : r->value.dump());
}

}  // namespace privacy_test
