#pragma once
#include <shell/app.hpp>

#include "lib/commands.hpp"
#include "platform/platform_name.hpp"

namespace kavrel {

// The one command table of the host, built once.
const CommandTable& command_table();

// The host's command handler: true when the name is one of the table's commands.
bool dispatch_command(shell::App& app, shell::Call& call);

}  // namespace kavrel
