// The GTK backend's tray icon against a StatusNotifierWatcher of the test's own on a private
// session bus (see with-bus-and-display.sh): registration, the item's properties and icon
// bytes, the dbusmenu, clicks and menu events reaching the handlers, a watcher restart, and
// the program without any tray host. GTK runs on a thread of its own ("the UI thread"); the
// test body drives the item over D-Bus with blocking calls from the test thread.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <gdk/gdkx.h>
#include <gtk/gtkx.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shell/headless.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gtk/tray.hpp"

namespace {

using namespace std::chrono_literals;

// Lets a Variant own a GVariant reference; null is allowed, since a failed D-Bus call returns
// null.
struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// ---- the UI thread ----

class Ui {
 public:
  // Starts GTK on its own thread and blocks until gtk_init_check has answered. Without a display,
  // init fails, the thread ends at once and is joined here, ok() is false, and every test skips.
  Ui() {
    std::promise<bool> ready;
    auto started = ready.get_future();
    m_thread = std::thread([this, &ready] {
      const bool ok = gtk_init_check(nullptr, nullptr);
      ready.set_value(ok);
      if (ok) gtk_main();
    });
    m_ok = started.get();
    if (!m_ok) m_thread.join();
  }
  ~Ui() {
    if (!m_ok) return;
    // The quit has to run on the UI thread, through run(), for gtk_main to return and the join to
    // finish.
    run([] { gtk_main_quit(); });
    m_thread.join();
  }
  bool ok() const { return m_ok; }

  // Runs fn on the UI thread and waits for it.
  void run(std::function<void()> fn) {
    // The job lambda captures fn and done by reference; that holds because run blocks on `done`
    // until the job has finished.
    std::promise<void> done;
    // The job is on the heap because GLib may run it later on another thread; the destroy notify
    // below frees it after it ran.
    auto* job = new std::function<void()>([&] {
      fn();
      done.set_value();
    });
    // A null context is the global default context, the one gtk_main iterates on the UI thread.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          (*static_cast<std::function<void()>*>(d))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
    done.get_future().wait();
  }

 private:
  std::thread m_thread;
  bool m_ok = false;
};

// Set in main before any test runs; while it is null or not ok, SetUp skips.
Ui* g_ui = nullptr;
// One headless app shared by all tests; each tray is made against its App.
std::unique_ptr<shell::headless::Harness> g_app;

// What reached the handlers, in order, as "icon <kind> <button> <state>" and "menu <id>".
class Log {
 public:
  // Each event is appended under the lock and wakes any take() waiting for a count.
  void add(std::string e) {
    std::lock_guard l(m_mutex);
    m_events.push_back(std::move(e));
    m_cv.notify_all();
  }
  // Waits for `count` events, then a little longer for any extra one (which would be a fault),
  // and hands out everything logged so far.
  std::vector<std::string> take(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock l(m_mutex);
    // With count 0 the wait ends at once, so take(0) is a 100 ms window in which no event may
    // arrive. On timeout it returns whatever came, and the caller's comparison fails.
    m_cv.wait_for(l, timeout, [&] { return m_events.size() >= count; });
    l.unlock();
    std::this_thread::sleep_for(100ms);
    l.lock();
    // The log is emptied, so each take sees only the events since the previous one.
    return std::exchange(m_events, {});
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_events;
};

// Names as they appear in the log strings; "?" only for a value outside the enum.
const char* button_name(shell::MouseButton b) {
  switch (b) {
    case shell::MouseButton::left:
      return "left";
    case shell::MouseButton::right:
      return "right";
    case shell::MouseButton::middle:
      return "middle";
  }
  return "?";
}

const char* kind_name(shell::TrayIconEvent::Kind k) {
  switch (k) {
    case shell::TrayIconEvent::Kind::click:
      return "click";
    case shell::TrayIconEvent::Kind::double_click:
      return "double";
    case shell::TrayIconEvent::Kind::enter:
      return "enter";
    case shell::TrayIconEvent::Kind::move:
      return "move";
    case shell::TrayIconEvent::Kind::leave:
      return "leave";
  }
  return "?";
}

// The tray every test uses: a fixed id, a tooltip and two enabled items. Both handlers write to
// `log`, captured by reference, so the log has to outlive the tray.
shell::TrayConfig tray_config(Log& log, std::optional<shell::Icon> icon = {}) {
  shell::TrayConfig c;
  c.id = "kavrel";
  c.tooltip = "KAVREL: daily brief at 08:00 US Eastern";
  c.icon = std::move(icon);
  c.menu = {{"open", "Open KAVREL", true}, {"quit", "Quit KAVREL", true}};
  // With this off, a left click reaches on_icon as a click rather than opening the menu, as the
  // click tests check.
  c.menu_on_left_click = false;
  c.on_menu = [&log](shell::App&, const std::string& id) { log.add("menu " + id); };
  c.on_icon = [&log](shell::App&, const shell::TrayIconEvent& e) {
    log.add(std::string("icon ") + kind_name(e.kind) + " " + button_name(e.button) + " " +
            (e.state == shell::ButtonState::up ? "up" : "down"));
  };
  return c;
}

// A tray made and dropped on the UI thread.
class TrayOnUi {
 public:
  explicit TrayOnUi(shell::TrayConfig config) {
    // The tray is built on the UI thread, where the GTK backend's widgets belong. ASSERT_TRUE only
    // leaves the lambda, so on failure m_tray stays null and the test is already marked failed.
    g_ui->run([&] {
      auto t = shell::gtk::make_tray(g_app->app(), std::move(config));
      ASSERT_TRUE(t) << t.error();
      m_tray = std::move(*t);
    });
  }
  ~TrayOnUi() {
    // The tray is dropped on the UI thread too; dropping it takes its bus name away, as
    // RegistersAgainWhenTheWatcherRestarts checks.
    g_ui->run([&] { m_tray.reset(); });
  }

