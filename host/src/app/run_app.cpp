// The real run function: the GTK backend, the page carried by the executable and its policy.
// Kept out of the host library so that test programs, which link it without a toolkit or a
// page, never pull these in.
#include <shell/assets.hpp>
#include <shell/facilities.hpp>

#include "app/context.hpp"
#include "app/run.hpp"
#include "lib/policy.hpp"
#if KAVREL_HAS_PAGE
#include "app/page_assets.hpp"
#endif

namespace kavrel {

void run_app() {
  run_app_with({.build_context =
                    [] {
                      auto c = build_context();
#if KAVREL_HAS_PAGE
                      if (c) c->assets = &kavrel_page_assets();
#endif
                      return c;
                    },
                .make_backend = shell::make_gtk_backend,
                .context_stack = kContextStackBytes,
                .desktop = shell::gtk_desktop()});
}

}  // namespace kavrel
