// The tray icon of the GTK backend. On desktops with a StatusNotifierWatcher (Plasma, the GNOME
// AppIndicator extension, waybar, XFCE/MATE indicator plugins) the icon is a StatusNotifierItem
// of our own over D-Bus with its menu exported over dbusmenu: libappindicator and its forks
// cannot report a left click, and the item can. Where no watcher runs, a GtkStatusIcon (XEmbed)
// takes over; where neither a watcher nor an XEmbed tray exists, the program runs without an
// icon and says so once. A left click never opens the menu.
//
// Everything here runs on the main thread: GDBus calls the object and name callbacks in the
// thread-default main context that was current when they were registered, which is the GTK
// main loop's.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gtk/gobject.hpp"
#include "gtk/tray.hpp"

namespace shell::gtk {

namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* watcher_interface = "org.kde.StatusNotifierWatcher";
// How long a watcher may be gone (a desktop shell restarting) before the fallback shows, so the
// icon does not flicker between the two.
constexpr guint watcher_grace_ms = 1500;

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

// One image of the icon as the item sends it: ARGB32 in network byte order, rows packed.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

// Pixels of a pixbuf (R,G,B[,A] per pixel, rows possibly padded) as packed A,R,G,B.
std::vector<std::uint8_t> pixbuf_to_argb(GdkPixbuf* pb) {
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const bool alpha = gdk_pixbuf_get_has_alpha(pb);
  const guint8* px = gdk_pixbuf_read_pixels(pb);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  std::size_t o = 0;
  for (int y = 0; y < h; ++y) {
    const guint8* row = px + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const guint8* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      out[o++] = alpha ? p[3] : 0xFF;
      out[o++] = p[0];
      out[o++] = p[1];
      out[o++] = p[2];
    }
  }
  return out;
}

// The icon as a pixbuf that owns a copy of its pixels; null when the image is malformed.
GObjectPtr<GdkPixbuf> icon_pixbuf(const Icon& icon) {
  const std::size_t need = static_cast<std::size_t>(icon.width) * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != need) return {};
  GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  return adopt(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width) * 4));
}

// The original image and smaller renderings of it in the common panel sizes; a host picks the
// size it needs.
std::vector<Pixmap> make_pixmaps(GdkPixbuf* original) {
  std::vector<Pixmap> out;
  if (!original) return out;
  const int w = gdk_pixbuf_get_width(original), h = gdk_pixbuf_get_height(original);
  for (int size : {16, 22, 24, 32, 48, 64}) {
    if (size >= w) break;
    const int sh = std::max(1, size * h / w);
    auto scaled = adopt(gdk_pixbuf_scale_simple(original, size, sh, GDK_INTERP_BILINEAR));
    if (scaled) out.push_back({size, sh, pixbuf_to_argb(scaled.get())});
  }
  out.push_back({w, h, pixbuf_to_argb(original)});
  return out;
}

GVariant* pixmaps_variant(const std::vector<Pixmap>& pixmaps) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : pixmaps)
    g_variant_builder_add(
        &b, "(ii@ay)", p.width, p.height,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1));
  return g_variant_builder_end(&b);
}

