/*
 * Serves a flat, one-level menu over the dbusmenu interface: the root has id 0 and menu item i has
 * id i + 1, with labels and enabled flags read from the vector the constructor was given. That
 * vector is held by reference, so it must outlive the DbusMenu. on_call finds the method name in
 * the static `methods` table and calls the matching member, while property reads come from a small
 * fixed table. Layouts and property maps are built on demand for each call. Event and EventGroup
 * reply before they pass a "clicked" on an enabled item to `chosen`. m_revision is only read, so
 * every layout reports revision 1.
 */
#include "gtk/tray_menu.hpp"

#include <cstring>
#include <utility>

namespace shell::gtk {

namespace {

// Interface description handed to export_on; the method names in `methods` and the properties in
// on_property have to match it.
constexpr const char* menu_xml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// An underscore marks a mnemonic in dbusmenu labels; ours are plain text.
std::string menu_label(const std::string& label) {
  // Each underscore is doubled so that it shows as written: "Save_As" becomes "Save__As".
  std::string out;
  for (char c : label) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// An empty list of names asks for every property; otherwise only the names listed are wanted, e.g.
// ["label"] leaves out type, enabled and visible.
bool wanted(const std::vector<std::string>& names, const char* name) {
  if (names.empty()) return true;
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// "&s" borrows each string from `as`, so the strings are copied before the caller drops the
// variant.
std::vector<std::string> string_list(GVariant* as) {
  std::vector<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, as);
  const char* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

// Reads an "ai" array into a vector, in the order it is sent.
std::vector<gint32> int_list(GVariant* ai) {
  std::vector<gint32> out;
  GVariantIter it;
  g_variant_iter_init(&it, ai);
  gint32 v = 0;
  while (g_variant_iter_next(&it, "i", &v)) out.push_back(v);
  return out;
}

// Shared error reply for an id that is neither the root nor an item.
void invalid_id(GDBusMethodInvocation* inv, gint32 id) {
  g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu item %d", id);
}

}  // namespace

// Lookup table for on_call; each name must be spelled exactly as in menu_xml.
const DbusMenu::MethodEntry DbusMenu::methods[] = {
    {"GetLayout", &DbusMenu::get_layout},
    {"GetGroupProperties", &DbusMenu::get_group_properties},
    {"GetProperty", &DbusMenu::get_property},
    {"Event", &DbusMenu::event},
    {"EventGroup", &DbusMenu::event_group},
    {"AboutToShow", &DbusMenu::about_to_show},
    {"AboutToShowGroup", &DbusMenu::about_to_show_group},
};

// Binds m_items to `items` without copying, so later changes to that vector show in the next
// replies.
DbusMenu::DbusMenu(const std::vector<MenuItem>& items,
                   std::function<void(const std::string&)> chosen)
    : m_items(items), m_chosen(std::move(chosen)) {}

// The same object is passed as user data to both callbacks, which is why copying is deleted.
bool DbusMenu::export_on(GDBusConnection* bus) {
  static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
  return m_object.export_on(bus, menu_xml, menu_path, vtable, this);
}

void DbusMenu::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                       gpointer self) {
  // The first entry whose name matches gets the parameters and the invocation, and must reply on
  // its own.
  for (const auto& entry : methods)
    if (std::strcmp(entry.name, method) == 0)
      return (static_cast<DbusMenu*>(self)->*entry.method)(params, inv);
  // A method that is not in the table gets UnknownMethod.
  g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                        "no method %s", method);
}

GVariant* DbusMenu::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* property, GError** error, gpointer) {
  // Version 3 is the dbusmenu interface version; IconThemePath is an empty string array, since no
  // item has an icon.
  static constexpr std::pair<const char*, GVariant* (*)()> properties[] = {
      {"Version", [] { return g_variant_new_uint32(3); }},
      {"TextDirection", [] { return g_variant_new_string("ltr"); }},
      {"Status", [] { return g_variant_new_string("normal"); }},
      {"IconThemePath", [] { return g_variant_new_strv(nullptr, 0); }},
  };
  for (const auto& [name, value] : properties)
    if (std::strcmp(name, property) == 0) return value();
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// Only ids 1..size map to an item, at index id - 1: with three items, id 3 gives m_items[2], while
// 0, 4 and -1 give null. The root is accepted by known(), not here.
const MenuItem* DbusMenu::item(gint32 id) const {
  if (id < 1 || static_cast<std::size_t>(id) > m_items.size()) return nullptr;
  return &m_items[static_cast<std::size_t>(id - 1)];
}

// The root gets only children-display "submenu", and an item gets type, label, enabled and visible
// (visible is always true), each only if wanted. An id that matches neither gives an empty map.
GVariant* DbusMenu::item_properties(gint32 id, const std::vector<std::string>& names) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    if (wanted(names, "children-display"))
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else if (const MenuItem* entry = item(id)) {
    if (wanted(names, "type"))
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("standard"));
    if (wanted(names, "label"))
      g_variant_builder_add(&b, "{sv}", "label",
                            g_variant_new_string(menu_label(entry->label).c_str()));
    if (wanted(names, "enabled"))
      g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(entry->enabled));
    if (wanted(names, "visible"))
      g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&b);
}

// Only the root has children. A depth of 0 returns the root alone, while -1 (unlimited) or any
// positive depth lists every item as a child without children. With two items, (0, -1) gives (0,
// {children-display}, [<(1, {...}, [])>, <(2, {...}, [])>]).
GVariant* DbusMenu::layout_node(gint32 id, gint32 depth,
                                const std::vector<std::string>& names) const {
  GVariantBuilder kids;
  g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0)
    for (std::size_t i = 0; i < m_items.size(); ++i)
      g_variant_builder_add(&kids, "v",
                            layout_node(static_cast<gint32>(i + 1), depth - 1, names));
  return g_variant_new("(i@a{sv}@av)", id, item_properties(id, names),
                       g_variant_builder_end(&kids));
}


