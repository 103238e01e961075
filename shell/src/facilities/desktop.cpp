// Notifications and the opener: the two facilities that hand work to the desktop around the
// program. Desktop calls may block (a D-Bus round trip, starting a browser), so they run on
// the runtime's blocking pool and answer from there.
#include <filesystem>

#include "facilities/common.hpp"
#include "facilities/url.hpp"
#include "shell/acl.hpp"
#include "shell/facilities.hpp"

namespace shell {

// Records each request instead of passing it to the desktop. Every member locks m_mutex, because
// the calls come from blocking-pool tasks while the accessors below may read at the same time.
result<void> RecordingDesktop::notify(const Notification& n) {
  std::lock_guard l(m_mutex);
  m_notifications.push_back(n);
  return {};
}
result<void> RecordingDesktop::open_url(const std::string& url) {
  std::lock_guard l(m_mutex);
  m_opened.push_back(url);
  return {};
}
result<void> RecordingDesktop::reveal_item(const std::filesystem::path& path) {
  std::lock_guard l(m_mutex);
  m_revealed.push_back(path);
  return {};
}
// Returns a copy taken under the lock, so the caller never shares the vector while it is appended
// to.
std::vector<Notification> RecordingDesktop::notifications() const {
  std::lock_guard l(m_mutex);
  return m_notifications;
}
std::vector<std::string> RecordingDesktop::opened() const {
  std::lock_guard l(m_mutex);
  return m_opened;
}
std::vector<std::filesystem::path> RecordingDesktop::revealed() const {
  std::lock_guard l(m_mutex);
  return m_revealed;
}

namespace {

using facility::Args;
using DesktopCall = std::function<result<void>(Desktop&)>;

// An exception from the desktop call is caught and turned into an error reply with its what()
// text, so the reply is answered on either outcome.
task<void> run_on_desktop(Runtime& runtime, std::shared_ptr<Desktop> desktop, DesktopCall fn,
                          std::shared_ptr<Reply> reply) {
  result<void> r = fail("the desktop call did not run");
  try {
    r = co_await runtime.blocking([&] { return fn(*desktop); });
  } catch (const std::exception& e) {
    r = fail(e.what());
  }
  if (r)
    reply->ok(nullptr);
  else
    reply->err(r.error());
}

void on_desktop(App& app, const std::shared_ptr<Desktop>& desktop, Call& call, DesktopCall fn) {
  // The reply moves out of the call into shared ownership, so it outlives handle() and the task
  // answers it later; call.reply is left moved-from.
  auto reply = std::make_shared<Reply>(std::move(call.reply));
  app.runtime().spawn(run_on_desktop(app.runtime(), desktop, std::move(fn), std::move(reply)));
}

class NotificationFacility final : public facility::Base {
 public:
  explicit NotificationFacility(std::shared_ptr<Desktop> desktop)
      : Base("notification"), m_desktop(std::move(desktop)) {}

 protected:
  bool handle(App& app, std::string_view command, Call& call, const ScopeLists*) override {
    if (command == "notify" || command == "show") {
      const Args args(call);
      auto title = args.string("title");
      if (!title) return call.reply.err(title.error()), true;
      auto body = args.optional_string("body");
      if (!body) return call.reply.err(body.error()), true;
      // A missing or null body becomes empty text.
      Notification n{std::move(*title), body->value_or("")};
      // The notification is moved into the callable, so it lives on after this handler returns.
      on_desktop(app, m_desktop, call, [n = std::move(n)](Desktop& d) { return d.notify(n); });
      return true;
    }
    // The desktop asks nobody's leave before it shows a notification.
    if (command == "is_permission_granted") return call.reply.ok(true), true;
    if (command == "request_permission" || command == "permission_state")
      return call.reply.ok("granted"), true;
    return false;
  }

 private:
  std::shared_ptr<Desktop> m_desktop;
};

class OpenerFacility final : public facility::Base {
 public:
  explicit OpenerFacility(std::shared_ptr<Desktop> desktop)
      : Base("opener"), m_desktop(std::move(desktop)) {}

 protected:
  bool handle(App& app, std::string_view command, Call& call, const ScopeLists*) override {
    const Args args(call);
    if (command == "open_url") {
      auto url = args.string("url");
      if (!url) return call.reply.err(url.error()), true;
      // The url is checked before anything is queued, so a refused url is answered at once and
      // never reaches the desktop.
      if (!opener_admits(app.context().acl.get(), *url))
        return call.reply.err("Not allowed to open url " + *url), true;
      on_desktop(app, m_desktop, call, [u = *url](Desktop& d) { return d.open_url(u); });
      return true;
    }
    if (command == "reveal_item_in_dir") {
      // A local path, not a URL: the opener's URL scope does not apply to it.
      auto path = args.string("path");
      if (!path) return call.reply.err(path.error()), true;
      const std::filesystem::path p(*path);
      // Passing ec keeps exists() from throwing; an error while checking the path counts as the
      // path not existing.
      std::error_code ec;
      // Only an absolute path that exists at the time of the call is passed on to the desktop.
      if (!p.is_absolute()) return call.reply.err("path must be absolute: " + *path), true;
      if (!std::filesystem::exists(p, ec))
        return call.reply.err("path does not exist: " + *path), true;
      on_desktop(app, m_desktop, call, [p](Desktop& d) { return d.reveal_item(p); });
      return true;
    }
    return false;
  }

 private:
  std::shared_ptr<Desktop> m_desktop;
};

}  // namespace

// The opener's facility-wide scope; with no allow-list nothing is opened.
bool opener_admits(const Acl* acl, std::string_view url) {
  // Each case refuses: no ACL, no opener entry in its global scopes, or a url that parse_link
  // cannot split.
  if (!acl) return false;
  auto s = acl->global_scopes.find("opener");
  if (s == acl->global_scopes.end()) return false;
  auto parts = parse_link(url);
  return parts && UrlScope::from_lists(&s->second).admits(*parts);
}

std::unique_ptr<Facility> notification_facility(std::shared_ptr<Desktop> desktop) {
  return std::make_unique<NotificationFacility>(std::move(desktop));
}

std::unique_ptr<Facility> opener_facility(std::shared_ptr<Desktop> desktop) {
  return std::make_unique<OpenerFacility>(std::move(desktop));
}

std::vector<std::unique_ptr<Facility>> standard_facilities(FacilityOptions options) {
  std::shared_ptr<Desktop> desktop = options.desktop;
  // Without a given desktop, notification and opener share one RecordingDesktop, so their calls
  // are recorded and not sent on.
  if (!desktop) desktop = std::make_shared<RecordingDesktop>();
  std::vector<std::unique_ptr<Facility>> out;
  out.push_back(app_facility());
  out.push_back(event_facility());
  out.push_back(window_facility());
  out.push_back(webview_facility());
  out.push_back(http_facility(options.http));
  out.push_back(notification_facility(desktop));
  out.push_back(opener_facility(desktop));
  out.push_back(process_facility());
  // These catalogue facilities are registered so that each of their commands is answered with the
  // not_offered text.
  for (std::string_view name : {"dialog", "image", "menu", "path", "resources", "tray"})
    out.push_back(unoffered_facility(name));
  return out;
}

}  // namespace shell
