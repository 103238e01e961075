/*
 * Runs HTTP transfers on one engine thread that drives a libcurl multi handle: the public calls
 * only queue closures through post, and loop runs those closures, lets curl perform, and hands
 * finished transfers to finish. Each Transfer holds its request, its easy handle, the header block
 * being parsed, the buffered body, and at most one waiting head callback and one waiting read
 * callback. on_header builds the response head or marks a redirect, on_write buffers body bytes
 * and pauses at the window, and deliver_read hands chunks out and resumes. A redirect ends the
 * easy transfer early, and follow rewrites the request and launches it again. A transfer is
 * forgotten once its last chunk or its failure has been delivered, or when it is canceled.
 */
#include "facilities/http_engine.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <curl/curl.h>

#include "shell/handle.hpp"

namespace shell::http {

namespace {

// Engines may be built on several threads, so call_once makes sure the process-wide curl init runs
// only once.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Compares header names ASCII case-insensitively, so "Content-Length" equals "content-length". The
// cast to unsigned char keeps tolower defined for bytes above 127, and a length mismatch returns
// false before any byte is compared.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool any_of_names(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return iequals(n, name); });
}

// Headers that frame the message or the connection. curl writes them itself from the body it
// sends and the encodings it decodes; a page's own value would contradict what goes out.
bool is_framing_header(std::string_view name) {
  return any_of_names(name, {"content-length", "transfer-encoding", "connection", "keep-alive",
                             "te", "upgrade", "expect", "accept-encoding", "host"});
}

// Only spaces and tabs are stripped from the front, but CR and LF are also stripped from the back,
// because curl passes each header line with its line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Only these five statuses count as redirects; any other 3xx, such as 304, reaches the page as an
// ordinary response.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Per-request state. It is touched only on the engine thread once start has posted it.
struct Engine::Transfer {
  std::uint64_t id = 0;
  Engine* engine = nullptr;
  Request req;
  Handle<CURL, curl_easy_cleanup> easy;
  // CURLOPT_HTTPHEADER keeps only the pointer, so the list must live as long as the easy handle
  // uses it.
  Handle<curl_slist, curl_slist_free_all> header_list;
  // Given to curl as CURLOPT_ERRORBUFFER and cleared at each launch. finish prefers its text over
  // the generic text for the code.
  char error[CURL_ERROR_SIZE] = {};
  // Tells forget and the destructor whether the easy handle must still be removed from the multi
  // handle.
  bool in_multi = false;
  // Counts the redirects followed so far; follow compares it with max_redirects.
  int redirects = 0;

  // The header block being received.
  std::string reason;
  std::vector<Header> block;
  // Set when a redirect's header block ends with a Location. It makes on_header ignore later lines
  // and on_write abort the transfer.
  bool redirecting = false;
  long redirect_status = 0;
  std::string redirect_url;

  bool head_known = false;
  // Meaningful only once head_known is set; until then head and read callers wait.
  result<ResponseHead> head = fail("no response yet");
  HeadFn head_waiter;

  std::string buffer;
  // The handed-out prefix is erased lazily by on_write, so unread() is the number that counts
  // against the window.
  std::size_t offset = 0;  // bytes of buffer already handed out
  bool ended = false;
  // Set on failure or refusal. deliver_read reports it only after the buffered bytes have been
  // handed out.
  std::optional<std::string> body_error;
  bool paused = false;
  ChunkFn read_waiter;

