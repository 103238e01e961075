#pragma once
// A program run as a child of the test, its standard input and output on pipes: the test reads
// its output line by line and ends it by closing its input, by its PID at the latest when the
// object goes.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

struct ChildOptions {
  // Its standard error goes to the same pipe as its output (else it keeps this process's).
  bool merge_stderr = false;
  // The CPUs it runs on; where this process runs when none are given.
  std::optional<cpu_set_t> cpus;
  // How long it may take to end by itself once its input is closed, before it is sent SIGTERM.
  std::chrono::milliseconds stop_grace{0};
};

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, ChildOptions options = {})
      : m_stop_grace(options.stop_grace) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      throw std::runtime_error("pipe2 failed");
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      if (options.cpus) sched_setaffinity(0, sizeof *options.cpus, &*options.cpus);
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (options.merge_stderr) dup2(out[1], 2);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    if (m_pid < 0) {
      close(m_in);
      close(m_out);
      throw std::runtime_error("fork failed");
    }
  }
  ~ChildProcess() {
    close_input();
    if (m_pid > 0 && !wait_exit(m_stop_grace)) {
      kill(m_pid, SIGTERM);
      if (!wait_exit(std::chrono::seconds(3))) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
      }
    }
    if (m_out >= 0) close(m_out);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return m_pid; }

  // The next output line holding `marker`; the lines before it are kept in `output`.
  std::optional<std::string> line_with(std::string_view marker, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto nl = m_pending.find('\n'); nl != std::string::npos; nl = m_pending.find('\n')) {
        std::string line = m_pending.substr(0, nl);
        m_pending.erase(0, nl + 1);
        output += line + "\n";
        if (line.find(marker) != std::string::npos) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const auto n = read(m_out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      m_pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    if (m_in >= 0) close(m_in);
    m_in = -1;
  }
  // The exit status (-1 for a signal), once it ended within the wait.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_pid > 0) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  std::string output;

 private:
  std::chrono::milliseconds m_stop_grace;
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_pending;
};

}  // namespace test_support
