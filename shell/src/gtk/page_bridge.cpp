// Calls from the page through the bridge's message handler, and their answers.
#include <memory>

#include "gtk/bridge.hpp"
#include "gtk/gtk_backend.hpp"
#include "gtk/main_thread.hpp"

namespace shell::gtk {

namespace {


// The answer to one page call. WebKit's reply object and the script context it answers into
// may only be touched on the main thread; make_pending_reply's owner releases them there,
// whichever thread drops the last reference.
struct PendingReply {
  Handle<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
  GObjectPtr<JSCContext> js;

  // Main thread.
  void answer(const std::string& detail) {
    GObjectPtr<JSCValue> value = adopt(jsc_value_new_string(js.get(), detail.c_str()));
    webkit_script_message_reply_return_value(reply.get(), value.get());
  }
};

std::shared_ptr<PendingReply> make_pending_reply(WebKitScriptMessageReply* reply, JSCContext* js) {
  auto* pending = new PendingReply{
      Handle<WebKitScriptMessageReply, webkit_script_message_reply_unref>(
          webkit_script_message_reply_ref(reply)),
      adopt(static_cast<JSCContext*>(g_object_ref(js)))};
  return std::shared_ptr<PendingReply>(pending, [](PendingReply* p) {
    if (on_main_thread())
      delete p;
    else
      post_to_main([p] { delete p; });
  });
}

}  // namespace

// ---- the page ----

void GtkBackend::on_page_message(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_string(value)) return;  // not the bridge's: answered with undefined
  // As bytes with their length: a NUL inside the text must not end it early.
  GBytesPtr bytes(jsc_value_to_string_as_bytes(value));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  auto message = parse_page_message(std::string_view(data ? data : "", data ? size : 0));
  if (!message) {
    // No id to answer with: the bridge's own error path finds the id in the text it sent.
    webkit_script_message_reply_return_error_message(reply, message.error().c_str());
    return;
  }
  auto pending = make_pending_reply(reply, jsc_value_get_context(value));
  if (!message->call) {
    pending->answer(reply_detail(message->id, false, message->call.error()));
    return;
  }
  // The caller's origin is read from the view at the moment of the call, not from anything
  // the message says.
  const char* uri = webkit_web_view_get_uri(w.view);
  Call call;
  call.name = std::move(message->call->cmd);
  call.payload = std::move(message->call->payload);
  call.window = w.config.label;
  call.origin = page_origin(uri ? uri : "");
  call.reply = Reply([pending, id = std::move(message->id)](bool ok, json v) {
    auto detail = std::make_shared<std::string>(reply_detail(id, ok, v));
    if (on_main_thread())
      pending->answer(*detail);
    else
      post_to_main([pending, detail] { pending->answer(*detail); });
  });
  m_app->route(std::move(call));
}

}  // namespace shell::gtk
