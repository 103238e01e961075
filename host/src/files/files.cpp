/*
 * Reads and writes files the user picks in the platform's open and save dialogs, for the page's
 * `open_text` and `save_bytes` commands. Each command body decodes its checked arguments and hands
 * a job to the runtime's blocking pool. The job shows the dialog and, when a path is chosen, calls
 * read_text_file or write_bytes_file. A cancelled dialog gives JSON null, and any failure becomes
 * the result's error text.
 */
#include "files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <shell/utf8.hpp>

namespace kavrel {

namespace {

// Builds the system message followed by the number; on Linux, ENOENT gives "No such file or
// directory (os error 2)".
std::string os_error(int err) { return std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")"; }

// Relies on the argument having passed arg::filters, so both at() lookups find their keys; an
// empty array gives no filters.
std::vector<shell::FileFilter> decode_filters(const json& j) {
  std::vector<shell::FileFilter> out;
  for (const auto& f : j) {
    shell::FileFilter ff;
    ff.name = f.at("name").get<std::string>();
    for (const auto& e : f.at("extensions")) ff.extensions.push_back(e.get<std::string>());
    out.push_back(std::move(ff));
  }
  return out;
}

}  // namespace

std::string display_name(const std::filesystem::path& p) {
  return shell::utf8_lossy(p.filename().string());
}

result<std::string> read_text_file(const std::filesystem::path& p) {
  struct stat st{};
  // The size test comes before opening, so an oversized file is refused without reading any of it.
  if (::stat(p.c_str(), &st) != 0) return shell::fail(os_error(errno));
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxOpenBytes)
    return shell::fail("files over 50 MB are not supported for plugins");
  std::ifstream in(p, std::ios::binary);
  // A failed stream open may leave errno at zero, and EIO then stands in so the message still
  // names an error.
  if (!in) return shell::fail(os_error(errno ? errno : EIO));
  // Read in large blocks: the limit allows 50 MiB, and a byte-wise read of that is slow. One
  // byte past the limit is enough to tell a file that grew meanwhile.
  std::string text;
  // One byte more than the stated size shows growth: for a 10-byte file, read gets 10 and hits end
  // of file, so the loop below never runs; if the file grew to 12, read fills all 11 and the
  // stream stays good.
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return shell::fail(os_error(EIO));
  // Shrinks the buffer to what was actually read, since the file may also have shrunk.
  text.resize(static_cast<std::size_t>(in.gcount()));
  // Stops at end of file or once more than the limit is held, at most one block past it.
  while (in && text.size() <= kMaxOpenBytes) {
    char more[65536];
    in.read(more, sizeof more);
    text.append(more, static_cast<std::size_t>(in.gcount()));
  }
  // The file may have grown between the size test and the read; the limit holds for what is read.
  if (text.size() > kMaxOpenBytes) return shell::fail("files over 50 MB are not supported for plugins");
  // The whole text must be valid UTF-8; unlike display_name, nothing is replaced.
  if (!shell::is_valid_utf8(text)) return shell::fail("stream did not contain valid UTF-8");
  return text;
}

result<void> write_bytes_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& data) {
  // The 0666 mode is reduced by the process umask, and O_CLOEXEC keeps the descriptor out of child
  // processes.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return shell::fail(os_error(errno));
  std::size_t done = 0;
  // Empty data leaves an empty file, created or truncated.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // An interrupted write is retried from the same offset.
      if (errno == EINTR) continue;
      // errno is saved before close, which could overwrite it.
      const int err = errno;
      ::close(fd);
      return shell::fail(os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // A close failure is reported too, because write errors can surface only at close.
  if (::close(fd) != 0) return shell::fail(os_error(errno));
  return {};
}

std::vector<Command> file_commands() {
  std::vector<Command> out;
  out.push_back({"open_text", {{"filters", true, arg::filters()}},
                 AsyncBody([](Ctx& ctx) -> shell::task<result<json>> {
                   auto filters = decode_filters(ctx.args.value("filters"));
                   shell::App& app = ctx.app;
                   // The dialog blocks its thread until the user closes it; the main thread and
                   // every other command go on meanwhile.
                   // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
                   auto job = [&app, filters]() -> result<json> {
                     auto chosen = app.pick_open_file(filters);
                     if (!chosen) return shell::fail(chosen.error());
                     // The user cancelled: null, not an error.
                     if (!*chosen) return json(nullptr);
                     auto text = read_text_file(**chosen);
                     if (!text) return shell::fail(text.error());
                     // The reply pairs the file's bare name with its full text.
                     return json::array({display_name(**chosen), std::move(*text)});
                   };
                   // The coroutine suspends here until the job has returned on the blocking pool.
                   result<json> r = co_await app.runtime().blocking(std::move(job));
                   co_return r;
                 })});
  out.push_back({"save_bytes",
                 {{"defaultName", true, arg::string()}, {"filters", true, arg::filters()}, {"data", true, arg::bytes()}},
                 AsyncBody([](Ctx& ctx) -> shell::task<result<json>> {
                   auto filters = decode_filters(ctx.args.value("filters"));
                   std::string name = ctx.args.str("defaultName");
                   std::vector<std::uint8_t> data;
                   const json& d = ctx.args.value("data");
                   data.reserve(d.size());
                   // arg::bytes already held each element to 0..255, so get<std::uint8_t> never
                   // narrows a larger value.
                   for (const auto& b : d) data.push_back(b.get<std::uint8_t>());
                   shell::App& app = ctx.app;
                   // Filters, name and bytes are captured by value, the bytes moved rather than
                   // copied.
                   auto job = [&app, filters, name, data = std::move(data)]() -> result<json> {
                     auto chosen = app.pick_save_file(name, filters);
                     if (!chosen) return shell::fail(chosen.error());
                     if (!*chosen) return json(nullptr);
                     if (auto w = write_bytes_file(**chosen, data); !w) return shell::fail(w.error());
                     // Unlike open_text, the reply is the full chosen path, with invalid text
                     // replaced.
                     return json(shell::utf8_lossy((*chosen)->string()));
                   };
                   result<json> r = co_await app.runtime().blocking(std::move(job));
                   co_return r;
                 })});
  return out;
}

}  // namespace kavrel