 private:
  std::unique_ptr<shell::gtk::TrayHandle> m_tray;
};

// ---- a connection of the test's own ----

GDBusConnection* new_connection() {
  // A fresh connection to the private session bus, apart from the tray's own, so the test reaches
  // the item as a tray host would; on failure it reports and returns null.
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (err) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
  }
  return c;
}

// A blocking call; the reply, or the error's D-Bus name in `error`.
Variant call(GDBusConnection* c, const std::string& dest, const char* path, const char* iface,
             const char* method, GVariant* params, std::string* error = nullptr) {
  // Waits up to 5000 ms. When `error` is given, a failure is expected and its name is kept;
  // otherwise any failure fails the test. Either way a failure returns a null Variant.
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, dest.c_str(), path, iface, method, params, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (err) {
    if (error) {
      // Tests compare the remote error's name, e.g. org.freedesktop.DBus.Error.InvalidArgs; a
      // failure with no remote name falls back to the message.
      char* name = g_dbus_error_get_remote_error(err);
      *error = name ? name : err->message;
      g_free(name);
    } else {
      ADD_FAILURE() << method << ": " << err->message;
    }
    g_error_free(err);
  }
  return Variant(r);
}

// ---- the test's StatusNotifierWatcher, on a thread and connection of its own ----

constexpr const char* watcher_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

struct Registration {
  // The test sends its calls to `sender`, the connection that registered, rather than to
  // `service`.
  std::string service;  // as sent
  std::string sender;   // the item's unique name
};

class Watcher {
 public:
  // Starts the watcher thread and waits up to 5 s for it to own the well-known name, so a tray
  // made next finds a watcher. m_host decides what IsStatusNotifierHostRegistered answers.
  explicit Watcher(bool host_registered = true) : m_host(host_registered) {
    std::promise<void> owned;
    m_owned = &owned;
    m_thread = std::thread([this] { thread_main(); });
    owned.get_future().wait_for(5s);
  }
  ~Watcher() {
    // Teardown runs on the watcher's own context: release the name, unregister the object, flush
    // the pending messages, then quit the loop so thread_main frees the rest and the join returns.
    g_main_context_invoke(
        m_context,
        [](gpointer self_ptr) -> gboolean {
          auto* self = static_cast<Watcher*>(self_ptr);
          g_bus_unown_name(self->m_own);
          g_dbus_connection_unregister_object(self->m_conn, self->m_reg);
          g_dbus_connection_flush_sync(self->m_conn, nullptr, nullptr);
          g_main_loop_quit(self->m_loop);
          return G_SOURCE_REMOVE;
        },
        this);
    m_thread.join();
  }

  // Registrations queue in arrival order; each call takes the oldest one, or gives up after the
  // timeout.
  std::optional<Registration> wait_registration(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock l(m_mutex);
    if (!m_cv.wait_for(l, timeout, [&] { return !m_registrations.empty(); })) return std::nullopt;
    auto r = m_registrations.front();
    m_registrations.pop_front();
    return r;
  }

