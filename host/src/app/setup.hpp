#pragma once
// Set-up: decides whether this process is a private session, registers PrivacyState, creates
// the main window (incognito in a private session) and puts the tray icon in place.
#include <string>
#include <string_view>
#include <vector>

#include <shell/app.hpp>

namespace kavrel {

inline constexpr std::string_view private_switch = "--private";
inline constexpr std::string_view tray_tooltip = "KAVREL: daily brief at 08:00 US Eastern";

// True when one argument, argv[0] included, is exactly "--private".
bool has_private_switch(const std::vector<std::string>& args);

// The tray icon's settings and its two-item menu.
shell::TrayConfig tray_config(const shell::Context& context);

// Runs once on the main thread before any window exists.
shell::result<void> setup_app(shell::App& app);

}  // namespace kavrel
