#include "gtk/main_thread.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

namespace shell::gtk {

namespace {
std::atomic<std::thread::id> g_main_thread{};

using Closure = std::function<void()>;

gboolean run_closure(gpointer data) {
  // An exception must not unwind through GLib's C frames.
  try {
    (*static_cast<Closure*>(data))();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell: a closure on the main thread failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "shell: a closure on the main thread failed\n");
  }
  return G_SOURCE_REMOVE;
}

void free_closure(gpointer data) {
  delete static_cast<Closure*>(data);
}
}  // namespace

void mark_main_thread() {
  g_main_thread = std::this_thread::get_id();
}

bool on_main_thread() {
  return g_main_thread.load() == std::this_thread::get_id();
}

void post_to_main(std::function<void()> fn, int priority) {
  // An idle source rather than g_main_context_invoke: invoke runs the function at once when
  // the caller owns the context, which would overtake closures already queued. Sources of one
  // priority are dispatched in the order they were attached.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(source, run_closure, new Closure(std::move(fn)), free_closure);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace shell::gtk
