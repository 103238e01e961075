#pragma once
// The GTK main thread: GTK and WebKit may be touched there only. Closures from any thread are
// queued on the default main context and run in the order they were posted.
#include <functional>

#include <glib.h>

namespace shell::gtk {

// Remembers the calling thread as the main thread (called once, by the backend's init).
void mark_main_thread();
bool on_main_thread();

// Queues fn on the default main context. It never runs inline, even when posted from the main
// thread, so a closure posted later always runs later. The closure is freed on the main thread
// after it ran, or with the context if the loop never runs it.
void post_to_main(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT);

}  // namespace shell::gtk
