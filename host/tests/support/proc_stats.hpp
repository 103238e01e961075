#pragma once
// What a process costs so far: its resident memory and its CPU time, for the benchmarks, which
// measure relays in their own process or in a child, and for the tests that bound what an
// attack may cost the relay. Linux only: a child is read from /proc.
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace proc_stats {

// The calling process.
inline constexpr pid_t self = 0;

// Resident memory in KiB ("VmRSS" of the process's status); -1 when it cannot be read.
inline long rss_kib(pid_t pid = self) {
  std::ifstream f("/proc/" + (pid == self ? std::string("self") : std::to_string(pid)) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      f >> v;
      return v;
    }
    std::getline(f, key);
  }
  return -1;
}

// CPU time used so far, user and system, in seconds: to the microsecond for the calling process,
// to the clock tick for another; 0 when it cannot be read.
inline double cpu_seconds(pid_t pid = self) {
  if (pid == self) {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The name may hold spaces and parentheses; the fields after it are plain numbers.
  const auto close_paren = all.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(all.substr(close_paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace proc_stats