 private:
  void thread_main() {
    m_context = g_main_context_new();
    // A context of its own, pushed as thread default, so the connection, the object and the name
    // ownership dispatch their callbacks on this thread's loop rather than the UI thread's.
    g_main_context_push_thread_default(m_context);
    m_loop = g_main_loop_new(m_context, FALSE);
    m_conn = new_connection();
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
    // Static, since GLib keeps the vtable pointer for as long as the object is registered; there
    // is no set-property handler because every property is read-only.
    static const GDBusInterfaceVTable vt{on_call, on_property, nullptr, {}};
    m_reg = g_dbus_connection_register_object(m_conn, "/StatusNotifierWatcher", info->interfaces[0],
                                              &vt, this, nullptr, nullptr);
    // DO_NOT_QUEUE makes the request fail rather than wait if the name is taken. Only the acquired
    // callback fulfils the promise, so in that case the constructor waits its full 5 s.
    m_own = g_bus_own_name_on_connection(
        m_conn, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer self_ptr) {
          static_cast<Watcher*>(self_ptr)->m_owned->set_value();
        },
        nullptr, this, nullptr);
    // Runs until the destructor's quit; the lines after it release everything in reverse order of
    // creation.
    g_main_loop_run(m_loop);
    g_dbus_connection_close_sync(m_conn, nullptr, nullptr);
    g_object_unref(m_conn);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(m_loop);
    g_main_context_pop_thread_default(m_context);
    g_main_context_unref(m_context);
  }

  static void on_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                      gpointer self_ptr) {
    auto* self = static_cast<Watcher*>(self_ptr);
    // Every method gets an empty reply first, so RegisterStatusNotifierHost is accepted and does
    // nothing more. Only item registration goes on.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (std::string(method) != "RegisterStatusNotifierItem") return;
    const char* service = nullptr;
    // "&s" borrows the string from params, valid only during this call; the Registration below
    // copies it.
    g_variant_get(params, "(&s)", &service);
    // A null destination broadcasts the signal to the bus.
    g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), nullptr);
    std::lock_guard l(self->m_mutex);
    // `sender` is the caller's unique connection name, which the test later calls.
    self->m_registrations.push_back({service, sender});
    self->m_cv.notify_all();
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer self_ptr) {
    auto* self = static_cast<Watcher*>(self_ptr);
    const std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(self->m_host);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // The one remaining declared property, RegisteredStatusNotifierItems, always answers an empty
    // list.
    return g_variant_new_strv(nullptr, 0);
  }

  bool m_host;
  // Points at the constructor's local promise; only the name-acquired callback uses it.
  std::promise<void>* m_owned = nullptr;
  std::thread m_thread;
  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  GDBusConnection* m_conn = nullptr;
  guint m_reg = 0, m_own = 0;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Registration> m_registrations;
};

class TraySni : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a working UI thread there is no display, so the whole suite skips rather than fails.
    if (!g_ui || !g_ui->ok()) GTEST_SKIP() << "no display: run under with-bus-and-display.sh";
    // Each test gets its own driver connection, released in TearDown.
    m_driver = new_connection();
    ASSERT_NE(m_driver, nullptr);
  }
  void TearDown() override {
    if (m_driver) g_object_unref(m_driver);
  }

  Variant item_call(const Registration& r, const char* method, GVariant* params,
                    std::string* error = nullptr) {
    // The item's object and interface at the unique name it registered from.
    return call(m_driver, r.sender, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                params, error);
  }
  Variant menu_call(const Registration& r, const char* method, GVariant* params,
                    std::string* error = nullptr) {
    // The menu is served at "/MenuBar", the path the item's Menu property gives.
    return call(m_driver, r.sender, "/MenuBar", "com.canonical.dbusmenu", method, params, error);
  }
  // The item's properties by name.
  std::map<std::string, Variant> properties(const Registration& r, const char* path,
                                            const char* iface) {
    std::map<std::string, Variant> out;
    // GetAll on the given interface; an empty map when the call failed.
    auto reply = call(m_driver, r.sender, path, "org.freedesktop.DBus.Properties", "GetAll",
                      g_variant_new("(s)", iface));
    if (!reply) return out;
    GVariantIter* it = nullptr;
    g_variant_get(reply.get(), "(a{sv})", &it);
    const char* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(it, "{&sv}", &key, &value)) out[key] = Variant(value);
    g_variant_iter_free(it);
    return out;
  }
  // Menu ids by label, from GetLayout(0, -1, []).
  std::map<std::string, gint32> menu_ids(const Registration& r) {
    std::map<std::string, gint32> ids;
    // GetLayout(parent 0, depth -1 for every level, no property filter) answers (revision, (id,
    // properties, children)). Child 1 is the root node and its child 2 is the array of boxed
    // children.
    auto layout =
        menu_call(r, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) return ids;
    Variant root(g_variant_get_child_value(layout.get(), 1));
    Variant kids(g_variant_get_child_value(root.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(kids.get()); ++i) {
      Variant boxed(g_variant_get_child_value(kids.get(), i));
      // Each child is a variant holding (i a{sv} av); only top-level children are read.
      Variant node(g_variant_get_variant(boxed.get()));
      gint32 id = 0;
      GVariant* props = nullptr;
      GVariant* children = nullptr;
      g_variant_get(node.get(), "(i@a{sv}@av)", &id, &props, &children);
      const char* label = nullptr;
      // An item without a label is skipped, and a repeated label keeps the last id.
      if (g_variant_lookup(props, "label", "&s", &label)) ids[label] = id;
      g_variant_unref(props);
      g_variant_unref(children);
    }
    return ids;
  }
  bool name_has_owner(const std::string& name) {
    // Asks the bus daemon whether any connection holds the name; a failed call also gives false.
    auto r = call(m_driver, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "NameHasOwner", g_variant_new("(s)", name.c_str()));
    gboolean has = FALSE;
    if (r) g_variant_get(r.get(), "(b)", &has);
    return has;
  }

  GDBusConnection* m_driver = nullptr;
  Log m_log;
};

