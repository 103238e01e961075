#pragma once
// Installing a verified build over the program file.
#include <filesystem>
#include <string_view>

#include "shell/result.hpp"

namespace shell::update {

// Replaces the program file by `bytes`, atomically: the new file is written beside the old
// one, flushed, read back and compared, given the old file's permissions, and only then
// renamed over it. A failure at any step leaves the old program in place.
//
// This is the Linux installer. A Windows build runs the downloaded installer instead, in the
// context's Windows install mode ("passive": progress shown, no questions; also "basicUi",
// "quiet").
result<void> install_program(const std::filesystem::path& target_path, std::string_view bytes);

}  // namespace shell::update
