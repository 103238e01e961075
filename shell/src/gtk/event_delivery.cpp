// Host events to the app's pages, through the bridge's event function in the bridge's world.
#include <cstdio>
#include <memory>

#include "gtk/bridge.hpp"
#include "gtk/gtk_backend.hpp"
#include "gtk/main_thread.hpp"

namespace shell::gtk {

void GtkBackend::deliver_event(const std::string& label, std::string_view event,
                               const json& payload) {
  deliver_event_text({label}, event,
                     JsonText::of_json(std::make_shared<const std::string>(payload_text(payload))),
                     {});
}

namespace {

// A string variant over `text` itself (with its terminating NUL, as a string variant's data
// ends), which keeps the text alive until WebKit has sent it on.
GVariant* shared_string_variant(std::shared_ptr<const std::string> text) {
  const std::string& s = *text;
  using Owner = std::shared_ptr<const std::string>;
  return g_variant_new_from_data(G_VARIANT_TYPE_STRING, s.c_str(), s.size() + 1, TRUE,
                                 &drop_user_data<Owner>,
                                 give_user_data(std::make_unique<Owner>(std::move(text))));
}

// The bridge function that hands an event to a page, and its arguments, written once for
// every page.
struct EventCall {
  const char* function;
  GVariantPtr arguments;
};

EventCall event_call(std::string_view event, const JsonText& payload) {
  const std::string& text = *payload.text();
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  // A string variant cannot hold a NUL; a string with one goes escaped, as JSON.
  if (payload.is_string() && text.find('\0') == std::string::npos) {
    g_variant_builder_add(&args, "{sv}", "text", shared_string_variant(payload.text()));
    g_variant_builder_add(&args, "{sv}", "head",
                          g_variant_new_string(string_event_head(event).c_str()));
    return {string_event_function, adopt_variant(g_variant_builder_end(&args))};
  }
  auto detail = std::make_shared<const std::string>(
      event_detail(event, payload.is_string() ? payload_text(json(text)) : text));
  g_variant_builder_add(&args, "{sv}", "detail", shared_string_variant(std::move(detail)));
  return {event_function, adopt_variant(g_variant_builder_end(&args))};
}

// One page's part of an event's delivery: once the page has run its listeners (or failed to),
// the report hears of its window.
struct PageDelivery {
  DeliveryReport report;
  std::string window;

  static void done(GObject* view, GAsyncResult* result, gpointer self) {
    const auto delivery = take_user_data<PageDelivery>(self);
    GErrorPtr error;
    const auto value = adopt(webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(view), result, out_ptr(error)));
    // The page has had its turn either way; a failure is the page's, and said so here.
    if (error)
      std::fprintf(stderr, "shell: window %s could not take an event: %s\n",
                   delivery->window.c_str(), error_text(error.get()).c_str());
    delivery->report.taken(delivery->window);
  }
};

}  // namespace

void GtkBackend::deliver_event_text(const std::vector<std::string>& labels, std::string_view event,
                                    const JsonText& payload, const DeliveryReport& report) {
  if (!payload.text()) {
    report.sent({});
    return;
  }
  // Events are for the app's pages only; a view showing anything else hears nothing.
  std::vector<ShellWindow*> pages;
  std::vector<std::string> windows;
  for (const auto& label : labels) {
    ShellWindow* w = find(label);
    const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
    if (!uri || !is_app_page(uri)) continue;
    pages.push_back(w);
    windows.push_back(label);
  }
  report.sent(windows);
  if (pages.empty()) return;
  const auto call = event_call(event, payload);
  for (ShellWindow* w : pages) {
    webkit_web_view_call_async_javascript_function(
        w->view, call.function, -1, call.arguments.get(), bridge_world, nullptr, nullptr,
        &PageDelivery::done,
        give_user_data(std::make_unique<PageDelivery>(PageDelivery{report, w->config.label})));
  }
}

}  // namespace shell::gtk
