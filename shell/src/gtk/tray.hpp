#pragma once
// The tray icon of the GTK backend: a StatusNotifierItem of our own over D-Bus, with an XEmbed
// icon as fallback. Only the main thread touches it.
#include <memory>

#include <shell/app.hpp>

namespace shell::gtk {

class TrayHandle {
 public:
  virtual ~TrayHandle() = default;
  // A tray host shows the icon now: a StatusNotifierHost took the item, or an XEmbed tray
  // embedded the status icon.
  virtual bool shown() const = 0;
};

// Builds the tray icon; the handle keeps it alive. Where no tray host exists the program runs
// without an icon (reported once on stderr); the handle then keeps waiting for a
// StatusNotifierWatcher to appear and registers with it when one does.
result<std::unique_ptr<TrayHandle>> make_tray(App& app, TrayConfig config);

}  // namespace shell::gtk
