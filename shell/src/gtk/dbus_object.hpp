#pragma once
// One object the tray exports on the session bus: registered from its introspection XML at a
// path, with the owner as the vtable's user data, and unregistered when this goes. Main thread
// only.
#include "gtk/gobject.hpp"

namespace shell::gtk {

class DbusObject {
 public:
  DbusObject() = default;
  DbusObject(const DbusObject&) = delete;
  DbusObject& operator=(const DbusObject&) = delete;
  ~DbusObject() {
    if (m_registration) g_dbus_connection_unregister_object(m_bus.get(), m_registration);
  }

  bool export_on(GDBusConnection* bus, const char* xml, const char* path,
                 const GDBusInterfaceVTable& vtable, gpointer owner) {
    m_bus = adopt(static_cast<GDBusConnection*>(g_object_ref(bus)));
    m_info.reset(g_dbus_node_info_new_for_xml(xml, nullptr));
    m_registration = g_dbus_connection_register_object(bus, path, m_info->interfaces[0], &vtable,
                                                       owner, nullptr, nullptr);
    return m_registration != 0;
  }

 private:
  GObjectPtr<GDBusConnection> m_bus;
  GDBusNodeInfoPtr m_info;
  guint m_registration = 0;
};

}  // namespace shell::gtk
