#pragma once
// Small POSIX file helpers for the host's own files: whole reads, whole writes that report the
// operating system's text, and the syncs that make a rename survive a power cut.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <shell/result.hpp>

namespace kavrel::files {

// The operating system's text for an error number, e.g. "Permission denied".
std::string os_error_text(int error_number);

// The whole file, or nothing when it cannot be opened or read, is not a regular file or holds
// more than `max_bytes`. Never blocks on what lies at the path.
std::optional<std::string> read_whole(const std::filesystem::path& path, std::size_t max_bytes);

enum class Durability { buffered, synced };

// Creates or truncates the file, with mode 0600, and writes the bytes whole. A link, FIFO or
// anything else but a regular file at the path fails the write. With `synced` the data
// reaches the disk before this returns.
shell::result<void> write_whole(const std::filesystem::path& path, std::string_view bytes,
                                Durability durability = Durability::buffered);

// Renames `from` over `to`.
shell::result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the folder's entries (a rename inside it) durable. Best effort: errors are dropped,
// because the rename itself has already happened.
void sync_folder(const std::filesystem::path& folder);

}  // namespace kavrel::files