// Two uppercase hex digits per byte, separated by spaces; e.g. {0x40, 0xFF} gives "40 FF".
std::string hex(const guint8* p, gsize n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (gsize i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

TEST_F(TraySni, RegistersWithItsNameAndServesItsProperties) {
  Watcher watcher;
  // Four distinct pixels, alpha included, to check the A,R,G,B order.
  shell::Icon icon{2,
                   2,
                   {0x10, 0x20, 0x30, 0x40, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x80, 0x00,
                    0x00, 0xFF, 0x00}};
  TrayOnUi tray(tray_config(m_log, icon));
  auto reg = watcher.wait_registration();
  ASSERT_TRUE(reg) << "the item never registered";
  // Only the start of the name is pinned: the prefix and this process's PID, then a separator.
  const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(reg->service.rfind(prefix, 0), 0u) << reg->service;
  EXPECT_TRUE(name_has_owner(reg->service));

  auto props = properties(*reg, "/StatusNotifierItem", "org.kde.StatusNotifierItem");
  auto str = [&](const char* k) {
    return props.count(k) ? std::string(g_variant_get_string(props[k].get(), nullptr)) : "<none>";
  };
  EXPECT_EQ(str("Id"), "kavrel");
  EXPECT_EQ(str("Category"), "ApplicationStatus");
  EXPECT_EQ(str("Status"), "Active");
  EXPECT_EQ(str("Title"), "KAVREL");
  // IconName is empty; the icon goes as pixels in IconPixmap.
  EXPECT_EQ(str("IconName"), "");
  EXPECT_EQ(str("Menu"), "/MenuBar");
  ASSERT_TRUE(props.count("ItemIsMenu"));
  EXPECT_FALSE(g_variant_get_boolean(props["ItemIsMenu"].get()));

  ASSERT_TRUE(props.count("IconPixmap"));
  GVariant* pixmaps = props["IconPixmap"].get();
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 2);
  // Icon bytes are R,G,B,A per pixel and the item sends A,R,G,B. So 10 20 30 40 becomes 40 10 20
  // 30, and the last pixel 00 00 FF 00 becomes 00 00 00 FF.
  EXPECT_EQ(hex(data, n), "40 10 20 30 FF FF 00 00 80 00 FF 00 00 00 00 FF");
  g_variant_unref(bytes);

  ASSERT_TRUE(props.count("ToolTip"));
  const char* tip_icon = nullptr;
  const char* title = nullptr;
  const char* description = nullptr;
  GVariant* tip_pixmaps = nullptr;
  // ToolTip is (icon name, pixmaps, title, description); the configured tooltip goes in the title
  // and the description stays empty.
  g_variant_get(props["ToolTip"].get(), "(&s@a(iiay)&s&s)", &tip_icon, &tip_pixmaps, &title,
                &description);
  EXPECT_STREQ(title, "KAVREL: daily brief at 08:00 US Eastern");
  EXPECT_STREQ(description, "");
  g_variant_unref(tip_pixmaps);

  auto menu_props = properties(*reg, "/MenuBar", "com.canonical.dbusmenu");
  ASSERT_TRUE(menu_props.count("Version"));
  // The menu reports dbusmenu version 3.
  EXPECT_EQ(g_variant_get_uint32(menu_props["Version"].get()), 3u);
}

TEST_F(TraySni, LargerIconsComeInPanelSizesToo) {
  Watcher watcher;
  shell::Icon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0x80)};
  TrayOnUi tray(tray_config(m_log, icon));
  auto reg = watcher.wait_registration();
  ASSERT_TRUE(reg);
  auto props = properties(*reg, "/StatusNotifierItem", "org.kde.StatusNotifierItem");
  ASSERT_TRUE(props.count("IconPixmap"));
  std::vector<std::string> sizes;
  GVariant* pixmaps = props["IconPixmap"].get();
  for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
    // Each pixmap's size matches its own dimensions, e.g. 22x22 needs 22 * 22 * 4 = 1936 bytes.
    EXPECT_EQ(g_variant_get_size(bytes), static_cast<gsize>(w * h * 4));
    g_variant_unref(bytes);
    sizes.push_back(std::to_string(w) + "x" + std::to_string(h));
  }
  // Besides the given 32x32 icon, the item sends 16, 22 and 24 pixel versions, smallest first.
  EXPECT_EQ(sizes, (std::vector<std::string>{"16x16", "22x22", "24x24", "32x32"}));
}

