#pragma once
// Close to tray and the tray's handlers: what closing the main window, clicking the tray icon
// and choosing a tray menu item do. The main window is always found by its label.
#include <atomic>
#include <string>
#include <vector>

#include <shell/app.hpp>

#include "lib/commands.hpp"

namespace kavrel {

inline constexpr std::string_view main_window_label = "main";

// The close-to-tray switch: off at every start until the page sends its preference.
struct TrayState {
  std::atomic<bool> close_to_tray{false};
};

// tray_keep {enabled}.
std::vector<Command> tray_commands();

// Called for every event of every window; only the main window's matter.
void on_main_window_event(shell::Window& window, shell::WindowEvent& event);
void on_tray_menu_event(shell::App& app, const std::string& item_id);
void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);
// Shows, restores and focuses the main window; each step's error is dropped.
void show_main_window(shell::App& app);

}  // namespace kavrel
