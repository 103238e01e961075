#pragma once
// The tray's StatusNotifierItem object at /StatusNotifierItem: what a StatusNotifierHost reads
// (the id, title, tooltip and images) and the clicks it reports. Main thread only.
#include <functional>
#include <string>
#include <vector>

#include "gtk/dbus_object.hpp"
#include "gtk/gobject.hpp"
#include "gtk/icon_images.hpp"
#include "shell/app.hpp"

namespace shell::gtk {

inline constexpr const char* item_path = "/StatusNotifierItem";

struct ItemLook {
  std::string id;
  std::string title;
  std::string tooltip;
  bool menu_on_left_click = false;
  std::vector<Pixmap> pixmaps;
};

class StatusNotifierItem {
 public:
  // `clicked` hears the button the host reports, after the host had its reply; `context_menu`
  // is asked for by hosts that do not draw the dbusmenu themselves.
  StatusNotifierItem(ItemLook look, std::function<void(MouseButton)> clicked,
                     std::function<void()> context_menu);
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Exports the item on `bus`; false when the object cannot be registered.
  bool export_on(GDBusConnection* bus);

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant*, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError** error, gpointer self);

  ItemLook m_look;
  std::function<void(MouseButton)> m_clicked;
  std::function<void()> m_context_menu;
  DbusObject m_object;  // last, so that it is unregistered before the rest goes
};

}  // namespace shell::gtk
