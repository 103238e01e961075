#include "gtk/tray_watcher.hpp"

#include <unistd.h>

#include <utility>

namespace shell::gtk {

namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* watcher_interface = "org.kde.StatusNotifierWatcher";
// How long a watcher may be gone (a desktop shell restarting) before the fallback shows, so the
// icon does not flicker between the two.
constexpr guint watcher_grace_ms = 1500;

}  // namespace

WatcherLink::WatcherLink(std::function<void()> show_fallback, std::function<void()> hide_fallback)
    : m_show_fallback(std::move(show_fallback)), m_hide_fallback(std::move(hide_fallback)) {}

WatcherLink::~WatcherLink() {
  if (m_cancel) g_cancellable_cancel(m_cancel.get());
  if (m_grace_timer) g_source_remove(m_grace_timer);
  if (m_watch_id) g_bus_unwatch_name(m_watch_id);
  if (m_host_signal) g_dbus_connection_signal_unsubscribe(m_bus.get(), m_host_signal);
  if (m_own_id) g_bus_unown_name(m_own_id);
}

void WatcherLink::start(GDBusConnection* bus) {
  m_bus = adopt(static_cast<GDBusConnection*>(g_object_ref(bus)));
  m_cancel = adopt(g_cancellable_new());
  static int items_in_process = 0;
  m_bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
               std::to_string(++items_in_process);
  m_own_id = g_bus_own_name_on_connection(bus, m_bus_name.c_str(),
                                          G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name_acquired,
                                          on_name_lost, this, nullptr);
  m_host_signal = g_dbus_connection_signal_subscribe(
      bus, nullptr, watcher_interface, "StatusNotifierHostRegistered", watcher_path, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_host_registered, this, nullptr);
  // The watcher keeps no state across its restarts: register again every time it appears.
  m_watch_id = g_bus_watch_name_on_connection(bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              on_watcher_appeared, on_watcher_vanished, this,
                                              nullptr);
}

void WatcherLink::on_name_acquired(GDBusConnection*, const gchar*, gpointer self_ptr) {
  auto* self = static_cast<WatcherLink*>(self_ptr);
  self->m_name_owned = true;
  if (self->m_watcher_present) self->register_item();
}

void WatcherLink::on_name_lost(GDBusConnection*, const gchar*, gpointer self_ptr) {
  auto* self = static_cast<WatcherLink*>(self_ptr);
  self->m_name_owned = false;
  self->m_registered = false;
  self->m_shown = false;
  self->m_show_fallback();
}

void WatcherLink::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*,
                                      gpointer self_ptr) {
  auto* self = static_cast<WatcherLink*>(self_ptr);
  self->m_watcher_present = true;
  self->m_watcher_seen = true;
  self->cancel_grace();
  if (self->m_name_owned) self->register_item();
}

void WatcherLink::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self_ptr) {
  auto* self = static_cast<WatcherLink*>(self_ptr);
  self->m_watcher_present = false;
  self->m_registered = false;
  self->m_shown = false;
  if (!self->m_watcher_seen) {
    self->m_show_fallback();
    return;
  }
  self->start_grace();
}

// The watcher went away or failed to answer: give it a moment to come back before the
// fallback shows. Its reappearance cancels the wait.
void WatcherLink::start_grace() {
  if (!m_grace_timer) m_grace_timer = g_timeout_add(watcher_grace_ms, on_grace_over, this);
}

gboolean WatcherLink::on_grace_over(gpointer self_ptr) {
  auto* self = static_cast<WatcherLink*>(self_ptr);
  self->m_grace_timer = 0;
  if (!self->m_shown) self->m_show_fallback();
  return G_SOURCE_REMOVE;
}

void WatcherLink::cancel_grace() {
  if (m_grace_timer) g_source_remove(m_grace_timer);
  m_grace_timer = 0;
}

void WatcherLink::register_item() {
  g_dbus_connection_call(m_bus.get(), watcher_name, watcher_path, watcher_interface,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", m_bus_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, m_cancel.get(), on_register_reply,
                         this);
}

// The watcher's answer to a call of ours, or null when there is none to act on. A cancelled
// call belongs to a tray that is gone; a failed one, often the watcher leaving in the middle
// (its vanishing is reported separately), gives the watcher a moment to come back.
GVariantPtr WatcherLink::watcher_answer(GObject* source, GAsyncResult* res, gpointer self_ptr) {
  GErrorPtr err;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, out_ptr(err)));
  if (g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return {};
  if (!reply) static_cast<WatcherLink*>(self_ptr)->start_grace();
  return reply;
}

void WatcherLink::on_register_reply(GObject* source, GAsyncResult* res, gpointer self_ptr) {
  if (!watcher_answer(source, res, self_ptr)) return;
  auto* self = static_cast<WatcherLink*>(self_ptr);
  // Registered; whether anything shows it is the watcher's other answer.
  g_dbus_connection_call(
      self->m_bus.get(), watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", watcher_interface, "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, self->m_cancel.get(), on_host_reply,
      self);
}

void WatcherLink::on_host_reply(GObject* source, GAsyncResult* res, gpointer self_ptr) {
  const GVariantPtr reply = watcher_answer(source, res, self_ptr);
  if (!reply) return;
  auto* self = static_cast<WatcherLink*>(self_ptr);
  self->m_registered = true;
  GVariant* v = nullptr;
  g_variant_get(reply.get(), "(v)", &v);
  GVariantPtr owner(v);
  const bool host = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
  self->m_shown = host;
  if (host)
    self->m_hide_fallback();
  else
    self->m_show_fallback();
}

void WatcherLink::on_host_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar*, GVariant*, gpointer self_ptr) {
  auto* self = static_cast<WatcherLink*>(self_ptr);
  if (!self->m_registered || !self->m_watcher_present) return;
  self->m_shown = true;
  self->m_hide_fallback();
}

}  // namespace shell::gtk
