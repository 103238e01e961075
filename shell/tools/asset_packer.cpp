// Packs a folder (a page's build output) into C++ source defining an asset set:
//   asset_packer <folder> <output.cpp> <symbol> [--depfile <file>] [--threads <n>]
// The output is rewritten only when its text changes, so an unchanged page recompiles nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "asset_pack_lib.hpp"

namespace fs = std::filesystem;

namespace {

// True only for a non-empty name of ASCII letters, digits and underscores that does not start with
// a digit, so it can stand as the function name in the emitted source; "site_1" passes, "1site"
// and "my-page" fail.
bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// True when the file already holds exactly `text` or when the new text was written in full. An
// unchanged file is never touched, so its timestamp stays and nothing that depends on it rebuilds.
bool write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    const auto old = shell::pack::read_file(path);
    // A file that exists but cannot be read is rewritten rather than reported.
    if (old && *old == text) return true;
  }
  // Writing a sibling file and renaming it over the target means a failed write leaves the old
  // output in place.
  const fs::path tmp = path.string() + ".tmp";
  {
    // The stream lives in its own block so it is closed before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.flush()) return false;
  }
  fs::rename(tmp, path, ec);
  return !ec;
}

int usage() {
  std::fputs(
      "usage: asset_packer <folder> <output.cpp> <symbol> [--depfile <file>] [--threads <n>]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::vector<std::string_view> positional;
  std::string_view depfile;
  // hardware_concurrency may report 0, so at least one thread is used.
  unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A flag with no value after it falls through to the "--" branch and ends in usage.
    if (args[i] == "--depfile" && i + 1 < args.size()) {
      depfile = args[++i];
    } else if (args[i] == "--threads" && i + 1 < args.size()) {
      // atoi gives 0 for text that is not a number, and 0 or less becomes 1, so "--threads abc"
      // runs on one thread.
      threads = static_cast<unsigned>(std::max(1, std::atoi(std::string(args[++i]).c_str())));
    } else if (args[i].starts_with("--")) {
      return usage();
    } else {
      positional.push_back(args[i]);
    }
  }
  // Bad arguments exit with status 2; every later failure exits with 1.
  if (positional.size() != 3 || !is_identifier(positional[2])) return usage();
  const fs::path input(positional[0]);
  const fs::path output(positional[1]);
  const auto started = std::chrono::steady_clock::now();

  std::vector<fs::path> folders;
  auto files = shell::pack::list_files(input, &folders);
  if (!files) {
    std::fprintf(stderr, "asset_packer: %s\n", files.error().c_str());
    return 1;
  }
  auto packed = shell::pack::pack_files(*files, threads);
  if (!packed) {
    std::fprintf(stderr, "asset_packer: %s\n", packed.error().c_str());
    return 1;
  }
  auto pack = shell::pack::make_pack(std::move(*packed));
  if (!pack) {
    std::fprintf(stderr, "asset_packer: %s\n", pack.error().c_str());
    return 1;
  }
  // Each earlier stage's error returns before the output or depfile is written.
  if (!write_if_changed(output, shell::pack::emit_cpp(*pack, positional[2]))) {
    std::fprintf(stderr, "asset_packer: cannot write %s\n", output.c_str());
    return 1;
  }
  if (!depfile.empty()) {
    // Folders are listed too: adding or removing a file changes its folder, which reruns us.
    std::vector<fs::path> inputs = folders;
    for (const auto& f : *files) inputs.push_back(f.path);
    if (!write_if_changed(fs::path(depfile), shell::pack::make_depfile(output, inputs))) {
      std::fprintf(stderr, "asset_packer: cannot write %s\n", std::string(depfile).c_str());
      return 1;
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("asset_packer: %zu files, %zu bytes stored in %zu (%.1f s)\n", pack->files.size(),
              pack->raw_bytes(), pack->stored_bytes(), secs);
  return 0;
}
