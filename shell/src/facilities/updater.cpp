// The updater facility: release check, download, signature check and installation of the
// program file. The network and disk work runs on the runtime's blocking pool; the page hears
// the download's progress as events on the channel it names, and the reply follows the last
// of them through the same queue, so no event arrives after the call has ended.
//
// Release manifest (served at the endpoint):
//   {"version": "<semver>", "notes": "<text>", "pub_date": "<RFC 3339>",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<.minisig text>"}}}
// The manifest itself is not signed, so the signature's trusted comment names the release it
// was made for, "version:<semver> platform:<key>" among any other words, and a release is
// offered and installed only when that signed claim is the manifest's own version and the
// platform key it was found under.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "facilities/common.hpp"
#include "facilities/minisign.hpp"
#include "facilities/semver.hpp"
#include "shell/handle.hpp"
#include "shell/json_read.hpp"
#include "shell/program.hpp"
#include "shell/updater.hpp"

namespace shell {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view no_endpoints = "Updater does not have any endpoints set.";
// A manifest is a few lines of JSON; anything far larger is not one.
constexpr std::size_t max_manifest_bytes = 1 << 20;
constexpr int max_redirects = 10;

// ---- URLs ----

// Whether `url` is an absolute https URL with a host.
bool is_https_url(const std::string& url) {
  const Handle<CURLU, curl_url_cleanup> h(curl_url());
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  const auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(h.get(), p, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  return part(CURLUPART_SCHEME) == "https" && !part(CURLUPART_HOST).empty();
}

// ---- fetching ----

struct Fetch {
  std::optional<fs::path> ca_file;
  std::optional<Clock::time_point> deadline;  // for the whole check or download
  std::string timeout_text;                   // the failure when the deadline passes
  std::size_t max_bytes = SIZE_MAX;
  std::string_view what;  // "the update manifest", "the update"
  std::function<bool()> stopping;
  // The final response has begun: its length, when the server gave one.
  std::function<void(std::optional<std::uint64_t>)> on_start;
  std::function<void(std::size_t)> on_chunk;
};

struct Transfer {
  CURL* easy = nullptr;
  const Fetch* fetch = nullptr;
  std::string body;
  bool accepting = false;  // the body being received is the one asked for
  bool too_large = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  const std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    t.accepting = false;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    // Interim responses, redirects and errors carry bodies that are not the file.
    if (status == 200) {
      t.accepting = true;
      curl_off_t length = -1;
      curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // Refused before a byte of the body arrives; a body of the announced length is then
      // held in one buffer that never grows by copying.
      if (length >= 0 && static_cast<std::uint64_t>(length) > t.fetch->max_bytes) {
        t.too_large = true;
        return 0;
      }
      if (length > 0) t.body.reserve(static_cast<std::size_t>(length));
      if (t.fetch->on_start)
        t.fetch->on_start(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
    }
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (!t.accepting) return len;
  if (len > t.fetch->max_bytes - t.body.size()) {
    t.too_large = true;
    return 0;
  }
  t.body.append(data, len);
  if (t.fetch->on_chunk) t.fetch->on_chunk(len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  return t.fetch->stopping && t.fetch->stopping() ? 1 : 0;
}

// One GET over HTTPS. Redirects are followed here, one by one, so that a hop to anything but
// HTTPS is refused before a byte is sent to it.
result<std::string> fetch(std::string url, const Fetch& f) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  for (int hop = 0;; ++hop) {
    const Handle<CURL, curl_easy_cleanup> easy(curl_easy_init());
    if (!easy) return fail("out of memory");
    CURL* e = easy.get();
    Transfer t;
    t.easy = e;
    t.fetch = &f;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (f.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, f.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "shell-updater");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
    // A stalled server must not hold the download forever.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    if (f.deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*f.deadline - Clock::now());
      if (left.count() <= 0) return fail(f.timeout_text);
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    const CURLcode code = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const auto ended_early = [&] {
      return "the download of " + std::string(f.what) +
             " ended early: " + std::to_string(t.body.size()) + " of " + std::to_string(length) +
             " bytes arrived";
    };
    if (code != CURLE_OK) {
      if (f.stopping && f.stopping()) return fail("the program is ending");
      if (t.too_large)
        return fail(std::string(f.what) + " is larger than " + std::to_string(f.max_bytes) +
                    " bytes");
      // curl's own clock may end the transfer a moment before ours; a stall that the speed
      // limit caught ends far from the deadline.
      if (code == CURLE_OPERATION_TIMEDOUT && f.deadline &&
          Clock::now() + std::chrono::seconds(1) >= *f.deadline)
        return fail(f.timeout_text);
      if (code == CURLE_PARTIAL_FILE && length >= 0) return fail(ended_early());
      return fail("could not fetch " + url + ": " + (error[0] ? error : curl_easy_strerror(code)));
    }
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      char* location = nullptr;
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
      if (location) {
        std::string next = location;
        if (!is_https_url(next))
          return fail("the update server redirected to a URL that is not HTTPS: " + next);
        if (hop + 1 > max_redirects) return fail("the update server redirected too many times");
        url = std::move(next);
        continue;
      }
    }
    if (status != 200)
      return fail("the update server answered " + url + " with HTTP status " +
                  std::to_string(status));
    // curl reports a short body itself; this also covers a server that ends the stream cleanly.
    if (length >= 0 && static_cast<std::uint64_t>(length) != t.body.size())
      return fail(ended_early());
    return std::move(t.body);
  }
}

// ---- the manifest ----

struct Release {
  std::string version;
  std::string notes;
  std::string date;
  std::string platform;  // the `platforms` key it was found under
  std::string url;
  minisign::Signature signature;
};

// The release that the signature's trusted comment names must be this one.
result<void> check_signed_claim(const Release& r) {
  std::optional<std::string_view> version, platform;
  bool repeated = false;
  std::string_view rest = r.signature.trusted_comment;
  while (!rest.empty()) {
    const auto space = rest.find_first_of(" \t");
    const std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    for (auto [prefix, slot] : {std::pair<std::string_view, std::optional<std::string_view>*>{
                                    "version:", &version},
                                {"platform:", &platform}}) {
      if (!word.starts_with(prefix)) continue;
      if (*slot) repeated = true;
      *slot = word.substr(prefix.size());
    }
  }
  if (!version || !platform || repeated)
    return fail(
        "the update's signature does not name one version and one platform in its trusted "
        "comment");
  if (*version != r.version)
    return fail("the update's signature is for version " + std::string(*version) +
                ", not the manifest's " + r.version);
  if (*platform != r.platform)
    return fail("the update's signature is for platform " + std::string(*platform) + ", not " +
                r.platform);
  return {};
}

bool is_rfc3339(std::string_view s) {
  const auto digits = [&](std::size_t at, std::size_t n, int lo, int hi) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    if (v < lo || v > hi) return std::nullopt;
    return v;
  };
  const auto at = [&](std::size_t i, std::string_view chars) {
    return i < s.size() && chars.find(s[i]) != std::string_view::npos;
  };
  const auto year = digits(0, 4, 0, 9999), month = digits(5, 2, 1, 12);
  if (!year || !month || !at(4, "-") || !at(7, "-")) return false;
  static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  const int last = *month == 2 && !leap ? 28 : days[*month - 1];
  if (!digits(8, 2, 1, last) || !at(10, "Tt") || !digits(11, 2, 0, 23) || !at(13, ":") ||
      !digits(14, 2, 0, 59) || !at(16, ":") || !digits(17, 2, 0, 60))
    return false;
  std::size_t i = 19;
  if (at(i, ".")) {
    const std::size_t start = ++i;
    while (at(i, "0123456789")) ++i;
    if (i == start) return false;
  }
  if (at(i, "Zz")) return i + 1 == s.size();
  if (!at(i, "+-") || !digits(i + 1, 2, 0, 23) || !at(i + 3, ":") || !digits(i + 4, 2, 0, 59))
    return false;
  return i + 6 == s.size();
}

std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : keys[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

result<std::string> text_field(const json& object, std::string_view key, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return fail(std::string(where) + " lacks the text field `" + std::string(key) + "`");
  return it->get<std::string>();
}

// The release the manifest offers this platform, or nothing when it is not newer than the
// running version.
result<std::optional<Release>> parse_manifest(std::string_view body, const semver::Version& current,
                                              const std::vector<std::string>& keys) {
  const auto read = read_json(body);
  if (!read) return fail("the update manifest is not JSON");
  const json& doc = *read;
  if (!doc.is_object()) return fail("the update manifest is not a JSON object");
  constexpr std::string_view where = "the update manifest";
  Release r;
  for (auto [key, slot] : {std::pair<std::string_view, std::string*>{"version", &r.version},
                           {"notes", &r.notes},
                           {"pub_date", &r.date}}) {
    auto v = text_field(doc, key, where);
    if (!v) return fail(v.error());
    *slot = std::move(*v);
  }
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return fail("the update manifest lacks the object field `platforms`");
  const auto version = semver::parse(r.version);
  if (!version)
    return fail("the update manifest's version `" + r.version + "` is not a semantic version");
  if (!is_rfc3339(r.date))
    return fail("the update manifest's `pub_date` `" + r.date +
                "` is not an RFC 3339 date and time");
  // No downgrades, and nothing to do for the running release itself.
  if (semver::compare(*version, current) <= 0) return std::optional<Release>{};

  const json* entry = nullptr;
  std::string found;
  for (const auto& key : keys) {
    if (auto it = platforms->find(key); it != platforms->end()) {
      entry = &*it;
      found = key;
      break;
    }
  }
  if (!entry) {
    if (keys.size() == 1)
      return fail("the platform `" + keys.front() +
                  "` was not found in the response `platforms` object");
    return fail("None of the fallback platforms `" + quoted_list(keys) +
                "` were found in the response `platforms` object");
  }
  const std::string entry_where = "the update manifest's platform `" + found + "`";
  if (!entry->is_object()) return fail(entry_where + " is not an object");
  auto url = text_field(*entry, "url", entry_where);
  if (!url) return fail(url.error());
  auto sig_text = text_field(*entry, "signature", entry_where);
  if (!sig_text) return fail(sig_text.error());
  if (!is_https_url(*url)) return fail("the update's download URL is not an HTTPS URL: " + *url);
  auto sig = minisign::parse_signature(*sig_text);
  if (!sig) return fail(sig.error());
  r.platform = found;
  r.url = std::move(*url);
  r.signature = std::move(*sig);
  return std::optional<Release>(std::move(r));
}

// ---- installing ----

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

// Replaces the program file by `bytes`, atomically: the new file is written beside the old
// one, flushed, read back and compared, given the old file's permissions, and only then
// renamed over it. A failure at any step leaves the old program in place.
//
// This is the Linux installer. A Windows build runs the downloaded installer instead, in the
// context's Windows install mode ("passive": progress shown, no questions; also "basicUi",
// "quiet").
result<void> install_program(const fs::path& target_path, std::string_view bytes) {
  std::error_code ec;
  const fs::path target = fs::canonical(target_path, ec);
  if (ec)
    return fail("could not install the update: cannot find the program file " +
                target_path.string() + ": " + ec.message());
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return os_error("cannot read", target);
  if (!S_ISREG(old.st_mode))
    return fail("could not install the update: " + target.string() + " is not a regular file");

  const fs::path dir = target.parent_path();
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
  if (static_cast<std::size_t>(written.st_size) != bytes.size()) return differs();

  if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return os_error("cannot set the mode of", temp);
  if (fd.close() != 0) return os_error("cannot write", temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) return os_error("cannot replace", target);
  remove.keep = true;
  // The rename itself reaches the disk with the folder's entry.
  if (Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d.get() >= 0) ::fsync(d.get());
  return {};
}

// ---- the facility ----

struct Kept {
  std::uint64_t id = 0;
  std::shared_ptr<const std::string> bytes;
};

struct State {
  UpdaterOptions options;
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::optional<Kept> kept;  // the verified build of the last "download"
  std::mutex install_mutex;
};

json started(std::optional<std::uint64_t> length) {
  json data = json::object();
  data["contentLength"] = length ? json(*length) : json(nullptr);
  return json{{"event", "Started"}, {"data", std::move(data)}};
}

json progress(std::size_t chunk) {
  return json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}};
}

