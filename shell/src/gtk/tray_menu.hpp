#pragma once
// The tray's menu exported over dbusmenu (interface version 3) at /MenuBar, for the
// StatusNotifierHosts that draw the menu themselves. Main thread only.
#include <functional>
#include <string>
#include <vector>

#include "gtk/dbus_object.hpp"
#include "gtk/gobject.hpp"
#include "shell/app.hpp"

namespace shell::gtk {

inline constexpr const char* menu_path = "/MenuBar";

class DbusMenu {
 public:
  // `chosen` hears the id of an enabled item the user clicked, after the host had its reply.
  DbusMenu(const std::vector<MenuItem>& items, std::function<void(const std::string&)> chosen);
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  // Exports the menu on `bus`; false when the object cannot be registered.
  bool export_on(GDBusConnection* bus);

 private:
  using Method = void (DbusMenu::*)(GVariant* params, GDBusMethodInvocation* inv);
  struct MethodEntry {
    const char* name;
    Method method;
  };
  static const MethodEntry methods[];

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                      gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError** error, gpointer);

  void get_layout(GVariant* params, GDBusMethodInvocation* inv);
  void get_group_properties(GVariant* params, GDBusMethodInvocation* inv);
  void get_property(GVariant* params, GDBusMethodInvocation* inv);
  void event(GVariant* params, GDBusMethodInvocation* inv);
  void event_group(GVariant* params, GDBusMethodInvocation* inv);
  void about_to_show(GVariant* params, GDBusMethodInvocation* inv);
  void about_to_show_group(GVariant* params, GDBusMethodInvocation* inv);

  // dbusmenu ids: 0 is the root, item i of the menu is i + 1.
  const MenuItem* item(gint32 id) const;
  bool known(gint32 id) const { return id == 0 || item(id) != nullptr; }
  GVariant* item_properties(gint32 id, const std::vector<std::string>& names) const;
  GVariant* layout_node(gint32 id, gint32 depth, const std::vector<std::string>& names) const;
  void clicked(gint32 id, const std::string& event);

  const std::vector<MenuItem>& m_items;
  std::function<void(const std::string&)> m_chosen;
  guint32 m_revision = 1;
  DbusObject m_object;  // last, so that it is unregistered before the rest goes
};

}  // namespace shell::gtk