  std::size_t unread() const { return buffer.size() - offset; }
};

namespace {

// curl calls this once per header line: for every interim and final status line, for each header,
// for the blank line that ends a block, and for trailers.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Engine::Transfer*>(user);
  const size_t len = size * count;
  if (t.head_known || t.redirecting) return len;  // trailers, or a response not kept
  std::string_view line = trim(std::string_view(data, len));
  // For "HTTP/1.1 404 Not Found" the reason is "Not Found". "HTTP/2 200" has no second space, so
  // its reason stays empty.
  if (line.substr(0, 5) == "HTTP/") {
    // A new header block: an interim response may have come before it.
    t.block.clear();
    t.reason.clear();
    const auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      const auto sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) t.reason = std::string(trim(line.substr(sp2 + 1)));
    }
    return len;
  }
  if (!line.empty()) {
    // Uses the raw first byte because trimming has already removed the leading whitespace that
    // marks a folded line.
    const char first = data[0];
    if ((first == ' ' || first == '\t') && !t.block.empty()) {
      t.block.back().value += " " + std::string(line);  // an obsolete folded line
      return len;
    }
    // A line without a colon is dropped.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
      t.block.push_back(
          {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return len;
  }
  // The empty line that ends a block.
  long status = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // Interim blocks are discarded; the status line of the next block clears them.
  if (status < 200) return len;  // interim, e.g. 100 Continue
  // A redirect status without a Location header falls through and is delivered as an ordinary
  // response.
  if (is_redirect(status)) {
    // Without curl following, its own idea of the target comes only once the transfer is
    // over; the Location header is read here instead.
    for (const auto& h : t.block) {
      if (!iequals(h.name, "location")) continue;
      t.redirecting = true;
      t.redirect_status = status;
      t.redirect_url = h.value;
      return len;
    }
  }
  ResponseHead h;
  h.status = status;
  h.status_text = t.reason;
  char* effective = nullptr;
  curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
  h.url = effective ? effective : t.req.url.text;
  // Clears the moved-from vector so it is in a known empty state.
  h.headers = std::move(t.block);
  t.block.clear();
  t.head_known = true;
  t.head = std::move(h);
  // Moves the waiter out first, so it is called once and the slot is free if the callback calls
  // head again.
  if (auto w = std::move(t.head_waiter)) w(t.head);
  return len;
}

}  // namespace

// Declared here, outside the anonymous namespace, because it needs the engine's private
// members through the transfer.
struct WriteHook {
  // Returning 0 instead of len makes curl end the transfer with a write error. finish checks
  // redirecting before the code, so it follows the redirect anyway.
  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Engine::Transfer*>(user);
    const size_t len = size * count;
    if (t.redirecting) return 0;  // a redirect's own body is not wanted: end the transfer
    // The check comes before the append, so the buffer can pass the window by one chunk. With a 1
    // MiB window and exactly 1 MiB unread, the next chunk pauses the transfer.
    if (t.unread() >= t.engine->m_options.window) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps this chunk and hands it over again on resume
    }
    // Compacts once at least half the buffer is consumed. With 1000 bytes and an offset of 600,
    // the first 600 bytes are erased, so erasing costs stay proportional to the bytes appended.
    if (t.offset > 0 && t.offset * 2 >= t.buffer.size()) {
      t.buffer.erase(0, t.offset);
      t.offset = 0;
    }
    t.buffer.append(data, len);
    t.engine->deliver_read(t);
    return len;
  }
};

// The thread starts last, because loop uses m_multi from its first iteration.
Engine::Engine(EngineOptions options) : m_options(std::move(options)) {
  init_curl_once();
  m_multi = curl_multi_init();
  m_thread = std::thread([this] { loop(); });
}

// Sets stop under the lock, then wakes the poll so loop sees it within one iteration. After join,
// only this thread touches m_multi and the transfers.
Engine::~Engine() {
  {
    std::lock_guard l(m_mutex);
    m_stop = true;
  }
  curl_multi_wakeup(static_cast<CURLM*>(m_multi));
  m_thread.join();
  // Waiting replies are dropped unanswered: the program is ending.
  for (auto& [id, t] : m_transfers)
    if (t->in_multi) curl_multi_remove_handle(static_cast<CURLM*>(m_multi), t->easy.get());
  m_transfers.clear();
  curl_multi_cleanup(static_cast<CURLM*>(m_multi));
}

// Work posted after stop is dropped without being run. The wakeup interrupts curl_multi_poll so
// the closure runs promptly rather than after up to a second.
void Engine::post(std::function<void()> fn) {
  {
    std::lock_guard l(m_mutex);
    if (m_stop) return;
    m_queue.push_back(std::move(fn));
  }
  curl_multi_wakeup(static_cast<CURLM*>(m_multi));
}

std::size_t Engine::active() {
  return m_active.load();
}

