// The app origin, "app://main/": every request a web view makes there is answered from the
// embedded asset set. Decompression can take tens of milliseconds for the large files, so it
// runs on GLib's worker pool and only the answer goes back to the main thread.
#include <libsoup/soup.h>

#include "gtk/bridge.hpp"
#include "gtk/gtk_backend.hpp"
#include "shell/assets.hpp"

namespace shell::gtk {

namespace {

struct AssetJob {
  const AssetSet* assets;
  std::string policy;
  std::string target;
  AssetResponse response;
};

void finish_not_found(WebKitURISchemeRequest* request) {
  const GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void finish_with(WebKitURISchemeRequest* request, AssetResponse& r) {
  if (!r.found()) {
    finish_not_found(request);
    return;
  }
  // The stream reads the bytes in place; they are freed with the last reference to them.
  using Body = std::vector<std::uint8_t>;
  auto body = std::make_unique<Body>(std::move(r.body));
  const auto* data = body->data();
  const auto size = body->size();
  GBytesPtr bytes(g_bytes_new_with_free_func(data, size, &drop_user_data<Body>,
                                             give_user_data(std::move(body))));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), gint64(size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), r.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.mime.c_str());
  if (r.csp) soup_message_headers_append(headers, "Content-Security-Policy", r.csp->c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void decode_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<AssetJob*>(data);
  job->response = serve_asset(*job->assets, job->policy, job->target);
  g_task_return_boolean(task, TRUE);
}

void decoded(GObject*, GAsyncResult* result, gpointer data) {
  const auto request = take_user_data<GObjectPtr<WebKitURISchemeRequest>>(data);
  auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
  finish_with(request->get(), job->response);
}

}  // namespace

void GtkBackend::serve_app_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto target = app_request_target(uri ? uri : "");
  const Context& context = m_app->context();
  if (!target || !context.assets) {
    finish_not_found(request);
    return;
  }
  // The request waits for its answer: the task's callback holds a reference to it.
  auto held = std::make_unique<GObjectPtr<WebKitURISchemeRequest>>(
      adopt(static_cast<WebKitURISchemeRequest*>(g_object_ref(request))));
  const auto task = adopt(g_task_new(nullptr, nullptr, decoded, give_user_data(std::move(held))));
  g_task_set_task_data(task.get(),
                       give_user_data(std::make_unique<AssetJob>(
                           AssetJob{context.assets, context.csp, std::move(*target), {}})),
                       &drop_user_data<AssetJob>);
  g_task_run_in_thread(task.get(), decode_in_thread);
}

}  // namespace shell::gtk
