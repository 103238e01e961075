#pragma once
// The tray's fallback where no StatusNotifierWatcher runs: a GtkStatusIcon in an XEmbed system
// tray, and the GtkMenu of our own that it (and a host asking for ContextMenu) pops up. Where
// no XEmbed tray exists either, the program runs without an icon and says so once. Main
// thread only.
#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "gtk/gobject.hpp"
#include "shell/app.hpp"

namespace shell::gtk {

struct XembedLook {
  std::string id;
  std::string title;
  std::string tooltip;
  GObjectPtr<GdkPixbuf> pixbuf;
  std::vector<MenuItem> menu;
};

class XembedIcon {
 public:
  // `clicked` hears a click of the icon's buttons, `double_clicked` a double click of the left
  // one, `chosen` the id of the menu item the user activated.
  XembedIcon(XembedLook look, std::function<void(MouseButton)> clicked,
             std::function<void()> double_clicked, std::function<void(const std::string&)> chosen);
  ~XembedIcon();
  XembedIcon(const XembedIcon&) = delete;
  XembedIcon& operator=(const XembedIcon&) = delete;

  void show();
  void hide();
  // An XEmbed tray embedded the icon, and it is visible.
  bool embedded() const;
  // Pops up our own menu, at the status icon when there is one.
  void popup_menu(GtkStatusIcon* icon, guint button, guint32 time);

 private:
  struct MenuEntry {
    XembedIcon* owner;
    std::string id;
  };

  GtkMenu* own_menu();
  static void on_activate(GtkStatusIcon*, gpointer self);
  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self);
  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static void on_menu_item(GtkMenuItem*, gpointer data);

  XembedLook m_look;
  std::function<void(MouseButton)> m_clicked;
  std::function<void()> m_double_clicked;
  std::function<void(const std::string&)> m_chosen;
  bool m_reported_none = false;
  GObjectPtr<GtkStatusIcon> m_status_icon;
  GObjectPtr<GtkMenu> m_menu;
};

}  // namespace shell::gtk
