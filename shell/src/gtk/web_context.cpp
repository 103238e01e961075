// The web contexts of the app origin: the persistent one, named after the identifier, and the
// one private session that every incognito window shares.
#include "gtk/bridge.hpp"
#include "gtk/gtk_backend.hpp"

namespace shell::gtk {

namespace {

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkBackend*>(data)->serve_app_request(request);
}

std::string folder_name(const Identity& identity) {
  return identity.identifier.empty() ? std::string("shell") : identity.identifier;
}


}  // namespace

GObjectPtr<WebKitWebContext> GtkBackend::make_context(bool ephemeral) {
  GObjectPtr<WebKitWebsiteDataManager> data;
  if (ephemeral) {
    data = adopt(webkit_website_data_manager_new_ephemeral());
  } else {
    // The page's storage (IndexedDB, local storage, caches) lives in folders of its own,
    // named after the identifier, so it survives restarts and is shared by no other program.
    const std::string name = folder_name(m_app->context().identity);
    GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), name.c_str(), nullptr));
    GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), name.c_str(), nullptr));
    data = adopt(webkit_website_data_manager_new("base-data-directory", data_dir.get(),
                                                 "base-cache-directory", cache_dir.get(), nullptr));
  }
  auto ctx = adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  // Each context knows only what it is told: the scheme, its flags and the sandbox are given
  // to the ephemeral contexts as well.
  webkit_web_context_set_sandbox_enabled(ctx.get(), TRUE);
  webkit_web_context_register_uri_scheme(ctx.get(), app_scheme, on_app_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
  if (m_automation && !ephemeral) allow_automation(ctx.get());
  return ctx;
}

result<WebKitWebContext*> GtkBackend::web_context(bool incognito) {
  if (!incognito) return m_context.get();
  // One private session per process: every incognito window shares it, and it ends with the
  // process.
  if (!m_private_context) m_private_context = make_context(true);
  return m_private_context.get();
}

}  // namespace shell::gtk