class UpdaterFacility final : public facility::Base {
 public:
  explicit UpdaterFacility(UpdaterOptions options)
      : Base("updater"), m_state(std::make_shared<State>()) {
    if (options.platforms.empty()) options.platforms = {std::string(update_platform())};
    if (!options.install_path) options.install_path = program_file();
    m_state->options = std::move(options);
  }

 protected:
  bool handle(App& app, std::string_view command, Call& call, const ScopeLists*) override {
    const facility::Args args(call);
    if (command == "check") {
      auto limit = args.optional_number("timeoutMs");
      if (!limit) return answer(call, fail(limit.error()));
      if (*limit && **limit <= 0)
        return answer(call, fail(args.invalid("timeoutMs", "a time limit must be positive")));
      run(app, call, [state = m_state, app = &app, limit = *limit]() -> result<json> {
        Limits limits;
        if (limit) {
          const double ms = std::min(std::ceil(*limit), 864e5 * 365);
          limits.deadline = Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
          limits.timeout_text = "the update check did not finish within " +
                                std::to_string(static_cast<std::int64_t>(ms)) + " ms";
        }
        auto release = find_release(*app, *state, limits);
        if (!release) return fail(release.error());
        if (!*release) return json(nullptr);
        // Only a release that the signature names is offered; the file itself is checked when
        // it has been downloaded.
        const auto key = minisign::parse_public_key_base64(app->context().updater.pubkey);
        if (!key) return fail(key.error());
        if (auto ok = minisign::verify_trusted_comment(*key, (*release)->signature); !ok)
          return fail(ok.error());
        if (auto ok = check_signed_claim(**release); !ok) return fail(ok.error());
        return json{{"version", (*release)->version},
                    {"notes", (*release)->notes},
                    {"date", (*release)->date}};
      });
      return true;
    }
    if (command == "download_and_install" || command == "download") {
      auto channel = args.optional_string("channel");
      if (!channel) return answer(call, fail(channel.error()));
      const bool install = command == "download_and_install";
      run(app, call,
          [state = m_state, app = &app, window = call.window, channel = *channel,
           install]() -> result<json> {
            const auto emit = [&](const json& payload) {
              if (channel) app->emit_to(window, *channel, payload);
            };
            auto bytes = download(*app, *state, emit);
            if (!bytes) return fail(bytes.error());
            if (!install) {
              std::lock_guard l(state->mutex);
              const std::uint64_t id = state->next_id++;
              state->kept = Kept{id, std::make_shared<const std::string>(std::move(*bytes))};
              emit(json{{"event", "Finished"}});
              return json(id);
            }
            if (auto ok = install_bytes(*state, *bytes); !ok) return fail(ok.error());
            emit(json{{"event", "Finished"}});
            return json(nullptr);
          });
      return true;
    }
    if (command == "install") {
      auto id = args.id("id");
      if (!id) return answer(call, fail(id.error()));
      std::shared_ptr<const std::string> bytes;
      {
        std::lock_guard l(m_state->mutex);
        if (m_state->kept && m_state->kept->id == *id) bytes = m_state->kept->bytes;
      }
      if (!bytes) return answer(call, fail("no downloaded update with id " + std::to_string(*id)));
      run(app, call, [state = m_state, bytes, id = *id]() -> result<json> {
        if (auto ok = install_bytes(*state, *bytes); !ok) return fail(ok.error());
        std::lock_guard l(state->mutex);
        if (state->kept && state->kept->id == id) state->kept.reset();
        return json(nullptr);
      });
      return true;
    }
    return false;
  }

