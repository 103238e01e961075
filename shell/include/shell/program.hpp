#pragma once
// The program's own file, for a restart and for the updater that replaces it.
#include <filesystem>
#include <string>
#include <vector>

#include "shell/result.hpp"

namespace shell {

// The path of the executable this process was started from, read once, at the first call
// (the shell asks at start). /proc/self/exe is no substitute later: once an update has been
// renamed over the program it names the old, deleted file.
const std::filesystem::path& program_file();

// Starts the program file as a new process with these arguments (argv[0] first; the program
// file's path when empty), without waiting for it. The error is the system's text.
result<void> start_program(const std::vector<std::string>& args);

}  // namespace shell
