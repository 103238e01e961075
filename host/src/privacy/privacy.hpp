#pragma once
// Private sessions: the two flags that outlive the process (privacy.json in the application's
// configuration folder), this process's private-session decision with the lock of the private
// vault, and the three commands privacy_status, privacy_set_always and privacy_restart.
#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <shell/app.hpp>

#include "lib/commands.hpp"

namespace kavrel {

struct Flags {
  bool always = false;
  bool next = false;
  bool operator==(const Flags&) const = default;
};

inline constexpr std::string_view privacy_file_name = "privacy.json";
inline constexpr std::string_view no_config_folder_text = "no config folder";

// The application configuration folder, created with its parents when missing (errors are left
// to the reads and writes in it). Nothing when the user's folder cannot be named. Asked anew on
// every call.
std::optional<std::filesystem::path> app_config_folder(shell::App& app);

// The strict read form of privacy.json; nothing when the text is unreadable.
std::optional<Flags> parse_privacy_flags(std::string_view text);
// The written form: {"always":b,"next":b}, compact.
std::string privacy_flags_text(Flags flags);

// Both flags false when the folder, the file or its text fails.
Flags read_privacy_flags(shell::App& app);
// Writes the file in place (create or truncate, then write); "no config folder" or the
// operating system's text on failure.
result<void> write_privacy_flags(shell::App& app, bool always, bool next);
// The same, in a folder that is already known (nothing: it cannot be named).
Flags read_privacy_flags_in(const std::optional<std::filesystem::path>& folder);
result<void> write_privacy_flags_in(const std::optional<std::filesystem::path>& folder, bool always,
                                    bool next);

// The lock that serialises the vault commands. It carries a broken mark, set when a command
// leaves it by an exception; the mark is never cleared, so later commands refuse to trust a
// vault that a failed one may have left half done.
class VaultLock {
 public:
  class Guard {
   public:
    explicit Guard(VaultLock& lock)
        : m_owner(&lock), m_lock(lock.m_mutex), m_exceptions(std::uncaught_exceptions()) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > m_exceptions) m_owner->m_broken.store(true);
    }
    bool broken() const { return m_owner->m_broken.load(); }

   private:
    VaultLock* m_owner;
    std::lock_guard<std::mutex> m_lock;
    int m_exceptions;
  };

  Guard lock() { return Guard(*this); }
  bool broken() const { return m_broken.load(); }

 private:
  std::mutex m_mutex;
  std::atomic<bool> m_broken{false};
};

// One per process, registered by set-up.
struct PrivacyState {
  explicit PrivacyState(bool is_private) : private_session(is_private) {}
  // This process is a private session; decided once at set-up.
  const bool private_session;
  VaultLock vault_lock;
};

// privacy_status, privacy_set_always, privacy_restart.
std::vector<Command> privacy_commands();

}  // namespace kavrel