TEST_F(TraySni, NoIconSendsNoPixmaps) {
  Watcher watcher;
  TrayOnUi tray(tray_config(m_log));
  auto reg = watcher.wait_registration();
  ASSERT_TRUE(reg);
  auto props = properties(*reg, "/StatusNotifierItem", "org.kde.StatusNotifierItem");
  ASSERT_TRUE(props.count("IconPixmap"));
  // Without an icon the property is still there, as an empty array.
  EXPECT_EQ(g_variant_n_children(props["IconPixmap"].get()), 0u);
}

TEST_F(TraySni, ClicksAndMenuEventsReachTheHandlers) {
  Watcher watcher;
  TrayOnUi tray(tray_config(m_log));
  auto reg = watcher.wait_registration();
  ASSERT_TRUE(reg);

  // A left click: Activate, never the menu.
  ASSERT_TRUE(item_call(*reg, "Activate", g_variant_new("(ii)", 10, 20)));
  EXPECT_EQ(m_log.take(2),
            (std::vector<std::string>{"icon click left down", "icon click left up"}));
  // SecondaryActivate reaches the handler as a middle click.
  ASSERT_TRUE(item_call(*reg, "SecondaryActivate", g_variant_new("(ii)", 0, 0)));
  EXPECT_EQ(m_log.take(2),
            (std::vector<std::string>{"icon click middle down", "icon click middle up"}));
  // Scrolling is answered but produces no event.
  ASSERT_TRUE(item_call(*reg, "Scroll", g_variant_new("(is)", 120, "vertical")));
  EXPECT_EQ(m_log.take(0), std::vector<std::string>{});

  auto ids = menu_ids(*reg);
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(ids.count("Open KAVREL") && ids.count("Quit KAVREL"));
  // AboutToShow on the root answers whether the host must fetch the layout again.
  Variant show(menu_call(*reg, "AboutToShow", g_variant_new("(i)", 0)));
  ASSERT_TRUE(show);
  gboolean need_update = TRUE;
  g_variant_get(show.get(), "(b)", &need_update);
  EXPECT_FALSE(need_update);

  // Hosts send different data with a click; none of it matters.
  ASSERT_TRUE(menu_call(
      *reg, "Event",
      g_variant_new("(isvu)", ids["Open KAVREL"], "clicked", g_variant_new_int32(0), 0u)));
  ASSERT_TRUE(menu_call(
      *reg, "Event",
      g_variant_new("(isvu)", ids["Quit KAVREL"], "clicked", g_variant_new_string(""), 12345u)));
  // The log holds the configured item ids "open" and "quit", not the numeric dbusmenu ids.
  EXPECT_EQ(m_log.take(2), (std::vector<std::string>{"menu open", "menu quit"}));

  // Other events of an item are not choices.
  for (const char* ev : {"hovered", "opened", "closed"})
    ASSERT_TRUE(
        menu_call(*reg, "Event",
                  g_variant_new("(isvu)", ids["Open KAVREL"], ev, g_variant_new_int32(0), 0u)));
  EXPECT_EQ(m_log.take(0), std::vector<std::string>{});

  std::string error;
  // A click on an id the menu does not have is an InvalidArgs error, with no event.
  EXPECT_FALSE(menu_call(
      *reg, "Event", g_variant_new("(isvu)", 99, "clicked", g_variant_new_int32(0), 0u), &error));
  EXPECT_EQ(error, "org.freedesktop.DBus.Error.InvalidArgs");

  // A group: the known ids act, the unknown ones come back.
  GVariantBuilder group;
  g_variant_builder_init(&group, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&group, "(isvu)", 77, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&group, "(isvu)", ids["Open KAVREL"], "clicked", g_variant_new_int32(0),
                        0u);
  // EventGroup answers (ai), the ids it did not know, while the known ones still act.
  auto group_reply =
      menu_call(*reg, "EventGroup", g_variant_new("(@a(isvu))", g_variant_builder_end(&group)));
  ASSERT_TRUE(group_reply);
  EXPECT_STREQ(g_variant_get_type_string(group_reply.get()), "(ai)");
  Variant errors(g_variant_get_child_value(group_reply.get(), 0));
  ASSERT_EQ(g_variant_n_children(errors.get()), 1u);
  gint32 bad = 0;
  g_variant_get_child(errors.get(), 0, "i", &bad);
  EXPECT_EQ(bad, 77);
  EXPECT_EQ(m_log.take(1), std::vector<std::string>{"menu open"});
}