// Each round runs the queued closures first, so new transfers and reads take effect before curl
// performs.
void Engine::loop() {
  auto* multi = static_cast<CURLM*>(m_multi);
  for (;;) {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard l(m_mutex);
      if (m_stop) return;
      work.swap(m_queue);
    }
    for (auto& fn : work) fn();
    int running = 0;
    curl_multi_perform(multi, &running);
    // Completed transfers are collected first, so finish, which removes handles and may add new
    // ones through follow, does not run while curl's message queue is being read.
    std::vector<std::pair<Transfer*, CURLcode>> done;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      // CURLINFO_PRIVATE returns the Transfer pointer set in launch.
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      done.emplace_back(reinterpret_cast<Transfer*>(priv), msg->data.result);
    }
    for (auto [t, code] : done) finish(*t, static_cast<int>(code));
    // Waits at most 1000 ms for socket activity or a wakeup from post.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

// The id and the count in m_active are taken on the caller's thread, so active() already includes
// a transfer that has not launched yet.
std::uint64_t Engine::start(Request request) {
  const std::uint64_t id = m_next_id++;
  ++m_active;
  // The shared_ptr makes the closure copyable for std::function, and the unique_ptr inside is
  // moved into m_transfers on the engine thread.
  auto t = std::make_shared<std::unique_ptr<Transfer>>(std::make_unique<Transfer>());
  (*t)->id = id;
  (*t)->engine = this;
  (*t)->req = std::move(request);
  post([this, t] {
    Transfer& tr = **t;
    m_transfers.emplace(tr.id, std::move(*t));
    // After a failed launch the transfer stays in the map, holding the error as both its head and
    // its body error, so a later head or read reports it and forgets it.
    if (auto ok = launch(tr); !ok) {
      tr.ended = true;
      tr.body_error = ok.error();
      tr.head_known = true;
      tr.head = fail(ok.error());
    }
  });
  return id;
}

// Runs for the first URL and again for each redirect, on a fresh easy handle, so the parse state
// from a previous response is reset here.
result<void> Engine::launch(Transfer& t) {
  t.easy.reset(curl_easy_init());
  CURL* e = t.easy.get();
  if (!e) return fail("out of memory");
  t.reason.clear();
  t.block.clear();
  t.redirecting = false;
  t.error[0] = '\0';

  curl_slist* list = nullptr;
  const auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  bool origin_given = false, origin_blank = false, has_content_type = false;
  for (const auto& h : t.req.headers) {
    if (iequals(h.name, "origin")) {
      origin_given = true;
      origin_blank = origin_blank || h.value.empty();
      continue;
    }
    // Framing headers from the page are dropped.
    if (is_framing_header(h.name)) continue;
    if (iequals(h.name, "content-type")) has_content_type = true;
    // "Name;" is curl's way to send a header with an empty value.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // An empty Origin means: send none at all, whatever else the page gave.
  if (!origin_blank) {
    if (origin_given) {
      for (const auto& h : t.req.headers)
        if (iequals(h.name, "origin")) add("Origin: " + h.value);
    } else if (!t.req.origin.empty()) {
      add("Origin: " + t.req.origin);
    }
  }
  // POST always sends a body, an empty one when none is given. Other methods except GET and HEAD
  // send one only when a body is present, so PUT without a body sends none.
  const bool sends_body =
      t.req.method != "GET" && t.req.method != "HEAD" && (t.req.method == "POST" || t.req.body);
  // curl would label a body as a form and ask the server for a 100 Continue first.
  if (sends_body && !has_content_type) add("Content-Type:");
  // Always sent empty, so curl adds no Expect header of its own.
  add("Expect:");
  t.header_list.reset(list);

  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  // The CURLU handle stays owned by the request's URL, which lives in the Transfer for the whole
  // transfer.
  curl_easy_setopt(e, CURLOPT_CURLU, t.req.url.handle.get());
  // Also limits the protocols used for redirect targets, since each redirect is launched through
  // here again.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, t.req.https_only ? "https" : "http,https");
  // Following is left to follow, which checks every target before sending to it.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (t.req.accept_encodings)
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl decodes
  if (t.req.stall_limit) {
    // Together these fail the transfer when it averages under 1 byte/s for stall_limit seconds.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(t.req.stall_limit->count()));
  }
  // Stops curl from using signals for timeouts, which suits a process with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (m_options.extra_ca_file)
    curl_easy_setopt(e, CURLOPT_CAINFO, m_options.extra_ca_file->c_str());
  // Keeps a proxy's CONNECT response out of on_header, so it is not taken for the server's head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteHook::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  const std::string& m = t.req.method;
  if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // POST needs no custom request, because setting POSTFIELDS already makes curl send a POST.
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (sends_body) {
      // A pointer that is never null is passed even for an empty body; the explicit size below
      // means the body may contain NUL bytes.
      static const char empty[] = "";
      const char* data = t.req.body ? t.req.body->data() : empty;
      const auto size = static_cast<curl_off_t>(t.req.body ? t.req.body->size() : 0);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
    }
  }
  if (curl_multi_add_handle(static_cast<CURLM*>(m_multi), e) != CURLM_OK)
    return fail("cannot start the request");
  t.in_multi = true;
  return {};
}

