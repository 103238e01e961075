// A small program that updates itself as the updater does (a new file renamed over its own)
// and then starts itself again through the shell. Run by program_test.cpp.
//   probe update <new file> <marker>   rename, restart, wait for the new process
//   probe relaunched <marker>          what the old build does when started again
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "shell/program.hpp"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "relaunched") {
    std::ofstream(argv[2]) << "old build";
    return 0;
  }
  if (argc != 4 || std::string(argv[1]) != "update") return 2;
  const auto& self = shell::program_file();
  if (std::rename(argv[2], self.c_str()) != 0) return 3;
  if (!shell::start_program({self.string(), "relaunched", argv[3]})) return 4;
  int status = 0;
  ::wait(&status);
  return 0;
}