 private:
  static bool answer(Call& call, result<json> r) {
    call.reply.finish(std::move(r));
    return true;
  }

  // Runs `job` on the blocking pool and answers the call with its result. The answer goes
  // through the main thread's queue, behind the events the job emitted.
  template <class Job>
  static void run(App& app, Call& call, Job job) {
    auto reply = std::make_shared<Reply>(std::move(call.reply));
    app.runtime().spawn(
        run_task(app, std::move(reply), std::function<result<json>()>(std::move(job))));
  }

  static task<void> run_task(App& app, std::shared_ptr<Reply> reply,
                             std::function<result<json>()> job) {
    result<json> r = fail("the update task failed");
    try {
      r = co_await app.runtime().blocking(std::move(job));
    } catch (const std::exception& e) {
      r = fail(std::string("the update task failed: ") + e.what());
    }
    app.post([reply, r = std::move(r)]() { reply->finish(r); });
  }

  static Fetch base_fetch(App& app, const State& state) {
    Fetch f;
    f.ca_file = state.options.extra_ca_file;
    f.stopping = [&app] { return app.runtime().io().stopped(); };
    return f;
  }

  struct Limits {
    std::optional<Clock::time_point> deadline;
    std::string timeout_text;
  };

  static result<std::optional<Release>> find_release(App& app, const State& state,
                                                     const Limits& limits) {
    const UpdaterConfig& config = app.context().updater;
    if (config.endpoints.empty()) return fail(std::string(no_endpoints));
    for (const auto& endpoint : config.endpoints)
      if (!is_https_url(endpoint))
        return fail("the update endpoint is not an HTTPS URL: " + endpoint);
    const std::string& running = app.context().identity.version;
    const auto current = semver::parse(running);
    if (!current) return fail("this program's version `" + running + "` is not a semantic version");

    Fetch f = base_fetch(app, state);
    f.what = "the update manifest";
    f.max_bytes = max_manifest_bytes;
    f.deadline = limits.deadline;
    f.timeout_text = limits.timeout_text;
    // Endpoints are tried in order; the first that answers with a manifest decides.
    std::string last_error;
    for (const auto& endpoint : config.endpoints) {
      auto body = fetch(endpoint, f);
      if (!body) {
        last_error = body.error();
        continue;
      }
      auto release = parse_manifest(*body, *current, state.options.platforms);
      if (release) return release;
      last_error = release.error();
    }
    return fail(last_error);
  }