// The easy handle is removed before anything else, so follow can launch the transfer again on a
// new handle.
void Engine::finish(Transfer& t, int code_int) {
  const auto code = static_cast<CURLcode>(code_int);
  curl_multi_remove_handle(static_cast<CURLM*>(m_multi), t.easy.get());
  t.in_multi = false;
  if (t.redirecting) return follow(t);
  // On success, the remaining buffered bytes still go out through reads, and the final chunk
  // carries done.
  if (code == CURLE_OK && t.head_known) {
    t.ended = true;
    deliver_read(t);
    return;
  }
  // CURLE_OK without a head means the transfer ended without a final response block, for example
  // after only a 100 Continue.
  std::string text = code == CURLE_OK ? "the server sent no response"
                                      : (t.error[0] ? t.error : curl_easy_strerror(code));
  t.ended = true;
  t.body_error = text;
  if (!t.head_known) {
    t.head_known = true;
    t.head = fail(text);
    auto hw = std::move(t.head_waiter);
    auto rw = std::move(t.read_waiter);
    if (hw) hw(fail(text));
    if (rw) rw(fail(text));
    // When nobody is waiting, the failed transfer stays in the map, so a later head or read learns
    // the error and then forgets it.
    if (hw || rw) forget(t.id);  // else kept until the page asks
    return;
  }
  // The head was already delivered, so the failure reaches the reader after any buffered bytes.
  deliver_read(t);
}

void Engine::follow(Transfer& t) {
  // Mirrors finish's failure path, so a refused redirect fails the head and the body alike.
  const auto refuse = [&](std::string text) {
    t.redirecting = false;
    t.ended = true;
    t.body_error = text;
    t.head_known = true;
    t.head = fail(text);
    auto hw = std::move(t.head_waiter);
    auto rw = std::move(t.read_waiter);
    if (hw) hw(fail(text));
    if (rw) rw(fail(text));
    if (hw || rw) forget(t.id);
  };
  // With max_redirects 20, the 21st redirect is refused.
  if (++t.redirects > m_options.max_redirects) return refuse("too many redirects");
  // A relative Location is resolved against the URL that was just fetched.
  auto target = resolve_request_url(t.req.url, t.redirect_url);
  if (!target) return refuse(target.error());
  // The page's check runs before anything is sent to the target.
  if (t.req.check_redirect)
    if (auto ok = t.req.check_redirect(*target); !ok) return refuse(ok.error());

  // The method and body rules of redirects as browsers follow them.
  const long status = t.redirect_status;
  auto& m = t.req.method;
  // A 303 turns any method but HEAD into GET. A 301 or 302 turns only POST into GET, so a PUT
  // answered with 302 keeps its method and body.
  if ((status == 303 && m != "HEAD") || ((status == 301 || status == 302) && m == "POST")) {
    m = "GET";
    t.req.body.reset();
    std::erase_if(t.req.headers, [](const Header& h) {
      return any_of_names(
          h.name, {"content-type", "content-encoding", "content-language", "content-location"});
    });
  }
  // Credentials meant for one origin are not carried to another.
  const auto& a = t.req.url.parts;
  const auto& b = target->parts;
  // Compares the current URL with the target, so headers stripped at one hop are not restored at a
  // later same-origin hop.
  if (a.protocol != b.protocol || a.hostname != b.hostname || a.port != b.port)
    std::erase_if(t.req.headers, [](const Header& h) {
      return any_of_names(h.name, {"authorization", "cookie", "proxy-authorization"});
    });
  t.req.url = std::move(*target);
  // The redirect count, the waiters and the request carry over to the new easy handle.
  if (auto ok = launch(t); !ok) refuse(ok.error());
}

