#pragma once
// The application context of KAVREL: fixed when the host is built, read only afterwards.
#include <shell/context.hpp>
#include <shell/result.hpp>

namespace kavrel {

inline constexpr const char* kVersion = KAVREL_VERSION;

shell::Identity identity();
shell::WindowConfig main_window_settings();
shell::UpdaterConfig update_feed_settings();

// Builds the whole record: identity, the one window, the default window icon, the update feed,
// the page's assets and policy, the allow-list.
shell::result<shell::Context> build_context();

}  // namespace kavrel