// An item id as parent returns that item alone, because only the root has children.
void DbusMenu::get_layout(GVariant* params, GDBusMethodInvocation* inv) {
  gint32 parent = 0, depth = 0;
  // "@as" hands out a new reference, which names_v releases on every path, the error return
  // included.
  GVariant* names_raw = nullptr;  // out-parameters through varargs take no handle
  g_variant_get(params, "(ii@as)", &parent, &depth, &names_raw);
  const GVariantPtr names_v(names_raw);
  if (!known(parent)) return invalid_id(inv, parent);
  const auto names = string_list(names_v.get());
  g_dbus_method_invocation_return_value(
      inv, g_variant_new("(u@(ia{sv}av))", m_revision, layout_node(parent, depth, names)));
}

// An empty ids list means all of them: the root and every item, ids 0..size inclusive. Unknown ids
// are dropped without an error.
void DbusMenu::get_group_properties(GVariant* params, GDBusMethodInvocation* inv) {
  GVariant *ids_raw = nullptr, *names_raw = nullptr;
  g_variant_get(params, "(@ai@as)", &ids_raw, &names_raw);
  const GVariantPtr ids_v(ids_raw), names_v(names_raw);
  auto ids = int_list(ids_v.get());
  const auto names = string_list(names_v.get());
  if (ids.empty())
    for (std::size_t i = 0; i <= m_items.size(); ++i) ids.push_back(static_cast<gint32>(i));
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
  for (gint32 id : ids)
    if (known(id)) g_variant_builder_add(&b, "(i@a{sv})", id, item_properties(id, names));
  g_dbus_method_invocation_return_value(inv,
                                        g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
}

// Builds the item's map for the one name and looks that name up. A name the item lacks, such as
// "label" on the root, gives InvalidArgs.
void DbusMenu::get_property(GVariant* params, GDBusMethodInvocation* inv) {
  gint32 id = 0;
  const char* name = nullptr;
  g_variant_get(params, "(i&s)", &id, &name);
  if (!known(id)) return invalid_id(inv, id);
  const GVariantPtr props = adopt_variant(item_properties(id, {name}));
  const GVariantPtr value(g_variant_lookup_value(props.get(), name, nullptr));
  if (!value) {
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no property %s on item %d", name, id);
    return;
  }
  // The out argument has type v, so the value is wrapped once more in a variant.
  g_dbus_method_invocation_return_value(
      inv, g_variant_new("(@v)", g_variant_new_variant(value.get())));
}

void DbusMenu::event(GVariant* params, GDBusMethodInvocation* inv) {
  gint32 id = 0;
  const char* event = nullptr;
  GVariant* data = nullptr;
  guint32 timestamp = 0;
  // The data's type differs from host to host; it is not used.
  g_variant_get(params, "(i&svu)", &id, &event, &data, &timestamp);
  const GVariantPtr data_owner(data);
  if (!known(id)) return invalid_id(inv, id);
  // Copied before the reply, which may release the params the borrowed name points into.
  const std::string ev = event;
  // Reply first, then act: the action may end the program.
  g_dbus_method_invocation_return_value(inv, nullptr);
  clicked(id, ev);
}

void DbusMenu::event_group(GVariant* params, GDBusMethodInvocation* inv) {
  std::vector<std::pair<gint32, std::string>> events;
  GVariantBuilder errors;
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  GVariantIter* it_raw = nullptr;
  g_variant_get(params, "(a(isvu))", &it_raw);
  const GVariantIterPtr it(it_raw);
  gint32 id = 0;
  const char* event = nullptr;
  GVariant* data = nullptr;
  guint32 timestamp = 0;
  // Known events are kept with their names copied, and unknown ids go to the error list. All
  // clicks run only after the one reply, in the order they were sent.
  while (g_variant_iter_next(it.get(), "(i&svu)", &id, &event, &data, &timestamp)) {
    const GVariantPtr data_owner(data);
    if (known(id))
      events.emplace_back(id, event);
    else
      g_variant_builder_add(&errors, "i", id);
  }
  g_dbus_method_invocation_return_value(inv,
                                        g_variant_new("(@ai)", g_variant_builder_end(&errors)));
  for (const auto& [eid, ev] : events) clicked(eid, ev);
}

// A known id never needs an update, so false is the answer for each of them.
void DbusMenu::about_to_show(GVariant* params, GDBusMethodInvocation* inv) {
  gint32 id = 0;
  g_variant_get(params, "(i)", &id);
  if (!known(id)) return invalid_id(inv, id);
  g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
}

// updatesNeeded always stays empty; only the unknown ids are listed, in idErrors.
void DbusMenu::about_to_show_group(GVariant* params, GDBusMethodInvocation* inv) {
  GVariant* ids_raw = nullptr;
  g_variant_get(params, "(@ai)", &ids_raw);
  const GVariantPtr ids_v(ids_raw);
  GVariantBuilder updates, errors;
  g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  for (gint32 id : int_list(ids_v.get()))
    if (!known(id)) g_variant_builder_add(&errors, "i", id);
  g_dbus_method_invocation_return_value(
      inv,
      g_variant_new("(@ai@ai)", g_variant_builder_end(&updates), g_variant_builder_end(&errors)));
}

// Only "clicked" acts. Other events, the root, unknown ids, disabled items and an empty `chosen`
// all do nothing.
void DbusMenu::clicked(gint32 id, const std::string& event) {
  if (event != "clicked") return;
  if (const MenuItem* entry = item(id); entry && entry->enabled && m_chosen) m_chosen(entry->id);
}

}  // namespace shell::gtk
