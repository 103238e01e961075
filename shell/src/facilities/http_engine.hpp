#pragma once
// The shell's HTTP client, for the page's fetches and the updater's downloads: libcurl
// transfers driven by one thread of their own, so that neither the main thread nor the runtime
// ever waits on the network. A request starts at once; its response head and its body are then
// asked for separately, and the body is read as it arrives. A transfer whose unread body reaches the buffering window is paused until
// the reader catches up, so a slow reader holds at most about one window per request.
//
// Redirects are followed here rather than by curl, so that every target is checked (against
// the page's scope, or for HTTPS) before anything is sent to it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "facilities/url.hpp"
#include "shell/result.hpp"

namespace shell::http {

struct WriteHook;

struct Header {
  std::string name;
  std::string value;
};

// Decides whether a redirect target may be fetched: nothing, or the refusal text.
using RedirectCheck = std::function<result<void>(const ParsedUrl& target)>;

struct Request {
  std::string method;           // an upper-case token for the methods HTTP names
  ParsedUrl url;                // already admitted
  std::vector<Header> headers;  // as the page gave them
  std::optional<std::string> body;
  // The Origin header to send when the page gives none; empty sends none.
  std::string origin;
  RedirectCheck check_redirect;
  // Only HTTPS is spoken, to the first URL and to every redirect target alike.
  bool https_only = false;
  // Off: no encodings are asked for, so a body arrives as the server's Content-Length counts it.
  bool accept_encodings = true;
  // The transfer fails when less than a byte a second has arrived for this long.
  std::optional<std::chrono::seconds> stall_limit;
};

struct ResponseHead {
  long status = 0;
  std::string status_text;
  std::string url;  // after redirects
  std::vector<Header> headers;
};

struct Chunk {
  std::string data;
  bool done = false;
};

using HeadFn = std::function<void(result<ResponseHead>)>;
using ChunkFn = std::function<void(result<Chunk>)>;

struct EngineOptions {
  // Certificates trusted in addition to the system's (tests with a private authority).
  std::optional<std::filesystem::path> extra_ca_file;
  std::size_t window = 1 << 20;       // unread body bytes held before the transfer pauses
  std::size_t max_chunk = 256 << 10;  // body bytes handed to one read at most
  int max_redirects = 20;
};

class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the transfer; the id names it to the calls below.
  std::uint64_t start(Request request);
  // The response head once it has arrived, or the transfer's failure.
  void head(std::uint64_t id, HeadFn done);
  // The next part of the body: at once when some is buffered, else when some arrives. A
  // chunk with done set is the last; the transfer is then forgotten.
  void read(std::uint64_t id, ChunkFn done);
  // Ends the transfer wherever it is; waiting calls fail with "request canceled". Unknown
  // ids are ignored, so a second cancel is harmless.
  void cancel(std::uint64_t id);
  // Ends the transfer after its head: a waiting read gets the last, empty chunk.
  void cancel_body(std::uint64_t id);

  // Transfers still known (started and not yet forgotten).
  std::size_t active();

  struct Transfer;

 private:
  friend struct WriteHook;
  void post(std::function<void()> fn);
  void loop();
  void finish(Transfer& t, int code);
  void follow(Transfer& t);
  void forget(std::uint64_t id);
  void resume_if_room(Transfer& t);
  void deliver_read(Transfer& t);
  result<void> launch(Transfer& t);

  EngineOptions m_options;
  void* m_multi = nullptr;  // CURLM*, touched on the engine thread only
  std::mutex m_mutex;
  std::deque<std::function<void()>> m_queue;
  bool m_stop = false;
  std::atomic<std::uint64_t> m_next_id{1};
  std::map<std::uint64_t, std::unique_ptr<Transfer>> m_transfers;  // engine thread only
  std::atomic<std::size_t> m_active{0};
  std::thread m_thread;
};

}  // namespace shell::http
