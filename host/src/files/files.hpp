#pragma once
// Open and save dialogs: the page's only way to the file system. The host shows the platform's
// dialog, enforces the size limit on reading, and reads or writes the file; it decides nothing
// about the content.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/commands.hpp"

namespace kavrel {

inline constexpr std::uintmax_t kMaxOpenBytes = 52'428'800;  // 50 MiB, inclusive

// The file's name with its extension, never its folder; invalid text becomes U+FFFD.
std::string display_name(const std::filesystem::path& p);

// Reads a chosen file as the open command does: the size test, then the whole file as UTF-8.
result<std::string> read_text_file(const std::filesystem::path& p);

// Writes the bytes in one go: created, or truncated when it exists; no folder is created.
result<void> write_bytes_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& data);

// `open_text` and `save_bytes`.
std::vector<Command> file_commands();

}  // namespace kavrel
