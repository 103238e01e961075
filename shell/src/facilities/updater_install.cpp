/*
 * Replaces the program file with new bytes. install_program resolves the target's real path,
 * writes the bytes to a fresh hidden file in the same directory, syncs and reads them back, copies
 * the old permission bits, then renames the file over the target. The Remove guard unlinks the
 * temporary file on any return before the rename succeeds.
 */
#include "facilities/updater_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace shell::update {

namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  // Closes now and reports the close's own error, which may be a deferred write error.
  int close() { return ::close(std::exchange(m_fd, -1)); }

 private:
  int m_fd;
};

tl::unexpected<std::string> os_error(std::string_view what, const fs::path& path) {
  const int code = errno;
  return fail("could not install the update: " + std::string(what) + " " + path.string() + ": " +
              std::strerror(code));
}

}  // namespace

result<void> install_program(const fs::path& target_path, std::string_view bytes) {
  std::error_code ec;
  // Resolving symbolic links makes the rename replace the real file rather than a link, with the
  // temporary file beside it.
  const fs::path target = fs::canonical(target_path, ec);
  if (ec)
    return fail("could not install the update: cannot find the program file " +
                target_path.string() + ": " + ec.message());
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return os_error("cannot read", target);
  if (!S_ISREG(old.st_mode))
    return fail("could not install the update: " + target.string() + " is not a regular file");

  const fs::path dir = target.parent_path();
  // The same directory keeps the rename on one filesystem; mkostemp replaces the six X's and
  // creates the file exclusively.
  std::string name = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return os_error("cannot create a file in", dir);
  const fs::path temp = name;
  struct Remove {
    const fs::path& path;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove{temp};

  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried; a short one continues from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return os_error("cannot write", temp);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return os_error("cannot flush", temp);

  // What lies on disk is what was verified, byte for byte; compared a block at a time, so the
  // build is never held twice.
  const auto differs = [&] {
    return fail("could not install the update: " + temp.string() +
                " does not hold what was written");
  };
  // The buffer holds at most 1 MiB; for empty bytes it is empty and both loops are skipped.
  std::string back(std::min<std::size_t>(bytes.size(), 1 << 20), '\0');
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t want = std::min(back.size(), bytes.size() - done);
    const ssize_t n = ::pread(fd.get(), back.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return os_error("cannot read back", temp);
    if (std::string_view(back.data(), static_cast<std::size_t>(n)) !=
        bytes.substr(done, static_cast<std::size_t>(n)))
      return differs();
    done += static_cast<std::size_t>(n);
  }
  struct stat written {};
  if (::fstat(fd.get(), &written) != 0) return os_error("cannot read back", temp);
  // Catches a file longer than the bytes, which the block comparison does not see.
  if (static_cast<std::size_t>(written.st_size) != bytes.size()) return differs();

  // Only the permission bits of the old file, 07777, are carried over.
  if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return os_error("cannot set the mode of", temp);
  // Closing before the rename lets a deferred write error fail the install while the old file is
  // still in place.
  if (fd.close() != 0) return os_error("cannot write", temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) return os_error("cannot replace", target);
  remove.keep = true;
  // The rename itself reaches the disk with the folder's entry.
  if (Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d.get() >= 0) ::fsync(d.get());
  return {};
}

}  // namespace shell::update
