/*
 * Provides the fallback tray icon through GTK's deprecated GtkStatusIcon, wrapped in deprecation
 * guards. show() makes the icon only once an XEmbed tray is found, and later calls just make it
 * visible again. The icon's signals turn clicks into the caller's callbacks: activate gives a left
 * click, popup-menu gives a right click plus the menu, and raw presses give middle clicks and left
 * double clicks. The GtkMenu is built from the look's items on first use and kept, and each item
 * reports its id through `chosen`.
 */
#include "gtk/tray_xembed.hpp"

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <cstdio>
#include <utility>

namespace shell::gtk {

namespace {

// Whether an XEmbed system tray owns its manager selection on the default screen.
bool xembed_tray_present() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  // A display that is not X11, or no display at all, has no XEmbed selection to ask about, so no
  // tray is reported.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // The selection is per screen: on screen 0 the name is "_NET_SYSTEM_TRAY_S0".
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom atom = XInternAtom(x, selection.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
#else
  return false;
#endif
}

}  // namespace

XembedIcon::XembedIcon(XembedLook look, std::function<void(MouseButton)> clicked,
                       std::function<void()> double_clicked,
                       std::function<void(const std::string&)> chosen)
    : m_look(std::move(look)),
      m_clicked(std::move(clicked)),
      m_double_clicked(std::move(double_clicked)),
      m_chosen(std::move(chosen)) {}

XembedIcon::~XembedIcon() {
  hide();
  // The menu is a toplevel popup that nothing else destroys, so the icon destroys it here before
  // its reference goes.
  if (m_menu) gtk_widget_destroy(GTK_WIDGET(m_menu.get()));
}

void XembedIcon::show() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (m_status_icon) {
    gtk_status_icon_set_visible(m_status_icon.get(), TRUE);
    return;
  }
  if (!xembed_tray_present()) {
    // show() keeps checking for a tray on every call, but the message is printed only the first
    // time none is found.
    if (!m_reported_none) {
      m_reported_none = true;
      std::fprintf(stderr,
                   "tray: no StatusNotifierWatcher and no XEmbed system tray; running without "
                   "a tray icon\n");
    }
    return;
  }
  // Without a pixbuf in the look, the icon starts with no image.
  m_status_icon = adopt(m_look.pixbuf ? gtk_status_icon_new_from_pixbuf(m_look.pixbuf.get())
                                      : gtk_status_icon_new());
  gtk_status_icon_set_tooltip_text(m_status_icon.get(), m_look.tooltip.c_str());
  gtk_status_icon_set_title(m_status_icon.get(), m_look.title.c_str());
  gtk_status_icon_set_name(m_status_icon.get(), m_look.id.c_str());
  g_signal_connect(m_status_icon.get(), "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(m_status_icon.get(), "popup-menu", G_CALLBACK(on_popup), this);
  g_signal_connect(m_status_icon.get(), "button-press-event", G_CALLBACK(on_press), this);
  gtk_status_icon_set_visible(m_status_icon.get(), TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void XembedIcon::hide() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (m_status_icon) gtk_status_icon_set_visible(m_status_icon.get(), FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

bool XembedIcon::embedded() const {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return m_status_icon && gtk_status_icon_get_visible(m_status_icon.get()) &&
         gtk_status_icon_is_embedded(m_status_icon.get());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void XembedIcon::on_activate(GtkStatusIcon*, gpointer self) {
  static_cast<XembedIcon*>(self)->m_clicked(MouseButton::left);
}

void XembedIcon::on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self_ptr) {
  auto* self = static_cast<XembedIcon*>(self_ptr);
  self->m_clicked(MouseButton::right);
  self->popup_menu(icon, button, time);
}

gboolean XembedIcon::on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self_ptr) {
  auto* self = static_cast<XembedIcon*>(self_ptr);
  // The left and right buttons arrive as activate and popup-menu.
  if (event->type == GDK_2BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY)
    self->m_double_clicked();
  else if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_MIDDLE)
    self->m_clicked(MouseButton::middle);
  // FALSE leaves the press unhandled, so the icon's own handling still goes on.
  return FALSE;
}

GtkMenu* XembedIcon::own_menu() {
  // The menu is built on first use only; later popups show the same widgets.
  if (m_menu) return m_menu.get();
  m_menu = adopt(GTK_MENU(gtk_menu_new()));
  for (const auto& item : m_look.menu) {
    GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
    // A disabled item is still listed but cannot be activated.
    gtk_widget_set_sensitive(w, item.enabled);
    // Each item's handler gets its own MenuEntry, with this icon and the item's id, handed over
    // with drop_user_data as the connection's destroy notify.
    g_signal_connect_data(w, "activate", G_CALLBACK(on_menu_item),
                          give_user_data(std::make_unique<MenuEntry>(MenuEntry{this, item.id})),
                          &drop_user_data<MenuEntry, GClosure*>, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(m_menu.get()), w);
  }
  // The items are made hidden, so they are shown here once, before the menu first pops up.
  gtk_widget_show_all(GTK_WIDGET(m_menu.get()));
  return m_menu.get();
}

void XembedIcon::on_menu_item(GtkMenuItem*, gpointer data) {
  auto* entry = static_cast<MenuEntry*>(data);
  entry->owner->m_chosen(entry->id);
}

void XembedIcon::popup_menu(GtkStatusIcon* icon, guint button, guint32 time) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // No trigger event exists for a menu asked for over D-Bus, so the event-based popups of GTK
  // 3.22 do not apply; the positioned popup works with a button and a time alone.
  gtk_menu_popup(own_menu(), nullptr, nullptr, icon ? gtk_status_icon_position_menu : nullptr,
                 icon, button, time);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace shell::gtk