TEST_F(TraySni, ContextMenuIsARightClick) {
  Watcher watcher;
  TrayOnUi tray(tray_config(m_log));
  auto reg = watcher.wait_registration();
  ASSERT_TRUE(reg);
  // ContextMenu reaches the handler as a right click, down then up.
  ASSERT_TRUE(item_call(*reg, "ContextMenu", g_variant_new("(ii)", 5, 5)));
  EXPECT_EQ(m_log.take(2),
            (std::vector<std::string>{"icon click right down", "icon click right up"}));
}

TEST_F(TraySni, MenuLayoutAndProperties) {
  Watcher watcher;
  auto config = tray_config(m_log);
  // A third item, disabled, whose label holds an underscore.
  config.menu.push_back({"later", "Not_now", false});
  TrayOnUi tray(std::move(config));
  auto reg = watcher.wait_registration();
  ASSERT_TRUE(reg);

  auto layout =
      menu_call(*reg, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(layout);
  // The reply is (revision, root node).
  EXPECT_STREQ(g_variant_get_type_string(layout.get()), "(u(ia{sv}av))");
  Variant root(g_variant_get_child_value(layout.get(), 1));
  gint32 root_id = -1;
  GVariant* root_props = nullptr;
  GVariant* kids = nullptr;
  g_variant_get(root.get(), "(i@a{sv}@av)", &root_id, &root_props, &kids);
  EXPECT_EQ(root_id, 0);
  const char* display = nullptr;
  EXPECT_TRUE(g_variant_lookup(root_props, "children-display", "&s", &display));
  // The root declares its children a submenu.
  EXPECT_STREQ(display, "submenu");
  // Three children: the two default items and the disabled one.
  EXPECT_EQ(g_variant_n_children(kids), 3u);
  g_variant_unref(root_props);
  g_variant_unref(kids);

  // An underscore is escaped, since hosts read one as a mnemonic.
  auto ids = menu_ids(*reg);
  ASSERT_TRUE(ids.count("Not__now"));
  const gint32 later = ids["Not__now"];
  // GetProperty answers (v), a single boxed value, unboxed on the next lines.
  auto enabled = menu_call(*reg, "GetProperty", g_variant_new("(is)", later, "enabled"));
  ASSERT_TRUE(enabled);
  Variant boxed(g_variant_get_child_value(enabled.get(), 0));
  Variant value(g_variant_get_variant(boxed.get()));
  EXPECT_FALSE(g_variant_get_boolean(value.get()));
  // A disabled item is no choice.
  ASSERT_TRUE(menu_call(*reg, "Event",
                        g_variant_new("(isvu)", later, "clicked", g_variant_new_int32(0), 0u)));
  EXPECT_EQ(m_log.take(0), std::vector<std::string>{});

  // Depth 0: the node without children; a child as the parent; only the properties asked for.
  auto shallow =
      menu_call(*reg, "GetLayout", g_variant_new("(ii@as)", 0, 0, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(shallow);
  Variant shallow_root(g_variant_get_child_value(shallow.get(), 1));
  Variant shallow_kids(g_variant_get_child_value(shallow_root.get(), 2));
  EXPECT_EQ(g_variant_n_children(shallow_kids.get()), 0u);

  const char* only_label[] = {"label"};
  GVariantBuilder ids_b;
  g_variant_builder_init(&ids_b, G_VARIANT_TYPE("ai"));
  g_variant_builder_add(&ids_b, "i", ids["Open KAVREL"]);
  // 42 is not an id of this menu, so it is left out of the reply.
  g_variant_builder_add(&ids_b, "i", 42);
  auto group = menu_call(
      *reg, "GetGroupProperties",
      g_variant_new("(@ai@as)", g_variant_builder_end(&ids_b), g_variant_new_strv(only_label, 1)));
  ASSERT_TRUE(group);
  Variant entries(g_variant_get_child_value(group.get(), 0));
  ASSERT_EQ(g_variant_n_children(entries.get()), 1u) << "unknown ids are left out";
  gint32 gid = 0;
  GVariant* gprops = nullptr;
  g_variant_get_child(entries.get(), 0, "(i@a{sv})", &gid, &gprops);
  EXPECT_EQ(gid, ids["Open KAVREL"]);
  EXPECT_EQ(g_variant_n_children(gprops), 1u);
  const char* glabel = nullptr;
  EXPECT_TRUE(g_variant_lookup(gprops, "label", "&s", &glabel));
  EXPECT_STREQ(glabel, "Open KAVREL");
  g_variant_unref(gprops);

  std::string error;
  // Parent 9 does not exist, so GetLayout fails with InvalidArgs.
  EXPECT_FALSE(menu_call(*reg, "GetLayout",
                         g_variant_new("(ii@as)", 9, -1, g_variant_new_strv(nullptr, 0)), &error));
  EXPECT_EQ(error, "org.freedesktop.DBus.Error.InvalidArgs");
}

TEST_F(TraySni, RegistersAgainWhenTheWatcherRestarts) {
  // Captured so the test can check the restart prints nothing at all.
  testing::internal::CaptureStderr();
  std::optional<Registration> first, second;
  {
    auto watcher = std::make_unique<Watcher>();
    TrayOnUi tray(tray_config(m_log));
    first = watcher->wait_registration();
    ASSERT_TRUE(first);
    // The first watcher drops its name, leaving the tray without a watcher for a moment.
    watcher.reset();
    // A new watcher within the grace period: no fallback, no complaint.
    Watcher again;
    second = again.wait_registration();
    ASSERT_TRUE(second) << "no registration with the second watcher";
    // The item registers again with the same service name rather than a new one.
    EXPECT_EQ(second->service, first->service);
    ASSERT_TRUE(item_call(*second, "Activate", g_variant_new("(ii)", 0, 0)));
    EXPECT_EQ(m_log.take(2),
              (std::vector<std::string>{"icon click left down", "icon click left up"}));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Dropping the tray takes its name off the bus.
  bool gone = false;
  // Up to 40 checks, 50 ms apart, so the name has about 2 s to leave the bus.
  for (int i = 0; i < 40 && !gone; ++i, std::this_thread::sleep_for(50ms))
    gone = !name_has_owner(first->service);
  EXPECT_TRUE(gone);
}

// Counts matches, overlapping ones included, because each search resumes one past the previous
// match's start: "aa" in "aaa" counts 2.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The one notice printed when neither kind of tray host is there.
constexpr const char* no_tray_text =
    "tray: no StatusNotifierWatcher and no XEmbed system tray; running without a tray icon\n";

TEST_F(TraySni, WithoutAnyTrayHostItSaysSoOnceAndWaitsForAWatcher) {
  testing::internal::CaptureStderr();
  {
    TrayOnUi tray(tray_config(m_log));
    // Time with no watcher and no XEmbed tray, in which the notice is printed.
    std::this_thread::sleep_for(500ms);
    // A watcher that comes later still gets the item; one that goes again brings no second
    // complaint once its grace period is over.
    {
      Watcher watcher;
      auto reg = watcher.wait_registration();
      ASSERT_TRUE(reg);
      ASSERT_TRUE(item_call(*reg, "Activate", g_variant_new("(ii)", 0, 0)));
      EXPECT_EQ(m_log.take(2).size(), 2u);
    }
    // A second notice after the watcher left would fall within this wait; the count below must
    // still be one.
    std::this_thread::sleep_for(2s);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, no_tray_text), 1) << err;
}

TEST_F(TraySni, AWatcherWithoutHostMeansNoIcon) {
  testing::internal::CaptureStderr();
  {
    Watcher watcher(/*host_registered=*/false);
    TrayOnUi tray(tray_config(m_log));
    ASSERT_TRUE(watcher.wait_registration());
    // The item registered, but a watcher with no host shows no icon, so the notice still appears
    // exactly once.
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), no_tray_text), 1);
}

// ---- without a watcher: the XEmbed icon ----

// A tiny XEmbed system tray on the UI thread: it owns the manager selection and embeds every
// icon that asks to dock into a socket in the top-left corner of the screen.
class XEmbedTray {
 public:
  XEmbedTray() {
    g_ui->run([this] {
      m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_decorated(GTK_WINDOW(m_window), FALSE);
      // A 48x48 window at the screen's corner, so the point (20, 20) used below falls on the
      // docked icon.
      gtk_window_set_default_size(GTK_WINDOW(m_window), 48, 48);
      gtk_window_move(GTK_WINDOW(m_window), 0, 0);
      m_socket = gtk_socket_new();
      gtk_container_add(GTK_CONTAINER(m_window), m_socket);
      gtk_widget_show_all(m_window);
      GdkWindow* gw = gtk_widget_get_window(m_window);
      Display* x = GDK_WINDOW_XDISPLAY(gw);
      // The selection name carries the screen number; owning it is how an icon finds this tray.
      const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
      m_opcode = XInternAtom(x, "_NET_SYSTEM_TRAY_OPCODE", False);
      XSetSelectionOwner(x, XInternAtom(x, name.c_str(), False), GDK_WINDOW_XID(gw), CurrentTime);
      // The filter on the tray's window catches the dock requests sent to it.
      gdk_window_add_filter(gw, on_x_event, this);
    });
  }
  ~XEmbedTray() {
    g_ui->run([this] {
      gdk_window_remove_filter(gtk_widget_get_window(m_window), on_x_event, this);
      gtk_widget_destroy(m_window);
    });
  }
  // Waits until an icon has docked.
  bool wait_docked(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock l(m_mutex);
    // m_docked is set on the UI thread, so it is read under the same mutex.
    return m_cv.wait_for(l, timeout, [&] { return m_docked; });
  }
  // Whether the docked icon's window is on screen, as the X server sees it: a click sent before
  // that lands on the tray's own window.
  bool icon_shown() const {
    // Called on the UI thread through ui_until, since it uses GTK objects.
    GdkWindow* plug = gtk_socket_get_plug_window(GTK_SOCKET(m_socket));
    if (!plug) return false;
    XWindowAttributes attributes{};
    return XGetWindowAttributes(GDK_WINDOW_XDISPLAY(plug), GDK_WINDOW_XID(plug), &attributes) &&
           attributes.map_state == IsViewable;
  }

 private:
  static GdkFilterReturn on_x_event(GdkXEvent* xe, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<XEmbedTray*>(self_ptr);
    auto* e = static_cast<XEvent*>(xe);
    // SYSTEM_TRAY_REQUEST_DOCK is opcode 0; the icon's window is the third word.
    if (e->type != ClientMessage || e->xclient.message_type != self->m_opcode ||
        e->xclient.data.l[1] != 0)
      return GDK_FILTER_CONTINUE;
    // Embeds the requesting icon's window into the socket.
    gtk_socket_add_id(GTK_SOCKET(self->m_socket), static_cast<Window>(e->xclient.data.l[2]));
    std::lock_guard l(self->m_mutex);
    self->m_docked = true;
    self->m_cv.notify_all();
    // The dock request is handled here, so GDK is told not to process it further.
    return GDK_FILTER_REMOVE;
  }

  GtkWidget* m_window = nullptr;
  GtkWidget* m_socket = nullptr;
  Atom m_opcode = 0;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_docked = false;
};

// Polls `done` on the UI thread until it holds.
bool ui_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool now = false;
    // Each check runs on the UI thread, with 20 ms between checks, until done() holds or the
    // timeout passes.
    g_ui->run([&] { now = done(); });
    if (now) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Whether a menu of ours is up: it has taken the keyboard once its window is mapped.
bool menu_shown() {
  GList* windows = gtk_window_list_toplevels();
  bool shown = false;
  for (GList* w = windows; w && !shown; w = w->next) {
    auto* window = GTK_WIDGET(w->data);
    // A mapped popup toplevel whose child is a GtkMenu counts as our menu being up.
    shown = gtk_window_get_window_type(GTK_WINDOW(window)) == GTK_WINDOW_POPUP &&
            gtk_widget_get_mapped(window) && GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(window)));
  }
  g_list_free(windows);
  return shown;
}