  // The newer release's build, downloaded and verified, within one deadline for the manifest
  // and the build together.
  template <class Emit>
  static result<std::string> download(App& app, const State& state, const Emit& emit) {
    const auto key = minisign::parse_public_key_base64(app.context().updater.pubkey);
    if (!key) return fail(key.error());
    const auto limit = state.options.download_time_limit;
    const Limits limits{Clock::now() + limit, "the download of the update did not finish within " +
                                                  std::to_string(limit.count()) + " ms"};
    auto release = find_release(app, state, limits);
    if (!release) return fail(release.error());
    if (!*release) return fail("there is no newer release to install");
    Fetch f = base_fetch(app, state);
    f.what = "the update";
    f.max_bytes = state.options.max_download_bytes;
    f.deadline = limits.deadline;
    f.timeout_text = limits.timeout_text;
    f.on_start = [&](std::optional<std::uint64_t> length) { emit(started(length)); };
    f.on_chunk = [&](std::size_t n) { emit(progress(n)); };
    auto bytes = fetch((*release)->url, f);
    if (!bytes) return fail(bytes.error());
    if (auto ok = minisign::verify(*key, (*release)->signature, *bytes); !ok)
      return fail(ok.error());
    // The version compared with the running one must be the signed one, not only the
    // manifest's word for it.
    if (auto ok = check_signed_claim(**release); !ok) return fail(ok.error());
    return bytes;
  }

  static result<void> install_bytes(State& state, const std::string& bytes) {
    if (!state.options.install_path)
      return fail("could not install the update: the program file is not known");
    std::lock_guard l(state.install_mutex);
    return install_program(*state.options.install_path, bytes);
  }

  std::shared_ptr<State> m_state;
};

}  // namespace

std::string_view update_platform() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#elif defined(_WIN32) && defined(_M_X64)
  return "windows-x86_64";
#else
  return "unknown";
#endif
}

std::unique_ptr<Facility> updater_facility(UpdaterOptions options) {
  return std::make_unique<UpdaterFacility>(std::move(options));
}

}  // namespace shell