// Erasing destroys the Transfer, so callers move its waiters out first. This is the only place
// m_active goes down.
void Engine::forget(std::uint64_t id) {
  auto it = m_transfers.find(id);
  if (it == m_transfers.end()) return;
  if (it->second->in_multi)
    curl_multi_remove_handle(static_cast<CURLM*>(m_multi), it->second->easy.get());
  m_transfers.erase(it);
  --m_active;
}

// Resumes only when on_write paused the transfer, the reader has brought unread bytes under the
// window, and the handle is still in the multi.
void Engine::resume_if_room(Transfer& t) {
  if (!t.paused || t.unread() >= m_options.window || !t.in_multi) return;
  t.paused = false;
  // May hand the held chunk to on_write at once.
  curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
}

// Does nothing until a read waits.
void Engine::deliver_read(Transfer& t) {
  if (!t.read_waiter) return;
  const std::size_t avail = t.unread();
  if (avail > 0) {
    // With 300 KiB unread and a max_chunk of 256 KiB, this read gets 256 KiB with done false, and
    // the next gets the remaining 44 KiB.
    const std::size_t take = std::min(avail, m_options.max_chunk);
    Chunk c{t.buffer.substr(t.offset, take), false};
    t.offset += take;
    // done is true only when the transfer ended cleanly and this chunk empties the buffer, so no
    // empty final chunk is needed.
    c.done = t.ended && !t.body_error && take == avail;
    auto w = std::move(t.read_waiter);
    if (c.done) {
      // The waiter was moved out before forget destroys the transfer, and it is called last, when
      // the engine state is already consistent.
      forget(t.id);
    } else {
      resume_if_room(t);
    }
    w(std::move(c));
    return;
  }
  // Reached only when nothing is left buffered, so every byte received before a failure is handed
  // out first.
  if (t.body_error) {
    auto w = std::move(t.read_waiter);
    const std::string text = *t.body_error;
    forget(t.id);
    w(fail(text));
  } else if (t.ended) {
    auto w = std::move(t.read_waiter);
    forget(t.id);
    w(Chunk{{}, true});
  } else {
    // No data yet: the waiter stays until on_write or finish calls back here.
    resume_if_room(t);
  }
}

// Only one head call may wait at a time; a second is refused rather than queued.
void Engine::head(std::uint64_t id, HeadFn done) {
  post([this, id, done = std::move(done)]() mutable {
    auto it = m_transfers.find(id);
    if (it == m_transfers.end()) return done(fail("no request with id " + std::to_string(id)));
    Transfer& t = *it->second;
    if (t.head_known) {
      auto h = t.head;
      // A failed head is the end of the transfer, so it is forgotten. A successful head keeps the
      // transfer for reading.
      if (!h) forget(id);
      return done(std::move(h));
    }
    if (t.head_waiter)
      return done(fail("the response of request " + std::to_string(id) + " is already awaited"));
    t.head_waiter = std::move(done);
  });
}

void Engine::read(std::uint64_t id, ChunkFn done) {
  post([this, id, done = std::move(done)]() mutable {
    auto it = m_transfers.find(id);
    if (it == m_transfers.end()) return done(fail("no request with id " + std::to_string(id)));
    Transfer& t = *it->second;
    if (t.read_waiter)
      return done(fail("a read of request " + std::to_string(id) + " is already pending"));
    t.read_waiter = std::move(done);
    deliver_read(t);
  });
}

// The waiters are moved out before forget destroys the transfer, then told of the cancel.
void Engine::cancel(std::uint64_t id) {
  post([this, id] {
    auto it = m_transfers.find(id);
    if (it == m_transfers.end()) return;
    auto hw = std::move(it->second->head_waiter);
    auto rw = std::move(it->second->read_waiter);
    forget(id);
    if (hw) hw(fail("request canceled"));
    if (rw) rw(fail("request canceled"));
  });
}

// Unlike cancel, a waiting read sees a normal end of body, while a waiting head still fails.
void Engine::cancel_body(std::uint64_t id) {
  post([this, id] {
    auto it = m_transfers.find(id);
    if (it == m_transfers.end()) return;
    auto hw = std::move(it->second->head_waiter);
    auto rw = std::move(it->second->read_waiter);
    forget(id);
    if (hw) hw(fail("request canceled"));
    if (rw) rw(Chunk{{}, true});
  });
}

}  // namespace shell::http
