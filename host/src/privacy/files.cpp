#include "privacy/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace kavrel::files {

namespace {

// Closes the descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  // Closes now and reports the error number of close (0 when it went well).
  int close() {
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int m_fd;
};

}  // namespace

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number);
}

std::optional<std::string> read_whole(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the caller at the open; the
  // type test then leaves everything but a regular file (a FIFO, a device such as /dev/zero)
  // unread.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::nullopt;
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > max_bytes - text.size()) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

shell::result<void> write_whole(const std::filesystem::path& path, std::string_view bytes,
                                Durability durability) {
  // A link in the file's place is not followed (it could point anywhere the user may write),
  // and a FIFO or device there is refused rather than waited on or written into.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
               0600));
  if (fd.get() < 0) return shell::fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return shell::fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return shell::fail(os_error_text(EINVAL));
  // The host's files hold private data; one left readable by an older build is narrowed too.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
    return shell::fail(os_error_text(errno));
  if (::ftruncate(fd.get(), 0) != 0) return shell::fail(os_error_text(errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return shell::fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (durability == Durability::synced && ::fsync(fd.get()) != 0)
    return shell::fail(os_error_text(errno));
  // A failing close can be the first report of a failed write (NFS, full disk).
  if (const int e = fd.close(); e != 0) return shell::fail(os_error_text(e));
  return {};
}

shell::result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return shell::fail(os_error_text(errno));
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace kavrel::files
