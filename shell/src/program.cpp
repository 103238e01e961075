/*
 * Resolves this executable's own path once and starts a new process from it, passing the given
 * arguments and the current environment, without waiting for the child.
 */
#include "shell/program.hpp"

#include <spawn.h>

#include <cstring>

extern char** environ;

namespace shell {

const std::filesystem::path& program_file() {
  static const std::filesystem::path file = [] {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // On a read error, the link path itself is used as it is.
    return ec ? std::filesystem::path("/proc/self/exe") : self;
  }();
  return file;
}

result<void> start_program(const std::vector<std::string>& args) {
  const std::filesystem::path& file = program_file();
  std::vector<std::string> argv_text = args;
  // With no arguments, argv[0] becomes the program's own path.
  if (argv_text.empty()) argv_text.push_back(file.string());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int rc = posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv.data(), environ))
    return fail(std::strerror(rc));
  return {};
}

}  // namespace shell
