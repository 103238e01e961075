#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <shell/updater.hpp>

#include "ais/ais.hpp"
#include "app/command_table.hpp"
#include "app/context.hpp"
#include "app/setup.hpp"
#include "collab/collab.hpp"
#include "tray/tray.hpp"

namespace kavrel {

shell::Builder make_builder(std::shared_ptr<shell::Desktop> desktop) {
  if (!desktop) desktop = std::make_shared<shell::RecordingDesktop>();
  shell::Builder b;
  // The shell's core facilities, then the ones the page reaches outside through, in the order
  // they are registered: HTTP, dialogs, opener, notifications, updater, process control.
  b.plugin(shell::app_facility());
  b.plugin(shell::event_facility());
  b.plugin(shell::window_facility());
  b.plugin(shell::webview_facility());
  b.plugin(shell::http_facility());
  b.plugin(shell::unoffered_facility("dialog"));
  b.plugin(shell::opener_facility(desktop));
  b.plugin(shell::notification_facility(desktop));
  b.plugin(shell::updater_facility());
  b.plugin(shell::process_facility());
  for (std::string_view name : {"image", "menu", "path", "resources", "tray"})
    b.plugin(shell::unoffered_facility(name));
  b.manage(std::make_shared<CollabState>());
  b.manage(std::make_shared<AisState>());
  b.manage(std::make_shared<TrayState>());
  b.setup(setup_app);
  b.on_window_event(on_main_window_event);
  b.invoke_handler(dispatch_command);
  return b;
}

namespace {

struct ContextJob {
  std::function<shell::result<shell::Context>()>* build;
  shell::result<shell::Context> out = shell::fail("not built");
};

// The context holds large tables; its builder gets a deep stack of its own rather than
// depending on the main thread's.
shell::result<shell::Context> build_on_big_stack(StartupParts& parts) {
  ContextJob job{&parts.build_context};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, parts.context_stack);
  pthread_t thread{};
  if (rc == 0)
    rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          auto* j = static_cast<ContextJob*>(p);
          j->out = (*j->build)();
          return nullptr;
        },
        &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::fflush(stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  return std::move(job.out);
}

}  // namespace

void run_app_with(StartupParts parts) {
  auto builder = make_builder(parts.desktop);
  auto context = build_on_big_stack(parts);
  if (!context) {
    std::fprintf(stderr, "the application context failed during creation: %s\n",
                 context.error().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  builder.backend(parts.make_backend());
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "error while building KAVREL: %s\n", app.error().c_str());
    std::fflush(stderr);
    std::abort();
  }
  const int code = (*app)->run();
  // The loop has ended; nothing of the host runs after it, and tasks still in flight (a dialog,
  // a search) must not hold the exit up.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace kavrel
