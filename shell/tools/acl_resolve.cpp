// Resolves a capability document into the allow-list tables and writes them as C++.
//   shell_acl_resolve <capability.json> <output folder> <name>
// writes <name>.hpp and <name>.cpp, the latter defining `const shell::Acl& <name>()`. Files
// whose content would not change are left alone, so a rebuild recompiles nothing.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "acl_resolve.hpp"

namespace {

bool write_if_changed(const std::filesystem::path& path, const std::string& content) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream old;
      old << in.rdbuf();
      if (old.str() == content) return true;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: shell_acl_resolve <capability.json> <output folder> <name>\n";
    return 2;
  }
  const std::filesystem::path input = argv[1], folder = argv[2];
  const std::string name = argv[3];
  std::ifstream in(input);
  if (!in) {
    std::cerr << "shell_acl_resolve: cannot read " << input << "\n";
    return 1;
  }
  shell::json doc = shell::json::parse(in, nullptr, false);
  if (doc.is_discarded()) {
    std::cerr << "shell_acl_resolve: " << input << " is not valid JSON\n";
    return 1;
  }
  auto acl = shell::resolve_capability(doc);
  if (!acl) {
    std::cerr << "shell_acl_resolve: " << input << ": " << acl.error() << "\n";
    return 1;
  }
  const auto code = shell::emit_acl_cpp(*acl, name, name + ".hpp", input.filename().string());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!write_if_changed(folder / (name + ".hpp"), code.header) ||
      !write_if_changed(folder / (name + ".cpp"), code.source)) {
    std::cerr << "shell_acl_resolve: cannot write into " << folder << "\n";
    return 1;
  }
  return 0;
}
