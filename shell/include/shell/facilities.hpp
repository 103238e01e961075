#pragma once
// The shell's own facilities, reached by the page as "<facility>:<command>" through the
// allow-list. Register them with Builder::plugin; standard_facilities() gives the whole set.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/result.hpp"

namespace shell {

inline constexpr std::string_view shell_version = "0.1.0";

struct Notification {
  std::string title;
  std::string body;
};

// What the notification and opener facilities ask of the desktop around the program. The
// GTK build has a real one; tests and the headless backend record the requests.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual result<void> notify(const Notification& n) = 0;
  virtual result<void> open_url(const std::string& url) = 0;
  virtual result<void> reveal_item(const std::filesystem::path& path) = 0;
};

class RecordingDesktop final : public Desktop {
 public:
  result<void> notify(const Notification& n) override;
  result<void> open_url(const std::string& url) override;
  result<void> reveal_item(const std::filesystem::path& path) override;

  std::vector<Notification> notifications() const;
  std::vector<std::string> opened() const;
  std::vector<std::filesystem::path> revealed() const;

 private:
  mutable std::mutex m_mutex;
  std::vector<Notification> m_notifications;
  std::vector<std::string> m_opened;
  std::vector<std::filesystem::path> m_revealed;
};

// libnotify and GIO. Defined only where the GTK backend is built (kavrel_shell_gtk).
std::shared_ptr<Desktop> gtk_desktop();

struct HttpOptions {
  // Certificates trusted besides the system's; tests point it at their own authority.
  std::optional<std::filesystem::path> extra_ca_file;
  // Unread body bytes held per request before the transfer waits for the page.
  std::size_t body_window = 1 << 20;
};

struct FacilityOptions {
  // Null: notifications and opened links are recorded, not shown (headless).
  std::shared_ptr<Desktop> desktop;
  HttpOptions http;
};

std::unique_ptr<Facility> app_facility();
std::unique_ptr<Facility> event_facility();
std::unique_ptr<Facility> window_facility();
std::unique_ptr<Facility> webview_facility();
std::unique_ptr<Facility> http_facility(HttpOptions options = {});
std::unique_ptr<Facility> notification_facility(std::shared_ptr<Desktop> desktop);
std::unique_ptr<Facility> opener_facility(std::shared_ptr<Desktop> desktop);
std::unique_ptr<Facility> process_facility();
// A facility of the catalogue whose commands this shell does not carry out: each fails with
// "{facility}:{command} is not offered by this shell".
std::unique_ptr<Facility> unoffered_facility(std::string_view name);

// The decisions of the two facilities that reach outside by URL, exactly as they make them:
// whether the HTTP facility sends a request for `url` under a command scope (null admits
// nothing), and whether the opener opens `url` under the allow-list's opener scope.
bool http_scope_admits(const ScopeLists* scope, std::string_view url);
bool opener_admits(const Acl* acl, std::string_view url);

// Every facility of the catalogue but the updater, which comes with its own options.
std::vector<std::unique_ptr<Facility>> standard_facilities(FacilityOptions options = {});

}  // namespace shell
