// The desktop of the GTK build: notifications through libnotify, links and folders through
// GIO's default handlers. Called from the runtime's blocking pool; libnotify keeps global
// state, so the calls are serialised.
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <memory>
#include <mutex>

#include "shell/facilities.hpp"

namespace shell {

namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using NotificationPtr = std::unique_ptr<NotifyNotification, GObjectUnref>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;
using TextPtr = std::unique_ptr<gchar, GFree>;

// Takes ownership of an error a GLib call filled in.
class ErrorSlot {
 public:
  GError** out() { return &m_raw; }
  ErrorPtr take() { return ErrorPtr(std::exchange(m_raw, nullptr)); }
  ~ErrorSlot() {
    if (m_raw) g_error_free(m_raw);
  }

 private:
  GError* m_raw = nullptr;
};

std::string text_of(ErrorSlot& slot, const char* fallback) {
  ErrorPtr e = slot.take();
  return e && e->message ? e->message : fallback;
}

result<void> launch_default(const char* uri) {
  ErrorSlot err;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, err.out()))
    return fail(text_of(err, "no program opens this link"));
  return {};
}

class GtkDesktop final : public Desktop {
 public:
  result<void> notify(const Notification& n) override {
    std::lock_guard l(m_mutex);
    if (!notify_is_initted()) {
      const char* name = g_get_application_name();
      if (!notify_init(name ? name : "shell"))
        return fail("the notification service is not available");
    }
    NotificationPtr note(notify_notification_new(
        n.title.c_str(), n.body.empty() ? nullptr : n.body.c_str(), nullptr));
    if (!note) return fail("the notification could not be made");
    ErrorSlot err;
    if (!notify_notification_show(note.get(), err.out()))
      return fail(text_of(err, "the notification could not be shown"));
    return {};
  }

  result<void> open_url(const std::string& url) override {
    std::lock_guard l(m_mutex);
    return launch_default(url.c_str());
  }

  result<void> reveal_item(const std::filesystem::path& path) override {
    std::lock_guard l(m_mutex);
    ErrorSlot err;
    TextPtr uri(g_filename_to_uri(path.c_str(), nullptr, err.out()));
    if (!uri) return fail(text_of(err, "the path cannot be written as a URI"));
    // The file manager's own interface selects the item in its folder; without a file
    // manager that offers it, the folder alone is opened.
    ErrorSlot bus_err;
    ConnectionPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, bus_err.out()));
    if (bus) {
      const gchar* uris[] = {uri.get(), nullptr};
      ErrorSlot call_err;
      VariantPtr reply(
          g_dbus_connection_call_sync(
              bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
              "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, call_err.out()),
          &g_variant_unref);
      if (reply) return {};
    }
    TextPtr folder(g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr));
    if (!folder) return fail("the folder cannot be written as a URI");
    return launch_default(folder.get());
  }

 private:
  std::mutex m_mutex;
};

}  // namespace

std::shared_ptr<Desktop> gtk_desktop() {
  static const std::shared_ptr<Desktop> desktop = std::make_shared<GtkDesktop>();
  return desktop;
}

}  // namespace shell
