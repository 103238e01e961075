// Placeholder until the StatusNotifierItem tray lands: no icon.
#include <cstdio>

#include "gtk/tray.hpp"

namespace shell::gtk {
result<std::unique_ptr<TrayHandle>> make_tray(App&, TrayConfig) {
  std::fprintf(stderr, "tray: no tray host available; running without a tray icon\n");
  return std::unique_ptr<TrayHandle>();
}
}  // namespace shell::gtk
