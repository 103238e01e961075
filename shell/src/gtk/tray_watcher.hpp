#pragma once
// The tray item's standing with the StatusNotifierWatcher: it owns the item's bus name,
// registers with every watcher that appears (a watcher keeps no state across its restarts),
// asks whether a host shows the item, and calls for the fallback when none does. A watcher
// that goes away (a desktop shell restarting) gets a grace period first, so the icon does not
// flicker between the two. Main thread only.
#include <functional>
#include <string>

#include "gtk/gobject.hpp"

namespace shell::gtk {

class WatcherLink {
 public:
  // `show_fallback` is called when no host shows the item, `hide_fallback` when one does.
  WatcherLink(std::function<void()> show_fallback, std::function<void()> hide_fallback);
  ~WatcherLink();
  WatcherLink(const WatcherLink&) = delete;
  WatcherLink& operator=(const WatcherLink&) = delete;

  // Takes a bus name for the item, whose objects `bus` already exports, and follows the
  // watcher from now on.
  void start(GDBusConnection* bus);
  // A StatusNotifierHost shows the item.
  bool shown() const { return m_shown; }

 private:
  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self);
  static void on_name_lost(GDBusConnection*, const gchar*, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
  static gboolean on_grace_over(gpointer self);
  static GVariantPtr watcher_answer(GObject* source, GAsyncResult* res, gpointer self);
  static void on_register_reply(GObject* source, GAsyncResult* res, gpointer self);
  static void on_host_reply(GObject* source, GAsyncResult* res, gpointer self);
  static void on_host_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant*, gpointer self);
  void start_grace();
  void cancel_grace();
  void register_item();

  std::function<void()> m_show_fallback;
  std::function<void()> m_hide_fallback;
  GObjectPtr<GDBusConnection> m_bus;
  GObjectPtr<GCancellable> m_cancel;
  std::string m_bus_name;
  guint m_own_id = 0, m_watch_id = 0, m_host_signal = 0;
  guint m_grace_timer = 0;
  bool m_name_owned = false;
  bool m_watcher_present = false;
  bool m_watcher_seen = false;
  // Registered with the current watcher.
  bool m_registered = false;
  // ...and the watcher has a host that shows the item.
  bool m_shown = false;
};

}  // namespace shell::gtk
