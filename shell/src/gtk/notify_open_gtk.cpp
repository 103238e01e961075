// The desktop of the GTK build: notifications through libnotify, links and folders through
// GIO's default handlers. Called from the runtime's blocking pool; libnotify keeps global
// state, so the calls are serialised.
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <memory>
#include <mutex>

#include "gtk/gobject.hpp"
#include "shell/facilities.hpp"

namespace shell {

namespace {

using gtk::adopt;
using gtk::error_text;
using gtk::GCharPtr;
using gtk::GErrorPtr;
using gtk::GVariantPtr;

result<void> launch_default(const char* uri) {
  GErrorPtr err;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, out_ptr(err)))
    return fail(error_text(err.get(), "no program opens this link"));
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
    auto note = adopt(notify_notification_new(n.title.c_str(),
                                              n.body.empty() ? nullptr : n.body.c_str(), nullptr));
    if (!note) return fail("the notification could not be made");
    GErrorPtr err;
    if (!notify_notification_show(note.get(), out_ptr(err)))
      return fail(error_text(err.get(), "the notification could not be shown"));
    return {};
  }

  result<void> open_url(const std::string& url) override {
    std::lock_guard l(m_mutex);
    return launch_default(url.c_str());
  }

  result<void> reveal_item(const std::filesystem::path& path) override {
    std::lock_guard l(m_mutex);
    GErrorPtr err;
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, out_ptr(err)));
    if (!uri) return fail(error_text(err.get(), "the path cannot be written as a URI"));
    // The file manager's own interface selects the item in its folder; without a file
    // manager that offers it, the folder alone is opened.
    GErrorPtr bus_err;
    auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out_ptr(bus_err)));
    if (bus) {
      const gchar* uris[] = {uri.get(), nullptr};
      GErrorPtr call_err;
      GVariantPtr reply(g_dbus_connection_call_sync(
          bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, out_ptr(call_err)));
      if (reply) return {};
    }
    GCharPtr folder(g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr));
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
