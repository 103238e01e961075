#include "app/setup.hpp"

#include <algorithm>
#include <memory>

#include "privacy/privacy.hpp"
#include "tray/tray.hpp"

namespace kavrel {

bool has_private_switch(const std::vector<std::string>& args) {
  // Whole arguments, byte for byte: an argument that is not well-formed UTF-8 can never be
  // equal to the ASCII switch, so it needs no check of its own.
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == private_switch; });
}

shell::TrayConfig tray_config(const shell::Context& context) {
  shell::TrayConfig tray;
  tray.id = "kavrel";
  tray.tooltip = std::string(tray_tooltip);
  tray.icon = context.default_icon;
  tray.menu = {{"open", "Open KAVREL", true}, {"quit", "Quit KAVREL", true}};
  tray.menu_on_left_click = false;
  tray.on_menu = on_tray_menu_event;
  tray.on_icon = on_tray_icon_event;
  return tray;
}

shell::result<void> setup_app(shell::App& app) {
  const Flags flags = read_privacy_flags(app);
  const bool is_private = has_private_switch(app.args()) || flags.always || flags.next;
  if (flags.next) {
    // A failed write leaves "next" set, so the following start is private as well: the safe side.
    (void)write_privacy_flags(app, flags.always, false);
  }
  // manage() leaves an already registered state alone.
  app.manage(std::make_shared<PrivacyState>(is_private));

  if (const shell::WindowConfig* main = app.context().window(main_window_label)) {
    shell::WindowConfig config = *main;
    config.create = true;
    config.incognito = is_private;
    if (auto r = app.create_window(config); !r) return r;
  }

  if (auto r = app.create_tray(tray_config(app.context())); !r) return r;
  return {};
}

}  // namespace kavrel
