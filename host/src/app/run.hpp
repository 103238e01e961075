#pragma once
// Start-up: the run function that assembles the application from the shell and gives the main
// thread to its event loop for the rest of the process's life.
#include <cstddef>
#include <functional>
#include <memory>

#include <shell/app.hpp>
#include <shell/backend.hpp>
#include <shell/facilities.hpp>

namespace kavrel {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Steps one to six: the facilities, the state objects, set-up, the window-event handler and the
// command handler, in that order. `desktop` shows notifications and opens links (null: they are
// recorded, as on the headless backend).
shell::Builder make_builder(std::shared_ptr<shell::Desktop> desktop = nullptr);

// The parts start-up is made of, replaceable so the failure paths can be shown in tests.
struct StartupParts {
  std::function<shell::result<shell::Context>()> build_context = {};
  std::function<std::unique_ptr<shell::Backend>()> make_backend = {};
  std::size_t context_stack = kContextStackBytes;
  std::shared_ptr<shell::Desktop> desktop = {};
};

// Builds the context on a thread of its own, builds the application, runs the loop and ends the
// process with the loop's exit code. Every failure ends the process with one line on stderr.
[[noreturn]] void run_app_with(StartupParts parts);

// The program's run function: run_app_with the real parts.
[[noreturn]] void run_app();

}  // namespace kavrel
