// The program file that a restart starts: after an update has been renamed over the program,
// the restart must start the new build, not the deleted old one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

TEST(ProgramFile, ARestartAfterAnUpdateStartsTheNewBuild) {
  std::string pattern = (fs::temp_directory_path() / "shell-relaunch-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  const fs::path dir = pattern;
  const fs::path program = dir / "program", update = dir / "update", marker = dir / "marker";
  fs::copy_file(RELAUNCH_PROBE, program);
  fs::permissions(program, fs::perms(0755));
  std::ofstream(update) << "#!/bin/sh\nprintf 'new build' > \"$2\"\n";
  fs::permissions(update, fs::perms(0755));

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), "update", update.c_str(), marker.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(marker);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new build");
  fs::remove_all(dir);
}

}  // namespace
