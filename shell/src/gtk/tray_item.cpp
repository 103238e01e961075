/*
 * Exports one StatusNotifierItem object on D-Bus: property reads are answered from a fixed table
 * of functions over the stored ItemLook, and method calls become calls to the click callbacks.
 * export_on registers the interface at item_path with on_call and on_property, passing `this` as
 * the user data, so the item has to stay at one address while it is registered. Property values
 * are rebuilt from m_look on every read. Methods other than Activate, SecondaryActivate and
 * ContextMenu get an empty reply and nothing more.
 */
#include "gtk/tray_item.hpp"

#include <cstring>
#include <utility>

#include "gtk/tray_menu.hpp"

namespace shell::gtk {

namespace {

// Interface description handed to export_on; the names in `properties` and the method names
// compared in on_call follow it, so a property or method added in one place needs the other too.
constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewMenu"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

using Look = ItemLook;

// Shared answer for the name-type properties the item leaves empty; the icon goes only through the
// pixmap properties.
GVariant* empty_string(const Look&) {
  return g_variant_new_string("");
}

// An empty image list, so the overlay and attention pixmap properties carry no images.
GVariant* no_pixmaps(const Look&) {
  return pixmaps_variant({});
}

// What each property reads; the host re-reads them after a New* signal.
constexpr std::pair<const char*, GVariant* (*)(const Look&)> properties[] = {
    {"Category", [](const Look&) { return g_variant_new_string("ApplicationStatus"); }},
    {"Id", [](const Look& l) { return g_variant_new_string(l.id.c_str()); }},
    {"Title", [](const Look& l) { return g_variant_new_string(l.title.c_str()); }},
    {"Status", [](const Look&) { return g_variant_new_string("Active"); }},
    {"WindowId", [](const Look&) { return g_variant_new_int32(0); }},
    {"Menu", [](const Look&) { return g_variant_new_object_path(menu_path); }},
    // False: a left click is Activate, and the menu opens on the right button only.
    {"ItemIsMenu", [](const Look& l) { return g_variant_new_boolean(l.menu_on_left_click); }},
    {"IconPixmap", [](const Look& l) { return pixmaps_variant(l.pixmaps); }},
    {"OverlayIconPixmap", no_pixmaps},
    {"AttentionIconPixmap", no_pixmaps},
    {"IconThemePath", empty_string},
    {"IconName", empty_string},
    {"OverlayIconName", empty_string},
    {"AttentionIconName", empty_string},
    {"AttentionMovieName", empty_string},
    {"ToolTip",
     [](const Look& l) {
       // The tooltip struct is (icon name, images, title, text): the name and the text stay empty,
       // the icon images are reused, and the configured tooltip is the title.
       return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant(l.pixmaps), l.tooltip.c_str(),
                            "");
     }},
};

}  // namespace

// Only stores the look and the callbacks; nothing is on the bus until export_on succeeds.
StatusNotifierItem::StatusNotifierItem(ItemLook look, std::function<void(MouseButton)> clicked,
                                       std::function<void()> context_menu)
    : m_look(std::move(look)),
      m_clicked(std::move(clicked)),
      m_context_menu(std::move(context_menu)) {}

// `this` comes back as the callbacks' user data, which is why copying is deleted and the object
// must not move while exported.
bool StatusNotifierItem::export_on(GDBusConnection* bus) {
  static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
  return m_object.export_on(bus, item_xml, item_path, vtable, this);
}

void StatusNotifierItem::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* method, GVariant*, GDBusMethodInvocation* inv,
                                 gpointer self_ptr) {
  auto* self = static_cast<StatusNotifierItem*>(self_ptr);
  // Copied before the reply, because returning a value gives up the invocation, and the method
  // name passed in may belong to it.
  const std::string m = method;
  // Reply first, then act: the action may end the program.
  g_dbus_method_invocation_return_value(inv, nullptr);
  // Activate is reported as a left click and SecondaryActivate as a middle click; `clicked` turns
  // each into its own events.
  if (m == "Activate") {
    self->m_clicked(MouseButton::left);
  } else if (m == "SecondaryActivate") {
    self->m_clicked(MouseButton::middle);
  } else if (m == "ContextMenu") {
    // Only hosts that do not draw the dbusmenu themselves ask for this.
    self->m_clicked(MouseButton::right);
    // Runs after m_clicked(right), so a right click is reported before the menu is asked for.
    self->m_context_menu();
  }
  // Scroll and ProvideXdgActivationToken: nothing to do.
}

GVariant* StatusNotifierItem::on_property(GDBusConnection*, const gchar*, const gchar*,
                                          const gchar*, const gchar* property, GError** error,
                                          gpointer self) {
  // Linear lookup by exact name; the first entry that matches builds the answer from this item's
  // m_look.
  for (const auto& [name, value] : properties)
    if (std::strcmp(name, property) == 0)
      return value(static_cast<StatusNotifierItem*>(self)->m_look);
  // A property that is not in the table gets UnknownProperty and a null value.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

}  // namespace shell::gtk
