#include "app/context.hpp"

#include "kavrel_acl.hpp"
#include "lib/policy.hpp"
#include "platform/icon.hpp"

namespace kavrel {

shell::Identity identity() {
  return {
      .product_name = "KAVREL",
      .version = kVersion,
      .identifier = "com.quenlor.kavrel",
      .package_name = "kavrel",
      .description = "KAVREL (Halvenmark): geopolitical, conflict and climate intelligence",
      .author = "Quenlor",
  };
}

shell::WindowConfig main_window_settings() {
  shell::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "KAVREL - Halvenmark";
  w.width = 1600;
  w.height = 960;
  w.min_width = 1100;
  w.min_height = 680;
  w.center = true;
  w.theme = shell::Theme::dark;
  w.background = shell::Rgba{7, 11, 18, 255};
  // Set-up creates the window itself, so that a private session gets an incognito web view.
  w.create = false;
  return w;
}

shell::UpdaterConfig update_feed_settings() {
  shell::UpdaterConfig u;
  u.endpoints = {"https://updates.quenlor.com/files/latest.json"};
  // Base64 of our minisign public key file (a comment line and the key line, each ending in a
  // line feed). Only the public half is in the source; the signing key never is.
  u.pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEMyQjhDNUVBMzFFRUE1OEEKUldTS3BlNHg2c1c0d20zb0ZrYXBzTFM5L1l6TUJrdDhFMVYvcC9BVFQ1QWtQc3JQZTZ6d2IrKysK";
  u.windows_install_mode = "passive";
  return u;
}

shell::result<shell::Context> build_context() {
  shell::Context c;
  c.identity = identity();
  c.windows = {main_window_settings()};
  c.default_icon = platform::load_default_window_icon();
  c.updater = update_feed_settings();
  c.csp = std::string(kContentSecurityPolicy);
  // The allow-list is static data of the program; the context only points at it.
  c.acl = std::shared_ptr<const shell::Acl>(std::shared_ptr<void>{}, &kavrel_acl());
  return c;
}

}  // namespace kavrel
