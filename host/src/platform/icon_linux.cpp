// X11 and Wayland name no system-wide large-icon size, so the default applies.
#include "platform/icon.hpp"

namespace kavrel::platform {

int system_large_icon_size() { return 0; }

std::optional<shell::Icon> load_default_window_icon() {
  return load_icon_from_group(embedded_icon_group(), window_icon_size());
}

}  // namespace kavrel::platform