// Runs xdotool against the test's display.
void xdotool(const std::string& args) {
  const std::string cmd = "xdotool " + args;
  // Needs the program to exit with 0; it uses the display the test runs on.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST_F(TraySni, XEmbedIconWhenNoWatcherRuns) {
  // The tray host is made before the tray, so with no watcher running the icon docks here.
  auto host = std::make_unique<XEmbedTray>();
  // Captured to check that the no-tray notice is never printed while an XEmbed tray exists.
  testing::internal::CaptureStderr();
  {
    shell::Icon icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0xC0)};
    TrayOnUi tray(tray_config(m_log, icon));
    ASSERT_TRUE(host->wait_docked()) << "no icon asked the tray to dock";
    ASSERT_TRUE(ui_until([&] { return host->icon_shown(); })) << "the icon never showed";

    // The left button shows, it does not open the menu.
    xdotool("mousemove 20 20 click 1");
    // Two events, down then up, and no menu.
    EXPECT_EQ(m_log.take(2),
              (std::vector<std::string>{"icon click left down", "icon click left up"}));

    // The right button opens our menu; the keyboard picks its first item.
    xdotool("mousemove 20 20 click 3");
    EXPECT_EQ(m_log.take(2),
              (std::vector<std::string>{"icon click right down", "icon click right up"}));
    ASSERT_TRUE(ui_until(menu_shown)) << "the menu never showed";
    // Down selects the first item and Return activates it, which reaches on_menu as "open".
    xdotool("key Down Return");
    EXPECT_EQ(m_log.take(1), std::vector<std::string>{"menu open"});
    // The tray host goes first, as a panel would; the icon then lives on undocked.
    host.reset();
  }
  // The notice never appeared, neither while docked nor after the host went.
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("running without a tray icon"),
            std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GTK starts on its thread before the app, and g_ui is set before any test runs.
  Ui ui;
  g_ui = &ui;
  shell::Context context;
  context.identity.product_name = "KAVREL";
  context.identity.identifier = "com.quenlor.kavrel";
  // The app that trays are made against, started with the test's identity and no commands.
  auto app = shell::headless::Harness::start(shell::Builder(), context);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  g_app = std::move(*app);
  const int rc = RUN_ALL_TESTS();
  // The app goes while the UI thread still runs; ui itself ends last, as main returns, quitting
  // GTK and joining its thread.
  g_app.reset();
  g_ui = nullptr;
  return rc;
}
