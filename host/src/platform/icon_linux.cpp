// X11 and Wayland name no system-wide large-icon size, so the default applies.
#include "platform/icon.hpp"

namespace kavrel::platform {
int system_large_icon_size() { return 0; }
}  // namespace kavrel::platform
