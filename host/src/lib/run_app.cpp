// The real run function: the GTK backend. Kept apart so that test programs, which link the host
// library without a toolkit, never pull it in.
#include "lib/context.hpp"
#include "lib/run.hpp"

namespace kavrel {

void run_app() {
  run_app_with({.build_context = build_context,
                .make_backend = shell::make_gtk_backend,
                .context_stack = kContextStackBytes});
}

}  // namespace kavrel
