// The tray icon of the GTK backend. On desktops with a StatusNotifierWatcher (Plasma, the GNOME
// AppIndicator extension, waybar, XFCE/MATE indicator plugins) the icon is a StatusNotifierItem
// of our own over D-Bus (tray_item) with its menu exported over dbusmenu (tray_menu):
// libappindicator and its forks cannot report a left click, and the item can. The item's
// standing with the watcher is tray_watcher's; where no watcher runs, a GtkStatusIcon (XEmbed,
// tray_xembed) takes over. A left click never opens the menu.
//
// Everything here runs on the main thread: GDBus calls the object and name callbacks in the
// thread-default main context that was current when they were registered, which is the GTK
// main loop's.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "gtk/gobject.hpp"
#include "gtk/icon_images.hpp"
#include "gtk/tray.hpp"
#include "gtk/tray_item.hpp"
#include "gtk/tray_menu.hpp"
#include "gtk/tray_watcher.hpp"
#include "gtk/tray_xembed.hpp"

namespace shell::gtk {

namespace {

class Tray final : public TrayHandle {
 public:
  Tray(App& app, TrayConfig config) : m_app(app), m_config(std::move(config)) {
    auto pixbuf = m_config.icon ? icon_pixbuf(*m_config.icon) : GObjectPtr<GdkPixbuf>();
    std::string title = m_app.context().identity.product_name;
    if (title.empty()) title = m_config.id;
    const auto clicked = [this](MouseButton b) { icon_click(b); };
    const auto chosen = [this](const std::string& id) { menu_chosen(id); };
    m_fallback = std::make_unique<XembedIcon>(
        XembedLook{m_config.id, title, m_config.tooltip, pixbuf, m_config.menu}, clicked,
        [this] { icon_double_click(); }, chosen);
    m_item = std::make_unique<StatusNotifierItem>(
        ItemLook{m_config.id, title, m_config.tooltip, m_config.menu_on_left_click,
                 make_pixmaps(pixbuf.get())},
        clicked, [this] { m_fallback->popup_menu(nullptr, 0, gtk_get_current_event_time()); });
    m_menu = std::make_unique<DbusMenu>(m_config.menu, chosen);
  }

  ~Tray() override {
    // The name goes first: hosts then see the item leave before its objects do.
    m_link.reset();
    m_item.reset();
    m_menu.reset();
    // Replies already queued (the "quit" that ends the program) still reach the host.
    if (m_bus) g_dbus_connection_flush_sync(m_bus.get(), nullptr, nullptr);
  }

  bool shown() const override { return (m_link && m_link->shown()) || m_fallback->embedded(); }

  void start() {
    GErrorPtr err;
    m_bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out_ptr(err)));
    // The objects exist before the name is announced: hosts ask for them at once.
    if (!m_bus || !m_item->export_on(m_bus.get()) || !m_menu->export_on(m_bus.get())) {
      m_fallback->show();
      return;
    }
    m_link = std::make_unique<WatcherLink>([this] { m_fallback->show(); },
                                           [this] { m_fallback->hide(); });
    m_link->start(m_bus.get());
  }

 private:
  void icon_click(MouseButton button) {
    if (!m_config.on_icon) return;
    m_config.on_icon(m_app, {TrayIconEvent::Kind::click, button, ButtonState::down});
    m_config.on_icon(m_app, {TrayIconEvent::Kind::click, button, ButtonState::up});
  }

  void icon_double_click() {
    if (m_config.on_icon)
      m_config.on_icon(m_app,
                       {TrayIconEvent::Kind::double_click, MouseButton::left, ButtonState::down});
  }

  void menu_chosen(const std::string& id) {
    if (m_config.on_menu) m_config.on_menu(m_app, id);
  }

  App& m_app;
  TrayConfig m_config;
  // Declared before the D-Bus parts, so it outlives them: a host's ContextMenu pops its menu.
  std::unique_ptr<XembedIcon> m_fallback;
  GObjectPtr<GDBusConnection> m_bus;
  std::unique_ptr<StatusNotifierItem> m_item;
  std::unique_ptr<DbusMenu> m_menu;
  std::unique_ptr<WatcherLink> m_link;
};

}  // namespace

result<std::unique_ptr<TrayHandle>> make_tray(App& app, TrayConfig config) {
  auto tray = std::make_unique<Tray>(app, std::move(config));
  tray->start();
  return std::unique_ptr<TrayHandle>(std::move(tray));
}

}  // namespace shell::gtk
