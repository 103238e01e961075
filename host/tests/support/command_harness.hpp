#pragma once
// A few of the host's commands in a table of their own on the headless shell, called exactly as
// a window's page calls them; and a temporary folder that goes with the test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <shell/headless.hpp>
#include <string>
#include <vector>

#include "../../../shell/tests/support/temp_dir.hpp"
#include "lib/commands.hpp"

namespace kavrel::testing {

class CommandHarness {
 public:
  // Fails the current test (and leaves the harness empty) when the shell cannot start.
  explicit CommandHarness(std::vector<Command> commands,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : m_timeout(timeout) {
    auto table = std::make_shared<CommandTable>();
    for (auto& c : commands) table->add(std::move(c));
    shell::Builder builder;
    builder.invoke_handler(
        [table](shell::App& app, shell::Call& call) { return table->dispatch(app, call); });
    shell::Context context;
    context.windows.push_back(shell::WindowConfig{});
    auto h = shell::headless::Harness::start(std::move(builder), std::move(context));
    if (!h) {
      ADD_FAILURE() << h.error();
      return;
    }
    m_harness = std::move(*h);
  }

  // The reply of one call from the main window; a missing reply fails the test.
  shell::headless::CallResult call(const std::string& name, shell::json args) {
    auto r = m_harness ? m_harness->call("main", name, std::move(args), m_timeout) : std::nullopt;
    if (!r) {
      ADD_FAILURE() << name << ": no reply";
      return {};
    }
    return *r;
  }

 private:
  std::chrono::milliseconds m_timeout;
  std::unique_ptr<shell::headless::Harness> m_harness;
};

using test_support::TempDir;

}  // namespace kavrel::testing