// An underscore marks a mnemonic in dbusmenu labels; ours are plain text.
std::string menu_label(const std::string& label) {
  std::string out;
  for (char c : label) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

bool wanted(const std::vector<std::string>& names, const char* name) {
  if (names.empty()) return true;
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

std::vector<std::string> string_list(GVariant* as) {
  std::vector<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, as);
  const char* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

std::vector<gint32> int_list(GVariant* ai) {
  std::vector<gint32> out;
  GVariantIter it;
  g_variant_iter_init(&it, ai);
  gint32 v = 0;
  while (g_variant_iter_next(&it, "i", &v)) out.push_back(v);
  return out;
}

// Whether an XEmbed system tray owns its manager selection on the default screen.
bool xembed_tray_present() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom atom = XInternAtom(x, selection.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
#else
  return false;
#endif
}

class Tray final : public TrayHandle {
 public:
  Tray(App& app, TrayConfig config) : m_app(app), m_config(std::move(config)) {
    if (m_config.icon) m_pixbuf = icon_pixbuf(*m_config.icon);
    m_pixmaps = make_pixmaps(m_pixbuf.get());
    m_title = m_app.context().identity.product_name;
    if (m_title.empty()) m_title = m_config.id;
  }

  ~Tray() override {
    g_cancellable_cancel(m_cancel.get());
    if (m_grace_timer) g_source_remove(m_grace_timer);
    if (m_watch_id) g_bus_unwatch_name(m_watch_id);
    if (m_host_signal) g_dbus_connection_signal_unsubscribe(m_bus.get(), m_host_signal);
    if (m_own_id) g_bus_unown_name(m_own_id);
    if (m_item_reg) g_dbus_connection_unregister_object(m_bus.get(), m_item_reg);
    if (m_menu_reg) g_dbus_connection_unregister_object(m_bus.get(), m_menu_reg);
    // Replies already queued (the "quit" that ends the program) still reach the host.
    if (m_bus) g_dbus_connection_flush_sync(m_bus.get(), nullptr, nullptr);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (m_status_icon) gtk_status_icon_set_visible(m_status_icon.get(), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (m_menu) gtk_widget_destroy(GTK_WIDGET(m_menu.get()));
  }

  bool shown() const override {
    if (m_shown) return true;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return m_status_icon && gtk_status_icon_get_visible(m_status_icon.get()) &&
           gtk_status_icon_is_embedded(m_status_icon.get());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void start() {
    m_cancel = adopt(g_cancellable_new());
    GErrorPtr err;
    m_bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out_ptr(err)));
    if (!m_bus) {
      show_fallback();
      return;
    }
    m_item_info.reset(g_dbus_node_info_new_for_xml(item_xml, nullptr));
    m_menu_info.reset(g_dbus_node_info_new_for_xml(menu_xml, nullptr));
    static const GDBusInterfaceVTable item_vtable{on_item_call, on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable{on_menu_call, on_menu_property, nullptr, {}};
    // The objects exist before the name is announced: hosts ask for them at once.
    m_item_reg = g_dbus_connection_register_object(
        m_bus.get(), item_path, m_item_info->interfaces[0], &item_vtable, this, nullptr, nullptr);
    m_menu_reg = g_dbus_connection_register_object(
        m_bus.get(), menu_path, m_menu_info->interfaces[0], &menu_vtable, this, nullptr, nullptr);
    if (!m_item_reg || !m_menu_reg) {
      show_fallback();
      return;
    }
    static int items_in_process = 0;
    m_bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                 std::to_string(++items_in_process);
    m_own_id = g_bus_own_name_on_connection(m_bus.get(), m_bus_name.c_str(),
                                            G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name_acquired,
                                            on_name_lost, this, nullptr);
    m_host_signal = g_dbus_connection_signal_subscribe(
        m_bus.get(), nullptr, watcher_interface, "StatusNotifierHostRegistered", watcher_path,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_host_registered, this, nullptr);
    // The watcher keeps no state across its restarts: register again every time it appears.
    m_watch_id =
        g_bus_watch_name_on_connection(m_bus.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, this, nullptr);
  }

 private:
  // ---- events towards the program ----

  void icon_click(MouseButton button) {
    if (!m_config.on_icon) return;
    m_config.on_icon(m_app, {TrayIconEvent::Kind::click, button, ButtonState::down});
    m_config.on_icon(m_app, {TrayIconEvent::Kind::click, button, ButtonState::up});
  }

  void menu_chosen(const std::string& id) {
    if (m_config.on_menu) m_config.on_menu(m_app, id);
  }

  // dbusmenu ids: 0 is the root, item i of the menu is i + 1.
  const MenuItem* menu_item(gint32 id) const {
    if (id < 1 || static_cast<std::size_t>(id) > m_config.menu.size()) return nullptr;
    return &m_config.menu[static_cast<std::size_t>(id - 1)];
  }
  bool menu_id_known(gint32 id) const { return id == 0 || menu_item(id) != nullptr; }

  // ---- the StatusNotifierItem ----

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant*, GDBusMethodInvocation* inv,
                           gpointer self_ptr) {
    auto* self = static_cast<Tray*>(self_ptr);
    const std::string m = method;
    // Reply first, then act: the action may end the program.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (m == "Activate") {
      self->icon_click(MouseButton::left);
    } else if (m == "SecondaryActivate") {
      self->icon_click(MouseButton::middle);
    } else if (m == "ContextMenu") {
      // Only hosts that do not draw the dbusmenu themselves ask for this.
      self->icon_click(MouseButton::right);
      self->popup_menu(nullptr, 0, gtk_get_current_event_time());
    }
    // Scroll and ProvideXdgActivationToken: nothing to do.
  }

  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError** error, gpointer self_ptr) {
    auto* self = static_cast<Tray*>(self_ptr);
    const std::string p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->m_config.id.c_str());
    if (p == "Title") return g_variant_new_string(self->m_title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "Menu") return g_variant_new_object_path(menu_path);
    // False: a left click is Activate, and the menu opens on the right button only.
    if (p == "ItemIsMenu") return g_variant_new_boolean(self->m_config.menu_on_left_click);
    if (p == "IconPixmap") return pixmaps_variant(self->m_pixmaps);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps_variant({});
    if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" ||
        p == "AttentionIconName" || p == "AttentionMovieName")
      return g_variant_new_string("");
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant(self->m_pixmaps),
                           self->m_config.tooltip.c_str(), "");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // ---- the dbusmenu ----

  GVariant* item_properties(gint32 id, const std::vector<std::string>& names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      if (wanted(names, "children-display"))
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (const MenuItem* item = menu_item(id)) {
      if (wanted(names, "type"))
        g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("standard"));
      if (wanted(names, "label"))
        g_variant_builder_add(&b, "{sv}", "label",
                              g_variant_new_string(menu_label(item->label).c_str()));
      if (wanted(names, "enabled"))
        g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(item->enabled));
      if (wanted(names, "visible"))
        g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&b);
  }

  GVariant* layout_node(gint32 id, gint32 depth, const std::vector<std::string>& names) const {
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0)
      for (std::size_t i = 0; i < m_config.menu.size(); ++i)
        g_variant_builder_add(&kids, "v",
                              layout_node(static_cast<gint32>(i + 1), depth - 1, names));
    return g_variant_new("(i@a{sv}@av)", id, item_properties(id, names),
                         g_variant_builder_end(&kids));
  }

  static void invalid_id(GDBusMethodInvocation* inv, gint32 id) {
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu item %d", id);
  }

  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                           gpointer self_ptr) {
    auto* self = static_cast<Tray*>(self_ptr);
    const std::string m = method;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* names_v = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names_v);
      GVariantPtr names_owner(names_v);
      if (!self->menu_id_known(parent)) return invalid_id(inv, parent);
      const auto names = string_list(names_v);
      g_dbus_method_invocation_return_value(inv,
                                            g_variant_new("(u@(ia{sv}av))", self->m_revision,
                                                          self->layout_node(parent, depth, names)));
    } else if (m == "GetGroupProperties") {
      GVariant *ids_v = nullptr, *names_v = nullptr;
      g_variant_get(params, "(@ai@as)", &ids_v, &names_v);
      GVariantPtr ids_owner(ids_v), names_owner(names_v);
      auto ids = int_list(ids_v);
      const auto names = string_list(names_v);
      if (ids.empty())
        for (std::size_t i = 0; i <= self->m_config.menu.size(); ++i)
          ids.push_back(static_cast<gint32>(i));
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      for (gint32 id : ids)
        if (self->menu_id_known(id))
          g_variant_builder_add(&b, "(i@a{sv})", id, self->item_properties(id, names));
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const char* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      if (!self->menu_id_known(id)) return invalid_id(inv, id);
      const GVariantPtr props = adopt_variant(self->item_properties(id, {name}));
      const GVariantPtr value(g_variant_lookup_value(props.get(), name, nullptr));
      if (!value) {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no property %s on item %d", name, id);
        return;
      }
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@v)", g_variant_new_variant(value.get())));
    } else if (m == "Event") {
      gint32 id = 0;
      const char* event = nullptr;
      GVariant* data = nullptr;
      guint32 timestamp = 0;
      // The data's type differs from host to host; it is not used.
      g_variant_get(params, "(i&svu)", &id, &event, &data, &timestamp);
      GVariantPtr data_owner(data);
      if (!self->menu_id_known(id)) return invalid_id(inv, id);
      const std::string ev = event;
      g_dbus_method_invocation_return_value(inv, nullptr);
      self->menu_event(id, ev);
    } else if (m == "EventGroup") {
      std::vector<std::pair<gint32, std::string>> events;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      GVariantIter* it_raw = nullptr;
      g_variant_get(params, "(a(isvu))", &it_raw);
      GVariantIterPtr it(it_raw);
      gint32 id = 0;
      const char* event = nullptr;
      GVariant* data = nullptr;
      guint32 timestamp = 0;
      while (g_variant_iter_next(it.get(), "(i&svu)", &id, &event, &data, &timestamp)) {
        GVariantPtr data_owner(data);
        if (self->menu_id_known(id))
          events.emplace_back(id, event);
        else
          g_variant_builder_add(&errors, "i", id);
      }
      g_dbus_method_invocation_return_value(inv,
                                            g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      for (const auto& [eid, ev] : events) self->menu_event(eid, ev);
    } else if (m == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(params, "(i)", &id);
      if (!self->menu_id_known(id)) return invalid_id(inv, id);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      GVariant* ids_v = nullptr;
      g_variant_get(params, "(@ai)", &ids_v);
      GVariantPtr ids_owner(ids_v);
      GVariantBuilder updates, errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      for (gint32 id : int_list(ids_v))
        if (!self->menu_id_known(id)) g_variant_builder_add(&errors, "i", id);
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ai@ai)", g_variant_builder_end(&updates),
                             g_variant_builder_end(&errors)));
    } else {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", method);
    }
  }

  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError** error, gpointer) {
    const std::string p = property;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  void menu_event(gint32 id, const std::string& event) {
    if (event != "clicked") return;
    if (const MenuItem* item = menu_item(id); item && item->enabled) menu_chosen(item->id);
  }

  // ---- the bus name and the watcher ----

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<Tray*>(self_ptr);
    self->m_name_owned = true;
    if (self->m_watcher_present) self->register_item();
  }

  static void on_name_lost(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<Tray*>(self_ptr);
    self->m_name_owned = false;
    self->m_registered = false;
    self->m_shown = false;
    self->show_fallback();
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<Tray*>(self_ptr);
    self->m_watcher_present = true;
    self->m_watcher_seen = true;
    self->cancel_grace();
    if (self->m_name_owned) self->register_item();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<Tray*>(self_ptr);
    self->m_watcher_present = false;
    self->m_registered = false;
    self->m_shown = false;
    if (!self->m_watcher_seen) {
      self->show_fallback();
      return;
    }
    self->start_grace();
  }

  // The watcher went away or failed to answer: give it a moment to come back before the
  // fallback shows. Its reappearance cancels the wait.
  void start_grace() {
    if (!m_grace_timer) m_grace_timer = g_timeout_add(watcher_grace_ms, on_grace_over, this);
  }

  static gboolean on_grace_over(gpointer self_ptr) {
    auto* self = static_cast<Tray*>(self_ptr);
    self->m_grace_timer = 0;
    if (!self->m_shown) self->show_fallback();
    return G_SOURCE_REMOVE;
  }

  void cancel_grace() {
    if (m_grace_timer) g_source_remove(m_grace_timer);
    m_grace_timer = 0;
  }

  void register_item() {
    g_dbus_connection_call(m_bus.get(), watcher_name, watcher_path, watcher_interface,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", m_bus_name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, m_cancel.get(), on_register_reply,
                           this);
  }

  // The watcher's answer to a call of ours, or null when there is none to act on. A cancelled
  // call belongs to a tray that is gone; a failed one, often the watcher leaving in the middle
  // (its vanishing is reported separately), gives the watcher a moment to come back.
  static GVariantPtr watcher_answer(GObject* source, GAsyncResult* res, gpointer self_ptr) {
    GErrorPtr err;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, out_ptr(err)));
    if (g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return {};
    if (!reply) static_cast<Tray*>(self_ptr)->start_grace();
    return reply;
  }

  static void on_register_reply(GObject* source, GAsyncResult* res, gpointer self_ptr) {
    if (!watcher_answer(source, res, self_ptr)) return;
    auto* self = static_cast<Tray*>(self_ptr);
    // Registered; whether anything shows it is the watcher's other answer.
    g_dbus_connection_call(
        self->m_bus.get(), watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", watcher_interface, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, self->m_cancel.get(), on_host_reply,
        self);
  }

  static void on_host_reply(GObject* source, GAsyncResult* res, gpointer self_ptr) {
    const GVariantPtr reply = watcher_answer(source, res, self_ptr);
    if (!reply) return;
    auto* self = static_cast<Tray*>(self_ptr);
    self->m_registered = true;
    GVariant* v = nullptr;
    g_variant_get(reply.get(), "(v)", &v);
    GVariantPtr owner(v);
    const bool host = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    self->m_shown = host;
    if (host)
      self->hide_fallback();
    else
      self->show_fallback();
  }

  static void on_host_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant*, gpointer self_ptr) {
    auto* self = static_cast<Tray*>(self_ptr);
    if (!self->m_registered || !self->m_watcher_present) return;
    self->m_shown = true;
    self->hide_fallback();
  }

  // ---- the XEmbed fallback and our own menu ----

  void show_fallback() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (m_status_icon) {
      gtk_status_icon_set_visible(m_status_icon.get(), TRUE);
      return;
    }
    if (!xembed_tray_present()) {
      if (!m_reported_none) {
        m_reported_none = true;
        std::fprintf(stderr,
                     "tray: no StatusNotifierWatcher and no XEmbed system tray; running without "
                     "a tray icon\n");
      }
      return;
    }
    m_status_icon =
        adopt(m_pixbuf ? gtk_status_icon_new_from_pixbuf(m_pixbuf.get()) : gtk_status_icon_new());
    gtk_status_icon_set_tooltip_text(m_status_icon.get(), m_config.tooltip.c_str());
    gtk_status_icon_set_title(m_status_icon.get(), m_title.c_str());
    gtk_status_icon_set_name(m_status_icon.get(), m_config.id.c_str());
    g_signal_connect(m_status_icon.get(), "activate", G_CALLBACK(on_status_activate), this);
    g_signal_connect(m_status_icon.get(), "popup-menu", G_CALLBACK(on_status_popup), this);
    g_signal_connect(m_status_icon.get(), "button-press-event", G_CALLBACK(on_status_press), this);
    gtk_status_icon_set_visible(m_status_icon.get(), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void hide_fallback() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (m_status_icon) gtk_status_icon_set_visible(m_status_icon.get(), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  static void on_status_activate(GtkStatusIcon*, gpointer self_ptr) {
    static_cast<Tray*>(self_ptr)->icon_click(MouseButton::left);
  }

  static void on_status_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self_ptr) {
    auto* self = static_cast<Tray*>(self_ptr);
    self->icon_click(MouseButton::right);
    self->popup_menu(icon, button, time);
  }

  static gboolean on_status_press(GtkStatusIcon*, GdkEventButton* event, gpointer self_ptr) {
    auto* self = static_cast<Tray*>(self_ptr);
    // The left and right buttons arrive as activate and popup-menu.
    if (event->type == GDK_2BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY &&
        self->m_config.on_icon)
      self->m_config.on_icon(
          self->m_app, {TrayIconEvent::Kind::double_click, MouseButton::left, ButtonState::down});
    else if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_MIDDLE)
      self->icon_click(MouseButton::middle);
    return FALSE;
  }

  struct MenuEntry {
    Tray* tray;
    std::string id;
  };

  GtkMenu* own_menu() {
    if (m_menu) return m_menu.get();
    m_menu = adopt(GTK_MENU(gtk_menu_new()));
    for (const auto& item : m_config.menu) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      g_signal_connect_data(w, "activate", G_CALLBACK(on_own_menu_item),
                            give_user_data(std::make_unique<MenuEntry>(MenuEntry{this, item.id})),
                            &drop_user_data<MenuEntry, GClosure*>, GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(m_menu.get()), w);
    }
    gtk_widget_show_all(GTK_WIDGET(m_menu.get()));
    return m_menu.get();
  }

  static void on_own_menu_item(GtkMenuItem*, gpointer data) {
    auto* entry = static_cast<MenuEntry*>(data);
    entry->tray->menu_chosen(entry->id);
  }

  void popup_menu(GtkStatusIcon* icon, guint button, guint32 time) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // No trigger event exists for a menu asked for over D-Bus, so the event-based popups of GTK
    // 3.22 do not apply; the positioned popup works with a button and a time alone.
    gtk_menu_popup(own_menu(), nullptr, nullptr, icon ? gtk_status_icon_position_menu : nullptr,
                   icon, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  App& m_app;
  TrayConfig m_config;
  std::string m_title;
  GObjectPtr<GdkPixbuf> m_pixbuf;
  std::vector<Pixmap> m_pixmaps;

  GObjectPtr<GDBusConnection> m_bus;
  GObjectPtr<GCancellable> m_cancel;
  GDBusNodeInfoPtr m_item_info, m_menu_info;
  guint m_item_reg = 0, m_menu_reg = 0, m_own_id = 0, m_watch_id = 0, m_host_signal = 0;
  guint m_grace_timer = 0;
  std::string m_bus_name;
  guint32 m_revision = 1;
  bool m_name_owned = false;
  bool m_watcher_present = false;
  bool m_watcher_seen = false;
  // Registered with the current watcher.
  bool m_registered = false;
  // ...and the watcher has a host that shows the item.
  bool m_shown = false;
  bool m_reported_none = false;

  GObjectPtr<GtkStatusIcon> m_status_icon;
  GObjectPtr<GtkMenu> m_menu;
};

}  // namespace

result<std::unique_ptr<TrayHandle>> make_tray(App& app, TrayConfig config) {
  auto tray = std::make_unique<Tray>(app, std::move(config));
  tray->start();
  return std::unique_ptr<TrayHandle>(std::move(tray));
}

}  // namespace shell::gtk
