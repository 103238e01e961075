#include "tray/tray.hpp"

namespace kavrel {

namespace {

result<json> tray_keep(Ctx& ctx) {
  auto state = ctx.app.state<TrayState>();
  if (!state) return shell::fail("state not managed: TrayState");
  state->close_to_tray.store(ctx.args.boolean("enabled"));
  return json(nullptr);
}

}  // namespace

std::vector<Command> tray_commands() {
  std::vector<Command> commands;
  commands.push_back({"tray_keep", {{"enabled", true, arg::boolean()}}, SyncBody(tray_keep)});
  return commands;
}

void on_main_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (window.label() != main_window_label) return;
  switch (event.kind()) {
    case shell::WindowEventKind::close_requested: {
      auto state = window.app().state<TrayState>();
      // Hidden with no tray icon to bring it back, the window would be lost while the
      // process runs on: without an icon, close as if close-to-tray were off.
      if (state && state->close_to_tray.load() && window.app().tray_shown()) {
        event.veto();
        // A failed hide leaves the window visible and the program running: nothing to report.
        (void)window.hide();
      }
      break;
    }
    case shell::WindowEventKind::destroyed:
      // Pop-out windows go with the process.
      window.app().exit(0);
      break;
    default:
      break;
  }
}

void on_tray_menu_event(shell::App& app, const std::string& item_id) {
  if (item_id == "open")
    show_main_window(app);
  else if (item_id == "quit")
    app.exit(0);
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  // The right button opens the menu by itself; only the left button's release shows the window.
  if (event.kind == shell::TrayIconEvent::Kind::click && event.button == shell::MouseButton::left &&
      event.state == shell::ButtonState::up)
    show_main_window(app);
}

void show_main_window(shell::App& app) {
  auto window = app.window(main_window_label);
  if (!window) return;
  // Each step is tried even when an earlier one failed.
  (void)window->show();
  (void)window->unminimize();
  (void)window->focus();
}

}  // namespace kavrel
